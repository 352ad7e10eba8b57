// The page frame the three personal sections share: the section's own conversation (a composer at the foot, the
// reply of the task sent from here, its result card with undo, the history), the sync cadence, and the lines that
// tell what did not reach the server or lost to another device.
import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { ActionIcon, Button, Group, Text, Textarea, Tooltip } from "@mantine/core";
import IconArrowUp from "@tabler/icons-react/icons/IconArrowUp";
import IconHistory from "@tabler/icons-react/icons/IconHistory";
import IconPencil from "@tabler/icons-react/icons/IconPencil";
import IconPlayerStopFilled from "@tabler/icons-react/icons/IconPlayerStopFilled";
import IconX from "@tabler/icons-react/icons/IconX";
import type { AgentTask, Engine } from "../../../engine/contract";
import type { VaultSync } from "../../../lib/vault/sync";
import { planUndo, taskUndo } from "../../../lib/vault/undo";
import { MarkdownText } from "../../common/LazyMarkdown";
import { useDictionary } from "../../common/use-dictionary";
import { stageLabel } from "../../common/stages";
import type { ChatStore, Chat } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import type { SectionId } from "./stores";
import { NoCreditsActions, SectionHistory, taskOutcome } from "./SectionHistory";
import { undoText, writtenBy, type FrameTexts, type ResultLine, type UndoOutcome } from "./section-results";
import "./sections.css";

export { undoText, writtenBy, type FrameTexts, type ResultLine, type UndoOutcome } from "./section-results";

export const SYNC_EVERY_MS = 60_000;
const CARD_MS = 10_000;
const NOTICE_MS = 10_000;

/** Re-renders when the store changes; the number is the store's version. */
export function useVault(store: VaultSync | null): number {
  return useSyncExternalStore(
    useCallback((listener: () => void) => (store === null ? () => undefined : store.subscribe(listener)), [store]),
    () => store?.version ?? -1,
  );
}

/** Syncs on opening, every minute and when the window gets focus. */
export function useSyncCadence(store: VaultSync | null, onOpen?: () => Promise<void>): void {
  useEffect(() => {
    if (store === null) return;
    const sync = () => void store.sync().catch(() => undefined);
    void store
      .load()
      .then(() => (onOpen !== undefined ? onOpen() : store.sync()))
      .catch(() => undefined);
    const timer = setInterval(sync, SYNC_EVERY_MS);
    window.addEventListener("focus", sync);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", sync);
    };
  }, [store]);
}

/** The section's conversation: the most recently updated chat of the section. */
export function sectionChat(chats: readonly Chat[], section: SectionId): Chat | undefined {
  return chats.filter((chat) => chat.section === section).sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : -1))[0];
}

export interface SectionFrameProps {
  section: SectionId;
  store: VaultSync;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  texts: FrameTexts;
  offline: string;
  header: ReactNode;
  children: ReactNode;
  /** Finance and calendar show the superseded notice; notes keep a copy note instead. */
  supersededBanner: boolean;
  onManual: () => void;
  /** Opens the billing page: the no-credits reply's top-up action. */
  onTopUp?: () => void;
  /** The result card's line of a written record, or null when the record is gone. */
  describe: (id: string) => ResultLine | null;
  onEdit?: (id: string) => void;
  /** The draft the page puts into the composer (an example phrase). */
  draft?: { text: string; at: number } | null;
  /** A pending question the composer answers instead of starting a task. */
  answerQuestion?: (text: string) => boolean;
  /** The page hears which records its tasks wrote. */
  onTaskRecords?: (ids: string[], task: AgentTask) => void;
  /** Extra lines between the body and the composer (the question card of the calendar). */
  above?: ReactNode;
}

interface Sent {
  taskId: string;
}

interface ComposerInputProps {
  label: string;
  placeholder: string;
  value: string;
  onText: (text: string) => void;
  onKey: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
}

/** The composer's field, drawn again only when its text changes: sizing it is not done for every sync. */
const ComposerInput = memo(function ComposerInput(props: ComposerInputProps) {
  return (
    <Textarea
      className="section-input"
      aria-label={props.label}
      placeholder={props.placeholder}
      autosize
      minRows={1}
      maxRows={5}
      value={props.value}
      onChange={(event) => props.onText(event.currentTarget.value)}
      onKeyDown={props.onKey}
    />
  );
});

