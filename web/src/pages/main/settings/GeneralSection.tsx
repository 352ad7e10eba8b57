// The general section of the settings window: the account (a guest's way in, a member's password and way
// out), the balance, the appearance (theme, zoom, language) and the starter work folder.
import { useState } from "react";
import { Button, Group, PasswordInput, Select, Stack, Text } from "@mantine/core";
import { englishAllowed, languagePreference, setLanguagePreference, type LanguagePreference } from "../../../lib/i18n/language";
import { formatNumber } from "../../../lib/i18n/format";
import { readStored, STORAGE_KEYS } from "../../../lib/storage";
import { setTheme, storedTheme, type Theme } from "../../../lib/theme";
import { chooseZoom, storedZoom, ZOOM_STEPS } from "../../../lib/zoom";
import { openPath, traceUiNote } from "../../../lib/wrappers";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import type { CreditsView } from "../billing/CreditsContext";
import type { SessionController, SessionState } from "../session/session";
import { Row, SettingsGroup } from "./SettingsRows";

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
