// AgentRuntime: carries one task from the request through model steps and tool calls to completed, failed or stopped.
//
// The stages of a run live beside it: `start.ts` (state, history, triage and plan, tool set, opening
// messages), `loop.ts` (model steps, tool batches, amendments, the checks of a final answer),
// `internal-calls.ts` (the engine's own tools), `tool-set.ts` (the tool set and the system message),
// `accounting.ts` (permission cards, usage, tiers, role calls), `tracking.ts` (browser, windows,
// overlay, artifacts) and `endings.ts` (completed, stopped, failed, and the end of every run).
import type { OfficeAvailability } from "../registry/registry";
import { gatewayChatCompletion } from "../../lib/backend/client";
import { currentDictionary } from "../../lib/i18n/dictionary";
import type { GatewaySend, ModelReply } from "../model/router";
import { LOG } from "../texts";
import { BUILD_PLATFORM } from "../registry/served";
import { isStopError } from "../signals";
import type { StageHooks } from "./hooks";
import type { AgentTask, Amendment, RunOptions, RuntimeCallbacks } from "../types";
import { withoutApplied, type RunState, type RuntimeServices } from "./run-state";
import { begin, prepare } from "./start";
import { loop } from "./loop";
import { answerStatus } from "./accounting";
import { end, halt, settleFailure } from "./endings";

export { attachedPaths, currentRequest } from "./run-state";
export { narrationOf } from "./loop";
export { pathsInText } from "./tracking";

export interface RuntimeDependencies {
  hooks?: StageHooks;
  /** The core's operating system (`backend_info.os`); decides which screen and Office features exist. */
  os?: string;
  /** The office applications the core can run (`office_apps_status`); outside Windows the live Office tools need them. */
  office?: OfficeAvailability | null;
  /** The transport of executor steps and role calls; the core's `gateway_chat_completion` by default. */
  send?: GatewaySend;
  now?: () => number;
}

export class AgentRuntime {
  private state: RunState | null = null;
  private readonly hooks: StageHooks;
  /** What the stages of a run use of this runtime. */
  private readonly services: RuntimeServices;

  constructor(callbacks: RuntimeCallbacks, dependencies: RuntimeDependencies = {}) {
    this.hooks = dependencies.hooks ?? {};
    this.services = {
      callbacks,
      hooks: this.hooks,
      os: dependencies.os ?? BUILD_PLATFORM,
      office: dependencies.office ?? null,
      now: dependencies.now ?? Date.now,
      send: dependencies.send ?? ((request) => gatewayChatCompletion<ModelReply>(request)),
      current: () => this.state,
      onCreditsResumed: (listener) => this.onCreditsResumed(listener),
    };
  }

  /** The id of the task this object runs, or null. */
  get taskId(): string | null {
    return this.state?.taskId ?? null;
  }

  /** The current record of the running task, or null. */
  get task(): AgentTask | null {
    return this.state?.record.task ?? null;
  }

  // ---- Public operations ---------------------------------------------------------------------------

  /** Runs the task and resolves with its final record. */
  async run(options: RunOptions): Promise<AgentTask> {
    if (this.state !== null) throw new Error("Задача уже выполняется");
    const state = begin(this.services, options);
    this.state = state;
    try {
      try {
        await prepare(this.services, state);
        await loop(this.services, state);
      } catch (error) {
        if (!isStopError(error) || !state.record.final) settleFailure(this.services, state, error);
      }
      return await end(this.services, state);
    } finally {
      this.state = null;
    }
  }

  /** A later message of the user: "stale" (another task), "inactive" (nothing to amend), or "accepted". */
  amend(amendment: Amendment, taskId?: string): "stale" | "inactive" | "accepted" {
    const state = this.state;
    if (taskId !== undefined && state !== null && taskId !== state.taskId) return "stale";
    if (state === null || state.record.final || amendment.text.trim() === "") return "inactive";
    const record = state.record;
    if (record.task.amendments.some((item) => item.id === amendment.id)) return "accepted";
    const text = amendment.text.trim();
    if (this.hooks.isStatusQuestion?.(text) === true) {
      record.patch({ amendments: [...record.task.amendments, { ...amendment, text, kind: "status" }] });
      record.log("system", currentDictionary().run.statusReply.log, text);
      record.emit();
      void answerStatus(this.services, state, amendment.id, text);
      return "accepted";
    }
    record.patch({ amendments: [...record.task.amendments, { ...withoutApplied(amendment), text }] });
    state.revision += 1;
    state.inputController.abort();
    state.inputController = new AbortController();
    record.log("system", LOG.amendmentAccepted, text);
    record.emit();
    return "accepted";
  }

  /** Stops the running task as the user's decision. */
  stop(): void {
    if (this.state !== null) halt(this.services, this.state);
  }

  private readonly creditListeners = new Set<() => void>();

  /** Ends a credits wait at once (the balance grew). */
  resumeCredits(): void {
    for (const listener of [...this.creditListeners]) listener();
  }

  /** Lets a credits wait hear `resumeCredits`; the returned function stops listening. */
  onCreditsResumed(listener: () => void): () => void {
    this.creditListeners.add(listener);
    return () => this.creditListeners.delete(listener);
  }
}
