// The floating panel's protocol with the main window: event names, the state the main window publishes
// and the intents the panel sends. Both pages use these; no command is called from here.
export const PANEL_LABEL = "floating-panel";
export const MAIN_LABEL = "main";

export const PANEL_EVENTS = {
  state: "panel://state",
  intent: "panel://intent",
  ready: "panel://ready",
  receipt: "panel://receipt",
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
export type PanelStatus = "idle" | "understanding" | "acting" | "queued" | "waiting_answer" | "waiting_consequence" | "done" | "error";
export const RUNNING_STATUSES: readonly PanelStatus[] = ["understanding", "acting", "queued", "waiting_answer", "waiting_consequence"];

/** The compact view of one task. */
export interface PanelView {
  status: PanelStatus;
  capsuleLabel: string;
  task: string;
  stage?: string;
  summary?: string;
  error?: string;
}

export interface PanelTaskEntry {
  chatId: string;
  taskId: string;
  title: string;
  status: string;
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

export const IDLE_VIEW: PanelView = { status: "idle", capsuleLabel: "", task: "" };

export type PanelIntent =
  | { kind: "submit"; id: string; chatId: string | null; text: string; source: "text" | "voice"; context: unknown }
  | { kind: "steer"; id: string; chatId: string; taskId: string; text: string; source: "text" | "voice"; context: unknown }
  | { kind: "answer"; id: string; chatId: string; questionId: string; answers: Record<string, string> }
  | { kind: "decision"; chatId: string; permissionId: string; allowed: boolean }
  | { kind: "stop" | "cancel-queue" | "undo"; chatId: string }
  | { kind: "open-main"; chatId?: string }
  | { kind: "hidden" | "install-update" };

export interface Receipt {
  id: string;
  status: "accepted" | "rejected" | "stale";
  message?: string;
  chatId?: string;
  taskId?: string;
}
