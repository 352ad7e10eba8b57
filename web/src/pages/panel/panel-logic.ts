// The floating panel's rules that do not draw: the mode machine, the shown status and send targets.
import { IDLE_VIEW, RUNNING_STATUSES, type PanelState, type PanelStatus, type PanelTaskEntry, type PanelView } from "../../lib/panel-protocol";

export type Mode = "capsule" | "input" | "voice" | "dialog";
/** Which task the panel shows: the main window's focused one, a new task, or a chat. */
export type Selection = { kind: "follow" } | { kind: "new" } | { kind: "chat"; chatId: string };

export function isRunning(status: PanelStatus): boolean {
  return RUNNING_STATUSES.includes(status);
}

/** The task the panel shows: its view and, unless it is a new task, its chat and task. */
export interface ShownTask {
  view: PanelView;
  chatId: string | null;
  taskId: string | null;
}

/** The view the panel shows for the selection; a dismissed finished task shows as idle. */
export function shownView(state: PanelState | null, selection: Selection, dismissedTaskId: string | null): ShownTask {
  if (state === null || selection.kind === "new") return { view: IDLE_VIEW, chatId: null, taskId: null };
  const entry =
    selection.kind === "follow"
      ? { view: state.view, chatId: state.chatId, taskId: state.taskId }
      : { view: state.taskViews[selection.chatId]?.view ?? IDLE_VIEW, chatId: selection.chatId, taskId: state.taskViews[selection.chatId]?.taskId ?? null };
  const finished = entry.view.status === "done" || entry.view.status === "error";
  if (finished && entry.taskId !== null && entry.taskId === dismissedTaskId) return { ...entry, view: IDLE_VIEW };
  return entry;
}

/** A status change moves the mode: idle collapses the card; a question, confirmation or result opens it. */
export function modeAfterStatus(mode: Mode, from: PanelStatus, to: PanelStatus): Mode {
  if (from === to) return mode;
  if (to === "idle") return mode === "dialog" ? "capsule" : mode;
  if (mode === "capsule" && (to === "waiting_answer" || to === "waiting_consequence" || to === "done" || to === "error")) return "dialog";
  return mode;
}

/** A click on the capsule's body: the task's card when there is something to show, else the composer. */
export function modeAfterBodyClick(mode: Mode, status: PanelStatus): Mode {
  if (mode !== "capsule") return mode;
  return isRunning(status) || status === "done" || status === "error" ? "dialog" : "input";
}

/** Two presses within 400 ms and 6 px of each other count as a double press. */
export function isDoublePress(first: { x: number; y: number; at: number } | null, second: { x: number; y: number; at: number }): boolean {
  if (first === null) return false;
  return second.at - first.at <= 400 && Math.hypot(second.x - first.x, second.y - first.y) <= 6;
}

export type SuggestionKind = "table" | "document" | "browser" | "folder";

// Checked in this order: a spreadsheet open in a browser tab still suggests table work.
const SUGGESTION_MARKERS: readonly [SuggestionKind, readonly string[]][] = [
  ["table", ["excel", "numbers", "таблиц", ".xlsx", ".xls", ".csv"]],
  ["document", ["word", "pages", "документ", ".docx", ".pdf"]],
  ["browser", ["chrome", "edge", "firefox", "safari", "browser", "браузер"]],
  ["folder", ["explorer", "finder", "проводник"]],
];

/** Which examples fit the foreground window: its application name and title, joined and lower-cased. */
export function suggestionKind(context: PanelState["context"]): SuggestionKind | null {
  if (context === null) return null;
  const text = `${context.appName} ${context.windowTitle ?? ""}`.toLowerCase();
  return SUGGESTION_MARKERS.find(([, markers]) => markers.some((marker) => text.includes(marker)))?.[0] ?? null;
}

const UNFINISHED_TASK = new Set<PanelTaskEntry["status"]>(["waiting_answer", "waiting_permission", "waiting_credits", "waiting_resource", "queued", "running"]);

