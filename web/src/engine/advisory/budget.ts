// The loop budget, the checkpoints that ask whether to go on, and the credits wait of a task whose account ran dry.
import { apiRequest, backendPath } from "../../lib/backend/client";
import { isBackendError, isCostCheckpointError, isCreditsExhaustedError } from "../../lib/backend/errors";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { formatCompact, formatDuration } from "../../lib/i18n/format";
import { currentLanguage } from "../../lib/i18n/language";
import { newId } from "../../lib/ids";
import { StopError } from "../signals";
import type { StageContext } from "../runtime/hooks";

export const IDLE_REPLIES = 4;
export const SPEND_STEP = 300_000;
const STALLED_REPLIES = 3;
const OLD_TIER_REASONS = new Set(["repeated_failure", "gui_loop", "tool_protocol"]);
const FAILURE_REASONS = new Set([...OLD_TIER_REASONS, "empty_response", "unparseable_response"]);

/** Watches the replies after the tier was raised: no progress or much spending asks the person. */
export class LoopBudget {
  escalated = false;
  private base: number | null = null;
  private idle = 0;
  private stalled = 0;
  private failureEscalation = false;
  private oldTierReply = false;

  escalate(reason: string, creditsUsed: number | null): void {
    this.escalated = true;
    this.base = creditsUsed;
    this.idle = 0;
    this.oldTierReply = OLD_TIER_REASONS.has(reason);
    this.failureEscalation = FAILURE_REASONS.has(reason);
  }

  reply(progress: boolean, creditsUsed: number | null): "no_progress" | "spend" | null {
    const oldTier = this.oldTierReply;
    this.oldTierReply = false;
    if (progress) {
      this.idle = 0;
      this.stalled = 0;
      this.failureEscalation = false;
    } else {
      this.stalled += 1;
      if (this.escalated && !oldTier) this.idle += 1;
    }
    if (!this.escalated || oldTier) return null;
    if (this.idle >= IDLE_REPLIES) return "no_progress";
    if (this.base === null && creditsUsed !== null) this.base = creditsUsed;
    if (this.base !== null && creditsUsed !== null && creditsUsed - this.base >= SPEND_STEP) return "spend";
    return null;
  }

  renew(creditsUsed: number | null): void {
    this.idle = 0;
    this.stalled = 0;
    this.failureEscalation = false;
    if (this.escalated && creditsUsed !== null) this.base = creditsUsed;
  }

  get loopSuspected(): boolean {
    return this.stalled >= STALLED_REPLIES || this.failureEscalation;
  }

  get idleReplies(): number {
    return this.idle;
  }

  get stalledReplies(): number {
    return this.stalled;
  }

  creditsSinceEscalation(credits: number | null): number | null {
    if (!this.escalated || this.base === null || credits === null) return null;
    return Math.max(0, credits - this.base);
  }
}

const numberOrNull = (value: unknown): number | null => {
  if (typeof value === "number" && Number.isFinite(value)) return value;
  if (typeof value === "string" && value.trim() !== "" && Number.isFinite(Number(value))) return Number(value);
  return null;
};

/** The credits available in a `/usage` reply, or null when it does not say. */
export function availableCredits(reply: unknown): number | null {
  const balance = (reply as { balance?: Record<string, unknown> } | null | undefined)?.balance;
  if (typeof balance !== "object" || balance === null) return null;
  const available = balance.credits_available;
  if (typeof available === "number" && Number.isFinite(available)) return available;
  const total = balance.credits_balance;
  const reserved = balance.credits_reserved;
  if (typeof total === "number" && Number.isFinite(total) && typeof reserved === "number" && Number.isFinite(reserved)) return Math.max(0, total - reserved);
  return null;
}

export interface BillingApi {
  usage(): Promise<unknown>;
  continueTask(taskId: string): Promise<unknown>;
}

export interface BudgetTiming {
  pollMs: number;
  expiryMs: number;
}

const backendApi: BillingApi = {
  usage: () => apiRequest("GET", backendPath`/usage`),
  continueTask: (taskId) => apiRequest("POST", backendPath`/tasks/continue`, { task_id: taskId }),
};

/** The budget stages of the loop: one budget per task, the checkpoints, the credits wait. */
export class BudgetStages {
  private readonly budgets = new WeakMap<StageContext, LoopBudget>();
  private readonly api: BillingApi;
  private readonly timing: BudgetTiming;

