// The loop's stage hooks: where the advisory roles, guards, page tools and budgets plug into a run; every hook is optional.
//
// A runtime without hooks runs the main road alone: tools chosen by the request's words, no triage,
// no planner, no checker, every final answer accepted, no step guards, no credits waits (a billing
// error ends the task), no page or composite tools (they answer that they are not available here).
import type { AgentTask, ChatMessage, DesktopContext, FeatureFlags, PermissionRequest, Question, RunOptions, ToolCall, ToolResult } from "../types";
import type { FileChange, TaskRecord } from "./record";
import type { SessionState } from "../history/session";

/** What the hooks may read of the run. */
export interface StageContext {
  readonly task: AgentTask;
  readonly taskId: string;
  readonly request: string;
  readonly signal: AbortSignal;
  readonly desktopContext?: DesktopContext;
  readonly session: SessionState | null;
  /** The groups of the active tool set. */
  readonly activeGroups: readonly string[];
  /** The run's options as the task started (work folder, conversation, switches). */
  readonly options: Readonly<RunOptions>;
  /** The features in force for the task (the account's, narrowed by the operating system). */
  readonly features: Readonly<FeatureFlags>;
  /** Calls `gateway_chat_completion` for an advisory role (no retries); usage is added to the task. */
  /** The task's record: stages that pause the task (checkpoints, credits waits) change its status and log through it. */
  readonly record: TaskRecord;
  /**
   * Asks the person on the permission card (status "waiting_permission" meanwhile): "allowed", "denied",
   * or "amended" when an amendment of the task ended the wait.
   */
  ask(request: PermissionRequest): Promise<"allowed" | "denied" | "amended">;
  /** Stops the task as the person's decision with the reason as its summary, and throws the stop. */
  halt(reason: string): never;
  /** Hears the runner's news that the balance grew; the returned function stops listening. */
  onCreditsResumed(listener: () => void): () => void;
  /** Product telemetry of the task. */
  telemetry(event: string, props: Record<string, unknown>): void;
  /** Raises the executor's model tier for a reason; false when it is already the highest. */
  escalate(reason: string): boolean;
  roleCall(request: { model: string; maxTokens: number; callId: string; messages: ChatMessage[]; timeoutMs?: number }): Promise<{
    content: string;
    finishReason?: string;
  } | null>;
  log(title: string, detail?: string): void;
  /** Asks the person through an `ask_user` call and gives the answers; absent when no question can be asked. */
  readonly askUser?: (call: ToolCall) => Promise<Record<string, string>>;
}

/** The decision made before the work (the triage's). */
export interface TriageDecision {
  toolGroups: string[];
  needsScreen: boolean;
  complexity: "simple" | "complex";
  reason: string;
  /** Set when the request asks for something the assistant cannot do: the task runs without tools. */
  capabilityGap?: string;
  /** A block for the opening message (what to tell the person about the gap). */
  openingBlock?: string;
}

export interface PlanOutcome {
  toolGroups?: string[];
  needsScreen?: boolean;
  /** Questions to ask before the work; their answers become a block of the opening message. */
  questions?: Question[];
  /** Text blocks for the opening message (the plan brief). */
  brief?: string;
  /** The brief with the answers to `questions` ("question → answer" lines, or null when none were asked). */
  briefFor?(answers: string | null): string;
}

/** The checker's verdict on a final answer. */
export type CheckVerdict = { kind: "accept" } | { kind: "rework"; message: string } | { kind: "partial"; summary: string };

export interface Verification {
  /** A rework message for the model (once per task), or nothing. */
  rework?: string;
  /** Checks that need the person: the task completes as unfinished. */
  needsHuman?: string[];
  checks?: unknown[];
  /** The summary the task ends with, when the checks change it (an unfinished task). */
  summary?: string;
}

/** A guard's refusal of a call before it runs. */
export interface GuardRefusal {
  error: string;
  reason: string;
  /** Counts toward the same-call refusal limit. */
  counted: boolean;
  escalate?: "gui_loop" | "repeated_failure";
  log?: { title: string; detail?: string };
}

/** A tool the page runs (in-page tools and composite tools). */
export type PageToolRunner = (call: ToolCall, context: PageToolContext) => Promise<ToolResult>;

