// Credits as the main window reasons about them: the balance and the plans as the backend sends them,
// the typical task and the forecast, the next credit event, the credits ring, the quick-buy offers,
// top-up tracking and the rules of the low-credits hint. Pure functions: the screens hold the state.

export interface Balance {
  credits_balance?: number;
  credits_reserved?: number;
  credits_available?: number;
  percent_remaining?: number;
  total_granted?: number;
  total_spent?: number;
  /** Milliseconds since the epoch. */
  nearest_lot_expires_at?: number;
  [key: string]: unknown;
}

export interface Plan {
  plan_id: string;
  title: string;
  /** "topup" for one-time packs, anything else is a subscription. */
  kind: string;
  enabled: boolean;
  price_rub: number;
  renewal_price_rub: number | null;
  monthly_credits: number;
  subscription_expires_at: number | null;
  subscription_auto_renew: boolean;
  next_charge_at: number | null;
  free_seat: string | null;
  waitlist_position: number | null;
}

export const FREE_PLAN = "free";
/** The ring's and the hint's base when the plan's monthly credits are unknown. */
export const UNKNOWN_ALLOWANCE = 1_000_000;

const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);
/** A time in ms, also when the backend sends an ISO text. */
const time = (value: unknown): number | null => {
  if (typeof value === "string" && value.trim() !== "") {
    const parsed = Date.parse(value);
    return Number.isFinite(parsed) ? parsed : null;
  }
  return finite(value);
};
const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

/** A plan record read tolerantly; null without an id. */
export function readPlan(value: unknown): Plan | null {
  if (typeof value === "string") value = { plan_id: value };
  if (value === null || typeof value !== "object") return null;
  const raw = value as Record<string, unknown>;
  const id = text(raw.plan_id) ?? text(raw.id);
  if (id === null) return null;
  return {
    plan_id: id,
    title: text(raw.title) ?? id,
    kind: text(raw.kind) ?? "subscription",
    enabled: raw.enabled !== false,
    price_rub: Math.max(0, finite(raw.price_rub) ?? 0),
    renewal_price_rub: finite(raw.renewal_price_rub),
    monthly_credits: Math.max(0, finite(raw.monthly_credits) ?? 0),
    subscription_expires_at: time(raw.subscription_expires_at),
    subscription_auto_renew: raw.subscription_auto_renew === true,
    next_charge_at: time(raw.next_charge_at),
    free_seat: text(raw.free_seat),
    waitlist_position: finite(raw.waitlist_position),
  };
}

export function readPlans(list: unknown): Plan[] {
  return Array.isArray(list) ? list.map(readPlan).filter((plan): plan is Plan => plan !== null) : [];
}

/** The account's plan: the `/me` record (or only its id) completed by the `/plans` entry of that id. */
export function currentPlanOf(current: unknown, plans: readonly Plan[]): Plan | null {
  const own = readPlan(current);
  if (own === null) return null;
  const listed = plans.find((plan) => plan.plan_id === own.plan_id);
  if (listed === undefined) return own;
  const raw = typeof current === "object" && current !== null ? (current as Record<string, unknown>) : {};
  // What `/me` says of this account (expiry, renewal, seat) wins over the catalogue's defaults.
  const merged: Plan = { ...listed };
  for (const key of Object.keys(own) as (keyof Plan)[]) {
    if (key in raw) (merged as unknown as Record<string, unknown>)[key] = own[key];
  }
  return merged;
}

export const isTopUp = (plan: Plan) => plan.kind === "topup";

/** The credits a task may spend now: `credits_available`, else balance less reserved (not below 0). */
export function availableCredits(balance: Balance | null | undefined): number | null {
  if (balance === null || balance === undefined) return null;
  const available = finite(balance.credits_available);
  if (available !== null) return Math.max(0, available);
  const total = finite(balance.credits_balance);
  if (total === null) return null;
  return Math.max(0, total - (finite(balance.credits_reserved) ?? 0));
}

// ---- Typical task and forecast --------------------------------------------------------------------

export const TYPICAL_SAMPLE = 20;
export const TYPICAL_MIN_TASKS = 3;
export const TYPICAL_VALID_MS = 7 * 24 * 3_600_000;

export interface FinishedSpend {
  credits: number;
  /** Milliseconds since the epoch. */
  finishedAt: number;
}

