// The task's trace as a problem report carries it: its log entries and tool calls by time, every string
// cut and masked, secret arguments and secret files' contents left out, the whole within its size cap.
import { fitTrace, redactArgs, redactText } from "../../../lib/telemetry/redaction";
import type { ChatTask } from "./chats";

export { redactText };

export interface TraceEvent {
  type: string;
  at: string;
  title?: string;
  detail?: string;
  durationMs?: number;
  tool?: string;
  success?: boolean;
  args?: unknown;
  error?: string;
  artifacts?: string[];
}

const TRACE_LOG_KINDS = new Set(["result", "plan", "permission", "error", "system"]);

/** The task's trace for a report: its log entries (without tool and observation entries) and its tool calls, by time. */
export function taskTrace(task: ChatTask, builtAt: string, report?: { message: string; sentAt: string }) {
  const events: TraceEvent[] = [];
  for (const log of task.logs ?? []) {
    if (!TRACE_LOG_KINDS.has(log.kind)) continue;
    events.push({
      type: log.kind,
      at: log.at,
      title: redactText(log.title),
      ...(log.detail === undefined ? {} : { detail: redactText(log.detail) }),
      durationMs: log.durationMs ?? 0,
    });
  }
  for (const record of task.toolCalls ?? []) {
    events.push({
      type: "tool",
      at: builtAt,
      tool: record.call.name,
      durationMs: record.durationMs,
      success: record.result.ok,
      args: redactArgs(record.call.name, record.call.args ?? {}),
      ...(record.result.error ? { error: redactText(record.result.error) } : {}),
      artifacts: (record.result.artifacts ?? []).map((artifact) => artifact.name),
    });
  }
  // Stable: events of one instant keep their order.
  events.sort((a, b) => Date.parse(a.at) - Date.parse(b.at));
  return fitTrace({
    taskId: task.id,
    request: redactText(task.request),
    startedAt: task.startedAt,
    finishedAt: task.finishedAt ?? null,
    durationMs: task.durationMs ?? null,
    status: task.status,
    ...(task.summary ? { summary: redactText(task.summary) } : {}),
    ...(task.diagnostic ? { diagnostic: redactText(task.diagnostic) } : {}),
    provider: task.provider,
    model: task.model,
    usage: task.usage,
    creditsUsed: task.creditsUsed ?? 0,
    toolCallsCount: (task.toolCalls ?? []).length,
    events,
    ...(report === undefined ? {} : { report }),
  });
}
