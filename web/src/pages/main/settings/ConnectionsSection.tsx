// The connections section of the settings window: the user's browser (through its extension) and the
// mailboxes, connected through the provider's page in the browser, set as default or removed.
import { useEffect, useRef, useState } from "react";
import { Badge, Button, Group, Modal, Stack, Text } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";
import {
  cachedConnections,
  connectFailureMessage,
  connectionStatusText,
  connectMailboxByBrowser,
  enabledMailProviders,
  reloadConnections,
  removeMailbox,
  setDefaultMailbox,
  type ConnectionRecord,
} from "../connections/connections";
import type { SessionState } from "../session/session";
import { settingsPages } from "./sections";
import { Row, SettingsGroup } from "./SettingsRows";

export const CONNECTIONS_WAIT_MS = 3000;
export const BRIDGE_STATUS_MS = 3000;

function UserBrowserGroup({ onConnect }: { onConnect: () => void }) {
  const texts = useDictionary().account.connections;
  const bridge = settingsPages.userBrowser;
  const [status, setStatus] = useState<{ connected: boolean; browser?: string | null } | null>(null);
  useEffect(() => {
    if (bridge === null) return;
    let live = true;
    void bridge.install().catch(() => undefined);
    const read = () =>
      void bridge.status().then(
        (value) => live && setStatus(value),
        () => live && setStatus(null),
      );
    read();
    const timer = setInterval(read, BRIDGE_STATUS_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [bridge]);
  if (bridge === null) return null;
  const name = status?.browser ? ((texts.browserNames as Record<string, string>)[status.browser] ?? texts.browserFallback) : texts.browserFallback;
  return (
    <SettingsGroup title={texts.browserGroup} className="settings-user-browser">
      {status?.connected ? (
        <Row title={texts.browserConnected(name)} />
      ) : (
        <Row title={texts.browserMissingTitle} note={texts.browserMissingNote}>
          <Button size="xs" onClick={onConnect}>
            {texts.browserConnect}
          </Button>
        </Row>
      )}
    </SettingsGroup>
  );
}

export function ConnectionsSection({ state, onBrowserConnect }: { state: SessionState; onBrowserConnect: () => void }) {
  const dictionary = useDictionary();
  const texts = dictionary.account.connections;
  const names = dictionary.account.mailProviders as Record<string, { title: string; hint: string }>;
  const [list, setList] = useState<ConnectionRecord[] | null>(cachedConnections);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<ConnectionRecord | null>(null);
  const abort = useRef<AbortController | null>(null);
  const integrations = state.config?.integrations;
  const oauth = enabledMailProviders(integrations).filter((provider) => provider.auth === "oauth");

  useEffect(() => {
    let live = true;
    void reloadConnections(CONNECTIONS_WAIT_MS).then((read) => live && read !== null && setList(read));
    return () => {
      live = false;
      abort.current?.abort();
    };
  }, []);

  const connect = (provider: string) => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    setBusy(provider);
    setError(null);
    connectMailboxByBrowser(provider, undefined, controller.signal)
      .then(() => reloadConnections(0))
      .then((read) => read !== null && setList(read))
      .catch((failure: unknown) => !controller.signal.aborted && setError(connectFailureMessage(texts.errorConnect, failure)))
      .finally(() => setBusy(null));
  };
  const disconnect = async (item: ConnectionRecord) => {
    setRemoving(null);
    setError(null);
    try {
      await removeMailbox(item.id);
      setList((current) => (current ?? []).filter((entry) => entry.id !== item.id));
    } catch (failure) {
      setError(connectFailureMessage(texts.errorDisconnect, failure));
    }
  };
  const makeDefault = async (item: ConnectionRecord) => {
    setError(null);
    try {
      setList(await setDefaultMailbox(item.id));
    } catch (failure) {
      setError(connectFailureMessage(texts.errorMakeDefault, failure));
    }
  };

  const mailboxes = (list ?? []).filter((item) => item.kind === undefined || item.kind === "mail" || item.kind === "email");
  return (
    <Stack gap="lg">
      <SettingsGroup title={texts.connectedGroup} className="settings-mailboxes">
        {mailboxes.length === 0 ? (
          <Text size="sm" c="dimmed">
            {texts.empty}
          </Text>
        ) : (
          mailboxes.map((item) => (
            <Row key={item.id} title={item.account} note={`${names[item.provider]?.title ?? item.provider} · ${connectionStatusText(item)}`}>
              <Group gap="xs" wrap="nowrap">
                {item.default ? (
                  <Badge variant="light">{texts.defaultBadge}</Badge>
                ) : (
                  <Button size="compact-xs" variant="subtle" aria-label={texts.makeDefaultFor(item.account)} onClick={() => void makeDefault(item)}>
                    {texts.makeDefault}
                  </Button>
                )}
                <Button size="compact-xs" variant="subtle" color="red" aria-label={texts.disconnectFor(item.account)} onClick={() => setRemoving(item)}>
                  {texts.disconnect}
                </Button>
              </Group>
            </Row>
          ))
        )}
      </SettingsGroup>
      <SettingsGroup title={texts.addGroup} className="settings-add-mailbox">
        {oauth.length === 0 ? (
          <Text size="sm" c="dimmed">
            {texts.notConfigured}
          </Text>
        ) : (
          <>
            <Group gap="xs">
              {oauth.map((provider) => (
                <Button
                  key={provider.id}
                  size="xs"
                  variant="light"
                  loading={busy === provider.id}
                  disabled={busy !== null}
                  onClick={() => connect(provider.id)}
                >
                  {names[provider.id]?.title ?? provider.id}
                </Button>
              ))}
            </Group>
            {busy !== null && (
              <Text size="xs" c="dimmed">
                {texts.allowInBrowser}
              </Text>
            )}
          </>
        )}
      </SettingsGroup>
      {state.config?.features?.userBrowser === true && <UserBrowserGroup onConnect={onBrowserConnect} />}
      {error !== null && (
        <Text size="xs" c="red" role="alert">
          {error}
        </Text>
      )}
      {removing !== null && (
        <Modal opened onClose={() => setRemoving(null)} title={texts.disconnectFor(removing.account)} size="sm">
          <Text size="sm">{texts.disconnectNote}</Text>
          <Group justify="flex-end" mt="md" gap="xs">
            <Button variant="default" onClick={() => setRemoving(null)}>
              {texts.keep}
            </Button>
            <Button color="red" onClick={() => void disconnect(removing)}>
              {texts.disconnect}
            </Button>
          </Group>
        </Modal>
      )}
    </Stack>
  );
}
