// What a finished task sends back about itself: the user's rating and the problem report with the task's trace.
import { uploadTrace } from "../../../lib/backend/client";
import { postReport } from "../../../lib/telemetry/report-paths";
import type { Chat, ChatTask } from "./chats";

export type Rating = "positive" | "negative";
export const RATING_REASONS = ["wrong_context", "wrong_result", "did_not_complete", "error", "too_slow", "other"] as const;
export type RatingReason = (typeof RATING_REASONS)[number];

/** How many of the earliest finished tasks ask for a rating in words. */
export const LABELLED_RATINGS = 3;
export const COMMENT_LIMIT = 2000;
const REPORT_LIMIT = 4000;

/** The backend calls of the reports; the product backend by default, a fake in tests. */
export interface ReportBackend {
  post(path: string, body: unknown): Promise<unknown>;
  upload(taskId: string, traceJson: string): Promise<string | null>;
}

export const productBackend: ReportBackend = {
  post: postReport,
  upload: uploadTrace,
};

const finishedForRating = (task: ChatTask | undefined): task is ChatTask & { finishedAt: string } =>
  task !== undefined && (task.status === "completed" || task.status === "failed") && typeof task.finishedAt === "string";

/** The ids of the earliest finished (completed or failed) tasks across all chats, by finish time: they ask for a rating in words. */
export function labelledRatingTasks(chats: readonly Chat[], count = LABELLED_RATINGS): Set<string> {
  const finished: { id: string; at: number }[] = [];
  for (const chat of chats) {
    for (const message of chat.messages) {
      const task = message.task;
      if (!finishedForRating(task)) continue;
      const at = Date.parse(task.finishedAt);
      if (Number.isFinite(at)) finished.push({ id: task.id, at });
    }
  }
  finished.sort((a, b) => a.at - b.at);
  return new Set(finished.slice(0, count).map((item) => item.id));
}

export interface ReportDeps {
  backend: ReportBackend;
  track(event: string, props?: Record<string, unknown>): void;
  now(): Date;
}

/** Sends a rating; the fields to store in the task, or the error when it did not go (an error report is sent then). */
export async function sendRating(
  deps: ReportDeps,
  taskId: string,
  rating: Rating,
  reason?: RatingReason,
  comment?: string,
): Promise<{ feedback: NonNullable<ChatTask["feedback"]> } | { error: string }> {
  const text = comment?.trim().slice(0, COMMENT_LIMIT) || undefined;
  try {
    await deps.backend.post("/telemetry/feedback", { task_id: taskId, feedback: rating, reason: reason ?? null, comment: text ?? null });
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    deps.backend
      .post("/telemetry/error", { component: "FeedbackBar", error_type: "feedback_failed", message: message.slice(0, 2000), task_id: taskId })
      .catch(() => undefined);
    return { error: message };
  }
  deps.track(rating === "positive" ? "feedback_positive" : "feedback_negative", { reason: reason ?? null });
  return { feedback: { rating, ...(reason ? { reason } : {}), ...(text ? { comment: text } : {}), sentAt: deps.now().toISOString() } };
}

/** Sends a problem report: the trace uploaded, then the report naming it; the fields to store in the task. */
export async function sendProblemReport(
  deps: ReportDeps,
  task: ChatTask,
  message: string,
): Promise<{ problemReport: { sentAt: string }; traceObjectKey: string | null }> {
  const sentAt = deps.now().toISOString();
  // The trace's code (its redaction) loads only when someone reports a problem.
  const { redactText, taskTrace } = await import("./trace");
  const text = redactText(message.trim().slice(0, REPORT_LIMIT));
  const trace = taskTrace(task, sentAt, { message: text, sentAt });
  const objectKey = await deps.backend.upload(task.id, JSON.stringify(trace));
  await deps.backend.post("/telemetry/report", { task_id: task.id, message: text, object_key: objectKey });
  deps.track("problem_report_sent", { has_message: text !== "" });
  return { problemReport: { sentAt }, traceObjectKey: objectKey };
}
