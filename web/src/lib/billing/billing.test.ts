// Credits arithmetic, the quick-buy choice, the low-credits rules, the e-mail typo suggestion, and the
// payment paths (encoded ids, https pages only, the 10-minute watch).
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../fake-ipc";
import { BillingError, createPayment, paymentStatus } from "./api";
import {
  lowCreditsHint,
  nextCreditEvent,
  quickBuyOffers,
  readPlan,
  ringFill,
  tasksLeft,
  trackTopUp,
  typicalTaskCredits,
  type LowCreditsInput,
  type Plan,
} from "./credits";
import { editDistance, suggestEmail } from "./email-typo";
import { watchPayment } from "./payment";

const plan = (fields: Record<string, unknown>): Plan => readPlan(fields)!;
const DAY = 24 * 3_600_000;
const NOW = Date.UTC(2026, 11, 17, 10, 0);

describe("typical task and forecast", () => {
  const spent = (credits: number[], start = NOW - DAY) => credits.map((value, index) => ({ credits: value, finishedAt: start + index * 1000 }));

  it("is the rounded median of the newest finished tasks that spent credits", () => {
    expect(typicalTaskCredits(spent([3, 5, 8, 100, 4]), null, NOW)).toEqual({ typical: 5, computed: { typical: 5, at: NOW } });
    // An even count takes the mean of the two middle ones; tasks without spending do not count.
    expect(typicalTaskCredits(spent([2, 3, 0, 4, 6]), null, NOW).typical).toBe(4);
    expect(typicalTaskCredits(spent([0.2, 0.3, 0.1]), null, NOW).typical).toBe(1);
  });

  it("takes only the 20 newest", () => {
    const old = spent(Array(20).fill(1000), NOW - 10 * DAY);
    const recent = spent(Array(20).fill(7));
    expect(typicalTaskCredits([...recent, ...old], null, NOW).typical).toBe(7);
  });

  it("falls back to the stored value, while it is younger than 7 days, with fewer than 3 tasks", () => {
    expect(typicalTaskCredits(spent([9, 9]), { typical: 12, at: NOW - 6 * DAY }, NOW)).toEqual({ typical: 12 });
    expect(typicalTaskCredits(spent([9, 9]), { typical: 12, at: NOW - 8 * DAY }, NOW)).toEqual({ typical: null });
  });

  it.each([
    [100, 5, 20],
    [7, 5, 1],
    [0, 5, 0],
    [100, null, null],
    [100, 0, null],
    [null, 5, null],
  ])("forecast of %s credits with a typical task of %s: %s", (available, typical, expected) => {
    expect(tasksLeft(available, typical)).toBe(expected);
  });
});

describe("next credit event", () => {
  it.each([
    [
      "free plan in December: the free grant at 00:00 UTC on 1 January",
      { plan_id: "free", monthly_credits: 300 },
      NOW,
      { kind: "free_grant", at: Date.UTC(2027, 0, 1), credits: 300 },
    ],
    [
      "the last hours of 31 December UTC",
      { plan_id: "free", monthly_credits: 300 },
      Date.UTC(2026, 11, 31, 23, 59),
      { kind: "free_grant", at: Date.UTC(2027, 0, 1), credits: 300 },
    ],
    ["a waitlisted free seat", { plan_id: "free", monthly_credits: 300, free_seat: "waitlisted" }, NOW, null],
    ["free plan without monthly credits", { plan_id: "free", monthly_credits: 0 }, NOW, null],
    ["a paid plan whose subscription ended", { plan_id: "pro", price_rub: 990, monthly_credits: 5000, subscription_expires_at: NOW - DAY }, NOW, null],
    [
      "auto-renewal off: the end date",
      { plan_id: "pro", price_rub: 990, monthly_credits: 5000, subscription_expires_at: NOW + 10 * DAY, subscription_auto_renew: false },
      NOW,
      { kind: "ends", at: NOW + 10 * DAY },
    ],
    [
      "renewal at the next charge, with the renewal price",
      {
        plan_id: "pro",
        price_rub: 990,
        renewal_price_rub: 1190,
        monthly_credits: 5000,
        subscription_expires_at: NOW + 10 * DAY,
        subscription_auto_renew: true,
        next_charge_at: NOW + 9 * DAY,
      },
      NOW,
      { kind: "renewal", at: NOW + 9 * DAY, price: 1190, credits: 5000 },
    ],
    [
      "renewal 12 hours before expiry without a charge time, never in the past",
      { plan_id: "pro", price_rub: 990, monthly_credits: 5000, subscription_expires_at: NOW + 3_600_000, subscription_auto_renew: true },
      NOW,
      { kind: "renewal", at: NOW, price: 990, credits: 5000 },
    ],
  ])("%s", (_name, fields, now, expected) => {
    expect(nextCreditEvent(plan(fields), now)).toEqual(expected);
  });
});

