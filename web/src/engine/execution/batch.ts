// One batch of the model's tool calls: preparation (refusals, argument repair, the gate), then running them, read-only ones eight at a time.
import { lifecycleTaskProgress, moveAgentCursor, executeTool, stoppedReply, STOPPED_BEFORE_START } from "../../lib/wrappers";
import type { ToolDefinition } from "../registry/definitions";
import { COMPOSITE_TOOLS, PAGE_TOOLS, toolFacts } from "../registry/definitions";
import { toolGroupOf } from "../registry/groups";
import { connectBrowserAllowed, isReadOnlyTool, toolByName, toolEnabledByFeatures, TOOL_NAMES } from "../registry/registry";
import { hasHandlerHere } from "../registry/served";
import { applyArgumentAliases, checkArguments, closestName, coerceArguments, resolveArgumentPaths } from "../registry/arguments";
import { canonicalJson } from "../history/compaction";
import { isInside } from "../paths";
import { MODEL, LOG } from "../texts";
import { linkedController, sleep } from "../signals";
import { appendToolRecord } from "./shrink";
import { argumentSummary, callTarget, resultSummary, stageLabel, toolTimeoutMs } from "./limits";
import type { PermissionGate } from "../gate/gate";
import type { PageToolRunner, StageContext, StageHooks } from "../runtime/hooks";
import type { TaskRecord } from "../runtime/record";
import type { Artifact, FeatureFlags, RemoteChannel, ResourceRequest, ToolCall, ToolResult } from "../types";

/** Ends the task from inside a batch: a limit of refusals or failures was reached. */
/** What kind of failure the engine itself ended a task with (the task record's `failureCode`). */
export type TaskFailureCode = "repeated_step" | "model_reply";

export class TaskFailure extends Error {
  constructor(
    readonly userText: string,
    readonly diagnostic: string,
    readonly code: TaskFailureCode,
  ) {
    super(userText);
    this.name = "TaskFailure";
  }
}

export const REPEATED_STEP = "Остановила задачу: несколько раз подряд не получилось выполнить один и тот же шаг.";
const REFUSAL_LIMIT = 5;
const READ_BATCH = 8;
const SCREEN_SETTLE_MS = 450;
const SLOW_NOTE_MS = 8000;

/** One call of the model's reply with its arguments as read. */
export interface ModelCall {
  id: string;
  name: string;
  parsed: { args: Record<string, unknown> } | { error: string };
}

export interface Outcome {
  modelCall: ModelCall;
  call: ToolCall;
  result: ToolResult;
}

interface Planned {
  index: number;
  modelCall: ModelCall;
  call: ToolCall;
  definition: ToolDefinition;
  guard: string | null;
  notice: string;
}

/** What a batch needs of its run. */
export interface BatchHost {
  readonly record: TaskRecord;
  readonly taskId: string;
  readonly gate: PermissionGate;
  readonly hooks: StageHooks;
  readonly context: StageContext;
  readonly features: FeatureFlags;
  readonly failureCounts: Map<string, number>;
  readonly workspacePath?: string;
  readonly workspaceAutoCreated: boolean;
  readonly remote?: RemoteChannel;
  readonly integrations?: Record<string, unknown>;
  readonly browserSessionId: string | null;
  readonly runSignal: AbortSignal;
  readonly userBrowserBound: boolean;
  /** connect_browser can connect the user's browser here (see `connectBrowserAllowed`). */
  readonly userBrowserConnectable: boolean;
  activeTools: ToolDefinition[];
  inputRevision(): number;
  inputSignal(): AbortSignal;
  stopped(): boolean;
  escalate(reason: string): boolean;
  executeInternal(call: ToolCall): Promise<ToolResult>;
  acquire?(request: ResourceRequest): Promise<() => void>;
  /** Called when the in-app browser phase starts or ends. */
  setBrowserPhase(active: boolean): void;
  trackBrowserPage(call: ToolCall, result: ToolResult): void;
  trackWindows(result: ToolResult): void;
  /** Raises the control overlay once per task and waits for it at most 1500 ms. */
  raiseControlOverlay(): Promise<void>;
  readonly overlayRaised: boolean;
  collectArtifacts(artifacts: readonly Artifact[] | undefined): void;
  /** `send_to_phone`, which the engine runs itself with the task's sent files. */
  sendToPhone?(call: ToolCall): Promise<ToolResult>;
  /** The number of the model step this batch answers (part of the section tools' operation ids). */
  readonly modelStep?: number;
}

