// The main window's credits and purchases: the balance and plans from the account state, the typical
// task, top-up tracking, the payment under way and its watch, and what a credits wait needs to resume.
//
// The payment page opens in the user's own browser (`open_path`, https only): on Linux no in-app
// surface exists that the agent's tools cannot reach, and while the user pays the engine refuses every
// browser and screen tool.
import { createPayment, paymentStatus } from "../../../lib/billing/api";
import {
  availableCredits,
  currentPlanOf,
  isTopUp,
  readPlans,
  trackTopUp,
  typicalTaskCredits,
  type Balance,
  type FinishedSpend,
  type Plan,
  type StoredTypical,
  type TopUpRecord,
} from "../../../lib/billing/credits";
import { watchPayment, type PaymentOutcome, type PaymentWatch } from "../../../lib/billing/payment";
import { httpsUrl } from "../../../lib/backend/client";
import { readStoredJson, writeStoredJson } from "../../../lib/storage";
import { openPath, traceUiNote } from "../../../lib/wrappers";
import type { Chat } from "../chat/chats";
import type { SessionState } from "../session/session";

export const CREDITS_KEYS = {
  typical: "nivora-credits-typical-task",
  topup: "nivora-credits-topup",
  lowWarned: "nivora-credits-low-warned",
  lowShown: "nivora-credits-low-shown",
} as const;

/** After a confirmed payment the balance is read again at once and these times later. */
export const REFRESH_AFTER_PAYMENT_MS = [120_000, 600_000];
/** The payment overlay changes its wording once the payment has waited this long. */
export const PAYMENT_WAITED_MS = 600_000;

export interface PaymentInProgress {
  paymentId: string;
  url: string;
  planId: string;
  planTitle: string;
  startedAt: number;
  /** Where the purchase began (pause card, billing page, …). */
  source: string;
}

export interface BillingSnapshot {
  payment: PaymentInProgress | null;
  /** A payment whose window was closed is still being checked. */
  checking: boolean;
  /** The last payment was canceled by the provider. */
  failed: boolean;
  /** The last start of a payment failed: the open-payment error to show. */
  startError: unknown;
}

export interface BillingDeps {
  track(event: string, props?: Record<string, unknown>): void;
  now(): number;
  refreshBalance(): Promise<void> | void;
  refreshPlans(): Promise<void> | void;
  /** Ends every credits wait at once (the balance grew). */
  resumeCredits(): void;
  /** Tells the engine that the user is paying (browser and screen tools are refused meanwhile). */
  setPaying(active: boolean): void;
  /** Opens the settings window at the billing page. */
  openBilling(): void;
  createPayment?: typeof createPayment;
  paymentStatus?: typeof paymentStatus;
  openExternal?: (url: string) => Promise<unknown>;
  pollMs?: number;
  giveUpMs?: number;
}

/** What the account state says of credits. */
export interface CreditsFacts {
  balance: Balance | null;
  available: number | null;
  plans: Plan[];
  plan: Plan | null;
  guest: boolean;
  userId: string | null;
}

export function creditsFacts(state: SessionState): CreditsFacts {
  const plans = readPlans(state.plans);
  const user = state.session?.user;
  return {
    balance: state.balance,
    available: availableCredits(state.balance),
    plans,
    plan: currentPlanOf(state.currentPlan ?? user?.plan ?? null, plans),
    guest: user?.is_guest === true,
    userId: typeof user?.user_id === "string" ? user.user_id : typeof user?.id === "string" ? (user.id as string) : null,
  };
}

/** The finished tasks of every chat that spent credits, for the typical task. */
export function spentTasks(chats: readonly Chat[]): FinishedSpend[] {
  const out: FinishedSpend[] = [];
  for (const chat of chats) {
    for (const message of chat.messages) {
      const task = message.task;
      if (task === undefined || !["completed", "failed", "stopped"].includes(task.status) || !(Number(task.creditsUsed) > 0)) continue;
      const at = Date.parse(task.finishedAt ?? task.startedAt);
      if (Number.isFinite(at)) out.push({ credits: Number(task.creditsUsed), finishedAt: at });
    }
  }
  return out;
}

const NONE: BillingSnapshot = { payment: null, checking: false, failed: false, startError: null };

export class BillingController {
  private snapshot: BillingSnapshot = NONE;
  private readonly listeners = new Set<() => void>();
  private watch: PaymentWatch | null = null;
  private lastAvailable: number | null = null;
  private waitlistSeen = false;
  private readonly timers: ReturnType<typeof setTimeout>[] = [];
  private typicalCache: { chats: readonly Chat[]; value: number | null } | null = null;

  constructor(private readonly deps: BillingDeps) {}