describe("credits ring", () => {
  it.each([
    [5000, { plan_id: "pro", monthly_credits: 10000 }, 0.5, "ok"],
    [1500, { plan_id: "pro", monthly_credits: 10000 }, 0.15, "low"],
    [999, { plan_id: "pro", monthly_credits: 10000 }, 0.0999, "critical"],
    [20000, { plan_id: "pro", monthly_credits: 10000 }, 1, "ok"],
    // A zero allowance is unknown: the base becomes 1,000,000, never a division by zero.
    [500_000, { plan_id: "free", monthly_credits: 0 }, 0.5, "ok"],
    [0, { plan_id: "free", monthly_credits: 0 }, 0, "critical"],
  ])("%s credits of %j", (available, fields, fill, level) => {
    const ring = ringFill(available, plan(fields));
    expect(ring.fill).toBeCloseTo(fill, 6);
    expect(ring.level).toBe(level);
    expect(Number.isFinite(ring.fill)).toBe(true);
  });
});

describe("quick-buy offers", () => {
  const catalogue = [
    plan({ plan_id: "free", price_rub: 0, monthly_credits: 300 }),
    plan({ plan_id: "max", price_rub: 2990, monthly_credits: 30000 }),
    plan({ plan_id: "pro", price_rub: 990, monthly_credits: 10000 }),
    plan({ plan_id: "pro-b", price_rub: 990, monthly_credits: 10000 }),
    plan({ plan_id: "old", price_rub: 490, monthly_credits: 5000, enabled: false }),
    plan({ plan_id: "pack-big", kind: "topup", price_rub: 1500, monthly_credits: 20000 }),
    plan({ plan_id: "pack", kind: "topup", price_rub: 300, monthly_credits: 3000 }),
  ];
  const ids = (current: Plan | null, plans = catalogue) => quickBuyOffers(plans, current).map((offer) => `${offer.plan.plan_id}${offer.primary ? "*" : ""}`);

  it.each([
    ["the free plan: the first two subscriptions, the second primary", catalogue[0], ["pro", "pro-b*"]],
    ["no plan known: as the free plan", null, ["pro", "pro-b*"]],
    ["a paid plan: the next larger subscription (primary) and the cheapest top-up", catalogue[2], ["max*", "pack"]],
    ["the largest plan: the top-up alone, primary", catalogue[1], ["pack*"]],
  ])("%s", (_name, current, expected) => {
    expect(ids(current)).toEqual(expected);
  });

  it("a single subscription on the free plan is primary; none, no offers", () => {
    expect(ids(catalogue[0], [catalogue[0], catalogue[1]])).toEqual(["max*"]);
    expect(ids(catalogue[0], [catalogue[0], catalogue[6]])).toEqual([]);
  });
});

describe("top-up tracking", () => {
  it("stores a growth of the granted total as the last top-up, a drop only as the new total", () => {
    let record = trackTopUp(null, "u1", 300);
    expect(record).toEqual({ userId: "u1", granted: 300, topup: 0 });
    record = trackTopUp(record, "u1", 1300);
    expect(record).toEqual({ userId: "u1", granted: 1300, topup: 1000 });
    record = trackTopUp(record, "u1", 1200);
    expect(record).toEqual({ userId: "u1", granted: 1200, topup: 1000 });
    // Another account starts over.
    expect(trackTopUp(record, "u2", 5000)).toEqual({ userId: "u2", granted: 5000, topup: 0 });
  });
});

describe("low-credits hint", () => {
  const base: LowCreditsInput = {
    taskId: "t1",
    status: "completed",
    finishedAt: NOW - 60_000,
    taskCredits: 10,
    available: 150,
    userId: "u1",
    topUp: { userId: "u1", granted: 1300, topup: 1000 },
    plan: plan({ plan_id: "free", monthly_credits: 300 }),
    warned: null,
    shown: null,
    now: NOW,
  };

  it.each<[string, Partial<LowCreditsInput>, string | null]>([
    ["a fifth of the last top-up left: share", {}, "share:1000:topup"],
    ["already warned about this grant for another task: not again", { warned: { userId: "u1", granted: 1300, taskId: "t0" } }, null],
    ["warned about this grant for this same task: still shown", { warned: { userId: "u1", granted: 1300, taskId: "t1" } }, "share:1000:topup"],
    ["warned about an older grant: shown", { warned: { userId: "u1", granted: 300, taskId: "t0" } }, "share:1000:topup"],
    ["more than a fifth left and the task was cheap: none", { available: 201 }, null],
    ["no top-up known, less than twice what the task spent: one_task on the plan's base", { topUp: null, available: 15 }, "one_task:300:plan"],
    ["one_task while another task got it within 24 hours: none", { topUp: null, available: 15, shown: { taskId: "t0", at: NOW - DAY + 60_000 } }, null],
    [
      "one_task when the other task got it more than 24 hours ago",
      { topUp: null, available: 15, shown: { taskId: "t0", at: NOW - DAY - 1 } },
      "one_task:300:plan",
    ],
    ["no plan allowance: the default base", { topUp: null, available: 15, plan: null }, "one_task:1000000:default"],
    ["nothing available: none", { available: 0 }, null],
    ["more than 15 minutes after the end: none", { finishedAt: NOW - 15 * 60_000 - 1 }, null],
    ["a failed task: none", { status: "failed" }, null],
  ])("%s", (_name, change, expected) => {
    const hint = lowCreditsHint({ ...base, ...change });
    expect(hint === null ? null : `${hint.rule}:${hint.base}:${hint.base_source}`).toBe(expected);
  });
});

