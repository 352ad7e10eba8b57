// The phone link's state as the page keeps it: read at opening and after each change, and a pairing under
// way (re-read every 2 s; an app pairing ends by itself once a new app link is active), with the calls that
// start, confirm and revoke links and change the device; a failed call leaves its message for the page.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { backendPath } from "../../../lib/backend/client";
import { errorText } from "../../../lib/ipc";
import { remoteDeviceName, remoteQrSvg, traceUiNote } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import { readRemoteState, type RemoteLink, type PhoneLink } from "./link";

export const PAIRING_REREAD_MS = 2000;

export interface Pairing {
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

export function usePairing(link: PhoneLink, track: (name: string, props?: Record<string, unknown>) => void) {
  const texts = useDictionary().account.remote;
  const state = useSyncExternalStore(
    useCallback((listener: () => void) => link.subscribe(listener), [link]),
    () => link.current(),
  );
  const [loading, setLoading] = useState(state === null);
  const [error, setError] = useState<string | null>(null);
  const [pairing, setPairing] = useState<Pairing | null>(null);
  const [now, setNow] = useState(Date.now());
  const [revoking, setRevoking] = useState<RemoteLink | null>(null);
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
  return { state, loading, error, setError, fail, pairing, setPairing, now, revoking, setRevoking, startPairing, confirm, revoke, putDevice };
}