  constructor(options: { api?: BillingApi; timing?: Partial<BudgetTiming> } = {}) {
    this.api = options.api ?? backendApi;
    this.timing = { pollMs: 15_000, expiryMs: 1_800_000, ...options.timing };
  }

  budgetOf(context: StageContext): LoopBudget {
    let budget = this.budgets.get(context);
    if (budget === undefined) {
      budget = new LoopBudget();
      this.budgets.set(context, budget);
    }
    return budget;
  }

  private credits(context: StageContext): number | null {
    return numberOrNull(context.task.creditsUsed);
  }

  private texts(context: StageContext) {
    const language = currentLanguage();
    return {
      credits: formatCompact(this.credits(context) ?? 0, language),
      time: formatDuration(context.record.workMsNow(), language),
      step: formatCompact(SPEND_STEP, language),
    };
  }

  async afterBatch(progress: boolean, context: StageContext): Promise<void> {
    const budget = this.budgetOf(context);
    const verdict = budget.reply(progress, this.credits(context));
    if (verdict !== null) await this.loopCheckpoint(context, verdict);
  }

  /** Asks whether to go on after replies without progress, much spending, or a pause that followed a loop. */
  async loopCheckpoint(context: StageContext, reason: "no_progress" | "spend" | "after_topup"): Promise<void> {
    const texts = currentDictionary().run.loopCheckpoint;
    const cost = currentDictionary().run.costCheckpoint;
    const budget = this.budgetOf(context);
    const { credits, time, step } = this.texts(context);
    const idle = budget.idleReplies;
    const title = reason === "spend" ? texts.spendTitle(credits) : reason === "after_topup" ? texts.afterTopUpTitle : texts.noProgressTitle(idle);
    const note =
      reason === "spend" ? texts.spendNote(time, step) : reason === "after_topup" ? texts.afterTopUpNote(credits) : texts.noProgressNote(credits, time);
    const record = context.record;
    const taskCredits = this.credits(context) ?? 0;
    record.event("cost_checkpoint_asked", credits);
    record.log("permission", cost.log, title);
    record.emit();
    context.telemetry("task_loop_checkpoint_shown", {
      reason,
      idle_replies: idle,
      stalled_replies: budget.stalledReplies,
      task_credits: taskCredits,
      credits_since_escalation: budget.creditsSinceEscalation(this.credits(context)),
    });
    const answer = await context.ask({
      call: { id: newId(), name: "task_cost_checkpoint", args: { task_credits: taskCredits, reason } },
      risk: "confirm",
      title,
      note,
      command: null,
      details: ["task_cost_checkpoint", `reason: ${reason}`, `task_credits: ${taskCredits}`, `idle_replies: ${idle}`].join("\n"),
      canRemember: false,
    });
    const proceed = answer !== "denied";
    context.telemetry("task_loop_checkpoint_answered", { reason, proceed });
    if (!proceed) context.halt(reason === "spend" ? cost.stopped(credits) : texts.stopped);
    budget.renew(this.credits(context));
    record.log("permission", cost.continued, reason === "spend" ? cost.continuedDetail(step) : texts.continuedNoProgress(IDLE_REPLIES));
    record.emit();
  }

  /** The model client's billing pause: the backend's cost checkpoint or a wait for credits. */
  async billingPause(error: unknown, context: StageContext): Promise<void> {
    if (isCostCheckpointError(error)) return this.costCheckpoint(error, context);
    if (isCreditsExhaustedError(error)) return this.waitForCredits(error, context);
    throw error;
  }

