// The main window's side of the floating panel: routes the panel's intents through the chat surface
// (the same start routine as the composer), answers their receipts, publishes the task state the
// panel draws, and shows the panel when the main window hands over to it.
import { emitTo, invoke, isDesktop, listen } from "../../../lib/ipc";
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { readStored, STORAGE_KEYS } from "../../../lib/storage";
import { currentContext, onForegroundContext, traceFailure, traceUiNote } from "../../../lib/wrappers";
import { IDLE_VIEW, PANEL_EVENTS, PANEL_LABEL, type PanelState, type PanelTaskEntry, type PanelView } from "../../../lib/panel-protocol";
import type { Engine } from "../../../engine/contract";
import type { DesktopContext } from "../../../engine/contract";
import { panelView } from "../../common/stages";
import { latestTask, type ChatStore, type ChatTask } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { withPlatform } from "../app/voice-telemetry";
import { IntentRouter, type RouteActions } from "./router";
import { requestUpdateInstall, subscribeUpdateNotice, updateNotice, type UpdateNotice } from "./update-notice";

export interface PanelBridgeDeps {
  engine: Engine;
  store: ChatStore;
  tasks: ChatTasks;
  track: (name: string, props?: Record<string, unknown>) => void;
  /** Brings a chat forward in the main window. */
  openChat: (chatId: string) => void;
  /** Opens the settings window at a section (an unknown one opens its first); absent where there is none. */
  openSettings?: (section: string) => void;
  /** Why no task can start now (signed out, blocked account), or null. */
  blockedReason: () => string | null;
  /** Voice input for the account, as the backend's configuration has it. */
  voice: () => PanelState["voice"];
  /** Tells when what `blockedReason` or `voice` answer may have changed. */
  subscribeWindowState: (listener: () => void) => () => void;
}

type EntryStatus = PanelTaskEntry["status"];

const FINISHED: readonly EntryStatus[] = ["completed", "stopped", "failed"];
const ATTENTION: readonly EntryStatus[] = ["waiting_answer", "waiting_permission", "waiting_credits"];

/** A task's status as the panel's task list names it: an open question or permission first, then the record's. */
export function entryStatus(task: ChatTask, question: boolean, permission: boolean): EntryStatus {
  if (question) return "waiting_answer";
  if (permission) return "waiting_permission";
  switch (task.status) {
    case "waiting_credits":
    case "waiting_resource":
    case "queued":
    case "completed":
    case "stopped":
    case "failed":
      return task.status;
    default:
      return "running";
  }
}

/** Lower wins the main window's focus: a question, then a permission or credits, a resource, running, queued, finished. */
const FOCUS_ORDER: Record<string, number> = {
  waiting_answer: 0,
  waiting_permission: 1,
  waiting_credits: 1,
  waiting_resource: 2,
  running: 3,
  queued: 4,
  completed: 5,
  failed: 5,
};

const FINISHED_SHOWN = 3;

/**
 * The state the panel draws: a view per chat that has a task of this session, an active task or the
 * main window's focus; the focused task by priority; active tasks (those waiting for the user first)
 * and at most three finished ones.
 */
