// The lines above a section page's body: changes waiting while the server is out of reach, a record another
// device changed or deleted meanwhile, and records the server lost or refused (restored or dropped).
import { ActionIcon, Button, Group, Text } from "@mantine/core";
import IconX from "@tabler/icons-react/icons/IconX";
import type { VaultSync } from "../../../lib/vault/sync";
import { useDictionary } from "../../common/use-dictionary";

export interface SectionBannersProps {
  store: VaultSync;
  offline: string;
  supersededBanner: boolean;
  notice: VaultSync["supersededNotice"];
}

export function SectionBanners({ store, offline, supersededBanner, notice }: SectionBannersProps) {
  const shared = useDictionary().personal;
  return (
    <>
      {store.lastError !== null && store.pending > 0 && (
        <div className="section-line" role="status" data-kind="offline">
          {offline}
        </div>
      )}
      {supersededBanner && notice !== null && (
        <div className="section-banner" role="status" data-kind="superseded">
          <Text size="sm">{notice.deleted ? shared.supersededDeleted : shared.superseded}</Text>
          <ActionIcon variant="subtle" size="sm" aria-label={shared.dismiss} onClick={() => store.dismissSuperseded()}>
            <IconX size={14} />
          </ActionIcon>
        </div>
      )}
      {store.lost.length > 0 && (
        <div className="section-banner" role="status" data-kind="lost">
          <Text size="sm">{store.refused !== null ? shared.refused(store.refused.ids.length) : shared.lost(store.lost.length)}</Text>
          <Group gap={6}>
            <Button
              size="xs"
              variant="light"
              onClick={() =>
                void store
                  .restoreLost(store.lost[0])
                  .then(() => store.sync())
                  .catch(() => undefined)
              }
            >
              {shared.lostRestore}
            </Button>
            <Button
              size="xs"
              variant="subtle"
              onClick={() => {
                store.dropLost();
                store.dismissRefused();
              }}
            >
              {shared.lostDrop}
            </Button>
          </Group>
        </div>
      )}
    </>
  );
}