export interface StoredTypical {
  typical: number;
  at: number;
}

/**
 * The credits of a typical task: the rounded median of the 20 newest finished tasks that spent
 * credits, at least 1; with fewer than 3 such tasks the stored value while it is younger than 7 days.
 * `computed` is set when a new value was worked out (the caller stores it).
 */
export function typicalTaskCredits(
  finished: readonly FinishedSpend[],
  stored: StoredTypical | null,
  now: number,
): { typical: number | null; computed?: StoredTypical } {
  const spent = finished
    .filter((item) => Number.isFinite(item.credits) && item.credits > 0)
    .sort((a, b) => b.finishedAt - a.finishedAt)
    .slice(0, TYPICAL_SAMPLE)
    .map((item) => item.credits)
    .sort((a, b) => a - b);
  if (spent.length < TYPICAL_MIN_TASKS) {
    const fresh = stored !== null && finite(stored.typical) !== null && stored.typical > 0 && now - stored.at < TYPICAL_VALID_MS;
    return { typical: fresh ? stored.typical : null };
  }
  const middle = spent.length / 2;
  const median = spent.length % 2 === 1 ? spent[Math.floor(middle)] : (spent[middle - 1] + spent[middle]) / 2;
  const typical = Math.max(1, Math.round(median));
  return { typical, computed: { typical, at: now } };
}

/** How many tasks like the typical one the credits cover; null when either is unknown or zero. */
export function tasksLeft(available: number | null, typical: number | null): number | null {
  if (available === null || typical === null || !(typical > 0) || !Number.isFinite(available)) return null;
  return Math.floor(Math.max(0, available) / typical);
}

// ---- Next credit event -----------------------------------------------------------------------------

export type CreditEvent =
  { kind: "ends"; at: number } | { kind: "renewal"; at: number; price: number; credits: number } | { kind: "free_grant"; at: number; credits: number };

const RENEWAL_LEAD_MS = 12 * 3_600_000;

/** 00:00 UTC of the first day of the month after the one `now` falls in (UTC). */
export function nextMonthStartUtc(now: number): number {
  const date = new Date(now);
  return Date.UTC(date.getUTCFullYear(), date.getUTCMonth() + 1, 1);
}

/** When the plan next brings or stops bringing credits; null when nothing is due. */
export function nextCreditEvent(plan: Plan | null, now: number): CreditEvent | null {
  if (plan === null) return null;
  const expiry = plan.subscription_expires_at;
  if (expiry !== null && expiry > now) {
    if (!plan.subscription_auto_renew) return { kind: "ends", at: expiry };
    const due = plan.next_charge_at ?? expiry - RENEWAL_LEAD_MS;
    return { kind: "renewal", at: Math.max(now, due), price: plan.renewal_price_rub ?? plan.price_rub, credits: plan.monthly_credits };
  }
  const waitlisted = plan.free_seat === "waitlisted";
  const paid = plan.plan_id !== FREE_PLAN && plan.price_rub > 0;
  if (waitlisted || paid || plan.monthly_credits <= 0) return null;
  return { kind: "free_grant", at: nextMonthStartUtc(now), credits: plan.monthly_credits };
}

// ---- Credits ring ----------------------------------------------------------------------------------

export type RingLevel = "critical" | "low" | "ok";

/** The ring's fill (0..1) against the plan's monthly credits; a missing or zero allowance counts as unknown. */
export function ringFill(available: number, plan: Plan | null): { fill: number; level: RingLevel } {
  const allowance = plan !== null && plan.monthly_credits > 0 ? plan.monthly_credits : UNKNOWN_ALLOWANCE;
  const ratio = Number.isFinite(available) ? available / allowance : 0;
  const fill = Math.min(1, Math.max(0, ratio));
  return { fill, level: fill < 0.1 ? "critical" : fill < 0.2 ? "low" : "ok" };
}

// ---- Quick-buy offers ------------------------------------------------------------------------------

export interface Offer {
  plan: Plan;
  primary: boolean;
}

const byCreditsPriceId = (a: Plan, b: Plan) =>
  a.monthly_credits - b.monthly_credits || a.price_rub - b.price_rub || (a.plan_id < b.plan_id ? -1 : a.plan_id > b.plan_id ? 1 : 0);

