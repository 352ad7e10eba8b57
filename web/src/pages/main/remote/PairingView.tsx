// Pairing a phone: the channels to choose from (the app by its QR code, a messenger by a code or a link), then
// the pairing's steps: the code and how long it holds, the link to confirm, a new attempt once it expired,
// and the app's success.
import { Alert, Button, Group, Stack, Text, Title } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";
import type { RemoteLink } from "./link";
import { channelName, validFor } from "./remote-texts";
import type { Pairing } from "./use-pairing";

export function ChannelChoice({ offersApp, messengers, onStart }: { offersApp: boolean; messengers: readonly string[]; onStart(channel: string): void }) {
  const texts = useDictionary().account.remote;
  return (
    <Stack gap="xs" className="remote-channels">
      <Text size="sm">{offersApp ? texts.introWithApp : texts.intro}</Text>
      {offersApp && (
        <Group justify="space-between" className="remote-channel">
          <div>
            <Text fw={600}>{texts.appChannel}</Text>
            <Text size="xs" c="dimmed">
              {texts.appChannelNote}
            </Text>
          </div>
          <Button onClick={() => onStart("app")}>{texts.connect}</Button>
        </Group>
      )}
      {messengers.length === 0 ? (
        <Text size="xs" c="dimmed">
          {texts.noMessengers}
        </Text>
      ) : (
        <Group gap="xs">
          {messengers.map((channel) => (
            <Button key={channel} variant="default" onClick={() => onStart(channel)}>
              {channelName(texts, channel)}
            </Button>
          ))}
        </Group>
      )}
    </Stack>
  );
}

export interface PairingStepsProps {
  pairing: Pairing;
  expired: boolean;
  /** The link of this pairing's channel that waits for the person's confirmation. */
  pendingOfPairing: RemoteLink | undefined;
  /** Seconds the code still holds, or null where it has no end. */
  left: number | null;
  onStart(channel: string): void;
  onCancel(): void;
  onConfirm(item: RemoteLink): void;
  onNotMe(item: RemoteLink): void;
  onOpenLink(url: string): void;
}

export function PairingSteps({ pairing, expired, pendingOfPairing, left, onStart, onCancel, onConfirm, onNotMe, onOpenLink }: PairingStepsProps) {
  const texts = useDictionary().account.remote;
  return (
    <Stack gap="xs" className="remote-pairing" data-channel={pairing.channel}>
      <Title order={5}>{(texts.pairingTitles as Record<string, string>)[pairing.channel] ?? channelName(texts, pairing.channel)}</Title>
      {pairing.done !== null ? (
        <>
          <Text fw={600}>{texts.appDone}</Text>
          <Text size="sm">{`${pairing.done.displayName ?? texts.phoneFallback}. ${texts.appDoneNote}`}</Text>
          <Button onClick={onCancel}>{texts.done}</Button>
        </>
      ) : expired ? (
        <>
          <Text size="sm">{pairing.channel === "app" || pairing.code !== null ? texts.codeExpiredRestart : texts.linkExpired}</Text>
          <Button onClick={() => onStart(pairing.channel)}>{pairing.link !== null && pairing.channel !== "app" ? texts.newLink : texts.newCode}</Button>
        </>
      ) : pendingOfPairing !== undefined ? (
        <>
          <Text fw={600}>{texts.confirmTitle}</Text>
          <Text size="sm">{texts.confirmNote(pendingOfPairing.username ?? pendingOfPairing.displayName ?? texts.phoneFallback)}</Text>
          <Group>
            <Button onClick={() => onConfirm(pendingOfPairing)}>{texts.connect}</Button>
            <Button variant="default" onClick={() => onNotMe(pendingOfPairing)}>
              {texts.notMe}
            </Button>
          </Group>
        </>
      ) : pairing.qrError !== null ? (
        <>
          <Alert color="red" className="remote-error">
            {pairing.qrError}
          </Alert>
          <Group>
            <Button onClick={() => onStart(pairing.channel)}>{texts.retry}</Button>
            <Button variant="subtle" onClick={onCancel}>
              {texts.cancel}
            </Button>
          </Group>
        </>
      ) : (
        <>
          {pairing.channel === "app" && pairing.qr !== null && (
            <img
              className="remote-qr"
              alt={texts.appQrLabel}
              src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(pairing.qr)}`}
              width={200}
              height={200}
            />
          )}
          <Text size="sm">
            {pairing.channel === "app" ? texts.appInstructions : pairing.code !== null ? texts.botCodeInstructions : texts.startInstructions}
          </Text>
          {pairing.code !== null && pairing.channel !== "app" && (
            <Text className="remote-code" fw={700} size="xl" aria-label={texts.codeLabel}>
              {pairing.code}
            </Text>
          )}
          {left !== null && (
            <Text size="xs" c="dimmed">
              {texts.codeValid(validFor(left))}
            </Text>
          )}
          <Group>
            {pairing.channel !== "app" && pairing.link !== null && (
              <Button variant="default" onClick={() => onOpenLink(pairing.link as string)}>
                {texts.openHere}
              </Button>
            )}
            <Button variant="subtle" onClick={onCancel}>
              {texts.cancel}
            </Button>
          </Group>
        </>
      )}
    </Stack>
  );
}