export function SectionFrame(props: SectionFrameProps) {
  const dictionary = useDictionary();
  const shared = dictionary.personal;
  const { store, section, chats } = props;
  useVault(store);
  const snapshot = useSyncExternalStore(chats.subscribe, chats.getSnapshot);
  const [, setTick] = useState(0);
  useEffect(() => props.engine.subscribe(() => setTick((tick) => tick + 1)), [props.engine]);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<Sent | null>(null);
  const [replyHidden, setReplyHidden] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [cardOpen, setCardOpen] = useState(false);
  const [undone, setUndone] = useState<string | null>(null);
  const held = useRef(false);
  const chat = useMemo(() => sectionChat(snapshot.chats, section), [snapshot.chats, section]);
  const busy = chat !== undefined && props.engine.chatBusy(chat.id);
  const found = sent === null ? null : chats.findTask(sent.taskId);
  const task = found?.task;

  useEffect(() => {
    if (props.draft) setText(props.draft.text);
  }, [props.draft]);

  // A task of the page that ends: a sync, the records it wrote, the result card.
  const finished = task !== undefined && ["completed", "failed", "stopped"].includes(task.status) ? task.id : null;
  useEffect(() => {
    if (finished === null || task === undefined) return;
    void store.sync().catch(() => undefined);
    const written = writtenBy(section, task as AgentTask);
    if (written.length > 0) {
      props.onTaskRecords?.(
        written.map((item) => item.id),
        task as AgentTask,
      );
      setCardOpen(true);
    }
  }, [finished]);

  useEffect(() => {
    if (!cardOpen) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const arm = () => {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => (held.current ? arm() : setCardOpen(false)), CARD_MS);
    };
    arm();
    return () => {
      if (timer !== null) clearTimeout(timer);
    };
  }, [cardOpen]);

  const notice = store.supersededNotice;
  const [noticeShown, setNoticeShown] = useState<number | null>(null);
  useEffect(() => {
    if (!props.supersededBanner || notice === null || noticeShown === notice.at) return;
    setNoticeShown(notice.at);
    const timer = setTimeout(() => store.dismissSuperseded(), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice, noticeShown, props.supersededBanner, store]);

  const send = async (typed = text) => {
    const trimmed = typed.trim();
    if (trimmed === "" || busy) return;
    if (props.answerQuestion?.(trimmed)) {
      setText("");
      return;
    }
    const target = chat ?? chats.newChat(undefined, undefined, false, section);
    setText("");
    setError(null);
    const answer = await props.tasks.startTask({ chatId: target.id, text: trimmed, source: "main" });
    if (answer.status !== "accepted") {
      setText(trimmed);
      setError(answer.message);
      return;
    }
    setSent({ taskId: answer.taskId });
    setReplyHidden(false);
    setCardOpen(false);
    setUndone(null);
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    }
  };
  const latestKey = useRef(onKey);
  latestKey.current = onKey;
  const onKeyStable = useCallback((event: KeyboardEvent<HTMLTextAreaElement>) => latestKey.current(event), []);

  const written = task !== undefined && finished !== null ? writtenBy(section, task as AgentTask) : [];
  const lines = written.map((item) => props.describe(item.id)).filter((line): line is ResultLine => line !== null);
  const canUndo = (taskId: string) => {
    const found = chats.findTask(taskId)?.task as AgentTask | undefined;
    return found !== undefined && taskUndo(section, found) !== null;
  };
  /**
   * Undoes a task: removes what it created and writes back what it edited or deleted, only while every record is
   * still the version the task left, so a later edit (here or on another device) is never wiped.
   */
  const undoTask = async (taskId: string): Promise<UndoOutcome> => {
    const found = chats.findTask(taskId)?.task as AgentTask | undefined;
    const entries = found === undefined ? null : taskUndo(section, found);
    if (entries === null) return "unknown";
    const plan = planUndo(entries, store.records);
    if (plan.kind !== "ready") return plan.kind;
    try {
      for (const step of plan.steps) {
        if (step.action === "remove") await store.remove(step.id, step.kind);
        else await store.writeRecord(step.id, step.kind, store.nextTime(step.id), step.data);
      }
      void store.sync().catch(() => undefined);
      return "undone";
    } catch {
      return "failed";
    }
  };
  const undo = async () => {
    if (sent === null) return;
    setUndone(undoText(await undoTask(sent.taskId), shared));
  };

  const stage = task?.logs.filter((entry) => entry.kind === "tool").at(-1);
  const outcome = task === undefined ? null : taskOutcome(task as AgentTask, props.texts);
  const replyText = outcome?.text ?? null;

  return (
    <div className="section-page" data-section={section}>
      {props.header}
      {store.lastError !== null && store.pending > 0 && (
        <div className="section-line" role="status" data-kind="offline">
          {props.offline}
        </div>
      )}
      {props.supersededBanner && notice !== null && (
        <div className="section-banner" role="status" data-kind="superseded">
          <Text size="sm">{notice.deleted ? shared.supersededDeleted : shared.superseded}</Text>
          <ActionIcon variant="subtle" size="sm" aria-label={shared.dismiss} onClick={() => store.dismissSuperseded()}>
            <IconX size={14} />
          </ActionIcon>
        </div>
      )}
      {store.lost.length > 0 && (
        <div className="section-banner" role="status" data-kind="lost">
          <Text size="sm">{store.refused !== null ? shared.refused(store.refused.ids.length) : shared.lost(store.lost.length)}</Text>
          <Group gap={6}>
            <Button
              size="xs"
              variant="light"
              onClick={() =>
                void store
                  .restoreLost(store.lost[0])
                  .then(() => store.sync())
                  .catch(() => undefined)
              }
            >
              {shared.lostRestore}
            </Button>
            <Button
              size="xs"
              variant="subtle"
              onClick={() => {
                store.dropLost();
                store.dismissRefused();
              }}
            >
              {shared.lostDrop}
            </Button>
          </Group>
        </div>
      )}
      <div className="section-body">{props.children}</div>
      {historyOpen && (
        <SectionHistory
          section={section}
          chat={chat}
          engine={props.engine}
          texts={props.texts}
          describe={props.describe}
          {...(props.onEdit ? { onEdit: props.onEdit } : {})}
          canUndo={canUndo}
          undo={undoTask}
          onManual={props.onManual}
          {...(props.onTopUp ? { onTopUp: props.onTopUp } : {})}
          onSend={(typed) => send(typed)}
          onClose={() => setHistoryOpen(false)}
          busy={busy}
        />
      )}
      {props.above}
      {cardOpen && lines.length > 0 && (
        <div
          className="section-result-card"
          role="status"
          onPointerEnter={() => (held.current = true)}
          onPointerLeave={() => (held.current = false)}
          onFocus={() => (held.current = true)}
          onBlur={() => (held.current = false)}
        >
          {lines.slice(0, 3).map((line) => (
            <div key={line.id} className="section-result-line">
              <span className="section-fresh">{shared.fresh}</span>
              <Text size="sm" fw={500}>
                {line.title}
              </Text>
              {line.line && (
                <Text size="xs" c="dimmed">
                  {line.line}
                </Text>
              )}
            </div>
          ))}
          {lines.length > 3 && <Text size="xs">{shared.recordedMore(lines.length - 3)}</Text>}
          <Group gap={6}>
            {lines.length === 1 && props.onEdit && (
              <Button size="xs" variant="light" leftSection={<IconPencil size={14} />} onClick={() => props.onEdit?.(lines[0].id)}>
                {dictionary.common.actions.open}
              </Button>
            )}
            <Button size="xs" variant="subtle" onClick={() => void undo()} disabled={undone !== null}>
              {undone ?? dictionary.finance.recorded.undo}
            </Button>
          </Group>
        </div>
      )}
      {task !== undefined && !replyHidden && (
        <div className="section-reply" data-task-status={task.status}>
          {replyText === null ? (
            <Text size="sm" c="dimmed" className="section-thinking">
              {stage?.title ?? (task.toolCalls.length > 0 ? stageLabel(task.toolCalls[task.toolCalls.length - 1].call.name) : props.texts.thinking)}
            </Text>
          ) : (
            <MarkdownText className="assistant-message">{replyText}</MarkdownText>
          )}
          {outcome?.kind === "credits" && <NoCreditsActions texts={props.texts} onManual={props.onManual} onTopUp={props.onTopUp} />}
          <Group gap={6}>
            <Button size="compact-xs" variant="subtle" onClick={() => setHistoryOpen(true)}>
              {props.texts.openHistory}
            </Button>
            <Button size="compact-xs" variant="subtle" onClick={() => setReplyHidden(true)}>
              {props.texts.hideReply}
            </Button>
          </Group>
        </div>
      )}
      {error !== null && (
        <Text size="sm" c="red" className="section-error" role="alert">
          {error}
        </Text>
      )}
      <div className="section-composer" data-busy={busy ? "true" : "false"}>
        <Tooltip label={props.texts.manualTitle}>
          <ActionIcon variant="subtle" size="lg" aria-label={props.texts.manualTitle} onClick={props.onManual} className="section-manual">
            <IconPencil size={18} />
          </ActionIcon>
        </Tooltip>
        <ComposerInput label={props.texts.label} placeholder={props.texts.placeholder} value={text} onText={setText} onKey={onKeyStable} />
        <Tooltip label={shared.history}>
          <ActionIcon variant="subtle" size="lg" aria-label={shared.history} onClick={() => setHistoryOpen((open) => !open)}>
            <IconHistory size={18} />
          </ActionIcon>
        </Tooltip>
        {busy && chat !== undefined ? (
          <ActionIcon size="lg" color="red" aria-label={props.texts.stop} onClick={() => props.tasks.stop(chat.id)}>
            <IconPlayerStopFilled size={16} />
          </ActionIcon>
        ) : (
          <ActionIcon size="lg" aria-label={props.texts.send} disabled={text.trim() === ""} onClick={() => void send()} className="section-send">
            <IconArrowUp size={18} />
          </ActionIcon>
        )}
      </div>
    </div>
  );
}

/** The time of the first opening, replaced by the closing time whenever the page closes. */
export function useSeenSince(key: string): number {
  const [since] = useState(() => {
    const stored = Number(globalThis.localStorage?.getItem(key));
    if (Number.isFinite(stored) && stored > 0) return stored;
    const now = Date.now();
    try {
      globalThis.localStorage?.setItem(key, String(now));
    } catch {
      // The mark of new records then covers this opening only.
    }
    return now;
  });
  useEffect(
    () => () => {
      try {
        globalThis.localStorage?.setItem(key, String(Date.now()));
      } catch {
        // Ignored like other storage failures.
      }
    },
    [key],
  );
  return since;
}