/** Some task still runs, waits or is queued, in the list or as the shown one. */
export function hasUnfinishedTask(state: PanelState | null): boolean {
  if (state === null) return false;
  return isRunning(state.view.status) || state.overview.active > 0 || state.tasks.some((task) => UNFINISHED_TASK.has(task.status));
}

/** The update notice of the composer: only while no task is unfinished. */
export function updateOffer(state: PanelState | null): { version: string; installing: boolean } | null {
  return state?.update != null && !hasUnfinishedTask(state) ? state.update : null;
}

/** The capsule's update dot: idle, an update ready and nothing active. */
export function showsUpdateDot(state: PanelState | null, shownStatus: PanelStatus): boolean {
  return shownStatus === "idle" && updateOffer(state) !== null;
}

/** The task selector's entries: the listed tasks, those needing attention first (otherwise in the
 *  published order), then the selected chat when the list does not hold it. */
export function selectorTasks(
  state: PanelState | null,
  selection: Selection,
): { chatId: string; title: string; status: PanelTaskEntry["status"] | null; needsAttention: boolean }[] {
  const tasks = state?.tasks ?? [];
  const ordered = [...tasks.filter((task) => task.needsAttention), ...tasks.filter((task) => !task.needsAttention)].map((task) => ({
    chatId: task.chatId,
    title: task.title,
    status: task.status as PanelTaskEntry["status"] | null,
    needsAttention: task.needsAttention,
  }));
  if (selection.kind === "chat" && !tasks.some((task) => task.chatId === selection.chatId)) {
    const view = state?.taskViews[selection.chatId]?.view;
    ordered.push({ chatId: selection.chatId, title: view?.taskText ?? "", status: null, needsAttention: false });
  }
  return ordered;
}

/** The first task that needs attention, offered as a link unless the selection already is one of those. */
export function attentionLink(state: PanelState | null, selection: Selection, shownChatId: string | null): PanelTaskEntry | null {
  const waiting = (state?.tasks ?? []).filter((task) => task.needsAttention);
  const selected = selection.kind === "chat" ? selection.chatId : selection.kind === "follow" ? shownChatId : null;
  if (waiting.length === 0 || waiting.some((task) => task.chatId === selected)) return null;
  return waiting[0] ?? null;
}

export interface TypedTarget {
  chatId: string | null;
  taskId: string | null;
  title: string | null;
  mode: "new" | "steer" | "continue";
}

const STEER_STATUSES = new Set<PanelStatus>(["understanding", "acting", "queued", "waiting_answer", "waiting_consequence"]);

/** Where a typed message goes: a new chat, the running task as a steer, or the shown chat's next task. */
export function typedTarget(state: PanelState | null, selection: Selection, shown: ShownTask): TypedTarget {
  if (selection.kind === "new" || shown.chatId === null) return { chatId: null, taskId: null, title: null, mode: "new" };
  const entry = state?.tasks.find((task) => task.chatId === shown.chatId);
  const title = entry?.title || shown.view.taskText || null;
  if (STEER_STATUSES.has(shown.view.status)) return { chatId: shown.chatId, taskId: shown.taskId, title, mode: "steer" };
  // Following a focused chat that holds no task and is not listed: a fresh start, not a continuation.
  if (selection.kind === "follow" && shown.taskId === null && entry === undefined) return { chatId: null, taskId: null, title: null, mode: "new" };
  return { chatId: shown.chatId, taskId: shown.taskId, title, mode: "continue" };
}

export type CapsuleIndicator = "waiting" | "warning" | "done" | "error" | "offline" | null;

/** The capsule's indicator: a dot for a question, a warning dot for a confirmation or for tasks waiting
 *  while idle, icons for a result, a failure or a lost network. */
export function capsuleIndicator(status: PanelStatus, state: PanelState | null): CapsuleIndicator {
  if (status === "offline") return "offline";
  if (status === "waiting_answer") return "waiting";
  if (status === "waiting_consequence") return "warning";
  if (status === "done" || status === "error") return status;
  if (status === "idle" && (state?.tasks.some((task) => task.needsAttention) === true || (state?.overview.attention ?? 0) > 0)) return "warning";
  return null;
}

