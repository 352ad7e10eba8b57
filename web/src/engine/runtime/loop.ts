// The task loop: model steps, tool batches, amendments and the checks of a final answer.
import { isContentRejectedError, isGenerationTimeoutError } from "../../lib/backend/errors";
import { newId } from "../../lib/ids";
import { assistantMessage, normaliseCallIds, readTextDecision, type ModelReply, type TextDecision } from "../model/router";
import { workingContextBlock } from "../prompt/executor";
import { isBookkeeping, type ToolDefinition } from "../registry/definitions";
import { groupsForRequest, toolGroupOf } from "../registry/groups";
import { addToolGroups, groupsOfTools, toFunctionSchemas, toolByName } from "../registry/registry";
import { parseToolArguments } from "../registry/arguments";
import { compactTaskMessages, redactRejectedResults } from "../history/compaction";
import { TaskFailure, ToolBatch, type ModelCall, type Outcome } from "../execution/batch";
import { legacyToolResultMessage, resultLimitFor, shrinkToolResult } from "../execution/shrink";
import { LOG, MODEL } from "../texts";
import { StopError, isStopError } from "../signals";
import type { Artifact, ChatMessage, ToolCall, ToolResult } from "../types";
import { numberOrNull, type RunState, type RuntimeServices } from "./run-state";
import { addUsage, escalateModelTier } from "./accounting";
import { setBrowserPhase, trackBrowserPage, trackWindows, raiseOverlay, collectArtifacts, adoptNamedFiles } from "./tracking";
import { rebuildSystem, allowedTools } from "./tool-set";
import { sendToPhone, executeInternal, applyDecision } from "./internal-calls";
import { complete } from "./endings";

const NARRATION_NUDGE_AFTER = 6;

const FAILURES = {
  truncated: "Остановила задачу: ответы модели раз за разом обрывались по пределу длины, и действия из них не выполнены.",
  empty: "Остановила задачу: модель несколько раз подряд вернула пустой ответ.",
  unparseable: "Остановила задачу: несколько раз подряд не получилось разобрать ответ модели.",
};

const SCREEN_OR_BROWSER = (name: string) => name.startsWith("browser_") || toolGroupOf(name) === "computer";

function throwIfStopped(state: RunState): void {
  if (state.runController.signal.aborted || state.record.status === "stopped") throw new StopError();
}

