// Records the engine shares with the page: the task record, messages, tool calls and results, run options and callbacks.
import type { SectionUndo } from "../lib/vault/undo";
import type { CoreErrorCode } from "../lib/wrappers";

/** One message of a model conversation, in the function-calling format. */
export interface ChatMessage {
  role: "system" | "user" | "assistant" | "tool";
  content: string | null;
  tool_calls?: ModelToolCallMessage[];
  tool_call_id?: string;
  name?: string;
  reasoning_content?: string | null;
}

/** A tool call as it stands in an assistant message of the history. */
export interface ModelToolCallMessage {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

/** A tool call as the engine handles it: the model's id, the tool name, the prepared arguments. */
export interface ToolCall {
  id: string;
  name: string;
  args: Record<string, unknown>;
}

export interface Artifact {
  path: string;
  name: string;
  kind: string;
  /** Written from a file that is not the task's own: shown as a result, never handed on without asking. */
  foreign?: true;
}

/** Why the mailbox card of `email_connect` ended without a mailbox. */
export type MailboxRefusalCode = "declined" | "other_task" | "task_ended" | "not_connected";
/** Why the engine itself did not run a call: the user refused it, or the same failing call came again. */
export type EngineRefusalCode = "permission_denied" | "repeated_failure";
/** A failed call's machine code: the core's, the engine's own refusals, its refusal of a section write, or the mailbox card's. */
export type ToolErrorCode = CoreErrorCode | EngineRefusalCode | "policy_refusal" | MailboxRefusalCode;

/** The outcome of one tool call, as the engine records it and as the model receives it (shrunk). */
export interface ToolResult {
  ok: boolean;
  data?: unknown;
  error?: string;
  notice?: string;
  artifacts?: Artifact[];
  errorCode?: ToolErrorCode;
  /** What undoing a section tool's write needs (kept with the chat, never shown to the model). */
  undo?: SectionUndo[];
}

export interface ToolCallRecord {
  call: ToolCall;
  result: ToolResult;
  durationMs: number;
}

export type TaskStatus =
  "queued" | "planning" | "running" | "waiting_resource" | "waiting_credits" | "waiting_permission" | "waiting_input" | "completed" | "failed" | "stopped";

export const FINAL_STATUSES: readonly TaskStatus[] = ["completed", "failed", "stopped"];
export const WAITING_STATUSES: readonly TaskStatus[] = ["queued", "waiting_resource", "waiting_credits", "waiting_permission", "waiting_input"];

export const isFinalStatus = (status: TaskStatus) => FINAL_STATUSES.includes(status);

export type StopReason = "user" | "credits" | "offline" | "before_start";

export interface Amendment {
  id: string;
  text: string;
  source: string;
  desktopContext?: DesktopContext;
  kind?: "status";
  appliedAt?: string;
  reply?: string;
  repliedAt?: string;
}

export type PlanStepStatus = "pending" | "active" | "completed" | "stopped" | "failed";

export interface PlanStep {
  id: string;
  title: string;
  status: PlanStepStatus;
}

export type LogKind = "system" | "permission" | "tool" | "observation" | "error" | "question" | "plan" | "result";

export interface ToolCallReference {
  name: string;
  callId: string;
  target: string;
}

export interface TaskLogEntry {
  id: string;
  at: string;
  kind: LogKind;
  title: string;
  detail?: string;
  durationMs?: number;
  toolCall?: ToolCallReference;
  service?: boolean;
}

export type TaskEventKind =
  | "task_created"
  | "understanding_started"
  | "stage_started"
  | "tool_started"
  | "tool_timed_out"
  | "permission_required"
  | "answer_required"
  | "resource_wait_started"
  | "credits_wait_started"
  | "credits_wait_resolved"
  | "cost_checkpoint_asked"
  | "credits_finished_on_us"
  | "task_title_updated"
  | "result_ready"
  | "task_stopped"
  | "task_failed";

export interface TaskEvent {
  id: string;
  kind: TaskEventKind;
  at: string;
  label?: string;
  resource?: string;
}

export interface Usage {
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningTokens?: number;
}

export interface ResourceWait {
  key: string;
  label: string;
  ownerTaskId: string;
  ownerTitle: string;
}

export interface CreditsWait {
  code: string;
  message: string;
  available: number | null;
  since: string;
}

/** The task record pushed to the page on every change; plain data, replaced as a whole. */
export interface AgentTask {
  id: string;
  title: string;
  request: string;
  amendments: Amendment[];
  plan: PlanStep[];
  logs: TaskLogEntry[];
  events: TaskEvent[];
  toolCalls: ToolCallRecord[];
  provider: string;
  model: string;
  usage: Usage;
  startedAt: string;
  finishedAt?: string;
  durationMs?: number;
  workMs?: number;
  status: TaskStatus;
  stopReason?: StopReason;
  source?: string;
  /**
   * The scope of the operation ids its section writes carry, when it is not the task's own id: a retry of a
   * failed task keeps the failed task's scope, so what the failed attempt wrote is recognised and not written twice.
   */
  operationScope?: string;
  remote?: RemoteChannel;
  desktopContext?: DesktopContext;
  heartbeatAt?: string;
  artifacts: Artifact[];
  summary?: string;
  diagnostic?: string;
  /** The machine code of what failed the task: the backend error's code, or the engine's own kind of failure. */
  failureCode?: string;
  narration?: { text: string; at: string };
  checks?: unknown[];
  needsHuman?: string[];
  creditsUsed?: number;
  creditsWrittenOff?: number;
  creditsWait?: CreditsWait;
  resourceWait?: ResourceWait;
  creditsRefund?: { reason: "provider_error"; state: "pending" };
  phoneFiles?: unknown[];
  memoryChanges?: unknown[];
}

/** The phone channel of a task that came from the phone. */
export interface RemoteChannel {
  channel: string;
  [key: string]: unknown;
}

/** A window as the capture context names it. */
export interface ForegroundWindow {
  appName?: string;
  windowTitle?: string;
  windowId?: number | string;
  stillOpen?: boolean;
}

/** The capture context of a request: the window in front when the user wrote it. */
export interface DesktopContext {
  foreground?: ForegroundWindow | null;
  omittedByUser?: boolean;
  [key: string]: unknown;
}

/** How the model is reached: the product backend's gateway. */
export interface ModelMode {
  kind: "saas";
  maxOutputTokens?: number;
  model?: string;
  autoRouting?: boolean;
}

export type FeatureFlags = Record<string, unknown> & { sections?: Record<string, unknown> };

/** A window the agent has seen. */
export interface KnownWindow {
  id: number | string;
  app: string;
  title?: string;
  bounds?: { x: number; y: number; width: number; height: number };
}

/** The chat's in-memory memo: remembered permissions, the last browser page, known windows. */
export interface ChatMemo {
  remembered: Set<string>;
  lastBrowserUrl: string | null;
  knownWindows: KnownWindow[];
  touchedAt: number;
}

/** The chat's session log store (the core's `session_*` commands). */
export interface SessionStore {
  load(chatId: string): Promise<string | null>;
  append(chatId: string, lines: string): Promise<void>;
  write(chatId: string, content: string): Promise<void>;
}

/** What the chat's older messages look like to the session catch-up. */
export interface LegacyHistory {
  /** The chat messages after the last one whose task id the log knows (`knownIds`). */
  unlogged(knownIds: ReadonlySet<string>): LegacyCatchUp;
}

export interface LegacyCatchUp {
  messages: { role: "user" | "assistant"; content: string }[];
  /** Whether any message of the chat belongs to a task the log knows. */
  anyKnown: boolean;
  lastTaskId: string | null;
}

export interface RunSession {
  chatId: string;
  store: SessionStore;
  memo: ChatMemo;
  legacyHistory?: LegacyHistory;
  createdFiles?: string[];
}

export interface RunOptions {
  taskId?: string;
  initialTitle?: string;
  source?: string;
  /** A retry of a failed task: the failed task's operation scope (see `AgentTask.operationScope`). */
  operationScope?: string;
  remote?: RemoteChannel;
  createdAt?: string;
  request: string;
  amendments?: Amendment[];
  mode: ModelMode;
  workspacePath?: string;
  workspaceAutoCreated?: boolean;
  triageEnabled?: boolean;
  plannerEnabled?: boolean;
  checkerEnabled?: boolean;
  checkerScope?: "all" | "complex";
  complexTier?: "plus" | "max";
  homePath?: string;
  integrations?: Record<string, unknown>;
  desktopContext?: DesktopContext;
  conversation?: { role: string; content: string }[];
  /** What an unfinished earlier task of the chat already did: an extra user turn after the history, however it is read. */
  continuationNote?: string;
  features?: FeatureFlags;
  userContext?: string;
  appVersion?: { current: string; previous?: string; updatedAt?: string } | null;
  browserSessionId?: string | null;
  session?: RunSession;
  section?: "finance" | "notes" | "calendar";
  /** The long-term memory the task may use (only with `features.memory`). */
  memory?: MemoryAccess;
  /** The personal stores the main window shares (the screens' objects). */
  stores?: PersonalStores;
}

/**
 * The memory a task may use: the memory store (lib/memory), the channel the task came by, and whether it runs
 * on this computer. Declared by shape here so that the engine's shared types import no store code.
 */
export interface MemoryAccess {
  store: {
    readonly enabled: boolean;
    load(): Promise<void>;
    promptEntries(allowDevice: boolean): unknown[];
    runCommand(
      args: Record<string, unknown>,
      options: {
        source: { channel: "pc" | "app" | "bot"; chatId?: string; taskId?: string; title?: string };
        allowDevice: boolean;
        provenance?: { userText: string; toolText: string };
      },
    ): Promise<{ ok: true; result: Record<string, unknown>; change?: unknown } | { ok: false; error: string; code?: string }>;
  };
  channel: "pc" | "app" | "bot";
  chatId?: string;
  allowDevice: boolean;
}

/** The personal stores the main window shares with the section tools (lib/finance, lib/notes, lib/calendar). */
export interface PersonalStores {
  finance?(): unknown;
  notes?(): unknown;
  calendar?(): unknown;
  rates?(): Promise<unknown>;
}

export type PermissionMode = "consequence" | "full";
export type Risk = "safe" | "confirm" | "dangerous";

/** What the gate shows the user on a permission card. */
export interface PermissionRequest {
  call: ToolCall;
  risk: Risk;
  title: string;
  note: string | null;
  command: string | null;
  details: string;
  /** True for a screen-control call (its card offers the standing computer-use consent). */
  computerUse?: boolean;
  /** False when the card must not offer to remember the decision (a consequential call). */
  canRemember?: boolean;
  /** For a file tool: the folders a remembered answer will cover (the card shows them). */
  scope?: string[];
}

export interface PermissionAnswer {
  allowed: boolean;
  remember: boolean;
}

/** One `ask_user` question after reading. */
export interface Question {
  question: string;
  header?: string;
  options: { label: string; description?: string }[];
  multiSelect: boolean;
}

export interface QuestionRequest {
  call: ToolCall;
  questions: Question[];
  step: { index: number; total: number };
}

export interface TierEscalation {
  from: string;
  to: string;
  reason: string;
}

/** The callbacks of one runtime; every one but `onUpdate` is optional. */
export interface RuntimeCallbacks {
  onUpdate(task: AgentTask): void;
  onPermission?(request: PermissionRequest): Promise<PermissionAnswer>;
  onQuestion?(request: QuestionRequest, signal: AbortSignal): Promise<Record<string, string>>;
  /** The mailbox card; `signal` aborts when the task moves on without it (an amendment, a stop). */
  onConnect?(
    request: { call: ToolCall; provider?: string; providers: string[] },
    signal?: AbortSignal,
  ): Promise<{
    connected: boolean;
    account?: string;
    reason?: string;
    code?: MailboxRefusalCode;
  }>;
  userPresent?(): boolean;
  isComputerUseGranted?(): boolean;
  currentPermissionMode?(): PermissionMode;
  onTaskStarted?(taskId: string): void;
  onTitleChanged?(title: string): void;
  acquireToolResources?(request: ResourceRequest): Promise<() => void>;
  onGatewayUsage?(accounting: Record<string, unknown>): void;
  onTaskFinished?(task: AgentTask): void;
  onTierEscalated?(escalation: TierEscalation): void;
  onBrowserPanelActivity?(active: boolean): void;
  /** Product telemetry of the stages (checkpoints, credits waits). */
  onTelemetry?(event: string, props: Record<string, unknown>): void;
  /** Uploads a file for the user's phone (`remote_upload_file` by default). */
  uploadToPhone?(path: string): Promise<{ fileId: string; name: string; size: number }>;
}

/** A call's request for resource locks (the task runner's `acquire`). */
export interface ResourceRequest {
  call: ToolCall;
  browserSessionId: string | null;
  taskId: string;
  taskTitle: string;
  signal: AbortSignal;
  onWait(wait: ResourceWait): void;
}