export function buildPanelState(
  engine: Engine,
  store: ChatStore,
  blockedReason: string | null,
  now = Date.now(),
  desktop: { foreground?: unknown; update?: UpdateNotice | null; voice?: PanelState["voice"] } = {},
): PanelState {
  const taskViews: PanelState["taskViews"] = {};
  const active: PanelTaskEntry[] = [];
  const finished: PanelTaskEntry[] = [];
  let focus: { chatId: string; taskId: string; view: PanelView; rank: number } | null = null;
  const focused = store.activeChatId;
  for (const chat of store.visibleChats()) {
    const task = latestTask(chat);
    const runtime = engine.runner.getTaskSnapshot(chat.id);
    const busy = engine.chatBusy(chat.id);
    if (task === undefined || (runtime === null && !busy && chat.id !== focused)) continue;
    const question = engine.runner.pendingQuestion(chat.id)?.request ?? null;
    const permission = engine.runner.pendingPermission(chat.id)?.request ?? null;
    const view = panelView({ task, running: busy, question, permission, now });
    taskViews[chat.id] = { taskId: task.id, view };
    const status = entryStatus(task, question !== null, permission !== null);
    const entry: PanelTaskEntry = {
      chatId: chat.id,
      taskId: task.id,
      title: task.title || chat.title || task.request,
      status,
      stage: view.currentStage ?? "",
      needsAttention: ATTENTION.includes(status),
    };
    (FINISHED.includes(status) ? finished : active).push(entry);
    const rank = FOCUS_ORDER[status] ?? 7;
    if (focus === null || rank < focus.rank || (rank === focus.rank && chat.id === focused)) focus = { chatId: chat.id, taskId: task.id, view, rank };
  }
  const attention = active.filter((entry) => entry.needsAttention).length;
  const overview = currentDictionary().panel.overview;
  return {
    taskViews,
    view: focus?.view ?? IDLE_VIEW,
    taskId: focus?.taskId ?? null,
    chatId: focus?.chatId ?? null,
    tasks: [...active.filter((e) => e.needsAttention), ...active.filter((e) => !e.needsAttention), ...finished.slice(0, FINISHED_SHOWN)],
    overview: {
      active: active.length,
      attention,
      ...(active.length > 1 ? { label: attention > 0 ? overview.capsuleAttention(attention) : overview.capsuleActive(active.length) } : {}),
    },
    context: panelContext(desktop.foreground),
    voice: desktop.voice ?? { enabled: false, sampleRate: 16000 },
    blockedReason,
    update: desktop.update ?? null,
  };
}

/** The foreground window the panel names: its application and title while it is still open. */
export function panelContext(foreground: unknown): PanelState["context"] {
  if (foreground === null || typeof foreground !== "object") return null;
  const window = foreground as { appName?: unknown; windowTitle?: unknown; stillOpen?: unknown };
  if (window.stillOpen === false || typeof window.appName !== "string" || window.appName.trim() === "") return null;
  return { appName: window.appName, ...(typeof window.windowTitle === "string" && window.windowTitle !== "" ? { windowTitle: window.windowTitle } : {}) };
}

const asContext = (value: unknown): DesktopContext | undefined =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as DesktopContext) : undefined;

export interface ChatRouteDeps {
  engine: Engine;
  store: ChatStore;
  tasks: ChatTasks;
  track: (name: string, props?: Record<string, unknown>) => void;
  openChat: (chatId: string) => void;
  openSettings?: (section: string) => void;
}

/** The route actions on the main window's chats that the panel and the phone share. */
export function chatRouteActions({ engine, store, tasks, track, openChat, openSettings }: ChatRouteDeps): RouteActions {
  return {
    chatExists: (chatId) => store.getChat(chatId) !== undefined,
    taskOf: (chatId) => {
      const chat = store.getChat(chatId);
      return engine.runner.getTaskSnapshot(chatId)?.id ?? (chat === undefined ? undefined : latestTask(chat)?.id) ?? null;
    },
    focusedChat: () => store.activeChatId,
    submit: async (text, chatId, context, source) => {
      // A new task gets its own chat, shown in the main window like one started there.
      const created = chatId === null ? store.newChat(readStored(STORAGE_KEYS.starterWorkspace) ?? undefined) : null;
      const desktopContext = asContext(context);
      const answer = await tasks.startTask({
        chatId: created?.id ?? (chatId as string),
        text,
        source: source === "voice" ? "panel_voice" : "panel_text",
        ...(desktopContext === undefined ? {} : { context: desktopContext }),
      });
      if (answer.status === "accepted") return { chatId: answer.chatId, taskId: answer.taskId };
      if (created !== null && store.getChat(created.id)?.messages.length === 0) store.deleteChat(created.id);
      return { rejected: answer.message };
    },
    steer: (chatId, taskId, text, context) =>
      engine.amend(chatId, text, { source: "panel", taskId, ...(asContext(context) ? { desktopContext: asContext(context) } : {}) }),
    openQuestion: (chatId) => engine.runner.pendingQuestion(chatId)?.request.call.id ?? null,
    answer: (chatId, answers) => {
      if (engine.runner.pendingQuestion(chatId) === null) return false;
      engine.runner.answerQuestion(chatId, answers);
      return true;
    },
    openPermission: (chatId) => engine.runner.pendingPermission(chatId)?.request.call.id ?? null,
    decide: (chatId, allowed) => {
      const request = engine.runner.pendingPermission(chatId)?.request;
      engine.runner.answerPermission(chatId, allowed, allowed && request?.canRemember !== false);
    },
    stop: (chatId) => tasks.stop(chatId),
    undo: async (chatId) => {
      const chat = store.getChat(chatId);
      const task = chat === undefined ? undefined : latestTask(chat);
      if (task === undefined) return;
      const error = await tasks.revertAll(task.id);
      if (error !== null) throw new Error(error);
    },
    openMain: (chatId, settings) => {
      const target = chatId ?? store.activeChatId;
      if (store.getChat(target) !== undefined) openChat(target);
      if (settings !== undefined) openSettings?.(settings);
      invoke("panel_show_main", {}).catch(traceFailure("panel_show_main"));
    },
    hidden: () => undefined,
    installUpdate: () => {
      if (!requestUpdateInstall()) traceUiNote("install-update: no update flow runs");
    },
    track,
  };
}