export async function loop(rt: RuntimeServices, state: RunState): Promise<void> {
  const { record } = state;
  let timeouts = 0;
  let contentRetries = 0;
  let lengthCuts = 0;
  let empties = 0;
  let unparseable = 0;
  let sinceNarration = 0;
  let checkerReworks = 0;
  let checkRounds = 0;
  let verificationReworks = 0;
  for (;;) {
    throwIfStopped(state);
    applyAmendments(rt, state);
    // A rebuild starts from the opening part, so its journal replaces the one of an earlier rebuild.
    const compacted = compactTaskMessages(state.messages, state.messages.slice(0, state.opening), state.anchor, record.task.toolCalls, state.amendmentMessages);
    if (compacted !== null) {
      state.messages = compacted.messages;
      state.anchor = compacted.anchorLength;
      record.logService(LOG.contextCompacted);
    }
    const seen = state.revision;
    let reply: ModelReply;
    try {
      reply = await state.router.complete(state.messages, state.noTools ? [] : toFunctionSchemas(state.activeTools), state.runController.signal);
    } catch (error) {
      if (isStopError(error) || state.runController.signal.aborted) throw new StopError();
      if (isContentRejectedError(error) && contentRetries < 3 && redactRejectedResults(state.messages) > 0) {
        state.turnLog?.redactUnseen(redactRejectedResults);
        contentRetries += 1;
        record.log("system", LOG.contentRejected);
        record.emit();
        continue;
      }
      if (isGenerationTimeoutError(error) && timeouts < 2) {
        timeouts += 1;
        addMessage(state, { role: "user", content: MODEL.generationTimeout + MODEL.stepSplitting });
        record.log("system", LOG.generationTimeout);
        record.emit();
        continue;
      }
      throw error;
    }
    timeouts = 0;
    state.ledger.modelAnswered();
    state.turnLog?.flush();
    throwIfStopped(state);
    addUsage(rt, state, reply);
    if (state.revision !== seen) continue;

    const content = reply.content ?? "";
    const rawCalls = normaliseCallIds(reply.tool_calls ?? []);
    if (content.trim() !== "" || rawCalls.length > 0) {
      state.noTools = false;
      empties = 0;
    }
    if (reply.finish_reason !== "length") lengthCuts = 0;

    if (reply.finish_reason === "length" && rawCalls.length > 0) {
      lengthCuts += 1;
      if (lengthCuts > 2)
        throw new TaskFailure(
          FAILURES.truncated,
          `Ответы модели с tool calls обрываются по лимиту длины (finish_reason=length) ${lengthCuts} раза подряд`,
          "model_reply",
        );
      if (content.trim() !== "") addMessage(state, { role: "assistant", content });
      addMessage(state, { role: "user", content: MODEL.lengthCutTools + MODEL.stepSplitting });
      record.log("system", LOG.lengthCutTools);
      record.emit();
      continue;
    }

    if (rawCalls.length > 0) {
      unparseable = 0;
      const calls: ModelCall[] = rawCalls.map((call) => ({ id: call.id, name: call.name, parsed: parseToolArguments(call.arguments) }));
      const narration = narrationOf(content);
      if (narration !== null) {
        record.patch({ narration: { text: narration, at: new Date(rt.now()).toISOString() } });
        record.log("system", narration);
        sinceNarration = 0;
      }
      addMessage(
        state,
        assistantMessage(
          narration !== null ? "" : content,
          reply.reasoning_content,
          calls.map((call) => ({ id: call.id, name: call.name, args: "args" in call.parsed ? call.parsed.args : {} })),
        ),
      );
      const revision = state.revision;
      const outcomes = await runBatch(rt, state, calls);
      sinceNarration += outcomes.filter((outcome) => SCREEN_OR_BROWSER(outcome.call.name)).length;
      if (sinceNarration >= NARRATION_NUDGE_AFTER && outcomes.length > 0) {
        const last = outcomes[outcomes.length - 1];
        last.result = { ...last.result, notice: [last.result.notice, MODEL.narrationNudge].filter(Boolean).join(" ") };
        sinceNarration = 0;
      }
      for (const outcome of outcomes) {
        addMessage(state, {
          role: "tool",
          tool_call_id: outcome.modelCall.id,
          name: outcome.call.name,
          content: shrinkToolResult(outcome.result, resultLimitFor(outcome.call.name)),
        });
      }
      record.emit();
      if (state.revision === revision && rt.hooks.budget !== undefined) {
        const progress = outcomes.some((outcome) => outcome.result.ok && !isBookkeeping(outcome.call.name));
        await rt.hooks.budget.afterBatch(progress, state.context);
      }
      continue;
    }

    if (content.trim() === "") {
      empties += 1;
      if (empties === 1) {
        record.log("system", LOG.emptyRetry);
        record.emit();
        continue;
      }
      if (!escalateModelTier(rt, state, "empty_response")) throw new TaskFailure(FAILURES.empty, "Модель вернула пустой ответ без tool calls", "model_reply");
      empties = 0;
      continue;
    }

    if (reply.finish_reason === "length") {
      addMessage(state, { role: "assistant", content });
      addMessage(state, { role: "user", content: MODEL.lengthCutText });
      record.log("system", LOG.truncated);
      record.emit();
      continue;
    }

    const read = readTextDecision(content);
    if (read !== null && "error" in read) {
      unparseable += 1;
      record.log("system", LOG.unparseable, read.error);
      if (unparseable >= 2) {
        if (!escalateModelTier(rt, state, "unparseable_response")) throw new TaskFailure(FAILURES.unparseable, read.error, "model_reply");
        unparseable = 0;
      }
      addMessage(state, { role: "assistant", content });
      addMessage(state, { role: "user", content: MODEL.unparseable(read.error) });
      record.emit();
      continue;
    }
    unparseable = 0;
    let summary = content;
    const decision: TextDecision | null = read?.decision ?? null;
    if (decision !== null) {
      applyDecision(state, decision.plan, decision.step);
      if (decision.action !== undefined) {
        addMessage(state, { role: "assistant", content });
        await runLegacyAction(rt, state, decision.action);
        continue;
      }
      summary = decision.final?.summary ?? content;
    }

    // A final answer: the checker, the verification, then completion.
    const plain = decision === null;
    // Work the checker found partly done, or the checks still fail after their rework, leaves the plan as it stands.
    let unsettled = false;
    if (state.options.checkerEnabled && rt.hooks.check !== undefined && (state.options.checkerScope === "all" || state.complex)) {
      checkRounds += 1;
      const verdict = await rt.hooks.check(state.context, summary, checkRounds).catch(() => ({ kind: "accept" as const }));
      if (verdict.kind === "rework" && checkerReworks === 0) {
        checkerReworks += 1;
        if (plain) addMessage(state, { role: "assistant", content });
        addMessage(state, { role: "user", content: verdict.message });
        continue;
      }
      // A second "rework" counts as "partial".
      if (verdict.kind !== "accept") unsettled = true;
      if (verdict.kind === "partial") summary = verdict.summary;
    }
    const verification = rt.hooks.verify === undefined ? {} : await rt.hooks.verify(state.context, summary).catch(() => ({}));
    if ("rework" in verification && verification.rework) {
      if (verificationReworks === 0) {
        verificationReworks += 1;
        record.log("system", "Проверки постановки не пройдены — круг доработки");
        escalateModelTier(rt, state, "verification_failed");
        if (plain) addMessage(state, { role: "assistant", content });
        addMessage(state, { role: "user", content: verification.rework });
        continue;
      }
      unsettled = true;
    }
    await adoptNamedFiles(state, summary);
    const needsHuman = "needsHuman" in verification ? (verification.needsHuman ?? []) : [];
    if ("checks" in verification && verification.checks !== undefined && verification.checks.length > 0) record.patch({ checks: verification.checks });
    if ("summary" in verification && verification.summary) summary = verification.summary;
    complete(state, summary, needsHuman, unsettled ? "keep" : "settle");
    return;
  }
}

