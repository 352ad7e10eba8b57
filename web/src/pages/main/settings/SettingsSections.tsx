// The bodies of the settings window's sections: general, computer, connections, about (the voice,
// memory, phone and billing sections are pages of their own).
import { useEffect, useRef, useState, type ReactNode } from "react";
import { Anchor, Badge, Button, Group, Modal, PasswordInput, Select, Stack, Switch, Text } from "@mantine/core";
import { englishAllowed, languagePreference, setLanguagePreference, type LanguagePreference } from "../../../lib/i18n/language";
import { formatNumber } from "../../../lib/i18n/format";
import { siteUrl, LEGAL_URLS } from "../../../lib/site";
import { readStored, STORAGE_KEYS } from "../../../lib/storage";
import { setTheme, storedTheme, type Theme } from "../../../lib/theme";
import { chooseZoom, storedZoom, ZOOM_STEPS } from "../../../lib/zoom";
import { openPath, traceUiNote } from "../../../lib/wrappers";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { CreditsView } from "../billing/CreditsContext";
import {
  cachedConnections,
  connectFailureMessage,
  connectionStatusText,
  connectMailboxByBrowser,
  deferComputerUse,
  enabledMailProviders,
  grantComputerUse,
  isComputerUseGranted,
  reloadConnections,
  removeMailbox,
  setDefaultMailbox,
  type ConnectionRecord,
} from "../connections/connections";
import type { SessionController, SessionState } from "../session/session";
import type { UpdateHook } from "../update/use-update-flow";
import { settingsPages } from "./sections";

function Row({ title, note, children, className }: { title: string; note?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <Group justify="space-between" align="center" wrap="nowrap" className={`settings-row ${className ?? ""}`.trim()}>
      <div className="settings-row-text">
        <Text size="sm" fw={500}>
          {title}
        </Text>
        {note !== undefined && (
          <Text size="xs" c="dimmed">
            {note}
          </Text>
        )}
      </div>
      {children !== undefined && <div className="settings-row-control">{children}</div>}
    </Group>
  );
}

function SettingsGroup({ title, children, className }: { title: string; children: ReactNode; className?: string }) {
  return (
    <section className={`settings-group ${className ?? ""}`.trim()}>
      <Text size="xs" fw={700} tt="uppercase" c="dimmed" className="settings-group-title">
        {title}
      </Text>
      <Stack gap="xs">{children}</Stack>
    </section>
  );
}

// ---- General -------------------------------------------------------------------------------------

