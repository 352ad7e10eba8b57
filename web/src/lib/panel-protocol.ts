// The floating panel's protocol with the main window: event names, the state the main window publishes
// and the intents the panel sends. Both pages use these; no command is called from here.
export const PANEL_LABEL = "floating-panel";
export const MAIN_LABEL = "main";

export const PANEL_EVENTS = {
  state: "panel://state",
  intent: "panel://intent",
  ready: "panel://ready",
  receipt: "panel://receipt",
  /** The panel's telemetry events, for the main window's queue ({event, properties}). */
  telemetry: "panel://telemetry",
  attention: "panel://attention",
  launch: "panel://launch",
  mainHidden: "main://hidden",
  shown: "panel://shown",
  menuState: "panel-menu://state",
  menuAction: "panel-menu://action",
  menuClosed: "panel-menu://closed",
  dragDone: "panel://drag-done",
} as const;

/** Statuses of a task as the panel shows it. */
export type PanelStatus =
  "idle" | "listening" | "offline" | "queued" | "understanding" | "acting" | "waiting_answer" | "waiting_consequence" | "done" | "error";

/** The compact view of one task; the chat surface's panel view model builds it, the panel only draws it. */
export interface PanelView {
  status: PanelStatus;
  capsuleLabel: string;
  taskText: string | null;
  doneStage: string | null;
  currentStage: string | null;
  question: { id: string; prompt: string; options: string[]; tooComplex: boolean; step: { index: number; total: number } | null } | null;
  confirm: { id: string; title: string; note: string | null; command: string | null; dangerous: boolean; scope: "once" | "always" | "task" } | null;
  result: { summary: string; canUndo: boolean } | null;
  error: string | null;
  amendmentStatus: "answering" | "answered" | "accepted" | "applied" | null;
  statusReply: string | null;
  queuedText: string | null;
}

export const RUNNING_STATUSES: readonly PanelStatus[] = ["understanding", "acting", "queued", "waiting_answer", "waiting_consequence"];

export interface PanelTaskEntry {
  chatId: string;
  taskId: string;
  title: string;
  status: "waiting_answer" | "waiting_permission" | "waiting_credits" | "waiting_resource" | "queued" | "running" | "completed" | "stopped" | "failed";
  stage: string;
  needsAttention: boolean;
}

export interface PanelState {
  taskViews: Record<string, { taskId: string; view: PanelView }>;
  view: PanelView;
  taskId: string | null;
  chatId: string | null;
  tasks: PanelTaskEntry[];
  overview: { active: number; attention: number; label?: string };
  context: { appName: string; windowTitle?: string } | null;
  voice: { enabled: boolean; sampleRate: number };
  blockedReason: string | null;
  update: { version: string; installing: boolean } | null;
}

export const IDLE_VIEW: PanelView = {
  status: "idle",
  capsuleLabel: "",
  taskText: null,
  doneStage: null,
  currentStage: null,
  question: null,
  confirm: null,
  result: null,
  error: null,
  amendmentStatus: null,
  statusReply: null,
  queuedText: null,
};

export type PanelIntent =
  | { kind: "submit"; id: string; chatId: string | null; text: string; source: "text" | "voice"; context: unknown }
  | { kind: "steer"; id: string; chatId: string; taskId: string; text: string; source: "text" | "voice"; context: unknown }
  | { kind: "answer"; id: string; chatId: string; questionId: string; answers: Record<string, string> }
  | { kind: "decision"; chatId: string; permissionId: string; allowed: boolean }
  | { kind: "stop" | "cancel-queue" | "undo"; chatId: string }
  | { kind: "open-main"; chatId?: string; settings?: string }
  | { kind: "hidden" | "install-update" };

export interface Receipt {
  id: string;
  status: "accepted" | "rejected" | "stale";
  message?: string;
  chatId?: string;
  taskId?: string;
}