function addMessage(state: RunState, message: ChatMessage, amendment = false): void {
  state.messages.push(message);
  if (amendment) state.amendmentMessages.add(message);
  state.turnLog?.add(message);
}

/** Turns the amendments not applied yet into user messages; the tool set grows by the groups their words call for. */
function applyAmendments(rt: RuntimeServices, state: RunState): void {
  const record = state.record;
  const pending = record.task.amendments.filter((item) => item.kind !== "status" && item.appliedAt === undefined);
  if (pending.length === 0) return;
  const at = new Date(rt.now()).toISOString();
  for (const amendment of pending) {
    const context = workingContextBlock(amendment.desktopContext);
    addMessage(state, { role: "user", content: MODEL.amendment(context === null ? amendment.text : `${amendment.text}\n\n${context}`) }, true);
  }
  const ids = new Set(pending.map((item) => item.id));
  record.patch({
    amendments: record.task.amendments.map((item) => (ids.has(item.id) ? { ...item, appliedAt: at } : item)),
    ...(record.status === "waiting_resource" ? { status: "running", resourceWait: undefined } : {}),
  });
  const groups = groupsForRequest(pending.map((item) => item.text).join("\n"));
  if (groups.length > 0 && !state.noTools) {
    state.activeTools = allowedTools(state, addToolGroups(state.activeTools, groups));
    rebuildSystem(rt, state, "amendment");
  }
  rt.hooks.budget?.renew(numberOrNull(record.task.creditsUsed), state.context);
  record.log("system", LOG.amendmentApplied);
  record.emit();
}

