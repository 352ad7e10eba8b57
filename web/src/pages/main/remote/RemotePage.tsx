// The phone-link page: pairing a phone (QR code for the app, code or link for a messenger), the
// links with their disconnect, and this computer: its name, accepting tasks and keep-awake.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { Alert, Button, Group, Loader, Modal, Stack, Switch, Text, TextInput, Title } from "@mantine/core";
import { backendPath } from "../../../lib/backend/client";
import { errorText } from "../../../lib/ipc";
import { remoteDeviceName, remoteKeepAwake, remoteOpenLink, remoteQrSvg, traceUiNote, type KeepAwakeStatus } from "../../../lib/wrappers";
import { formatShortDate } from "../../../lib/i18n/format";
import type { Language } from "../../../lib/i18n/language-types";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import { readRemoteState, type RemoteLink, type PhoneLink } from "./link";
import { keepAwakeWish, setKeepAwakeWish } from "./start";

export const PAIRING_REREAD_MS = 2000;
export const KEEP_AWAKE_REREAD_MS = 10_000;
export const DEVICE_NAME_LIMIT = 40;

interface Pairing {
  channel: string;
  link: string | null;
  code: string | null;
  expiresAt: number | null;
  qr: string | null;
  /** Why the app's QR code could not be drawn; the page then offers a new attempt instead of the code. */
  qrError: string | null;
  /** App links active when the pairing began. */
  before: Set<string>;
  done: RemoteLink | null;
}

type Texts = ReturnType<typeof useDictionary>["account"]["remote"];

/** The keep-awake wording: off, waiting for the phone, or what the power allows. */
export function keepAwakeWording(texts: Texts, wish: boolean, active: boolean, status: KeepAwakeStatus | null): string {
  if (!wish) return texts.keepAwakeOff;
  if (!active) return texts.keepAwakeInactive;
  if (status?.holding) return texts.keepAwakeHolding;
  if (status?.power === "battery") return texts.keepAwakeBattery;
  if (status === null || status.power === "unknown") return texts.keepAwakeUnknown;
  return texts.keepAwakePlugged;
}