/** The names a mistyped call may have meant: the tools that run here. */
const SERVED_TOOL_NAMES = TOOL_NAMES.filter(hasHandlerHere);
const amendedResult = (): ToolResult => ({ ok: false, error: MODEL.amended });
const stoppedResult = (): ToolResult => stoppedReply(STOPPED_BEFORE_START);
const timedOutResult = (limitMs: number): ToolResult => ({ ok: false, error: MODEL.timedOut(Math.round(limitMs / 1000)), errorCode: "timeout" });

export class ToolBatch {
  private escalatedThisBatch = false;
  private lastInputEnd: number | null = null;

  constructor(
    private readonly host: BatchHost,
    private readonly startRevision: number,
  ) {}

  /** Runs the batch; outcomes in the model's order. Throws `TaskFailure` when a limit is reached, the stop error when stopped. */
  async run(calls: readonly ModelCall[]): Promise<Outcome[]> {
    const outcomes: (Outcome | undefined)[] = new Array(calls.length);
    const planned: Planned[] = [];
    for (let index = 0; index < calls.length; index += 1) {
      const prepared = await this.prepare(index, calls[index]);
      if ("result" in prepared) outcomes[index] = prepared;
      else planned.push(prepared);
    }
    if (this.host.hooks.protocolStrikes?.settle(this.host.context) === true) this.escalateOnce("tool_protocol");

    let queue: Planned[] = [];
    const runQueue = async () => {
      while (queue.length > 0) {
        const group = queue.slice(0, READ_BATCH);
        queue = queue.slice(READ_BATCH);
        const results = await Promise.all(group.map((item) => this.runOne(item)));
        group.forEach((item, position) => (outcomes[item.index] = { modelCall: item.modelCall, call: item.call, result: results[position] }));
      }
    };
    for (const item of planned) {
      if (isReadOnlyTool(item.call.name) && !item.definition.internal) {
        queue.push(item);
        continue;
      }
      await runQueue();
      outcomes[item.index] = { modelCall: item.modelCall, call: item.call, result: await this.runOne(item) };
    }
    await runQueue();
    return outcomes.map(
      (outcome, index) =>
        outcome ?? { modelCall: calls[index], call: { id: calls[index].id, name: calls[index].name, args: {} }, result: { ok: false, error: MODEL.notRun } },
    );
  }

  private escalateOnce(reason: string): void {
    if (this.escalatedThisBatch) return;
    this.escalatedThisBatch = true;
    this.host.escalate(reason);
  }

  private count(key: string): number {
    const next = (this.host.failureCounts.get(key) ?? 0) + 1;
    this.host.failureCounts.set(key, next);
    return next;
  }

  private rejected(call: ToolCall, error: string, reason: string, counted: boolean): Outcome {
    this.host.hooks.protocolStrikes?.reject?.(reason, this.host.context);
    if (counted) {
      const key = `rejected:${call.name}:${canonicalJson(call.args)}`;
      const n = this.count(key);
      if (n >= REFUSAL_LIMIT)
        throw new TaskFailure(REPEATED_STEP, `Модель ${n} раз повторила вызов ${call.name}, отклонённый до исполнения (${reason})`, "repeated_step");
    }
    this.logRejected(call);
    // A name nothing serves says so in its code; the other refusals are the tool not run on this input.
    const errorCode = reason === "unknown_tool" ? "unknown_tool" : "refused";
    return { modelCall: { id: call.id, name: call.name, parsed: { args: call.args } }, call, result: { ok: false, error, errorCode } };
  }

  private logRejected(call: ToolCall): void {
    const reference = { name: call.name, callId: call.id, target: callTarget(call) };
    this.host.record.log("tool", stageLabel(call.name), argumentSummary(call), undefined, reference);
    // The refusal is worded for the model (its tool result carries it); the card's step says only that
    // the step was not run.
    this.host.record.log("error", LOG.rejectedStep, undefined, undefined, reference);
  }

