// Parts the app root puts into the shell: the offer to keep a guest's account, the chat header's browser
// button, and the title bar's phone and notifications buttons.
import { ActionIcon, Button, Group, Text } from "@mantine/core";
import IconWorld from "@tabler/icons-react/icons/IconWorld";
import { useDictionary } from "../../common/use-dictionary";
import { NotificationsButton } from "../chat/NotificationsButton";
import type { PhoneLink } from "../remote/link";
import { RemoteButton } from "../remote/RemoteButton";
import { DeferredTooltip } from "./DeferredTooltip";

/** Shown once after a guest's task completes. */
export function AccountOffer({ onSave, onDismiss }: { onSave: () => void; onDismiss: () => void }) {
  const dictionary = useDictionary();
  return (
    <div className="account-offer" role="status">
      <Text size="sm">{dictionary.account.offer.text}</Text>
      <Group gap="xs">
        <Button size="xs" onClick={onSave}>
          {dictionary.account.offer.save}
        </Button>
        <Button size="xs" variant="subtle" onClick={onDismiss}>
          {dictionary.account.offer.dismiss}
        </Button>
      </Group>
    </div>
  );
}

/** Opens or closes the chat's in-app browser. */
export function BrowserButton({ open, onToggle }: { open: boolean; onToggle: () => void }) {
  const dictionary = useDictionary();
  return (
    <DeferredTooltip label={dictionary.chat.browser.title}>
      <ActionIcon
        variant={open ? "light" : "subtle"}
        aria-label={dictionary.chat.browser.title}
        aria-pressed={open}
        className="chat-browser-button"
        onClick={onToggle}
      >
        <IconWorld size={18} stroke={1.75} />
      </ActionIcon>
    </DeferredTooltip>
  );
}

export function HeaderItems({
  phoneLink,
  phoneBusy,
  onOpenPhone,
  ...notifications
}: {
  phoneLink: PhoneLink | null;
  /** Something else holds the window (the phone page, the search, a deletion): the phone button waits. */
  phoneBusy: boolean;
  onOpenPhone: () => void;
} & Parameters<typeof NotificationsButton>[0]) {
  return (
    <>
      {phoneLink !== null && <RemoteButton link={phoneLink} busy={phoneBusy} onOpen={onOpenPhone} />}
      <NotificationsButton {...notifications} />
    </>
  );
}