/** When a link connected or last ran a task: "just now", today at a time, or a date and a time. */
export function whenText(texts: Texts, language: Language, iso: string, now: number): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return "";
  if (now - at.getTime() < 60_000) return texts.justNow;
  const time = `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  if (at.toDateString() === new Date(now).toDateString()) return texts.todayAt(time);
  return texts.dateAt(formatShortDate(at, language), time);
}

/** How long a pairing code still holds: "m:ss", or "h:mm:ss" from an hour up. */
export function validFor(seconds: number): string {
  const ss = String(seconds % 60).padStart(2, "0");
  if (seconds < 3600) return `${Math.floor(seconds / 60)}:${ss}`;
  return `${Math.floor(seconds / 3600)}:${String(Math.floor(seconds / 60) % 60).padStart(2, "0")}:${ss}`;
}

const channelName = (texts: Texts, channel: string) => (texts.channels as Record<string, string>)[channel] ?? channel;

export interface RemotePageProps {
  link: PhoneLink;
  track: (name: string, props?: Record<string, unknown>) => void;
  onClose: () => void;
  /** Drawn as a section of the settings window (which has its own title) instead of a dialog of its own. */
  embedded?: boolean;
}

/** The page's frame: its own dialog, or the settings window's pane. */
function PageFrame({
  embedded,
  onClose,
  title,
  className,
  children,
}: {
  embedded: boolean;
  onClose: () => void;
  title: string;
  className?: string;
  children: ReactNode;
}) {
  if (embedded) return <div className={className}>{children}</div>;
  return (
    <Modal opened onClose={onClose} title={title} size="lg" classNames={className === undefined ? undefined : { body: className }}>
      {children}
    </Modal>
  );
}

export function RemotePage({ link, track, onClose, embedded = false }: RemotePageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.account.remote;
  const language = useLanguage();
  const state = useSyncExternalStore(
    useCallback((listener: () => void) => link.subscribe(listener), [link]),
    () => link.current(),
  );
  const [loading, setLoading] = useState(state === null);
  const [error, setError] = useState<string | null>(null);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [now, setNow] = useState(Date.now());
  const [revoking, setRevoking] = useState<RemoteLink | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [wish, setWish] = useState(keepAwakeWish);
  const [power, setPower] = useState<KeepAwakeStatus | null>(null);
  const pairingRef = useRef(pairing);
  pairingRef.current = pairing;

  const fail = (prefix: string) => (reason: unknown) => {
    traceUiNote(`remote: ${prefix} ${errorText(reason)}`);
    setError(`${prefix} ${errorText(reason)}`);
  };
  const reread = useCallback(async () => {
    const read = await link.readState();
    setLoading(false);
    return read;
  }, [link]);

  useEffect(() => {
    void reread();
  }, [reread]);

  // An open pairing re-reads the state every 2 s; an app pairing ends when a new app link is active.
  useEffect(() => {
    if (pairing === null || pairing.done !== null) return;
    const timer = setInterval(() => {
      setNow(Date.now());
      void link.call("GET", backendPath`/remote/v1/state`).then(
        (raw) => link.apply(readRemoteState(raw)),
        () => undefined,
      );
    }, PAIRING_REREAD_MS);
    return () => clearInterval(timer);
  }, [pairing, link]);
  useEffect(() => {
    const open = pairingRef.current;
    if (state === null || open === null || open.done !== null || open.channel !== "app") return;
    const fresh = state.links.find((item) => item.channel === "app" && item.status === "active" && !open.before.has(item.linkId));
    if (fresh !== undefined) {
      track("remote_link_confirmed", { channel: "app" });
      setPairing({ ...open, done: fresh });
    }
  }, [state, track]);

  // Keep-awake's status is read again every 10 s while it is on and active.
  const active = state !== null && link.isWanted();
  useEffect(() => {
    if (!wish || !active) return;
    const read = () => void remoteKeepAwake(null).then(setPower, () => setPower(null));
    read();
    const timer = setInterval(read, KEEP_AWAKE_REREAD_MS);
    return () => clearInterval(timer);
  }, [wish, active]);

  const startPairing = async (channel: string) => {
    setError(null);
    try {
      const before = new Set((state?.links ?? []).filter((item) => item.channel === "app" && item.status === "active").map((item) => item.linkId));
      const deviceName = state?.device.name || (await remoteDeviceName()) || texts.computerFallback;
      const reply = (await link.call("POST", backendPath`/remote/v1/pairings`, { channel, deviceName })) as Record<string, unknown>;
      const url = typeof reply?.link === "string" ? reply.link : null;
      // The app pairs by its QR code alone: a link the core will not draw (or none) is this pairing's error.
      let qr: string | null = null;
      let qrError: string | null = null;
      if (channel === "app") {
        try {
          if (url === null) throw new Error(texts.errorQr);
          qr = await remoteQrSvg(url);
        } catch (reason) {
          qrError = reason instanceof Error && reason.message === texts.errorQr ? texts.errorQr : `${texts.errorQr} ${errorText(reason)}`;
          traceUiNote(`remote: ${qrError}`);
        }
      }
      const expires = typeof reply?.expiresAt === "string" ? Date.parse(reply.expiresAt) : NaN;
      track("remote_link_started", { channel });
      setNow(Date.now());
      setPairing({
        channel,
        link: url,
        code: typeof reply?.code === "string" ? reply.code : null,
        expiresAt: Number.isNaN(expires) ? null : expires,
        qr,
        qrError,
        before,
        done: null,
      });
    } catch (reason) {
      fail(texts.errorStart)(reason);
    }
  };

  const confirm = (item: RemoteLink) =>
    link.call("POST", backendPath`/remote/v1/links/${item.linkId}/confirm`).then(() => {
      track("remote_link_confirmed", { channel: item.channel });
      setPairing(null);
      return reread();
    }, fail(texts.errorConfirm));

  const revoke = (item: RemoteLink, by: "user" | "not_me") =>
    link.call("POST", backendPath`/remote/v1/links/${item.linkId}/revoke`, { by }).then(
      () => {
        track("remote_link_revoked", { channel: item.channel, by });
        setRevoking(null);
        if (by === "not_me") setPairing(null);
        return reread();
      },
      fail(item.channel === "app" ? texts.errorRevokePhone : texts.errorRevokeMessenger),
    );

  const putDevice = (body: { name: string } | { enabled: boolean }, prefix: string) =>
    link.call("PUT", backendPath`/remote/v1/device`, body).then(() => reread(), fail(prefix));

  const title = dictionary.account.sections.remote.title;
  if (loading || state === null) {
    return (
      <PageFrame embedded={embedded} onClose={onClose} title={title}>
        {loading ? <Loader size="sm" aria-label={texts.loading} /> : <Text>{texts.unavailable}</Text>}
      </PageFrame>
    );
  }
  if (!state.enabled) {
    return (
      <PageFrame embedded={embedded} onClose={onClose} title={title}>
        <Text className="remote-unavailable">{texts.unavailable}</Text>
      </PageFrame>
    );
  }

  const offersApp = state.channels.includes("app");
  const messengers = state.channels.filter((channel) => channel !== "app");
  const activeLinks = state.links.filter((item) => item.status === "active");
  const expired = pairing !== null && pairing.expiresAt !== null && pairing.expiresAt <= now;
  const pendingOfPairing = pairing === null ? undefined : state.links.find((item) => item.channel === pairing.channel && item.status === "pending");
  const left = pairing?.expiresAt == null ? null : Math.max(0, Math.round((pairing.expiresAt - now) / 1000));

  return (
    <PageFrame embedded={embedded} onClose={onClose} title={title} className="remote-page">
      <Stack gap="md">
        {error !== null && (
          <Alert color="red" className="remote-error" withCloseButton onClose={() => setError(null)}>
            {error}
          </Alert>
        )}
        {pairing === null ? (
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
                <Button onClick={() => void startPairing("app")}>{texts.connect}</Button>
              </Group>
            )}
            {messengers.length === 0 ? (
              <Text size="xs" c="dimmed">
                {texts.noMessengers}
              </Text>
            ) : (
              <Group gap="xs">
                {messengers.map((channel) => (
                  <Button key={channel} variant="default" onClick={() => void startPairing(channel)}>
                    {channelName(texts, channel)}
                  </Button>
                ))}
              </Group>
            )}
          </Stack>
        ) : (
          <Stack gap="xs" className="remote-pairing" data-channel={pairing.channel}>
            <Title order={5}>{(texts.pairingTitles as Record<string, string>)[pairing.channel] ?? channelName(texts, pairing.channel)}</Title>
            {pairing.done !== null ? (
              <>
                <Text fw={600}>{texts.appDone}</Text>
                <Text size="sm">{`${pairing.done.displayName ?? texts.phoneFallback}. ${texts.appDoneNote}`}</Text>
                <Button onClick={() => setPairing(null)}>{texts.done}</Button>
              </>
            ) : expired ? (
              <>
                <Text size="sm">{pairing.channel === "app" || pairing.code !== null ? texts.codeExpiredRestart : texts.linkExpired}</Text>
                <Button onClick={() => void startPairing(pairing.channel)}>
                  {pairing.link !== null && pairing.channel !== "app" ? texts.newLink : texts.newCode}
                </Button>
              </>
            ) : pendingOfPairing !== undefined ? (
              <>
                <Text fw={600}>{texts.confirmTitle}</Text>
                <Text size="sm">{texts.confirmNote(pendingOfPairing.username ?? pendingOfPairing.displayName ?? texts.phoneFallback)}</Text>
                <Group>
                  <Button onClick={() => void confirm(pendingOfPairing)}>{texts.connect}</Button>
                  <Button variant="default" onClick={() => void revoke(pendingOfPairing, "not_me")}>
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
                  <Button onClick={() => void startPairing(pairing.channel)}>{texts.retry}</Button>
                  <Button variant="subtle" onClick={() => setPairing(null)}>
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
                    <Button variant="default" onClick={() => void remoteOpenLink(pairing.link as string).catch(fail(texts.errorStart))}>
                      {texts.openHere}
                    </Button>
                  )}
                  <Button variant="subtle" onClick={() => setPairing(null)}>
                    {texts.cancel}
                  </Button>
                </Group>
              </>
            )}
          </Stack>
        )}

        {activeLinks.length > 0 && (
          <Stack gap={4} className="remote-links">
            <Title order={6}>{offersApp ? texts.groupWithApp : texts.group}</Title>
            {activeLinks.map((item) => (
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
                <Button size="xs" variant="default" color="red" onClick={() => setRevoking(item)}>
                  {texts.disconnect}
                </Button>
              </Group>
            ))}
          </Stack>
        )}

        <Stack gap="xs" className="remote-computer">
          <Title order={6}>{texts.thisComputer}</Title>
          {renaming === null ? (
            <Group justify="space-between">
              <div>
                <Text size="sm" fw={600} className="remote-device-name">
                  {state.device.name ?? texts.computerFallback}
                </Text>
                <Text size="xs" c="dimmed">
                  {offersApp ? texts.nameNoteWithApp : texts.nameNote}
                </Text>
              </div>
              <Button size="xs" variant="default" onClick={() => setRenaming(state.device.name ?? "")}>
                {texts.rename}
              </Button>
            </Group>
          ) : (
            <form
              onSubmit={(event) => {
                event.preventDefault();
                const name = renaming.trim();
                if (name === "") return;
                void putDevice({ name }, texts.errorRename).then(() => setRenaming(null));
              }}
            >
              <Group align="flex-end">
                <TextInput
                  label={texts.renameLabel}
                  value={renaming}
                  maxLength={DEVICE_NAME_LIMIT}
                  onChange={(event) => setRenaming(event.currentTarget.value.slice(0, DEVICE_NAME_LIMIT))}
                />
                <Button type="submit" disabled={renaming.trim() === ""}>
                  {texts.rename}
                </Button>
                <Button variant="subtle" onClick={() => setRenaming(null)}>
                  {texts.cancel}
                </Button>
              </Group>
            </form>
          )}
          <Switch
            className="remote-accept"
            label={texts.acceptTitle}
            description={texts.acceptNote}
            checked={state.device.enabled}
            onChange={(event) => {
              const enabled = event.currentTarget.checked;
              track(enabled ? "remote_enabled" : "remote_disabled");
              void putDevice({ enabled }, enabled ? texts.errorEnable : texts.errorDisable);
            }}
          />
          <Switch
            className="remote-keep-awake"
            label={texts.keepAwakeTitle}
            description={keepAwakeWording(texts, wish, active, power)}
            checked={wish}
            onChange={(event) => {
              const on = event.currentTarget.checked;
              setWish(on);
              setKeepAwakeWish(link, on, track);
            }}
          />
        </Stack>
      </Stack>

      {revoking !== null && (
        <Modal opened onClose={() => setRevoking(null)} title={texts.disconnectFor(revoking.displayName ?? channelName(texts, revoking.channel))} size="sm">
          <Text size="sm">{revoking.channel === "app" ? texts.revokeAppNote : texts.revokeBotNote}</Text>
          <Group justify="flex-end" mt="md" gap="xs">
            <Button variant="default" onClick={() => setRevoking(null)}>
              {texts.keep}
            </Button>
            <Button color="red" onClick={() => void revoke(revoking, "user")}>
              {texts.disconnect}
            </Button>
          </Group>
        </Modal>
      )}
    </PageFrame>
  );
}
