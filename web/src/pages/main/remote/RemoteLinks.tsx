// The active phone and messenger links, each with when it connected or last ran a task and its disconnect,
// and the question before a link is disconnected.
import { Button, Group, Modal, Stack, Text, Title } from "@mantine/core";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { RemoteLink } from "./link";
import { channelName, whenText } from "./remote-texts";

export function RemoteLinks({
  links,
  offersApp,
  now,
  onRevoke,
}: {
  links: readonly RemoteLink[];
  offersApp: boolean;
  now: number;
  onRevoke(item: RemoteLink): void;
}) {
  const texts = useDictionary().account.remote;
  const language = useLanguage();
  return (
    <Stack gap={4} className="remote-links">
      <Title order={6}>{offersApp ? texts.groupWithApp : texts.group}</Title>
      {links.map((item) => (
        <Group key={item.linkId} justify="space-between" className="remote-link" wrap="nowrap">
          <div>
            <Text size="sm" fw={600}>
              {`${channelName(texts, item.channel)} · ${item.displayName ?? (item.channel === "app" ? texts.phoneFallback : ((texts.channelAccount as Record<string, string>)[item.channel] ?? ""))}`}
              {item.username ? ` (${item.username})` : ""}
            </Text>
            <Text size="xs" c="dimmed">
              {item.lastUsedAt
                ? texts.lastTask(whenText(texts, language, item.lastUsedAt, now))
                : item.activatedAt
                  ? texts.connectedAt(whenText(texts, language, item.activatedAt, now))
                  : texts.connectedNoTasks}
            </Text>
          </div>
          <Button size="xs" variant="default" color="red" onClick={() => onRevoke(item)}>
            {texts.disconnect}
          </Button>
        </Group>
      ))}
    </Stack>
  );
}

export function RevokeDialog({ revoking, onKeep, onDisconnect }: { revoking: RemoteLink; onKeep(): void; onDisconnect(): void }) {
  const texts = useDictionary().account.remote;
  return (
    <Modal opened onClose={onKeep} title={texts.disconnectFor(revoking.displayName ?? channelName(texts, revoking.channel))} size="sm">
      <Text size="sm">{revoking.channel === "app" ? texts.revokeAppNote : texts.revokeBotNote}</Text>
      <Group justify="flex-end" mt="md" gap="xs">
        <Button variant="default" onClick={onKeep}>
          {texts.keep}
        </Button>
        <Button color="red" onClick={onDisconnect}>
          {texts.disconnect}
        </Button>
      </Group>
    </Modal>
  );
}
