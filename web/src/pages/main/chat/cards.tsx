// The cards around a task: the rating bar, the problem-report row, the credits notes and the mailbox connect card.
import { useEffect, useRef, useState } from "react";
import { Button, Chip, Group, Modal, Text, Textarea, TextInput, UnstyledButton } from "@mantine/core";
import IconMail from "@tabler/icons-react/icons/IconMail";
import IconThumbDown from "@tabler/icons-react/icons/IconThumbDown";
import IconThumbUp from "@tabler/icons-react/icons/IconThumbUp";
import type { PendingConnect } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import { connectFailureMessage, connectMailboxByBrowser, connectMailboxByCode, enabledMailProviders, type ConnectStage } from "../connections/connections";
import type { ChatTask } from "./chats";
import { COMMENT_LIMIT, RATING_REASONS, type RatingReason } from "./reports";
import type { ChatTasks } from "./tasks";
import { CreditsPauseCard, LowCreditsHint, OwnExpenseCard } from "../billing/lazy";
import { useCredits } from "../billing/CreditsContext";

/** The minutes after the end of a task during which its credits notes stay. */
const CREDITS_NOTE_MS = 15 * 60_000;

// ---- Rating ----------------------------------------------------------------------------------------

export function RatingBar({ task, tasks }: { task: ChatTask; tasks: ChatTasks }) {
  const texts = useDictionary().chat.rating;
  const [asking, setAsking] = useState(false);
  const [reason, setReason] = useState<RatingReason | null>(null);
  const [comment, setComment] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const form = useRef<HTMLDivElement | null>(null);
  // The form opens below the bar, which may sit at the timeline's lower edge (a small window): it is
  // brought into view, or its field and buttons would stay under the cards above the composer.
  useEffect(() => {
    if (asking) form.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [asking]);
  if (task.feedback !== undefined) {
    return (
      <div className="feedback-bar" data-sent="true">
        <Text size="xs" c="dimmed">
          {task.feedback.rating === "positive" ? texts.thanksPositive : texts.thanksNegative}
        </Text>
      </div>
    );
  }
  const labelled = tasks.asksRatingInWords(task.id);
  const send = (rating: "positive" | "negative") => {
    setSending(true);
    setError(null);
    void tasks.rate(task.id, rating, rating === "negative" ? (reason ?? undefined) : undefined, rating === "negative" ? comment : undefined).then((failure) => {
      setSending(false);
      if (failure !== null) setError(failure);
    });
  };
  return (
    <div className="feedback-bar" data-labelled={labelled}>
      {!asking && (
        // At the window's minimum size the worded buttons go to a second line rather than out of view.
        <Group gap={6} wrap="wrap" className="feedback-ask">
          <Text size="xs" c="dimmed">
            {labelled ? texts.questionExplicit : texts.question}
          </Text>
          {labelled ? (
            <>
              <Button size="compact-xs" variant="light" leftSection={<IconThumbUp size={12} />} loading={sending} onClick={() => send("positive")}>
                {texts.yesLabel}
              </Button>
              <Button size="compact-xs" variant="default" leftSection={<IconThumbDown size={12} />} disabled={sending} onClick={() => setAsking(true)}>
                {texts.noLabel}
              </Button>
            </>
          ) : (
            <>
              <UnstyledButton className="feedback-thumb" aria-label={texts.yes} disabled={sending} onClick={() => send("positive")}>
                <IconThumbUp size={15} />
              </UnstyledButton>
              <UnstyledButton className="feedback-thumb" aria-label={texts.no} disabled={sending} onClick={() => setAsking(true)}>
                <IconThumbDown size={15} />
              </UnstyledButton>
            </>
          )}
        </Group>
      )}
      {asking && (
        <div className="feedback-form" ref={form}>
          <Text size="sm" fw={600}>
            {texts.whatWentWrong}
          </Text>
          <Chip.Group value={reason ?? ""} onChange={(value) => setReason((value as RatingReason) || null)}>
            <Group gap={4} className="feedback-reasons">
              {RATING_REASONS.map((item) => (
                <Chip key={item} value={item} size="xs" variant="outline">
                  {texts.reasons[item]}
                </Chip>
              ))}
            </Group>
          </Chip.Group>
          <Textarea
            autosize
            minRows={2}
            maxLength={COMMENT_LIMIT}
            placeholder={texts.comment}
            aria-label={texts.comment}
            value={comment}
            onChange={(event) => setComment(event.currentTarget.value)}
          />
          <Group gap="xs" justify="flex-end">
            <Button size="compact-sm" variant="default" onClick={() => setAsking(false)}>
              {texts.cancel}
            </Button>
            <Button size="compact-sm" loading={sending} onClick={() => send("negative")}>
              {texts.send}
            </Button>
          </Group>
        </div>
      )}
      {error !== null && (
        <Text size="xs" c="red">
          {error}
        </Text>
      )}
    </div>
  );
}

// ---- Problem report --------------------------------------------------------------------------------

export function ProblemReportRow({ task, tasks, title }: { task: ChatTask; tasks: ChatTasks; title: string }) {
  const texts = useDictionary().chat.problemReport;
  const [open, setOpen] = useState(false);
  const [message, setMessage] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState(false);
  const start = () => {
    tasks.track("problem_report_opened", {});
    setSent(false);
    setError(null);
    setOpen(true);
  };
  const send = () => {
    setSending(true);
    setError(null);
    void tasks.reportProblem(task.id, message).then((failure) => {
      setSending(false);
      if (failure === null) {
        setSent(true);
        setMessage("");
      } else setError(`${texts.sendFailed} ${failure}`);
    });
  };
  return (
    <div className="problem-report-row">
      {task.problemReport !== undefined ? (
        <Text size="xs" c="dimmed">
          {texts.sent}
        </Text>
      ) : (
        <UnstyledButton className="problem-report-link" onClick={start}>
          {texts.title}
        </UnstyledButton>
      )}
      {open && (
        <Modal
          opened
          onClose={() => setOpen(false)}
          title={texts.title}
          size="md"
          classNames={{ content: "problem-report-dialog" }}
          closeButtonProps={{ "aria-label": texts.close }}
        >
          <Text size="sm" c="dimmed" mb="xs">
            {texts.task(title || task.request.replace(/\s+/g, " ").trim().slice(0, 60) || texts.taskFallback)}
          </Text>
          {sent ? (
            <>
              <Text size="sm">{texts.sent}</Text>
              <Group justify="flex-end" mt="md">
                <Button onClick={() => setOpen(false)}>{texts.done}</Button>
              </Group>
            </>
          ) : (
            <>
              <Textarea
                label={texts.whatWentWrong}
                placeholder={texts.placeholder}
                autosize
                minRows={3}
                maxLength={4000}
                value={message}
                onChange={(event) => setMessage(event.currentTarget.value)}
                data-autofocus
              />
              <Text size="xs" c="dimmed" mt={4}>
                {texts.scope}
              </Text>
              {error !== null && (
                <Text size="xs" c="red" mt={4}>
                  {error}
                </Text>
              )}
              <Group justify="flex-end" mt="md" gap="xs">
                <Button variant="default" onClick={() => setOpen(false)}>
                  {texts.cancel}
                </Button>
                <Button loading={sending} onClick={send}>
                  {texts.send}
                </Button>
              </Group>
            </>
          )}
        </Modal>
      )}
    </div>
  );
}

// ---- Credits ---------------------------------------------------------------------------------------

/** Which credits note a task shows below its card, if any. */
export function creditsNote(task: ChatTask, now: number): "refunded" | "paused" | "outOfCredits" | "ownExpense" | null {
  if (task.status === "waiting_credits") return (task.creditsWait?.available ?? 0) <= 0 ? "outOfCredits" : "paused";
  const refund = task.creditsRefund as { state?: string; credits?: number } | undefined;
  if (refund?.state === "refunded" && (refund.credits ?? 0) > 0) return "refunded";
  if (task.status === "completed" && (task.creditsWrittenOff ?? 0) > 0 && task.finishedAt !== undefined) {
    const age = now - Date.parse(task.finishedAt);
    if (age >= 0 && age <= CREDITS_NOTE_MS) return "ownExpense";
  }
  return null;
}

/** The finished-at-own-expense card is due: credits written off, within 15 minutes, nothing left to spend. */
export function ownExpenseDue(task: ChatTask, available: number | null, now: number): boolean {
  return creditsNote(task, now) === "ownExpense" && (available === null || available <= 0);
}

/** The credits notes under a task: the refund, the pause card, the own-expense card or the low-credits hint. */
export function CreditsNote({ task, now, chatId = "" }: { task: ChatTask; now: number; chatId?: string }) {
  const dictionary = useDictionary();
  const credits = useCredits();
  const kind = creditsNote(task, now);
  if (kind === "refunded") {
    return (
      <Text size="xs" c="dimmed" className="credits-refunded">
        {dictionary.chat.execution.creditsRefunded}
      </Text>
    );
  }
  if (kind === "paused" || kind === "outOfCredits") return <CreditsPauseCard task={task} chatId={chatId} />;
  if (ownExpenseDue(task, credits?.available ?? null, now)) return <OwnExpenseCard task={task} />;
  if (task.status === "completed") return <LowCreditsHint task={task} now={now} />;
  return null;
}

// ---- Mailbox connect card --------------------------------------------------------------------------

type ConnectState = "idle" | ConnectStage | "failed";

export function MailboxConnectCard({
  request,
  integrations,
  onAnswer,
}: {
  request: PendingConnect["request"];
  integrations?: unknown;
  onAnswer: (answer: { connected: boolean; account?: string; reason?: string; code?: "declined" }) => void;
}) {
  const dictionary = useDictionary();
  const texts = dictionary.account.connect;
  const names = dictionary.account.mailProviders;
  const enabled = enabledMailProviders(integrations);
  const asked = request.providers.length > 0 ? enabled.filter((provider) => request.providers.includes(provider.id)) : enabled;
  const oauth = asked.filter((provider) => provider.auth === "oauth");
  const passwordOnly = asked.filter((provider) => provider.auth === "app_password");
  const [state, setState] = useState<ConnectState>("idle");
  const [provider, setProvider] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [account, setAccount] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);
  const finish = (result: unknown) => {
    const value = result !== null && typeof result === "object" ? (result as { account?: unknown }).account : undefined;
    const name = typeof value === "string" ? value : "";
    setAccount(name);
    setState("connected");
    onAnswer({ connected: true, ...(name ? { account: name } : {}) });
  };
  const fail = (reason: unknown) => {
    if (abort.current?.signal.aborted) return;
    setState("failed");
    setError(connectFailureMessage(texts.failed, reason));
  };
  const connect = (id: string) => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    setProvider(id);
    setError(null);
    connectMailboxByBrowser(id, setState, controller.signal).then(finish, fail);
  };
  const byCode = () => {
    setState("connecting");
    setError(null);
    connectMailboxByCode(code, provider ?? "unknown").then(finish, fail);
  };
  const decline = () => {
    abort.current?.abort();
    onAnswer({ connected: false, reason: "Пользователь отказался подключать ящик", code: "declined" });
  };
  const busy = state === "opening" || state === "connecting";
  const title = (id: string) => (names as Record<string, { title: string }>)[id]?.title ?? id;
  return (
    <div className="mail-connect-card" data-state={state}>
      <Group gap={6}>
        <IconMail size={16} />
        <Text size="xs" c="dimmed" className="question-eyebrow">
          {texts.eyebrow}
        </Text>
      </Group>
      {state === "connected" ? (
        <Text size="sm" fw={600}>
          {texts.done}
          {account ? ` · ${account}` : ""}
        </Text>
      ) : (
        <>
          <Text size="sm">{state === "waiting" ? texts.hintWaiting : texts.hintIdle}</Text>
          {oauth.length === 0 ? (
            <Text size="xs" c="dimmed">
              {texts.notConfigured}
            </Text>
          ) : (
            <Group gap="xs" mt={6} aria-label={texts.chooseLabel}>
              {oauth.map((item) => (
                <Button
                  key={item.id}
                  size="xs"
                  variant={provider === item.id ? "filled" : "light"}
                  loading={busy && provider === item.id}
                  disabled={busy}
                  onClick={() => connect(item.id)}
                >
                  {title(item.id)}
                </Button>
              ))}
            </Group>
          )}
          {passwordOnly.length > 0 && (
            <Text size="xs" c="dimmed" mt={4}>
              {texts.passwordOnly}: {passwordOnly.map((item) => title(item.id)).join(`${texts.listJoin} `)}
            </Text>
          )}
          {state !== "idle" && (
            <Text size="xs" c={state === "failed" ? "red" : "dimmed"} mt={4}>
              {state === "failed" ? (error ?? texts.failed) : texts[state]}
            </Text>
          )}
          {(state === "waiting" || state === "failed") && (
            <Group gap="xs" mt={6} align="flex-end" wrap="nowrap">
              <TextInput
                size="xs"
                label={texts.codeLabel}
                placeholder={texts.codePlaceholder}
                description={texts.codeHint}
                value={code}
                onChange={(event) => setCode(event.currentTarget.value)}
                style={{ flex: 1 }}
              />
              <Button size="xs" variant="light" disabled={code.trim() === ""} onClick={byCode}>
                {texts.connectByCode}
              </Button>
            </Group>
          )}
          <Group gap="xs" mt="xs">
            {state === "failed" && oauth.length > 0 && (
              <Button size="xs" variant="light" onClick={() => connect(oauth[0].id)}>
                {texts.retry}
              </Button>
            )}
            <Button size="xs" variant="default" onClick={decline}>
              {texts.decline}
            </Button>
          </Group>
        </>
      )}
    </div>
  );
}