  private async prepare(index: number, modelCall: ModelCall): Promise<Planned | Outcome> {
    const host = this.host;
    // The definition the model was offered (a variant such as the user-browser browser_open), else the registry's.
    const definition = host.activeTools.find((tool) => tool.name === modelCall.name) ?? toolByName(modelCall.name);
    let args = "args" in modelCall.parsed ? modelCall.parsed.args : {};
    if (definition !== undefined && "args" in modelCall.parsed) {
      args = coerceArguments(definition, applyArgumentAliases(definition, args));
      if (modelCall.name === "email_get_attachment" && typeof args.destination !== "string") {
        args = { ...args, destination: `Почта/${new Date().toISOString().slice(0, 10)}` };
      }
      if (!definition.pathless && host.workspacePath) args = resolveArgumentPaths(args, host.workspacePath);
    }
    let call: ToolCall = { id: modelCall.id, name: modelCall.name, args };
    const withOutcome = (outcome: Outcome): Outcome => ({ ...outcome, modelCall });
    const key = `${call.name}:${canonicalJson(call.args)}`;

    // 2. The user amended the task since the batch began.
    if (host.inputRevision() !== this.startRevision) return { modelCall, call, result: amendedResult() };

    // 3. Counted refusals. A tool without a handler here does not exist here either.
    if (definition === undefined || !hasHandlerHere(call.name)) {
      return withOutcome(this.rejected(call, MODEL.unknownTool(call.name, closestName(call.name, SERVED_TOOL_NAMES)), "unknown_tool", true));
    }
    if (call.name.startsWith("email_") && this.operatorDisabled(call.name)) {
      return withOutcome(this.rejected(call, MODEL.operatorDisabledAction(call.name), "disabled_by_operator", true));
    }
    if (!toolEnabledByFeatures(call.name, host.features)) {
      return withOutcome(this.rejected(call, MODEL.featureDisabled(call.name), "disabled_by_operator", true));
    }
    // The check the tool list made: connect_browser only while a browser can be connected and none is.
    if (call.name === "connect_browser" && !connectBrowserAllowed(host.userBrowserBound, host.userBrowserConnectable)) {
      const refusal = host.userBrowserBound ? MODEL.userBrowserAlreadyBound : MODEL.userBrowserNotConnectable;
      return withOutcome(this.rejected(call, refusal, "user_browser", false));
    }
    if (!host.activeTools.some((tool) => tool.name === call.name)) {
      return withOutcome(this.rejected(call, MODEL.notEnabled(call.name), "not_enabled", true));
    }
    // 4. Only a task from the phone application may send files to the phone.
    if (call.name === "send_to_phone" && host.remote?.channel !== "app") {
      return withOutcome(this.rejected(call, MODEL.sendToPhoneOnlyRemote, "disabled_by_operator", false));
    }
    // 5. Bad arguments.
    const problem = "error" in modelCall.parsed ? modelCall.parsed.error : checkArguments(definition, call.args);
    if (problem !== null) {
      host.hooks.protocolStrikes?.reject?.("bad_arguments", host.context);
      const n = this.count(key);
      if (n >= REFUSAL_LIMIT)
        throw new TaskFailure(REPEATED_STEP, `Модель ${n} раз подряд повторила вызов ${call.name} с неверными аргументами: ${problem}`, "repeated_step");
      if (n > 2) this.escalateOnce("repeated_failure");
      const error = n >= 2 ? MODEL.repeatedBadArguments(problem, n - 1) : problem;
      this.logRejected(call);
      return { modelCall, call, result: { ok: false, error, errorCode: "bad_arguments" } };
    }
    // 6. A well-formed call.
    host.hooks.protocolStrikes?.accept(host.context);
    // 7. An identical call that already failed twice.
    if ((host.failureCounts.get(key) ?? 0) >= 2) {
      const n = this.count(key);
      if (n >= REFUSAL_LIMIT) throw new TaskFailure(REPEATED_STEP, `Модель ${n} раз подряд повторила неуспешный вызов ${call.name}`, "repeated_step");
      this.logRejected(call);
      this.escalateOnce("repeated_failure");
      return { modelCall, call, result: { ok: false, error: MODEL.identicalFailingBlocked, errorCode: "repeated_failure" } };
    }
    // 8. The step guards.
    const refusal = host.hooks.guardCall?.(host.context, call) ?? null;
    if (refusal !== null) {
      if (refusal.log) host.record.log("system", refusal.log.title, refusal.log.detail);
      if (refusal.escalate) this.escalateOnce(refusal.escalate);
      return withOutcome(this.rejected(call, refusal.error, refusal.reason, refusal.counted));
    }
    // 9. The user's browser.
    if (call.name === "browser_open" && call.args.where === "user" && !host.userBrowserBound) {
      return withOutcome(this.rejected(call, MODEL.userBrowserNotBound, "user_browser", false));
    }
    const full = host.gate.asksNothing();
    // 10, 13. A plan applied before the user saw it.
    if (!full && call.args.apply === true && (call.name === "apply_file_plan" || call.name === "batch_rename") && !this.previewedAndAsked(call.name)) {
      const file = call.name === "apply_file_plan";
      host.record.log("system", file ? LOG.filePlanWaits : LOG.renameWaits, LOG.askFirst(file ? "план" : "новые имена"));
      return { modelCall, call, result: { ok: false, error: file ? MODEL.filePlanNeedsPreview : MODEL.renameNeedsPreview } };
    }
    // 11. Conversion: no count question in full mode; an auto-created work folder is not a target for outside sources.
    if (call.name === "convert_file") call = this.adjustConversion(call, full);
    // 12. A program that failed to install in this task is not installed again without the user.
    if (call.name === "install_program" && this.installFailedWithoutQuestion(String(call.args.id ?? ""))) {
      host.record.log("system", LOG.installWaits, String(call.args.id ?? ""));
      return { modelCall, call, result: { ok: false, error: MODEL.installFailedBefore } };
    }
    // 14. The keep-the-source decision.
    let copyNotice = "";
    if (!definition.internal) {
      const kept = await host.hooks.keepSource?.(host.context, call);
      if (kept) {
        call = kept.call;
        copyNotice = kept.notice;
      }
    }
    // 15. The permission gate.
    if (!definition.internal) {
      const allowed = await host.gate.authorize(call);
      if (host.inputRevision() !== this.startRevision) return { modelCall, call, result: amendedResult() };
      if (!allowed) {
        this.count(key);
        return { modelCall, call, result: { ok: false, error: MODEL.denied, errorCode: "permission_denied" } };
      }
    }
    // 16. Accepted.
    const notices = [copyNotice];
    if (full && (call.name === "apply_file_plan" || call.name === "batch_rename") && call.args.apply !== true) notices.push(MODEL.fullModeHint);
    return {
      index,
      modelCall,
      call,
      definition,
      guard: definition.internal ? null : host.gate.workspaceGuardFor(call),
      notice: notices.filter((notice) => notice !== "").join(" "),
    };
  }

