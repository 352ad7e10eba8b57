// The about section of the settings window: the version and its update, the legal documents, and feedback.
import { Anchor, Button, Group, Stack, Text } from "@mantine/core";
import { siteUrl, LEGAL_URLS } from "../../../lib/site";
import { openPath, traceUiNote } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import type { SessionState } from "../session/session";
import type { UpdateHook } from "../update/use-update-flow";
import { Row, SettingsGroup } from "./SettingsRows";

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
