// The phone-link page: pairing a phone (QR code for the app, code or link for a messenger), the
// links with their disconnect, and this computer: its name, accepting tasks and keep-awake.
import type { ReactNode } from "react";
import { Alert, Loader, Modal, Stack, Text } from "@mantine/core";
import { remoteOpenLink } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import type { PhoneLink } from "./link";
import { ChannelChoice, PairingSteps } from "./PairingView";
import { RemoteLinks, RevokeDialog } from "./RemoteLinks";
import { setKeepAwakeWish } from "./start";
import { ThisComputer } from "./ThisComputer";
import { useKeepAwake } from "./use-keep-awake";
import { usePairing } from "./use-pairing";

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
  const { state, loading, error, setError, fail, pairing, setPairing, now, revoking, setRevoking, startPairing, confirm, revoke, putDevice } = usePairing(
    link,
    track,
  );
  // Keep-awake's status is read again every 10 s while it is on and active.
  const active = state !== null && link.isWanted();
  const { wish, setWish, power } = useKeepAwake(active);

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
          <ChannelChoice offersApp={offersApp} messengers={messengers} onStart={(channel) => void startPairing(channel)} />
        ) : (
          <PairingSteps
            pairing={pairing}
            expired={expired}
            pendingOfPairing={pendingOfPairing}
            left={left}
            onStart={(channel) => void startPairing(channel)}
            onCancel={() => setPairing(null)}
            onConfirm={(item) => void confirm(item)}
            onNotMe={(item) => void revoke(item, "not_me")}
            onOpenLink={(url) => void remoteOpenLink(url).catch(fail(texts.errorStart))}
          />
        )}

        {activeLinks.length > 0 && <RemoteLinks links={activeLinks} offersApp={offersApp} now={now} onRevoke={setRevoking} />}

        <ThisComputer
          device={state.device}
          offersApp={offersApp}
          wish={wish}
          active={active}
          power={power}
          track={track}
          onRename={(name) => putDevice({ name }, texts.errorRename)}
          onAccept={(enabled) => void putDevice({ enabled }, enabled ? texts.errorEnable : texts.errorDisable)}
          onKeepAwake={(on) => {
            setWish(on);
            setKeepAwakeWish(link, on, track);
          }}
        />
      </Stack>

      {revoking !== null && <RevokeDialog revoking={revoking} onKeep={() => setRevoking(null)} onDisconnect={() => void revoke(revoking, "user")} />}
    </PageFrame>
  );
}
