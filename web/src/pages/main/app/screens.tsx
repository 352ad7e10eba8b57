// The whole-window screens of the main window: boot, me-unavailable, first run and the updated-terms dialog.
import { useState } from "react";
import { Button, Group, Modal, Progress, Stack, Text, Title } from "@mantine/core";
import { LEGAL_URLS } from "../../../lib/site";
import type { Legal } from "../session/session";
import { useDictionary } from "../../common/use-dictionary";
import { storeComputerDecision, type ComputerDecision } from "./consent";

/** The application's icon (data/icons/nivora.svg) as the first screens show it: the same mark as the tray and the windows. */
export function AppMark() {
  return (
    <svg className="app-logo" aria-hidden="true" width="64" height="64" viewBox="0 0 256 256" xmlns="http://www.w3.org/2000/svg">
      <defs>
        <linearGradient id="app-mark-bg" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#4f8dff" />
          <stop offset="1" stopColor="#2a4fd6" />
        </linearGradient>
      </defs>
      <rect x="8" y="8" width="240" height="240" rx="56" fill="url(#app-mark-bg)" />
      <path d="M72 184 V72 L184 184 V72" fill="none" stroke="#ffffff" strokeWidth="28" strokeLinecap="round" strokeLinejoin="round" />
      <circle cx="190" cy="66" r="14" fill="#bfe0ff" />
    </svg>
  );
}

export function BootScreen() {
  const dictionary = useDictionary();
  return (
    <div className="boot-screen" aria-busy="true">
      <AppMark />
      <Progress value={100} animated striped size="sm" w={180} aria-label={dictionary.chat.app.loading} />
    </div>
  );
}

export interface MeUnavailableProps {
  offline: boolean;
  onRetry: () => Promise<void>;
  onSignOut: () => void;
}

export function MeUnavailableScreen({ offline, onRetry, onSignOut }: MeUnavailableProps) {
  const texts = useDictionary().chat.app.meUnavailable;
  const [checking, setChecking] = useState(false);
  return (
    <div className="me-unavailable">
      <Stack align="center" gap="sm">
        <Title order={2}>{offline ? texts.offlineTitle : texts.failedTitle}</Title>
        <Text>{offline ? texts.offlineBody : texts.failedBody}</Text>
        <Group>
          <Button
            loading={checking}
            onClick={() => {
              setChecking(true);
              void onRetry().finally(() => setChecking(false));
            }}
          >
            {checking ? texts.checking : texts.retry}
          </Button>
          <Button variant="default" onClick={onSignOut}>
            {texts.signOut}
          </Button>
        </Group>
      </Stack>
    </div>
  );
}

/**
 * The links to the two legal documents with their versions: plain links to the product site, which the
 * shell opens in the user's browser.
 */
function LegalLinks({ legal }: { legal: Legal | null }) {
  const account = useDictionary().account;
  const versions = [legal?.terms_version, legal?.privacy_version].filter(Boolean).join(" · ");
  return (
    <Text size="sm">
      {account.firstRun.consent}{" "}
      <a href={LEGAL_URLS.terms} target="_blank" rel="noopener noreferrer">
        {account.firstRun.terms}
      </a>{" "}
      {account.firstRun.and}{" "}
      <a href={LEGAL_URLS.privacy} target="_blank" rel="noopener noreferrer">
        {account.firstRun.privacy}
      </a>
      {versions !== "" && <> ({account.firstRun.revision(versions)})</>}
    </Text>
  );
}

export interface FirstRunProps {
  frame: "intro" | "access";
  legal: Legal | null;
  onAccept: () => Promise<void>;
  onDecline: () => void;
  onAccessDecided: (decision: ComputerDecision) => void;
}

export function FirstRunScreen({ frame, legal, onAccept, onDecline, onAccessDecided }: FirstRunProps) {
  const dictionary = useDictionary();
  const texts = dictionary.account.firstRun;
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  if (frame === "intro") {
    return (
      <div className="first-run" data-frame="intro">
        <Stack gap="md" maw={520}>
          <AppMark />
          <Title order={1}>{texts.intro.heading}</Title>
          <Text>{texts.intro.body}</Text>
          <LegalLinks legal={legal} />
          {failed && (
            <Text c="red" role="alert">
              {dictionary.chat.app.firstRunSendFailed}
            </Text>
          )}
          <Group>
            <Button
              loading={sending}
              onClick={() => {
                setSending(true);
                setFailed(false);
                onAccept()
                  .catch(() => setFailed(true))
                  .finally(() => setSending(false));
              }}
            >
              {texts.intro.accept}
            </Button>
            <Button variant="subtle" onClick={onDecline}>
              {texts.intro.decline}
            </Button>
          </Group>
        </Stack>
      </div>
    );
  }
  const decide = (decision: ComputerDecision) => {
    storeComputerDecision(decision);
    onAccessDecided(decision);
  };
  return (
    <div className="first-run" data-frame="access">
      <Stack gap="md" maw={520}>
        <Title order={1}>{texts.access.heading}</Title>
        <Text>{texts.access.body}</Text>
        <details>
          <summary>{texts.access.details}</summary>
          <ul>
            <li>{texts.access.monitor}</li>
            <li>{texts.access.globe}</li>
            <li>{texts.access.shield}</li>
          </ul>
        </details>
        <Text size="sm" c="dimmed" className="first-run-fine">
          {texts.access.fine}
        </Text>
        <Group>
          <Button variant="default" onClick={() => decide("deferred")}>
            {texts.access.defer}
          </Button>
          <Button onClick={() => decide("granted")}>{texts.access.allow}</Button>
        </Group>
      </Stack>
    </div>
  );
}

export interface LegalDialogProps {
  legal: Legal;
  onAccept: () => Promise<void>;
  onDecline: () => void;
}

export function LegalDialog({ legal, onAccept, onDecline }: LegalDialogProps) {
  const texts = useDictionary().account.legal;
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  return (
    <Modal opened onClose={() => undefined} withCloseButton={false} className="legal-dialog" title={texts.updatedTitle}>
      <Stack gap="sm">
        <Text>{texts.updatedLead}</Text>
        <LegalLinks legal={legal} />
        {failed && (
          <Text c="red" role="alert">
            {texts.sendFailed}
          </Text>
        )}
        <Group justify="flex-end">
          <Button variant="subtle" onClick={onDecline}>
            {texts.decline}
          </Button>
          <Button
            loading={sending}
            onClick={() => {
              setSending(true);
              setFailed(false);
              onAccept()
                .catch(() => setFailed(true))
                .finally(() => setSending(false));
            }}
          >
            {texts.accept}
          </Button>
        </Group>
      </Stack>
    </Modal>
  );
}