async function runBatch(rt: RuntimeServices, state: RunState, calls: ModelCall[]): Promise<Outcome[]> {
  const host = {
    record: state.record,
    taskId: state.taskId,
    gate: state.gate,
    hooks: rt.hooks,
    context: state.context,
    features: state.features,
    failureCounts: state.failureCounts,
    workspacePath: state.options.workspacePath,
    workspaceAutoCreated: state.options.workspaceAutoCreated === true,
    remote: state.options.remote,
    integrations: state.options.integrations,
    browserSessionId: state.options.browserSessionId ?? null,
    runSignal: state.runController.signal,
    userBrowserBound: state.userBrowser !== null,
    userBrowserConnectable: state.userBrowserConnectable,
    get activeTools() {
      return state.activeTools;
    },
    set activeTools(tools: ToolDefinition[]) {
      state.activeTools = tools;
    },
    get overlayRaised() {
      return state.overlayRaised;
    },
    inputRevision: () => state.revision,
    inputSignal: () => state.inputController.signal,
    stopped: () => state.runController.signal.aborted || state.record.status === "stopped",
    escalate: (reason: string) => escalateModelTier(rt, state, reason),
    executeInternal: (call: ToolCall) => executeInternal(rt, state, call),
    acquire: rt.callbacks.acquireToolResources?.bind(rt.callbacks),
    setBrowserPhase: (active: boolean) => setBrowserPhase(rt, state, active),
    trackBrowserPage: (call: ToolCall, result: ToolResult) => trackBrowserPage(state, call, result),
    trackWindows: (result: ToolResult) => trackWindows(state, result),
    raiseControlOverlay: () => raiseOverlay(state),
    collectArtifacts: (artifacts: readonly Artifact[] | undefined) => collectArtifacts(state, artifacts),
    sendToPhone: (call: ToolCall) => sendToPhone(rt, state, call),
    modelStep: state.messages.filter((message) => message.role === "assistant").length,
  };
  const before = groupsOfTools(state.activeTools).join(",");
  const outcomes = await new ToolBatch(host, state.revision).run(calls);
  if (afterConnectBrowser(state, outcomes) || groupsOfTools(state.activeTools).join(",") !== before) rebuildSystem(rt, state);
  return outcomes;
}

/**
 * What a connect_browser reply changes in the task's tools; true when it changed them. Its guide (the
 * steps that load the extension in the window it opened) is walked with the screen tools, which join
 * the task with it. A browser whose extension connected binds to the task, as one connected before it
 * began would: its tab tools and browser_open with where come in, and connect_browser leaves.
 */
function afterConnectBrowser(state: RunState, outcomes: readonly Outcome[]): boolean {
  let changed = false;
  for (const { call, result } of outcomes) {
    const data = result.data as { connected?: unknown; browser?: unknown; steps?: unknown } | undefined;
    if (call.name !== "connect_browser" || !result.ok || state.userBrowser !== null) continue;
    if (data?.connected === true) {
      state.userBrowser = typeof data.browser === "string" && data.browser !== "" ? data.browser : "chrome";
      state.userBrowserConnectable = false;
      state.activeTools = allowedTools(state, addToolGroups(state.activeTools, groupsOfTools(state.activeTools)));
      changed = true;
    } else if (Array.isArray(data?.steps)) {
      state.activeTools = allowedTools(state, addToolGroups(state.activeTools, ["computer"]));
      changed = true;
    }
  }
  return changed;
}

/** A tool asked for in the old JSON form: enable its group if needed, run it, answer with the result as a user message. */
async function runLegacyAction(rt: RuntimeServices, state: RunState, action: { tool: string; args: Record<string, unknown> }): Promise<void> {
  const definition = toolByName(action.tool);
  if (definition !== undefined && !state.activeTools.some((tool) => tool.name === action.tool)) {
    const group = toolGroupOf(action.tool);
    if (group !== "core") state.activeTools = allowedTools(state, addToolGroups(state.activeTools, [group]));
  }
  const [outcome] = await runBatch(rt, state, [{ id: newId(), name: action.tool, parsed: { args: action.args } }]);
  addMessage(state, { role: "user", content: legacyToolResultMessage(action.tool, outcome?.result ?? { ok: false, error: MODEL.notRun }) });
  state.record.emit();
}

/** A short remark beside tool calls: at most 240 characters once markup is gone, not a JSON text. */
export function narrationOf(content: string): string | null {
  const text = content
    .replace(/^#+\s*/gm, "")
    .replace(/\*\*|__|\*|_|`/g, "")
    .replace(/\s+/g, " ")
    .trim();
  if (text === "" || text.length > 240 || text.startsWith("{") || text.startsWith("[")) return null;
  return text;
}
