// The section's conversation as the frame runs it: the composer's text, the task sent from here and its end
// (a sync, the records it wrote, the result card for ten seconds unless held), and the undo of a task's writes.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import type { AgentTask } from "../../../engine/contract";
import { planUndo, taskUndo } from "../../../lib/vault/undo";
import { useDictionary } from "../../common/use-dictionary";
import type { Engine } from "../../../engine/contract";
import type { VaultSync } from "../../../lib/vault/sync";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import type { SectionId } from "./stores";
import { sectionChat } from "./section-hooks";
import { undoText, writtenBy, type ResultLine, type UndoOutcome } from "./section-results";

const CARD_MS = 10_000;

interface Sent {
  taskId: string;
}

/** What of the frame's props the conversation uses. */
export interface SectionConversationOptions {
  section: SectionId;
  store: VaultSync;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** The result card's line of a written record, or null when the record is gone. */
  describe: (id: string) => ResultLine | null;
  /** The draft the page puts into the composer (an example phrase). */
  draft?: { text: string; at: number } | null;
  /** A pending question the composer answers instead of starting a task. */
  answerQuestion?: (text: string) => boolean;
  /** The page hears which records its tasks wrote. */
  onTaskRecords?: (ids: string[], task: AgentTask) => void;
}

export function useSectionConversation(props: SectionConversationOptions) {
  const shared = useDictionary().personal;
  const { store, section, chats } = props;
  const snapshot = useSyncExternalStore(chats.subscribe, chats.getSnapshot);
  const [, setTick] = useState(0);
  useEffect(() => props.engine.subscribe(() => setTick((tick) => tick + 1)), [props.engine]);
  const [text, setText] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [sent, setSent] = useState<Sent | null>(null);
  const [replyHidden, setReplyHidden] = useState(false);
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

  return {
    chat,
    busy,
    task,
    finished,
    text,
    setText,
    error,
    send,
    onKeyStable,
    replyHidden,
    setReplyHidden,
    cardOpen,
    held,
    undone,
    undo,
    lines,
    canUndo,
    undoTask,
  };
}
