// The billing paths of the backend: plans, usage, payments, refunds and the subscription. Ids from the
// backend are spliced into paths as encoded segments, and a payment page opens only over https.
import { apiRequest, backendPath, httpsUrl } from "../backend/client";
import { readPlans, type Balance, type Plan } from "./credits";

/** A failure the billing screens word themselves (the dictionary's `account.billing` key). */
export class BillingError extends Error {
  constructor(readonly key: "paymentPageUnavailable") {
    super(key);
    this.name = "BillingError";
  }
}

export interface UsageReply {
  balance: Balance | null;
  freeTier: { seat?: unknown; waitlist_position?: unknown; [key: string]: unknown } | null;
}

export interface UsageRow {
  task_id: string;
  created_at: string;
  finished_at: string | null;
  duration_ms: number;
  credits_used: number;
  status: string;
  this_device: boolean;
}

export type PaymentStatus = "succeeded" | "canceled" | "pending";

export interface RefundPeriod {
  plan_id: string;
  plan_title: string;
  started_at: string | number | null;
  expires_at: string | number | null;
  amount_rub: number;
}

export interface RefundQuote {
  available: boolean;
  reason: string | null;
  amount_rub: number;
  payment_amount_rub: number;
  periods: RefundPeriod[];
  credits_written_off: number;
}

const object = (value: unknown): Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
const number = (value: unknown, fallback = 0): number => (typeof value === "number" && Number.isFinite(value) ? value : fallback);

export async function readUsage(): Promise<UsageReply> {
  const reply = object(await apiRequest("GET", backendPath`/usage`));
  const balance = reply.balance;
  const freeTier = reply.free_tier;
  return {
    balance: balance !== null && typeof balance === "object" ? (balance as Balance) : null,
    freeTier: freeTier !== null && typeof freeTier === "object" ? (freeTier as UsageReply["freeTier"]) : null,
  };
}

export function readUsageRow(value: unknown): UsageRow | null {
  const raw = object(value);
  if (typeof raw.task_id !== "string" || typeof raw.created_at !== "string") return null;
  return {
    task_id: raw.task_id,
    created_at: raw.created_at,
    finished_at: typeof raw.finished_at === "string" ? raw.finished_at : null,
    duration_ms: Math.max(0, number(raw.duration_ms)),
    credits_used: Math.max(0, number(raw.credits_used)),
    status: typeof raw.status === "string" ? raw.status : "unfinished",
    this_device: raw.this_device === true,
  };
}

/** The last 30 days of tasks as the backend counts them. */
export async function readUsageRows(): Promise<UsageRow[]> {
  const reply = object(await apiRequest("GET", backendPath`/usage?days=30&tasks=1`));
  const tasks = Array.isArray(reply.tasks) ? reply.tasks : [];
  return tasks.map(readUsageRow).filter((row): row is UsageRow => row !== null);
}

export async function readPlansList(): Promise<Plan[]> {
  return readPlans(object(await apiRequest("GET", backendPath`/plans`)).plans);
}

/** Starts a payment: its id and the https page to pay on; any other page is refused. */
export async function createPayment(planId: string): Promise<{ paymentId: string; url: string }> {
  const reply = object(await apiRequest("POST", backendPath`/payments/create`, { plan_id: planId }));
  const url = httpsUrl(reply.confirmation_url);
  const id = typeof reply.payment_id === "string" && reply.payment_id !== "" ? reply.payment_id : null;
  if (url === null || id === null) throw new BillingError("paymentPageUnavailable");
  return { paymentId: id, url };
}

export async function paymentStatus(paymentId: string): Promise<PaymentStatus> {
  const status = object(await apiRequest("GET", backendPath`/payments/${paymentId}`)).status;
  return status === "succeeded" || status === "canceled" ? status : "pending";
}

export function readRefundQuote(value: unknown): RefundQuote {
  const raw = object(value);
  const periods = Array.isArray(raw.periods) ? raw.periods : [];
  return {
    available: raw.available === true,
    reason: typeof raw.reason === "string" ? raw.reason : null,
    amount_rub: number(raw.amount_rub),
    payment_amount_rub: number(raw.payment_amount_rub),
    periods: periods.map((item) => {
      const period = object(item);
      return {
        plan_id: String(period.plan_id ?? ""),
        plan_title: String(period.plan_title ?? period.plan_id ?? ""),
        started_at: (period.started_at as string | number | null | undefined) ?? null,
        expires_at: (period.expires_at as string | number | null | undefined) ?? null,
        amount_rub: number(period.amount_rub),
      };
    }),
    credits_written_off: number(raw.credits_written_off),
  };
}

export async function refundQuote(): Promise<RefundQuote> {
  return readRefundQuote(await apiRequest("GET", backendPath`/billing/refund`));
}

export async function requestRefund(expectedAmountRub: number): Promise<number> {
  return number(object(await apiRequest("POST", backendPath`/billing/refund`, { expected_amount_rub: expectedAmountRub })).amount_rub, expectedAmountRub);
}

export async function cancelSubscription(): Promise<void> {
  await apiRequest("POST", backendPath`/billing/subscription/cancel`, {});
}