export interface PageToolContext {
  readonly taskId: string;
  readonly signal: AbortSignal;
  readonly workspaceGuard: string | null;
  /** Runs one core tool through `execute_tool` with the task's ids (composite tools build on it). */
  executeTool(call: ToolCall): Promise<ToolResult>;
  /** The run the call belongs to (the section tools read the task's words, questions and stores). */
  readonly stage?: StageContext;
  /** The number of the model step whose batch the call is in. */
  readonly step?: number;
}

export interface StageHooks {
  /** Before the work: the triage's decision, or null to choose tools by the request's words. */
  triage?(context: StageContext): Promise<TriageDecision | null>;
  /** For a complex task: the planner. */
  plan?(context: StageContext, decision: TriageDecision | null): Promise<PlanOutcome | null>;
  /** Extra groups from the capture context (the window in front). */
  contextGroups?(context: DesktopContext | undefined): string[];
  /** Context blocks for the system message (memory, sections), after the caller's user context. */
  contextBlocks?(context: StageContext): Promise<string[]>;
  /** The method texts of active groups, in skill order. */
  skillMethods?(groups: readonly string[]): { group: string; text: string }[];
  /** More parts of the executor prompt for the active tool set: the section card, section notes, methods left out. */
  promptParts?(
    context: StageContext,
    groups: readonly string[],
    toolNames: ReadonlySet<string>,
  ): {
    sectionCard?: string;
    sectionSkill?: string;
    sectionNotes?: Readonly<Record<string, string>>;
    withoutMethod?: readonly string[];
    memoryRules?: boolean;
    memoryRulesText?: string;
  };
  /** Whether a later message is a status question (answered beside the task) rather than an amendment. */
  isStatusQuestion?(text: string): boolean;
  /** The answer to a status question; null falls back to the fixed sentence. */
  answerStatus?(context: StageContext, question: string): Promise<string | null>;
  /** Step guards and the payment guard: a refusal before the call runs. */
  guardCall?(context: StageContext, call: ToolCall): GuardRefusal | null;
  /** Counts well-formed and refused calls of a batch; `settle` true escalates the tier ("tool_protocol"). */
  protocolStrikes?: { accept(context?: StageContext): void; reject?(reason: string, context?: StageContext): void; settle(context?: StageContext): boolean };
  /** Advice added to a call's result after it ran (e.g. the command check). */
  afterCall?(context: StageContext, call: ToolCall, result: ToolResult): ToolResult;
  /** The keep-the-source decision: a rewritten call (writing a copy) and its notice, or null to run as asked. */
  keepSource?(context: StageContext, call: ToolCall): Promise<{ call: ToolCall; notice: string } | null>;
  /** Page-handled and composite tools by name. */
  pageTools?: Readonly<Record<string, PageToolRunner>>;
  /** The engine's own tools other than title, plan, tool groups and questions (memory, mailbox card). */
  internalTools?: Readonly<Record<string, (call: ToolCall, context: StageContext) => Promise<ToolResult>>>;
  /** The checker, on a final answer. */
  check?(context: StageContext, answer: string, round: number): Promise<CheckVerdict>;
  /** The result verification, on an accepted answer. */
  verify?(context: StageContext, answer: string): Promise<Verification>;
  /** The loop budget: scores each batch and may stop the task through a checkpoint. */
  budget?: {
    escalate(reason: string, creditsUsed: number | null, context?: StageContext): void;
    afterBatch(progress: boolean, context: StageContext): Promise<void>;
    renew(creditsUsed: number | null, context?: StageContext): void;
  };
  /** Waits out a billing pause (credits wait, cost checkpoint); without it the error ends the task. */
  billingPause?(error: unknown, context: StageContext): Promise<void>;
  /** The file changes of the task, for the progress note. */
  fileChanges?(task: AgentTask): FileChange[];
  /** The site of the user's browser a call acts on (asked once per site by the gate). */
  userBrowserSite?(call: ToolCall): string | null;
  /** The refusal text while the screen is denied to the task, else null (`enable_tools` then drops "computer"). */
  screenDenial?(context: StageContext): string | null;
}
