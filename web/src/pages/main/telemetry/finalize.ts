// The end of a task as the backend hears of it: the task's start report, and at its end the outcome
// events, the credit refund the engine left pending, the task report, a flush of the event queue and a
// fresh balance.
import { isBackendError } from "../../../lib/backend/errors";
import { postReport, reportError, type ReportTransport } from "../../../lib/telemetry/errors";
import type { AgentTask } from "../../../engine/contract";
import type { ChatTask } from "../chat/chats";
import { finishEvents, reportedStatus, taskReportBody } from "./task-report";

export const REFUND_RETRIES = 3;
export const REFUND_RETRY_STEP_MS = 1500;

export interface FinalizeDeps {
  record(event: string, properties: Record<string, unknown>, taskId?: string): void;
  flush(): Promise<void>;
  transport: ReportTransport;
  requestRefund(taskId: string, reason: string): Promise<{ refunded?: unknown; credits?: unknown }>;
  /** Stores what the refund came to in the task. */
  patchTask(taskId: string, patch: Partial<ChatTask>): void;
  refreshBalance(): void;
  now(): Date;
  sleep?(ms: number): Promise<void>;
  lifecycleTaskFinished?(taskId: string, status: string): Promise<void>;
}

const refundBusy = (error: unknown) =>
  isBackendError(error) && error.code === "conflict" && (error.details as { reason?: unknown } | undefined)?.reason === "refund_busy";

export class TaskFinalizer {
  /** Refund requests of all tasks run one after another. */
  private refunds: Promise<unknown> = Promise.resolve();
  private readonly finalized = new Set<string>();

  constructor(private readonly deps: FinalizeDeps) {}

  /** A task began: the backend sees it running. */
  started(taskId: string): void {
    void postReport(this.deps.transport, "/telemetry/task", { task_id: taskId, status: "running" });
  }

  /** Everything the end of a finished task sends; a task is finalised once. */
  async finished(task: AgentTask & { interruptedAt?: string }): Promise<void> {
    if (reportedStatus(task) === null || this.finalized.has(task.id)) return;
    this.finalized.add(task.id);
    for (const item of finishEvents(task)) this.deps.record(item.event, item.properties, task.id);
    const refund = task.creditsRefund as { state?: string; reason?: string } | undefined;
    if (refund?.state === "pending") {
      const reason = refund.reason ?? "provider_error";
      const run = this.refunds.then(() => this.refund(task.id, reason));
      this.refunds = run.catch(() => undefined);
      await run;
    }
    const body = taskReportBody(task);
    if (body !== null) await postReport(this.deps.transport, "/telemetry/task", body);
    await this.deps.flush();
    this.deps.refreshBalance();
  }

  /**
   * The tasks the previous page left interrupted with credits spent: the core is told first that those it
   * still counts as live have ended, then each is finalised.
   */
  async finishInterrupted(tasks: readonly (AgentTask & { interruptedAt?: string })[], liveIds: ReadonlySet<string>): Promise<void> {
    for (const task of tasks) {
      if ((task.creditsUsed ?? 0) <= 0) continue;
      if (liveIds.has(task.id)) await this.deps.lifecycleTaskFinished?.(task.id, "failed");
      await this.finished(task);
    }
  }

  private async refund(taskId: string, reason: string): Promise<void> {
    const sleep = this.deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
    for (let attempt = 0; ; attempt += 1) {
      try {
        const reply = await this.deps.requestRefund(taskId, reason);
        const refunded = reply?.refunded === true;
        const credits = typeof reply?.credits === "number" && Number.isFinite(reply.credits) ? reply.credits : undefined;
        this.deps.patchTask(taskId, {
          creditsRefund: { reason, state: refunded ? "refunded" : "refused", ...(credits === undefined ? {} : { credits }), at: this.deps.now().toISOString() },
        } as unknown as Partial<ChatTask>);
        return;
      } catch (error) {
        if (refundBusy(error) && attempt < REFUND_RETRIES) {
          await sleep(REFUND_RETRY_STEP_MS * (attempt + 1));
          continue;
        }
        const message = error instanceof Error ? error.message : isBackendError(error) ? `${error.code}: ${error.message}` : String(error);
        await reportError({ component: "credit_refund", errorType: "refund_failed", message, taskId }, this.deps.transport);
        return;
      }
    }
  }
}