describe("e-mail typo suggestion", () => {
  it.each([
    ["ivan@gmial.com", "ivan@gmail.com"],
    ["ivan@gmail.con", "ivan@gmail.com"],
    ["ivan@gmali.cmo", "ivan@gmail.com"],
    ["Ivan@YANDEX.RY", "Ivan@yandex.ru"],
    ["ivan@yndex.ru", "ivan@yandex.ru"],
    ["ivan@mail.ry", "ivan@mail.ru"],
    ["ivan@bk.ry", "ivan@bk.ru"],
    ["ivan@gmail.com", null],
    ["ivan@ymail.com", null],
    ["ivan@mail.com", null],
    // Two-letter names must match exactly: "bq" is someone's own domain, not "bk".
    ["ivan@bq.ru", null],
    ["ivan@company.ru", null],
    ["ivan@gmaail.com", "ivan@gmail.com"],
    ["ivan@gmaaaail.com", null],
    ["not an address", null],
  ])("%s → %s", (typed, expected) => {
    expect(suggestEmail(typed)).toBe(expected);
  });

  it("counts an adjacent transposition as one edit", () => {
    expect(editDistance("gmial", "gmail")).toBe(1);
    expect(editDistance("yandex", "yndex")).toBe(1);
    expect(editDistance("com", "ru")).toBe(3);
  });
});

describe("payment paths", () => {
  let fake: FakeIpc;
  let remove: () => void;
  beforeEach(() => {
    fake = new FakeIpc();
    remove = installFakeIpc(fake);
  });
  afterEach(() => remove());

  it("encodes a payment id from the backend as one path segment", async () => {
    fake.handle("api_request", (args) =>
      args?.path === "/payments/create" ? { payment_id: "../../billing/refund?x=1", confirmation_url: "https://pay.example/p" } : { status: "succeeded" },
    );
    const payment = await createPayment("pro");
    expect(await paymentStatus(payment.paymentId)).toBe("succeeded");
    expect(fake.argsOf("api_request").map((args) => args?.path)).toEqual(["/payments/create", "/payments/..%2F..%2Fbilling%2Frefund%3Fx%3D1"]);
  });

  it.each(["http://pay.example/p", "javascript:alert(1)", "file:///etc/passwd", "", null])("refuses a payment page at %j", async (url) => {
    fake.reply("api_request", { payment_id: "p1", confirmation_url: url });
    await expect(createPayment("pro")).rejects.toEqual(new BillingError("paymentPageUnavailable"));
  });

  it("reads any other status as pending", async () => {
    fake.reply("api_request", { status: "waiting_for_capture" });
    expect(await paymentStatus("p1")).toBe("pending");
  });
});

describe("payment watch", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("reads every 4 s, ignores failed reads, and ends at succeeded", async () => {
    const replies: (string | Error)[] = ["pending", new Error("offline"), "pending", "succeeded"];
    const status = vi.fn(async () => {
      const next = replies.shift()!;
      if (next instanceof Error) throw next;
      return next as "pending" | "succeeded";
    });
    const watch = watchPayment("p1", { status });
    let outcome: string | null = null;
    void watch.outcome.then((value) => (outcome = value));
    await vi.advanceTimersByTimeAsync(3999);
    expect(status).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(4 * 4000);
    expect(outcome).toBe("succeeded");
    expect(status).toHaveBeenCalledTimes(4);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(status).toHaveBeenCalledTimes(4);
  });

  it("gives up after 10 minutes of pending", async () => {
    const status = vi.fn(async () => "pending" as const);
    const watch = watchPayment("p1", { status });
    let outcome: string | null = null;
    void watch.outcome.then((value) => (outcome = value));
    await vi.advanceTimersByTimeAsync(599_999);
    expect(outcome).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe("gave_up");
    const calls = status.mock.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(status.mock.calls.length).toBe(calls);
  });
});
