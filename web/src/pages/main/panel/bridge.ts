// The main window's side of the floating panel: routes the panel's intents, answers its receipts,
// publishes the task state, and shows the panel when the main window hands over to it.
import { emitTo, invoke, isDesktop, listen } from "../../../lib/ipc";
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { newId } from "../../../lib/ids";
import { IDLE_VIEW, PANEL_EVENTS, PANEL_LABEL, type PanelState, type PanelStatus, type PanelView } from "../../../lib/panel-protocol";
import type { Engine } from "../../../engine/engine";
import type { AgentTask } from "../../../engine/types";
import { IntentRouter } from "./router";

/** The panel's status of a task record, with its pending question or permission. */
export function panelStatus(task: AgentTask, question: boolean, permission: boolean): PanelStatus {
  if (question) return "waiting_answer";
  if (permission) return "waiting_consequence";
  switch (task.status) {
    case "queued":
    case "waiting_resource":
    case "waiting_credits":
      return "queued";
    case "planning":
      return "understanding";
    case "completed":
      return "done";
    case "failed":
    case "stopped":
      return "error";
    default:
      return "acting";
  }
}

export function panelView(task: AgentTask, status: PanelStatus): PanelView {
  const d = currentDictionary().panel;
  const labels: Record<PanelStatus, string> = {
    idle: d.name,
    understanding: d.status.understanding,
    acting: d.status.acting,
    queued: d.status.queued,
    waiting_answer: d.status.waitingAnswer,
    waiting_consequence: d.status.waitingConsequence,
    done: d.status.done,
    error: d.status.error,
  };
  return {
    status,
    capsuleLabel: labels[status],
    task: task.request,
    ...(task.narration?.text ? { stage: task.narration.text } : {}),
    ...(status === "done" ? { summary: task.summary ?? d.view.doneSummary } : {}),
    ...(status === "error" ? { error: task.diagnostic ?? task.summary ?? d.view.failed } : {}),
  };
}

const RUNNING_ORDER: Record<PanelStatus, number> = {
  waiting_answer: 0,
  waiting_consequence: 1,
  acting: 3,
  understanding: 3,
  queued: 4,
  done: 5,
  error: 5,
  idle: 7,
};

/** The state the panel draws: every chat with a task, the focused one first by priority. */
export function buildPanelState(engine: Engine, chatIds: readonly string[]): PanelState {
  const taskViews: PanelState["taskViews"] = {};
  let focus: { chatId: string; taskId: string; view: PanelView } | null = null;
  const tasks: PanelState["tasks"] = [];
  for (const chatId of chatIds) {
    const task = engine.runner.getTaskSnapshot(chatId);
    if (task === null) continue;
    const status = panelStatus(task, engine.runner.pendingQuestion(chatId) !== null, engine.runner.pendingPermission(chatId) !== null);
    const view = panelView(task, status);
    taskViews[chatId] = { taskId: task.id, view };
    tasks.push({ chatId, taskId: task.id, title: task.title || task.request, status: task.status, stage: view.stage ?? "", needsAttention: status === "waiting_answer" || status === "waiting_consequence" });
    if (focus === null || RUNNING_ORDER[status] < RUNNING_ORDER[focus.view.status]) focus = { chatId, taskId: task.id, view };
  }
  const active = tasks.filter((t) => !["completed", "failed", "stopped"].includes(t.status)).length;
  return {
    taskViews,
    view: focus?.view ?? IDLE_VIEW,
    taskId: focus?.taskId ?? null,
    chatId: focus?.chatId ?? null,
    tasks,
    overview: { active, attention: tasks.filter((t) => t.needsAttention).length },
    context: null,
    voice: { enabled: false, sampleRate: 16000 },
    blockedReason: null,
    update: null,
  };
}

/** Starts the bridge for the window's engine; returns the function that ends it. */
export function startPanelBridge(engine: Engine, track: (name: string, props?: Record<string, unknown>) => void): () => void {
  if (!isDesktop()) return () => undefined;
  const chats = new Set<string>();
  // Task records change often: one state per 50 ms at most.
  let queued: ReturnType<typeof setTimeout> | undefined;
  const publish = () => {
    if (queued !== undefined) return;
    queued = setTimeout(() => {
      queued = undefined;
      emitTo(PANEL_LABEL, PANEL_EVENTS.state, buildPanelState(engine, [...chats])).catch(() => undefined);
    }, 50);
  };
  const router = new IntentRouter(
    {
      chatExists: (chatId) => chats.has(chatId),
      taskOf: (chatId) => engine.runner.getTaskSnapshot(chatId)?.id ?? null,
      submit: (text, chatId, context, source) => {
        const target = chatId ?? newId();
        chats.add(target);
        const desktopContext = context !== null && typeof context === "object" ? (context as Record<string, unknown>) : undefined;
        void engine.startTask({ chatId: target, request: text, source, ...(desktopContext ? { desktopContext } : {}) }).catch(() => undefined);
        return { chatId: target, taskId: engine.runner.getTaskSnapshot(target)?.id };
      },
      steer: (chatId, taskId, text) => engine.amend(chatId, text, { taskId }),
      stop: (chatId) => engine.stop(chatId),
      openMain: () => invoke("panel_show_main", {}).catch(() => undefined),
      hidden: () => undefined,
      track,
    },
    () => currentDictionary().panel.routing,
  );
  const stops = [
    listen<Record<string, unknown>>(PANEL_EVENTS.intent, (intent) => {
      if (intent === null || typeof intent !== "object") return;
      const result = router.route(intent);
      if (typeof intent.id === "string") emitTo(PANEL_LABEL, PANEL_EVENTS.receipt, { id: intent.id, ...result }).catch(() => undefined);
      publish();
    }),
    listen(PANEL_EVENTS.ready, publish),
    // Closing the main window hands over to the panel: it is the way back to the tasks.
    listen(PANEL_EVENTS.mainHidden, () => {
      invoke("panel_show", {})
        .then(() => emitTo(PANEL_LABEL, PANEL_EVENTS.attention, null))
        .catch(() => undefined);
    }),
    engine.subscribe(publish),
  ];
  return () => stops.forEach((stop) => stop());
}