  getSnapshot = (): BillingSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<BillingSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    this.deps.setPaying(this.snapshot.payment !== null);
    for (const listener of [...this.listeners]) listener();
  }

  /** Whether a payment is open or still checked: the update flow waits meanwhile. */
  get busy(): boolean {
    return this.snapshot.payment !== null || this.snapshot.checking;
  }

  dispose(): void {
    this.watch?.stop();
    this.timers.forEach(clearTimeout);
  }

  /** Called with every account state: credits that grew end the waits; top-ups and a waitlisted seat are noted. */
  observe(state: SessionState): void {
    if (state.phase !== "signed_in") {
      this.lastAvailable = null;
      return;
    }
    const facts = creditsFacts(state);
    if (facts.available !== null) {
      if (this.lastAvailable !== null && facts.available > this.lastAvailable) this.deps.resumeCredits();
      this.lastAvailable = facts.available;
    }
    if (facts.userId !== null) {
      const granted = typeof facts.balance?.total_granted === "number" ? facts.balance.total_granted : null;
      const before = readStoredJson<TopUpRecord>(CREDITS_KEYS.topup);
      const after = trackTopUp(before, facts.userId, granted);
      if (after !== before && after !== null) writeStoredJson(CREDITS_KEYS.topup, after);
    }
    const tier = state.freeTier as { seat?: unknown; waitlist_position?: unknown } | null;
    if (!this.waitlistSeen && tier?.seat === "waitlisted") {
      this.waitlistSeen = true;
      this.deps.track("free_tier_waitlisted", { position: typeof tier.waitlist_position === "number" ? tier.waitlist_position : 0 });
      this.deps.openBilling();
    }
  }

  /** The credits of a typical task over every chat (worked out again when the chats change). */
  typical(chats: readonly Chat[]): number | null {
    if (this.typicalCache?.chats === chats) return this.typicalCache.value;
    const stored = readStoredJson<StoredTypical>(CREDITS_KEYS.typical);
    const result = typicalTaskCredits(spentTasks(chats), stored, this.deps.now());
    if (result.computed !== undefined) writeStoredJson(CREDITS_KEYS.typical, result.computed);
    this.typicalCache = { chats, value: result.typical };
    return result.typical;
  }

  /** Starts a purchase of a plan or pack; its page opens in the user's browser. Failures land in `startError`. */
  async buy(plan: Plan, source: string): Promise<boolean> {
    if (this.snapshot.payment !== null) return false;
    this.watch?.stop();
    this.watch = null;
    this.set({ failed: false, startError: null, checking: false });
    let started: { paymentId: string; url: string };
    try {
      started = await (this.deps.createPayment ?? createPayment)(plan.plan_id);
    } catch (error) {
      this.set({ startError: error });
      return false;
    }
    const payment: PaymentInProgress = { ...started, planId: plan.plan_id, planTitle: plan.title, startedAt: this.deps.now(), source };
    this.deps.track(isTopUp(plan) ? "topup_payment_started" : "plan_payment_started", { plan_id: plan.plan_id, source });
    this.set({ payment });
    this.deps.openBilling();
    void this.open(payment.url);
    const watch = watchPayment(payment.paymentId, {
      status: this.deps.paymentStatus ?? paymentStatus,
      ...(this.deps.pollMs === undefined ? {} : { pollMs: this.deps.pollMs }),
      ...(this.deps.giveUpMs === undefined ? {} : { giveUpMs: this.deps.giveUpMs }),
    });
    this.watch = watch;
    void watch.outcome.then((outcome) => this.settle(payment, watch, outcome));
    return true;
  }

  /** The overlay's "open in browser": the same https page again. */
  openInBrowser(): void {
    const payment = this.snapshot.payment;
    if (payment === null) return;
    this.deps.track("payment_open_in_browser_clicked", { plan_id: payment.planId });
    void this.open(payment.url);
  }

  /** The user closed the payment: it is still checked in the background until the provider decides. */
  closePayment(): void {
    const payment = this.snapshot.payment;
    if (payment === null) return;
    this.deps.track("payment_page_closed", { plan_id: payment.planId, ms: this.deps.now() - payment.startedAt, loaded: false, how: "overlay" });
    this.set({ payment: null, checking: this.watch !== null });
  }

  private async open(url: string): Promise<void> {
    const safe = httpsUrl(url);
    if (safe === null) return;
    try {
      await (this.deps.openExternal ?? openPath)(safe);
    } catch (error) {
      traceUiNote(`billing: страница оплаты не открылась: ${String(error)}`);
    }
  }

  private settle(payment: PaymentInProgress, watch: PaymentWatch, outcome: PaymentOutcome): void {
    if (this.watch !== watch) return;
    this.watch = null;
    const open = this.snapshot.payment?.paymentId === payment.paymentId;
    if (outcome === "succeeded" || outcome === "canceled") {
      if (open) this.deps.track("payment_page_closed", { plan_id: payment.planId, ms: this.deps.now() - payment.startedAt, loaded: false, how: "outcome" });
    }
    if (outcome === "succeeded") {
      this.deps.track("plan_payment_confirmed", { plan_id: payment.planId, source: payment.source });
      this.set({ payment: open ? null : this.snapshot.payment, checking: false, failed: false });
      this.refreshAfterPayment();
      this.deps.resumeCredits();
    } else if (outcome === "canceled") {
      this.deps.track("plan_payment_canceled", { plan_id: payment.planId, source: payment.source });
      this.set({ payment: open ? null : this.snapshot.payment, checking: false, failed: true });
    } else if (outcome === "gave_up") {
      // The overlay stays with its waited wording; a closed one is no longer checked.
      this.set({ checking: false });
    }
  }

  private refreshAfterPayment(): void {
    const refresh = () => {
      void this.deps.refreshBalance();
      void this.deps.refreshPlans();
    };
    refresh();
    for (const delay of REFRESH_AFTER_PAYMENT_MS) this.timers.push(setTimeout(refresh, delay));
  }
}