  private operatorDisabled(tool: string): boolean {
    const actions = (this.host.integrations?.actions ?? null) as Record<string, unknown> | null;
    if (actions === null || typeof actions !== "object") return false;
    const provider = typeof this.host.integrations?.defaultProvider === "string" ? this.host.integrations.defaultProvider : "yandex";
    return actions[`${provider}.${tool}`] === false;
  }

  /** Whether a preview call (without apply) came before an `ask_user` call in this task. */
  private previewedAndAsked(name: string): boolean {
    const calls = this.host.record.task.toolCalls;
    const preview = calls.findIndex((record) => record.call.name === name && record.call.args.apply !== true);
    return preview >= 0 && calls.slice(preview + 1).some((record) => record.call.name === "ask_user");
  }

  private installFailedWithoutQuestion(id: string): boolean {
    const calls = this.host.record.task.toolCalls;
    let last = -1;
    calls.forEach((record, index) => {
      if (record.call.name === "install_program" && String(record.call.args.id ?? "") === id) last = record.result.ok ? -1 : index;
    });
    return last >= 0 && !calls.slice(last + 1).some((record) => record.call.name === "ask_user");
  }

  private adjustConversion(call: ToolCall, full: boolean): ToolCall {
    let args = call.args;
    if (full && args.confirm_count === undefined) args = { ...args, confirm_count: -1 };
    const folder = this.host.workspacePath;
    if (folder && this.host.workspaceAutoCreated && typeof args.output === "string" && isInside(args.output, folder) && isInside(folder, args.output)) {
      const inputs = [args.path, ...(Array.isArray(args.paths) ? args.paths : [])].filter((item): item is string => typeof item === "string");
      if (inputs.length > 0 && inputs.every((input) => !isInside(input, folder))) {
        args = { ...args };
        delete args.output;
      }
    }
    return args === call.args ? call : { ...call, args };
  }