/** The events the panel may hand over for the main window's telemetry. */
const PANEL_TELEMETRY_EVENTS = new Set(["voice_start_failed"]);

/** A telemetry event of the panel as the main window records it: a known name and flat properties
 * (texts, numbers, true/false), its surface always the panel's; anything else is dropped. */
export function panelTelemetry(payload: unknown): { event: string; properties: Record<string, string | number | boolean> } | null {
  if (payload === null || typeof payload !== "object") return null;
  const { event, properties } = payload as { event?: unknown; properties?: unknown };
  if (typeof event !== "string" || !PANEL_TELEMETRY_EVENTS.has(event)) return null;
  if (properties === null || typeof properties !== "object" || Array.isArray(properties)) return null;
  const flat: Record<string, string | number | boolean> = {};
  for (const [key, value] of Object.entries(properties)) {
    if (typeof value === "string") flat[key] = value.slice(0, 200);
    else if ((typeof value === "number" && Number.isFinite(value)) || typeof value === "boolean") flat[key] = value;
  }
  return { event, properties: { ...flat, surface: "panel" } };
}

/** Starts the bridge; returns the function that ends it. Outside the desktop shell it does nothing. */
export function startPanelBridge({
  engine,
  store,
  tasks,
  track,
  openChat,
  openSettings,
  blockedReason,
  voice,
  subscribeWindowState,
}: PanelBridgeDeps): () => void {
  if (!isDesktop()) return () => undefined;
  // The panel gets states once it has said it listens; after that every change, at most one per 50 ms.
  let listening = false;
  let queued: ReturnType<typeof setTimeout> | undefined;
  // The window in front, as the core's context tracker last reported it.
  let foreground: unknown = null;
  const send = () =>
    emitTo(
      PANEL_LABEL,
      PANEL_EVENTS.state,
      buildPanelState(engine, store, blockedReason(), Date.now(), { foreground, update: updateNotice(), voice: voice() }),
    ).catch(traceFailure("panel://state"));
  const publish = () => {
    if (!listening || queued !== undefined) return;
    queued = setTimeout(() => {
      queued = undefined;
      void send();
    }, 50);
  };
  const router = new IntentRouter(chatRouteActions({ engine, store, tasks, track, openChat, openSettings }), () => currentDictionary().panel.routing);
  const panelEvents = withPlatform(track);
  const stops = [
    listen<Record<string, unknown>>(PANEL_EVENTS.intent, (intent) => {
      if (intent === null || typeof intent !== "object") return;
      void router.route(intent).then((result) => {
        if (typeof intent.id === "string") emitTo(PANEL_LABEL, PANEL_EVENTS.receipt, { id: intent.id, ...result }).catch(traceFailure("panel://receipt"));
        publish();
      });
    }),
    listen(PANEL_EVENTS.telemetry, (payload) => {
      const accepted = panelTelemetry(payload);
      if (accepted !== null) panelEvents(accepted.event, accepted.properties);
    }),
    listen(PANEL_EVENTS.ready, () => {
      listening = true;
      void send();
      // The window in front as of now, for a panel that starts after the tracker last reported.
      currentContext().then((payload) => {
        if (payload !== null) foreground = payload;
        publish();
      }, traceFailure("context_current"));
    }),
    engine.subscribe(publish),
    store.subscribe(publish),
    subscribeUpdateNotice(publish),
    subscribeWindowState(publish),
    onForegroundContext((payload) => {
      foreground = payload;
      publish();
    }),
  ];
  return () => {
    clearTimeout(queued);
    stops.forEach((stop) => stop());
  };
}
