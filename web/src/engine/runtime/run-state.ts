// The state of one run and what the stages of the task loop need of the runtime that carries it.
import type { OfficeAvailability } from "../registry/registry";
import type { PermissionGate } from "../gate/gate";
import type { GatewaySend, ModelRouter } from "../model/router";
import type { ToolDefinition } from "../registry/definitions";
import type { SkillLedger } from "../skills/skills";
import type { SessionState, TurnLog } from "../history/session";
import { attachedPathsOf } from "../advisory/attachments";
import type { TaskRecord } from "./record";
import type { StageContext, StageHooks } from "./hooks";
import type { Amendment, ChatMessage, FeatureFlags, KnownWindow, RunOptions, RuntimeCallbacks } from "../types";

/** Per-run state; a new one for every `run`. */
export interface RunState {
  options: RunOptions;
  taskId: string;
  record: TaskRecord;
  router: ModelRouter;
  gate: PermissionGate;
  features: FeatureFlags;
  runController: AbortController;
  inputController: AbortController;
  revision: number;
  messages: ChatMessage[];
  /** The opening part of the list (system message, replayed history, opening message): the base of every rebuild. */
  opening: number;
  /** The leading messages compaction never touches: the opening part, and after a rebuild its journal too. */
  anchor: number;
  amendmentMessages: Set<ChatMessage>;
  activeTools: ToolDefinition[];
  systemPrompt: string;
  failureCounts: Map<string, number>;
  turnLog: TurnLog | null;
  session: SessionState | null;
  chatHasHistory: boolean;
  complex: boolean;
  noTools: boolean;
  lastBrowserUrl: string | null;
  /** The user's own browser bound to the task (its id), or null. */
  userBrowser: string | null;
  /** No user browser is bound, and connect_browser can connect one here (the feature is on, the bridge serves). */
  userBrowserConnectable: boolean;
  knownWindows: KnownWindow[];
  overlayRaised: boolean;
  browserPhase: boolean;
  knownFiles: Set<string>;
  copyRedirects: string[];
  context: StageContext;
  extraContext: string;
  /** Why each skill group of the task became active. */
  ledger: SkillLedger;
  /** The groups the model asked for through `enable_tools`. */
  askedGroups: Set<string>;
  heartbeat?: ReturnType<typeof setInterval>;
}

/** What the stages of a run need of the runtime that carries it. */
export interface RuntimeServices {
  readonly callbacks: RuntimeCallbacks;
  readonly hooks: StageHooks;
  /** The core's operating system (`backend_info.os`). */
  readonly os: string;
  /** The office applications the core can run (`office_apps_status`), unknown: null. */
  readonly office: OfficeAvailability | null;
  readonly now: () => number;
  readonly send: GatewaySend;
  /** The run in progress, or null once it ended. */
  current(): RunState | null;
  /** Lets a credits wait hear that the balance grew; the returned function stops listening. */
  onCreditsResumed(listener: () => void): () => void;
}

/** The amendment without its applied mark: it reaches the model again when the task starts. */
export function withoutApplied(amendment: Amendment): Amendment {
  const copy = { ...amendment };
  delete copy.appliedAt;
  return copy;
}

export const numberOr0 = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
export const numberOrNull = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** The request followed by the texts of its non-status amendments, joined by blank lines. */
export function currentRequest(request: string, amendments: readonly Amendment[]): string {
  return [request, ...amendments.filter((item) => item.kind !== "status").map((item) => item.text)].join("\n\n");
}

/** The attached paths of the texts' blocks «Прикреплено:». */
export function attachedPaths(texts: readonly string[]): string[] {
  return texts.flatMap(attachedPathsOf);
}