  /**
   * The backend asks before spending more. Only the person's "continue" is consent: an amendment that
   * arrives while the card is open is taken into the task, and the card is asked again.
   */
  async costCheckpoint(error: unknown, context: StageContext): Promise<void> {
    const texts = currentDictionary().run.costCheckpoint;
    const details = (isBackendError(error) ? (error.details ?? {}) : {}) as Record<string, unknown>;
    const taskCredits = numberOrNull(details.taskCreditsUsed) ?? this.credits(context) ?? 0;
    const stepCredits = numberOrNull(details.stepCredits) ?? 0;
    const available = numberOrNull(details.availableCredits);
    const language = currentLanguage();
    const credits = formatCompact(taskCredits, language);
    const step = formatCompact(stepCredits, language);
    const record = context.record;
    for (;;) {
      const time = formatDuration(record.workMsNow(), language);
      record.event("cost_checkpoint_asked", credits);
      record.log("permission", texts.log, texts.logDetail(credits, time));
      record.emit();
      context.telemetry("task_cost_checkpoint_shown", { task_credits: taskCredits });
      const note =
        (stepCredits > 0 ? texts.noteWithStep(time, step) : texts.note(time)) +
        (available !== null && available > 0 ? ` ${texts.balanceLeft(formatCompact(available, language))}` : "");
      const answer = await context.ask({
        call: { id: newId(), name: "task_cost_checkpoint", args: { task_credits: taskCredits, step_credits: stepCredits } },
        risk: "confirm",
        title: texts.title(credits),
        note,
        command: null,
        details: ["task_cost_checkpoint", `task_credits: ${taskCredits}`, `step_credits: ${stepCredits}`].join("\n"),
        canRemember: false,
      });
      if (context.signal.aborted) throw new StopError();
      if (answer === "amended") continue;
      context.telemetry("task_cost_checkpoint_answered", { proceed: answer === "allowed" });
      if (answer === "denied") context.halt(texts.stopped(credits));
      break;
    }
    await this.api.continueTask(context.taskId);
    this.budgetOf(context).renew(this.credits(context));
    record.log("permission", texts.continued, stepCredits > 0 ? texts.continuedDetail(step) : undefined);
    record.emit();
  }

  /** Pauses the task until credits come back (the runner's news or the balance poll), at most half an hour. */
  async waitForCredits(error: unknown, context: StageContext): Promise<void> {
    const texts = currentDictionary().run.credits;
    const record = context.record;
    const code = isBackendError(error) ? error.code : "insufficient_credits";
    const message = isBackendError(error) ? (error.message ?? "") : "";
    const details = (isBackendError(error) ? (error.details ?? {}) : {}) as Record<string, unknown>;
    const given = numberOrNull(details.available);
    const available = given === null ? null : Math.max(0, given);
    record.patch({ status: "waiting_credits", creditsWait: { code, message, available, since: new Date().toISOString() } });
    record.event("credits_wait_started", code);
    record.log("system", texts.paused, texts.pausedDetail);
    record.emit();
    context.telemetry("credits_wait_started", { code, available });
    const outcome = await new Promise<"resumed" | "expired" | "stopped">((resolve) => {
      let poll: ReturnType<typeof setTimeout> | undefined;
      let malformed = false;
      // Set once the wait is over: a poll still in flight then neither decides nor schedules another.
      let over = false;
      const finish = (value: "resumed" | "expired" | "stopped") => {
        if (over) return;
        over = true;
        clearTimeout(poll);
        clearTimeout(expiry);
        stopListening();
        context.signal.removeEventListener("abort", onStop);
        resolve(value);
      };
      const onStop = () => finish("stopped");
      const stopListening = context.onCreditsResumed(() => finish("resumed"));
      const expiry = setTimeout(() => finish("expired"), this.timing.expiryMs);
      const schedule = () => {
        poll = setTimeout(async () => {
          try {
            const now = availableCredits(await this.api.usage());
            if (over) return;
            if (now === null && !malformed) {
              malformed = true;
              context.telemetry("credits_poll_malformed", { code });
            }
            if (now !== null && now > (available ?? 0)) return finish("resumed");
          } catch {
            // A failed poll changes nothing: the next one comes.
          }
          if (!over && !context.signal.aborted) schedule();
        }, this.timing.pollMs);
      };
      if (context.signal.aborted) return finish("stopped");
      context.signal.addEventListener("abort", onStop, { once: true });
      schedule();
    });
    if (outcome === "stopped") throw new StopError();
    if (outcome === "expired") {
      context.telemetry("credits_wait_expired", { code, waited_ms: this.timing.expiryMs });
      context.halt(texts.expired);
    }
    if (context.signal.aborted) throw new StopError();
    record.patch({ status: "running", creditsWait: undefined });
    record.event("credits_wait_resolved", "Кредиты пополнены");
    record.log("system", texts.resumed, texts.resumedDetail);
    record.emit();
    if (this.budgetOf(context).loopSuspected) await this.loopCheckpoint(context, "after_topup");
  }
}
