// The app feedback dialog: a kind, a message, an optional contact address, and the list of what was sent.
import { useState } from "react";
import { Button, Checkbox, Chip, Group, Modal, Stack, Text, Textarea, TextInput } from "@mantine/core";
import { formatShortDate } from "../../../lib/i18n/format";
import { useDictionary, useLanguage } from "../../common/use-dictionary";
import { prefixedError } from "../billing/texts";
import { canSendFeedback, FEEDBACK_KINDS, FEEDBACK_LIMIT, PREVIEW_LIMIT, rememberSent, sendFeedback, sentHistory, type FeedbackKind } from "./feedback";

export interface AppFeedbackDialogProps {
  /** The member's e-mail, prefilled as the contact address. */
  email: string | null;
  onClose: () => void;
  send?: typeof sendFeedback;
  now?: () => Date;
}

export function AppFeedbackDialog({ email, onClose, send = sendFeedback, now = () => new Date() }: AppFeedbackDialogProps) {
  const dictionary = useDictionary();
  const language = useLanguage();
  const texts = dictionary.chat.feedback;
  const [kind, setKind] = useState<FeedbackKind | null>(null);
  const [message, setMessage] = useState("");
  const [allowContact, setAllowContact] = useState(false);
  const [address, setAddress] = useState(email ?? "");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const [history, setHistory] = useState(sentHistory);
  const draft = { kind, message, allowContact, email: address };
  const ready = canSendFeedback(draft) && !sending;

  const submit = async () => {
    if (!ready || kind === null) return;
    setSending(true);
    setError(null);
    try {
      await send({ ...draft, kind });
      setHistory(rememberSent(kind, message, now()));
      setSent(true);
      setMessage("");
    } catch (failure) {
      setError(prefixedError(texts.sendFailed, failure));
    } finally {
      setSending(false);
    }
  };

  return (
    <Modal
      opened
      onClose={onClose}
      title={texts.title}
      size="md"
      classNames={{ content: "app-feedback-dialog" }}
      closeButtonProps={{ "aria-label": texts.close }}
    >
      <Stack gap="sm">
        {sent ? (
          <>
            <Text size="sm" className="app-feedback-sent" role="status">
              {texts.sent}
            </Text>
            <Group justify="flex-end">
              <Button onClick={onClose}>{texts.done}</Button>
            </Group>
          </>
        ) : (
          <>
            <Text size="sm" c="dimmed">
              {texts.subtitle}
            </Text>
            <Chip.Group value={kind ?? ""} onChange={(value) => setKind((value as FeedbackKind) || null)}>
              <Group gap={6} role="radiogroup" aria-label={texts.kindLabel}>
                {FEEDBACK_KINDS.map((item) => (
                  <Chip key={item} value={item} size="sm" variant="outline">
                    {texts.kinds[item]}
                  </Chip>
                ))}
              </Group>
            </Chip.Group>
            <Textarea
              label={texts.messageLabel}
              placeholder={texts.messagePlaceholder}
              autosize
              minRows={4}
              maxLength={FEEDBACK_LIMIT}
              value={message}
              onChange={(event) => setMessage(event.currentTarget.value)}
              data-autofocus
            />
            <Checkbox label={texts.allowContact} checked={allowContact} onChange={(event) => setAllowContact(event.currentTarget.checked)} />
            {allowContact && (
              <TextInput
                label={texts.emailLabel}
                type="email"
                value={address}
                onChange={(event) => setAddress(event.currentTarget.value)}
                error={
                  address.trim() !== "" && !canSendFeedback({ kind: "other", message: "x", allowContact: true, email: address }) ? texts.emailBroken : undefined
                }
              />
            )}
            <Text size="xs" c="dimmed">
              {texts.scope}
            </Text>
            {error !== null && (
              <Text size="xs" c="red" role="alert">
                {error}
              </Text>
            )}
            <Group justify="flex-end" gap="xs">
              <Button variant="default" onClick={onClose}>
                {texts.cancel}
              </Button>
              <Button loading={sending} disabled={!ready} onClick={() => void submit()} className="app-feedback-send">
                {texts.send}
              </Button>
            </Group>
          </>
        )}
        {history.length > 0 && (
          <div className="app-feedback-history">
            <Text size="xs" fw={600}>
              {texts.history}
            </Text>
            <ul>
              {history.map((entry) => (
                <li key={entry.sentAt + entry.preview}>
                  <Text size="xs" c="dimmed">
                    {formatShortDate(new Date(entry.sentAt), language)} · {texts.kindLower[entry.kind]} —{" "}
                    {texts.quoted(`${entry.preview}${entry.preview.length >= PREVIEW_LIMIT ? "…" : ""}`)}
                  </Text>
                </li>
              ))}
            </ul>
          </div>
        )}
      </Stack>
    </Modal>
  );
}