  // ---- Running ----------------------------------------------------------------------------------------

  private async runOne(planned: Planned): Promise<ToolResult> {
    const host = this.host;
    if (host.stopped()) return stoppedResult();
    if (host.inputRevision() !== this.startRevision) return amendedResult();
    const name = planned.call.name;
    if (name.startsWith("browser_")) host.setBrowserPhase(true);
    else if (name === "ask_user" || !planned.definition.internal) host.setBrowserPhase(false);
    if (planned.definition.internal) {
      const before = host.record.task.toolCalls.length;
      const started = Date.now();
      const result = await host.executeInternal(planned.call);
      if (host.record.task.toolCalls.length === before) {
        host.record.patch({ toolCalls: appendToolRecord(host.record.task.toolCalls, { call: planned.call, result, durationMs: Date.now() - started }) });
      }
      return result;
    }
    if ((name === "look_at_screen" || name === "take_screenshot") && this.lastInputEnd !== null) {
      const wait = this.lastInputEnd + SCREEN_SETTLE_MS - Date.now();
      if (wait > 0) await sleep(wait, host.runSignal).catch(() => undefined);
    }
    const result = await this.executeNativeCall(planned);
    if (/^(?:mouse_|keyboard_)/.test(name) || name === "focus_window") this.lastInputEnd = Date.now();
    if (!result.ok) return result;
    const notice = [planned.notice, result.notice ?? ""].filter((part) => part !== "").join(" ");
    return notice === "" ? result : { ...result, notice };
  }

  private async executeNativeCall(planned: Planned): Promise<ToolResult> {
    const host = this.host;
    const record = host.record;
    const call = planned.call;
    if (host.stopped()) return stoppedResult();
    if (host.inputRevision() !== this.startRevision) return amendedResult();

    // Resources held by other tasks.
    let release = () => {};
    if (host.acquire !== undefined) {
      try {
        release = await host.acquire({
          call,
          browserSessionId: host.browserSessionId,
          taskId: host.taskId,
          taskTitle: record.task.title || record.task.request.slice(0, 60),
          signal: host.inputSignal(),
          onWait: (wait) => {
            record.patch({ status: "waiting_resource", resourceWait: wait });
            record.event("resource_wait_started", wait.label, wait.key);
            record.log("system", LOG.waitsFor(wait.label), LOG.resourceOwner(wait.ownerTitle));
            record.emit();
          },
        });
      } catch {
        if (record.status === "waiting_resource") record.patch({ status: "running", resourceWait: undefined });
        return host.inputRevision() !== this.startRevision ? amendedResult() : stoppedResult();
      }
      if (record.status === "waiting_resource") record.patch({ status: "running", resourceWait: undefined });
    }
    if (host.inputRevision() !== this.startRevision) {
      release();
      return amendedResult();
    }
    if (record.status !== "running") record.patch({ status: "running" });

    try {
      if (toolGroupOf(call.name) === "computer" && toolFacts(call.name)?.overlayFree !== true) await host.raiseControlOverlay();
      const label = stageLabel(call.name);
      const reference = { name: call.name, callId: call.id, target: callTarget(call) };
      record.event("tool_started", label);
      void lifecycleTaskProgress(host.taskId, record.task.toolCalls.length + 1, call.name);
      record.log("tool", label, argumentSummary(call), undefined, reference);
      record.emit();
      const slow = setTimeout(() => {
        record.log("system", LOG.slow(label));
        record.emit();
      }, SLOW_NOTE_MS);
      const started = Date.now();
      let result: ToolResult;
      try {
        result = await this.runWithLimit(planned);
      } finally {
        clearTimeout(slow);
      }
      release();
      release = () => {};
      const durationMs = Date.now() - started;
      host.trackBrowserPage(call, result);
      if (result.ok) host.trackWindows(result);
      this.trackCursor(call, result);
      result = host.hooks.afterCall?.(host.context, call, result) ?? result;

      const key = `${call.name}:${canonicalJson(call.args)}`;
      // The card shows the tool's own reason; the hints added below are for the model.
      const shown = result;
      if (result.ok) host.failureCounts.delete(key);
      else {
        const n = this.count(key);
        let error = result.error ?? "";
        if (toolFacts(call.name)?.readsContent === true) error += MODEL.fileUnread;
        if (n >= 2) error += MODEL.repeatedFailure;
        result = { ...result, error };
      }
      record.patch({ toolCalls: appendToolRecord(record.task.toolCalls, { call, result, durationMs }) });
      host.collectArtifacts(result.artifacts);
      if (result.ok) record.log("observation", LOG.done, resultSummary(result), durationMs, reference);
      else record.log("error", LOG.failed, resultSummary(shown), durationMs, reference);
      record.emit();
      return result;
    } finally {
      release();
    }
  }