export function GeneralSection({
  state,
  session,
  credits,
  onGuestUpgrade,
  onBilling,
}: {
  state: SessionState;
  session: SessionController;
  credits: CreditsView | null;
  onGuestUpgrade: () => void;
  onBilling: () => void;
}) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.account.general;
  const user = state.session?.user;
  const guest = user?.is_guest === true;
  const [theme, setThemeChoice] = useState<Theme>(storedTheme);
  const [zoom, setZoom] = useState<string>(() => {
    const stored = storedZoom();
    return stored === null ? "auto" : String(stored);
  });
  const [preference, setPreference] = useState<LanguagePreference>(languagePreference);
  const [password, setPassword] = useState("");
  const [savingPassword, setSavingPassword] = useState(false);
  const [passwordError, setPasswordError] = useState<string | null>(null);
  const workspace = readStored(STORAGE_KEYS.starterWorkspace);
  const codes = state.config?.signup?.emailCodeEnabled !== false;

  const savePassword = async () => {
    if (password.length < 8) {
      setPasswordError(dictionary.account.credentials.passwordTooShort);
      return;
    }
    setSavingPassword(true);
    setPasswordError(null);
    try {
      await session.setAccountPassword(password);
      setPassword("");
    } catch (error) {
      setPasswordError(error instanceof Error ? error.message : String(error));
    } finally {
      setSavingPassword(false);
    }
  };

  return (
    <Stack gap="lg">
      <SettingsGroup title={texts.accountGroup} className="settings-account">
        {guest || user === undefined ? (
          <Row title={texts.guestTitle} note={texts.guestNote}>
            <Button size="xs" onClick={onGuestUpgrade} className="settings-sign-in">
              {texts.signIn}
            </Button>
          </Row>
        ) : (
          <Row title={user.email ?? ""} note={texts.memberNote}>
            <Button size="xs" variant="default" onClick={() => void session.signOut()} className="settings-sign-out">
              {texts.signOut}
            </Button>
          </Row>
        )}
        <Row title={texts.balanceTitle} note={texts.balanceNote}>
          <Group gap="xs" wrap="nowrap">
            <Text size="sm" fw={600} className="settings-balance">
              {credits?.available === null || credits === null ? texts.noBalance : formatNumber(credits.available, language)}
            </Text>
            <Button size="xs" variant="light" onClick={onBilling}>
              {texts.planButton}
            </Button>
          </Group>
        </Row>
        {!guest && user !== undefined && user.has_password === false && (
          <Row title={texts.noPasswordTitle} note={codes ? texts.noPasswordNoteWithCode : texts.noPasswordNoteWithoutCode}>
            <Group gap="xs" wrap="nowrap" align="flex-end">
              <PasswordInput
                size="xs"
                aria-label={texts.passwordLabel}
                placeholder={dictionary.account.credentials.passwordHint}
                value={password}
                onChange={(event) => setPassword(event.currentTarget.value)}
                error={passwordError}
              />
              <Button size="xs" loading={savingPassword} onClick={() => void savePassword()}>
                {savingPassword ? texts.saving : texts.setPassword}
              </Button>
            </Group>
          </Row>
        )}
      </SettingsGroup>

      <SettingsGroup title={texts.appearanceGroup}>
        <Row title={texts.theme}>
          <Select
            size="xs"
            aria-label={texts.theme}
            value={theme}
            allowDeselect={false}
            data={(["system", "light", "dark"] as const).map((value) => ({ value, label: texts.themeOptions[value] }))}
            onChange={(value) => {
              if (value === null) return;
              setTheme(value as Theme);
              setThemeChoice(value as Theme);
            }}
            comboboxProps={{ withinPortal: true }}
          />
        </Row>
        <Row title={texts.zoomTitle} note={texts.zoomNote}>
          <Select
            size="xs"
            aria-label={texts.zoomTitle}
            value={zoom}
            allowDeselect={false}
            data={[{ value: "auto", label: texts.zoomAuto }, ...ZOOM_STEPS.map((step) => ({ value: String(step), label: `${Math.round(step * 100)}%` }))]}
            onChange={(value) => {
              if (value === null) return;
              setZoom(value);
              chooseZoom(value === "auto" ? null : Number(value));
            }}
          />
        </Row>
        {englishAllowed() && (
          <Row title={dictionary.common.language.title} note={dictionary.common.language.hint}>
            <Select
              size="xs"
              aria-label={dictionary.common.language.title}
              value={preference}
              allowDeselect={false}
              data={(["system", "ru", "en"] as const).map((value) => ({ value, label: dictionary.common.language.options[value] }))}
              onChange={(value) => {
                if (value === null) return;
                setPreference(value as LanguagePreference);
                setLanguagePreference(value as LanguagePreference);
              }}
            />
          </Row>
        )}
      </SettingsGroup>

      <SettingsGroup title={texts.filesGroup}>
        <Row title={texts.workspaceTitle} note={workspace ?? texts.workspaceMissing}>
          {workspace !== null && (
            <Button
              size="xs"
              variant="default"
              onClick={() => void openPath(workspace).catch((error: unknown) => traceUiNote(`settings: папка не открылась: ${String(error)}`))}
            >
              {texts.open}
            </Button>
          )}
        </Row>
      </SettingsGroup>
    </Stack>
  );
}

// ---- Computer ------------------------------------------------------------------------------------