/** The capsule's one round button: stop while the task works or queues, else dictation. */
export function capsuleButton(status: PanelStatus): "stop" | "dictate" {
  return status === "understanding" || status === "acting" || status === "queued" ? "stop" : "dictate";
}

/** The status the panel shows: offline overrides whatever the view says. */
export function effectiveStatus(status: PanelStatus, online: boolean): PanelStatus {
  return online ? status : "offline";
}

/** The other unfinished tasks, listed under the done and working cards. */
export function otherUnfinished(state: PanelState | null, shownChatId: string | null): PanelTaskEntry[] {
  return (state?.tasks ?? []).filter((task) => task.chatId !== shownChatId && UNFINISHED_TASK.has(task.status));
}

/** A composer draft: its text and the target it was written for. */
export interface ComposerDraft {
  text: string;
  target: TypedTarget;
}

export type ComposerDrafts = Readonly<Record<string, ComposerDraft>>;

/** The key a composer draft is kept under: "new" for a new task, else the target's chat. */
export function draftKey(target: TypedTarget): string {
  return target.mode === "new" || target.chatId === null ? "new" : target.chatId;
}

/** The key of a question's answer draft. */
export const answerDraftKey = (chatId: string, questionId: string) => `${chatId}:${questionId}`;

/** The drafts with `text` written into the one under `key`; an emptied draft is dropped. */
export function withDraft(drafts: ComposerDrafts, key: string, target: TypedTarget, text: string): ComposerDrafts {
  const next: Record<string, ComposerDraft> = { ...drafts };
  if (text === "") delete next[key];
  else next[key] = { text, target };
  return next;
}

/**
 * A rejected answer waits in the composer of the target that was current when it was sent, but
 * never over text the user already typed there: null when it cannot be carried.
 */
export function carryRejectedAnswer(drafts: ComposerDrafts, key: string, target: TypedTarget, text: string): ComposerDrafts | null {
  if ((drafts[key]?.text ?? "").trim() !== "") return null;
  return withDraft(drafts, key, target, text);
}

/** The dictation the voice card shows: what was heard, and where it goes, as of its start. */
export interface Dictation {
  transcript: string;
  /** The question it answers: the shown one at the start, unless too complex for the panel. */
  question: { chatId: string; id: string; prompt: string } | null;
  target: TypedTarget;
  context: PanelState["context"];
  /** The desktop context taken when the wake word was heard, for the request it leads to. */
  snapshot: Promise<unknown> | null;
  /** The voice input has recorded in this dictation (its end closes the card when nothing was heard). */
  recorded: boolean;
}

/** A recognised phrase added to the dictation's transcript with one space. */
export function withPhrase(transcript: string, phrase: string): string {
  const words = phrase.trim();
  if (words === "") return transcript;
  return transcript === "" ? words : `${transcript} ${words}`;
}

/** The dictated request: the transcript and the phrase still being heard, runs of blanks made one. */
export function dictatedText(transcript: string, unfinished: string): string {
  return `${transcript} ${unfinished}`.replace(/\s+/g, " ").trim();
}

// The two words, then the end or a separator; the separators after them go with them.
const NEW_TASK_LEAD = /^(?:новая\s+задача|new\s+task)(?=$|[\s:;,\-–—.])[\s:;,\-–—.]*/iu;

/** A dictation that begins with "новая задача" (or "new task") goes to a new task, without those words. */
export function voiceRetarget(text: string): { newTask: boolean; text: string } {
  const lead = NEW_TASK_LEAD.exec(text);
  return lead === null ? { newTask: false, text } : { newTask: true, text: text.slice(lead[0].length).trim() };
}

/** The boxes of the panel's parts (the content's children) in the window's CSS pixels; parts of no size are left out. */
export function opaqueParts(content: Element): { x: number; y: number; width: number; height: number }[] {
  const parts: { x: number; y: number; width: number; height: number }[] = [];
  for (const child of content.children) {
    const box = child.getBoundingClientRect();
    if (box.width > 0 && box.height > 0) parts.push({ x: box.left, y: box.top, width: box.width, height: box.height });
  }
  return parts;
}