  /** Runs the call in the page or the core with its own cancel signal and the time limit of its tool. */
  private async runWithLimit(planned: Planned): Promise<ToolResult> {
    const host = this.host;
    const call = planned.call;
    const { controller, dispose } = linkedController(host.runSignal);
    const limit = toolTimeoutMs(call);
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, limit);
    try {
      const runner: PageToolRunner | undefined = call.name === "send_to_phone" && host.sendToPhone ? host.sendToPhone : host.hooks.pageTools?.[call.name];
      let result: ToolResult;
      if (PAGE_TOOLS.has(call.name) || COMPOSITE_TOOLS.has(call.name)) {
        if (runner === undefined) return { ok: false, error: MODEL.pageToolUnavailable(call.name) };
        result = await runner(call, {
          taskId: host.taskId,
          signal: controller.signal,
          workspaceGuard: planned.guard,
          executeTool: (step) => executeTool(step, planned.guard ?? undefined, controller.signal, host.taskId, host.browserSessionId) as Promise<ToolResult>,
          stage: host.context,
          ...(host.modelStep !== undefined ? { step: host.modelStep } : {}),
        });
      } else {
        result = (await executeTool(call, planned.guard ?? undefined, controller.signal, host.taskId, host.browserSessionId)) as ToolResult;
      }
      if (timedOut) {
        host.record.event("tool_timed_out", stageLabel(call.name));
        return timedOutResult(limit);
      }
      return normaliseResult(result);
    } catch (error) {
      if (timedOut) {
        host.record.event("tool_timed_out", stageLabel(call.name));
        return timedOutResult(limit);
      }
      return { ok: false, error: error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error) };
    } finally {
      clearTimeout(timer);
      dispose();
    }
  }

  private trackCursor(call: ToolCall, result: ToolResult): void {
    if (!this.host.overlayRaised || toolGroupOf(call.name) !== "computer") return;
    const observation = (result.data as { observation?: { cursor?: { x?: unknown; y?: unknown } } } | undefined)?.observation;
    const a = call.args;
    const point =
      typeof observation?.cursor?.x === "number" && typeof observation.cursor.y === "number"
        ? { x: observation.cursor.x, y: observation.cursor.y }
        : typeof a.x === "number" && typeof a.y === "number"
          ? { x: a.x, y: a.y }
          : typeof a.to_x === "number" && typeof a.to_y === "number"
            ? { x: a.to_x, y: a.to_y }
            : null;
    if (point === null) return;
    const kind =
      call.name === "mouse_click" || call.name === "mouse_double_click"
        ? "click"
        : call.name === "mouse_drag"
          ? "drag"
          : call.name === "mouse_scroll"
            ? "scroll"
            : call.name.startsWith("keyboard_")
              ? "type"
              : "move";
    void moveAgentCursor(point.x, point.y, kind);
  }
}

/** A reply of the core or a page tool as a result record; anything unexpected is a failure. */
function normaliseResult(value: unknown): ToolResult {
  if (typeof value !== "object" || value === null || typeof (value as ToolResult).ok !== "boolean") {
    return { ok: false, error: "Инструмент вернул ответ неизвестного вида" };
  }
  const result = value as ToolResult;
  const artifacts = Array.isArray(result.artifacts)
    ? result.artifacts.filter((item): item is Artifact => typeof item === "object" && item !== null && typeof (item as Artifact).path === "string")
    : undefined;
  return { ...result, ...(artifacts === undefined ? {} : { artifacts }) };
}