export function ComputerSection({ track }: { track: CreditsView["track"] }) {
  const texts = useDictionary().account.computer;
  const [granted, setGranted] = useState(isComputerUseGranted);
  return (
    <SettingsGroup title={texts.group}>
      <Row title={granted ? texts.allowed : texts.notAllowed} note={texts.note}>
        <Switch
          aria-label={texts.switchLabel}
          checked={granted}
          className="settings-computer-switch"
          onChange={(event) => {
            const on = event.currentTarget.checked;
            if (on) grantComputerUse();
            else deferComputerUse();
            setGranted(on);
            track(on ? "computer_use_granted" : "computer_use_deferred", { source: "settings" });
          }}
        />
      </Row>
      <Row title={texts.alwaysAsk} note={texts.confirmNote} />
    </SettingsGroup>
  );
}

// ---- Connections ---------------------------------------------------------------------------------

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

// ---- About ---------------------------------------------------------------------------------------

function updateNote(texts: ReturnType<typeof useDictionary>["account"]["about"], update: UpdateHook): string {
  const state = update.state;
  switch (state.phase) {
    case "unsupported":
      return texts.unsupportedNote;
    case "downloading":
      return state.progress === null ? texts.downloadingNote : texts.downloadingProgressNote(state.progress);
    case "ready":
      return texts.readyNote(state.version);
    case "installing":
      return texts.installingNote;
    case "error":
      return state.text;
    default:
      return update.installsOnExit ? `${texts.upToDate} ${texts.automaticNote}` : texts.upToDate;
  }
}

export function AboutSection({ state, update, onFeedback }: { state: SessionState; update: UpdateHook; onFeedback: () => void }) {
  const dictionary = useDictionary();
  const texts = dictionary.account.about;
  const info = state.info;
  const phase = update.state.phase;
  const host = (() => {
    try {
      return info === null ? null : new URL(info.base_url).host;
    } catch {
      return null;
    }
  })();
  const feedback = state.phase === "signed_in" && state.config?.features?.appFeedback !== false;
  const open = (url: string) => () => void openPath(url).catch((error: unknown) => traceUiNote(`settings: ссылка не открылась: ${String(error)}`));
  const button =
    phase === "unsupported" ? null : phase === "checking" || phase === "downloading" || phase === "installing" ? (
      <Button size="xs" loading disabled>
        {phase === "checking" ? texts.checking : phase === "downloading" ? texts.downloading : texts.installing}
      </Button>
    ) : phase === "ready" ? (
      <Button size="xs" onClick={update.installUpdate} className="settings-restart-update">
        {texts.restartToUpdate}
      </Button>
    ) : (
      <Button size="xs" variant="default" onClick={update.checkForUpdate} className="settings-check-update">
        {texts.checkUpdates}
      </Button>
    );
  return (
    <Stack gap="lg">
      <SettingsGroup title={texts.versionGroup} className="settings-version">
        <Row title={`${dictionary.common.product}${info === null ? "" : ` ${info.app_version}`}`} note={updateNote(texts, update)}>
          {button}
        </Row>
        {host !== null && <Row title={texts.service} note={host} />}
        {info !== null && <Row title={texts.device} note={info.device_id.slice(0, 8)} />}
      </SettingsGroup>
      {feedback && (
        <SettingsGroup title={texts.feedbackGroup}>
          <Row title={texts.feedbackTitle} note={texts.feedbackNote}>
            <Button size="xs" variant="light" onClick={onFeedback} className="settings-feedback">
              {texts.feedbackButton}
            </Button>
          </Row>
        </SettingsGroup>
      )}
      <SettingsGroup title={texts.dataGroup}>
        <Text size="xs" c="dimmed">
          {texts.dataNote}
        </Text>
        <Group gap="md">
          <Anchor component="button" size="xs" onClick={open(LEGAL_URLS.terms)}>
            {texts.terms}
          </Anchor>
          <Anchor component="button" size="xs" onClick={open(LEGAL_URLS.privacy)}>
            {texts.privacy}
          </Anchor>
          <Anchor component="button" size="xs" onClick={open(siteUrl("/notices.html"))}>
            {texts.thirdParty}
          </Anchor>
        </Group>
      </SettingsGroup>
    </Stack>
  );
}
