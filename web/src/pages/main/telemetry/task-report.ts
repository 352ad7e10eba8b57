// What the backend learns of a finished task: the task report's body (status, stop reason, the
// error message for a real failure, the tool calls with their error classes) and the events recorded
// at its end (outcome, timings, failure class, the task's own events, written-off credits, failed tools).
import type { AgentTask, ToolCallRecord } from "../../../engine/contract";
import { redactText } from "../../../lib/telemetry/redaction";

export const REPORTED_TOOL_CALLS = 500;
export const ERROR_MESSAGE_LIMIT = 500;

/** A failed task that the closing of the application interrupted (the chat store marks it at load). */
const interrupted = (task: AgentTask & { interruptedAt?: string }) => task.interruptedAt !== undefined;

/** The status the report gives, with the stop reason; null while the task is not finished (not reported). */
export function reportedStatus(task: AgentTask & { interruptedAt?: string }): { status: "completed" | "failed" | "stopped"; stop_reason?: string } | null {
  if (task.status === "completed") return { status: "completed" };
  if (task.status === "failed") return interrupted(task) ? { status: "stopped", stop_reason: "interrupted" } : { status: "failed" };
  if (task.status === "stopped") return { status: "stopped", ...(task.stopReason === undefined ? {} : { stop_reason: task.stopReason }) };
  return null;
}

/**
 * The error class of a failed call: its error code (the core's, or the engine's own refusals). A failure
 * without one (a page tool's, or one kept from before failures carried codes) is a plain tool error, or
 * "unknown" when it has no text either; its words are never read for a class.
 */
export function toolErrorType(record: ToolCallRecord): string | undefined {
  if (record.result.ok) return undefined;
  if (record.result.errorCode) return record.result.errorCode;
  return (record.result.error ?? "").trim() === "" ? "unknown" : "tool_error";
}

/** The body of `POST /telemetry/task` for a finished task; null while it is not finished. */
export function taskReportBody(task: AgentTask & { interruptedAt?: string }) {
  const reported = reportedStatus(task);
  if (reported === null) return null;
  const calls = task.toolCalls ?? [];
  const financeCall = calls.some((record) => record.call.name.startsWith("finance_"));
  // The finance tools carry the user's money in their words: such a task reports no message.
  const message = task.status === "failed" && !interrupted(task) && !financeCall ? task.diagnostic || task.summary || "" : "";
  const started = Date.parse(task.startedAt);
  const finished = task.finishedAt === undefined ? NaN : Date.parse(task.finishedAt);
  const duration = task.durationMs ?? (Number.isFinite(started) && Number.isFinite(finished) ? finished - started : 0);
  return {
    task_id: task.id,
    status: reported.status,
    duration_ms: Math.max(0, duration),
    tool_calls_count: calls.length,
    ...(message === "" ? {} : { error_message: redactText(message).slice(0, ERROR_MESSAGE_LIMIT) }),
    ...(reported.stop_reason === undefined ? {} : { stop_reason: reported.stop_reason }),
    tool_calls: calls.slice(0, REPORTED_TOOL_CALLS).map((record) => {
      const type = toolErrorType(record);
      return {
        tool: record.call.name,
        duration_ms: Math.max(0, record.durationMs),
        success: record.result.ok,
        ...(type === undefined ? {} : { error_type: type }),
      };
    }),
  };
}

// The codes of what failed a task (the backend error's, or the engine's own kind) by failure class.
const CONTEXT_CODES = new Set(["context_length_exceeded"]);
const LIMIT_CODES = new Set([
  "insufficient_credits",
  "free_budget_exhausted",
  "free_seat_unavailable",
  "task_cost_limit",
  "task_cost_checkpoint",
  "daily_cost_limit",
  "rate_limited",
]);
const MODEL_CODES = new Set(["provider_error", "provider_timeout", "generation_timeout", "content_rejected", "model_reply"]);

/** Why a failed task failed, for the outcome event: from the code of what failed it and the codes of its failed calls. */
export function failureClass(task: AgentTask): string {
  const failed = (task.toolCalls ?? []).filter((record) => !record.result.ok);
  const code = task.failureCode ?? "";
  const waitedForCredits = (task.events ?? []).some((event) => event.kind === "credits_wait_started");
  if (CONTEXT_CODES.has(code)) return "context";
  if (failed.some((record) => record.result.errorCode === "permission_denied")) return "permission";
  if (waitedForCredits || LIMIT_CODES.has(code)) return "limit";
  if (MODEL_CODES.has(code)) return "model";
  if (failed.length > 0) return "tool";
  if ((task.plan ?? []).length > 0) return "plan";
  return "environment";
}

/** Events of the task that are not recorded again at its end. */
const NOT_REPEATED = new Set(["task_created", "task_stopped", "task_failed", "credits_wait_started", "cost_checkpoint_asked"]);

export interface RecordedEvent {
  event: string;
  properties: Record<string, unknown>;
}

/** The events recorded when a task ends, in order. */
export function finishEvents(task: AgentTask & { interruptedAt?: string }): RecordedEvent[] {
  const reported = reportedStatus(task);
  if (reported === null) return [];
  const wasInterrupted = task.status === "failed" && interrupted(task);
  const started = Date.parse(task.startedAt);
  const since = (iso: string | undefined): number | null => {
    if (iso === undefined) return null;
    const at = Date.parse(iso);
    return Number.isFinite(at) && Number.isFinite(started) ? Math.max(0, at - started) : null;
  };
  const events = task.events ?? [];
  const firstStage = events.find((event) => event.kind === "stage_started" || event.kind === "tool_started");
  const result = events.find((event) => event.kind === "result_ready");
  const name = reported.status === "completed" ? "task_completed" : reported.status === "stopped" ? "task_stopped" : "task_failed";
  const out: RecordedEvent[] = [
    {
      event: name,
      properties: {
        ...(wasInterrupted ? { interrupted: true } : {}),
        tool_calls: (task.toolCalls ?? []).length,
        source: task.source ?? "main",
        time_to_first_stage_ms: since(firstStage?.at),
        time_to_result_ms: since(result?.at) ?? since(task.finishedAt) ?? 0,
        questions: events.filter((event) => event.kind === "answer_required").length,
        ...(reported.status === "failed" ? { failure_class: failureClass(task) } : {}),
      },
    },
  ];
  for (const event of events) {
    if (NOT_REPEATED.has(event.kind)) continue;
    out.push({ event: event.kind, properties: { elapsed_ms: since(event.at) ?? 0, resource: event.resource ?? null } });
  }
  if ((task.creditsWrittenOff ?? 0) > 0) out.push({ event: "credits_written_off", properties: { credits: task.creditsWrittenOff, status: task.status } });
  for (const record of task.toolCalls ?? []) {
    if (!record.result.ok && record.result.errorCode !== "policy_refusal") out.push({ event: "tool_failed", properties: { tool: record.call.name } });
  }
  return out;
}
