// The endings of a run: completed, stopped, failed, and what every end does (timers, memo, session turn, task log).
import { isBackendError, isOfflineError, isProviderUnavailableError, isTerminalBackendError, userError } from "../../lib/backend/errors";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { finishUserBrowser, lifecycleTaskFinished, saveTaskLog, setControlOverlay } from "../../lib/wrappers";
import { isGroupId, toolGroupOf } from "../registry/groups";
import { groupsOfTools } from "../registry/registry";
import { TaskFailure } from "../execution/batch";
import { LOG } from "../texts";
import { progressNote } from "./record";
import type { AgentTask } from "../types";
import { setBrowserPhase } from "./tracking";
import type { RunState, RuntimeServices } from "./run-state";

/** Completes the task; its plan steps all become completed unless `plan` says "keep" or checks need the person. */
export function complete(state: RunState, summary: string, needsHuman: string[], plan: "settle" | "keep"): void {
  const record = state.record;
  if (record.final) return;
  const settle = needsHuman.length === 0 && plan === "settle";
  record.patch({
    summary,
    status: "completed",
    ...(settle ? { plan: record.task.plan.map((step) => ({ ...step, status: "completed" as const })) } : {}),
    ...(needsHuman.length > 0 ? { needsHuman } : {}),
  });
  record.finishTiming();
  record.log("result", needsHuman.length > 0 ? "Задача не закончена — нужен человек" : LOG.completed, summary);
  record.event("result_ready", needsHuman.length > 0 ? "Результат готов: не закончено" : LOG.resultReady);
  record.emit();
}

function noteOf(rt: RuntimeServices, state: RunState): string {
  return progressNote(state.record.task, rt.hooks.fileChanges?.(state.record.task) ?? [], state.chatHasHistory);
}

export function halt(rt: RuntimeServices, state: RunState, reason?: string): void {
  state.runController.abort();
  state.inputController.abort();
  const record = state.record;
  if (record.final) return;
  const credits = record.status === "waiting_credits";
  const note = noteOf(rt, state);
  record.patch({
    plan: record.task.plan.map((step) => (step.status === "active" ? { ...step, status: "stopped" as const } : step)),
    status: "stopped",
    stopReason: credits ? "credits" : "user",
  });
  record.finishTiming();
  const summary = reason ? `${reason} ${note}` : credits ? `${LOG.stoppedCredits} ${note}` : (record.task.summary ?? `${LOG.stoppedByUserSummary} ${note}`);
  record.patch({ summary });
  record.log("system", credits ? LOG.stoppedCredits : LOG.stoppedByUser, note);
  record.event("task_stopped", credits ? LOG.stoppedCreditsEvent : LOG.stoppedEvent);
  record.emit();
}

export function settleFailure(rt: RuntimeServices, state: RunState, error: unknown): void {
  const record = state.record;
  if (record.final) return;
  const failure = error instanceof TaskFailure ? error : null;
  const note = noteOf(rt, state);
  const finishedOnUs = record.task.events.some((event) => event.kind === "credits_finished_on_us");
  if (finishedOnUs && failure === null && isProviderUnavailableError(error)) {
    record.patch({
      status: "stopped",
      stopReason: "credits",
      creditsWait: { code: "insufficient_credits", message: "", available: 0, since: new Date(rt.now()).toISOString() },
      summary: `${currentDictionary().run.credits.finishOnUsBroken} ${note}`,
    });
    record.finishTiming();
    record.log("system", LOG.stoppedCredits);
    record.event("task_stopped", LOG.stoppedCreditsEvent);
    record.emit();
    return;
  }
  const explained = failure === null ? userError(error) : null;
  const userText = failure?.userText ?? explained!.text;
  const diagnostic = failure?.diagnostic ?? explained!.diagnostic;
  const summary = `${userText} ${note}`;
  if (failure === null && isOfflineError(error)) {
    record.patch({
      status: "stopped",
      stopReason: "offline",
      plan: record.task.plan.map((step) => (step.status === "active" ? { ...step, status: "stopped" as const } : step)),
      summary,
      diagnostic,
    });
    record.finishTiming();
    record.log("error", LOG.stopped, `${summary} ${LOG.stoppedAfterStep}`);
    record.event("task_stopped", summary);
    record.emit();
    return;
  }
  const refund =
    failure === null &&
    isProviderUnavailableError(error) &&
    (rt.hooks.fileChanges?.(record.task) ?? []).length === 0 &&
    !record.task.toolCalls.some((item) => item.call.name === "run_command" && item.result.ok) &&
    record.task.artifacts.every((artifact) => artifact.kind === "image");
  // What failed it, as a code: the engine's own kind, else the backend error's.
  const failureCode = failure?.code ?? (isBackendError(error) ? error.code : undefined);
  record.patch({
    status: "failed",
    plan: record.task.plan.map((step) => (step.status === "active" ? { ...step, status: "failed" as const } : step)),
    summary,
    diagnostic,
    ...(failureCode === undefined ? {} : { failureCode }),
    ...(refund ? { creditsRefund: { reason: "provider_error" as const, state: "pending" as const } } : {}),
  });
  record.finishTiming();
  record.log("error", failure === null && isTerminalBackendError(error) ? LOG.failedService : LOG.notCompleted, summary);
  record.event("task_failed", summary);
  record.emit();
}

/** The end of every run: timers, overlay, the chat memo, the session turn, the task log and the lifecycle. */
export async function end(rt: RuntimeServices, state: RunState): Promise<AgentTask> {
  const record = state.record;
  if (state.heartbeat !== undefined) clearInterval(state.heartbeat);
  if (state.overlayRaised) void setControlOverlay(false);
  setBrowserPhase(rt, state, false);
  // The agent's tabs in the user's browser close with the task, but the one it stopped in.
  const inUserBrowser = record.task.toolCalls.some(
    (item) => item.call.name.startsWith("browser_") && (item.result.data as { surface?: unknown } | undefined)?.surface === "user",
  );
  if (inUserBrowser) void finishUserBrowser(state.options.browserSessionId ?? "default", state.taskId);
  const memo = state.options.session?.memo;
  if (memo !== undefined) {
    memo.lastBrowserUrl = state.lastBrowserUrl;
    memo.knownWindows = state.knownWindows;
    memo.touchedAt = rt.now();
  }
  if (state.turnLog?.hasMessages) {
    const skills = [...new Set([...(state.session?.skills ?? []), ...groupsOfTools(state.activeTools)])].filter((id) => id !== "core" && isGroupId(id)).sort();
    await state.turnLog.finish(record.status, record.task.summary, skills);
  }
  record.emit();
  try {
    const path = await saveTaskLog(record.task);
    if (typeof path === "string" && path !== "") {
      record.log("system", LOG.taskLogSaved, path);
      record.emit();
    }
  } catch {
    // A task log that cannot be saved does not change the task.
  }
  void lifecycleTaskFinished(state.taskId, record.status);
  const skills = state.ledger.summary(record.task.toolCalls.map((item) => toolGroupOf(item.call.name)));
  if (skills !== null) rt.callbacks.onTelemetry?.("task_skills", { ...skills });
  rt.callbacks.onTaskFinished?.(record.task);
  return record.task;
}