/**
 * The offers of a credits card: on the free plan (or none) the first two subscriptions, the second
 * primary; on a paid plan the first subscription with more monthly credits than it has (primary) and
 * the cheapest top-up (primary when no such subscription exists).
 */
export function quickBuyOffers(plans: readonly Plan[], current: Plan | null): Offer[] {
  const subscriptions = plans.filter((plan) => plan.enabled && !isTopUp(plan) && plan.price_rub > 0).sort(byCreditsPriceId);
  const topUp =
    plans.filter((plan) => plan.enabled && isTopUp(plan) && plan.price_rub > 0).sort((a, b) => a.price_rub - b.price_rub || byCreditsPriceId(a, b))[0] ?? null;
  const onFree = current === null || current.plan_id === FREE_PLAN || current.price_rub <= 0;
  if (onFree) {
    const [first, second] = subscriptions;
    if (first === undefined) return [];
    return second === undefined
      ? [{ plan: first, primary: true }]
      : [
          { plan: first, primary: false },
          { plan: second, primary: true },
        ];
  }
  const upgrade = subscriptions.find((plan) => plan.monthly_credits > current.monthly_credits);
  const offers: Offer[] = [];
  if (upgrade !== undefined) offers.push({ plan: upgrade, primary: true });
  if (topUp !== null) offers.push({ plan: topUp, primary: upgrade === undefined });
  return offers;
}

// ---- Top-ups and the low-credits hint --------------------------------------------------------------

export interface TopUpRecord {
  userId: string;
  granted: number;
  /** The last top-up's credits; 0 while none is known. */
  topup: number;
}

/** The record after a balance reading: a grown `total_granted` is a top-up of the difference. */
export function trackTopUp(record: TopUpRecord | null, userId: string, granted: number | null): TopUpRecord | null {
  if (granted === null || !Number.isFinite(granted)) return record;
  if (record === null || record.userId !== userId) return { userId, granted, topup: 0 };
  if (granted > record.granted) return { userId, granted, topup: granted - record.granted };
  if (granted < record.granted) return { ...record, granted };
  return record;
}

export interface LowWarned {
  userId: string;
  granted: number;
  taskId: string;
}

export interface LowShown {
  taskId: string;
  at: number;
}

export const LOW_HINT_WINDOW_MS = 15 * 60_000;
export const LOW_SHOWN_VALID_MS = 24 * 3_600_000;
export const LOW_SHARE = 0.2;

export interface LowCreditsInput {
  taskId: string;
  status: string;
  finishedAt: number | null;
  taskCredits: number;
  available: number | null;
  userId: string;
  topUp: TopUpRecord | null;
  plan: Plan | null;
  warned: LowWarned | null;
  shown: LowShown | null;
  now: number;
}

export type LowCreditsHint = { rule: "share" | "one_task"; base: number; base_source: "topup" | "plan" | "default" };

/** Whether a completed task shows the low-credits hint, and by which rule. */
export function lowCreditsHint(input: LowCreditsInput): LowCreditsHint | null {
  const { available, now } = input;
  if (input.status !== "completed" || input.finishedAt === null) return null;
  const age = now - input.finishedAt;
  if (age < 0 || age > LOW_HINT_WINDOW_MS) return null;
  if (available === null || !(available > 0)) return null;
  const ownTopUp = input.topUp !== null && input.topUp.userId === input.userId ? input.topUp : null;
  const [base, base_source] =
    ownTopUp !== null && ownTopUp.topup > 0
      ? [ownTopUp.topup, "topup" as const]
      : input.plan !== null && input.plan.monthly_credits > 0
        ? [input.plan.monthly_credits, "plan" as const]
        : [UNKNOWN_ALLOWANCE, "default" as const];
  if (ownTopUp !== null && ownTopUp.topup > 0 && available <= LOW_SHARE * base) {
    const warned = input.warned;
    const thisGrantWarned = warned !== null && warned.userId === input.userId && warned.granted === ownTopUp.granted;
    if (!thisGrantWarned || warned.taskId === input.taskId) return { rule: "share", base, base_source };
  }
  if (input.taskCredits > 0 && available < 2 * input.taskCredits) {
    const shown = input.shown;
    const otherRecently = shown !== null && shown.taskId !== input.taskId && now - shown.at < LOW_SHOWN_VALID_MS;
    if (!otherRecently) return { rule: "one_task", base, base_source };
  }
  return null;
}
