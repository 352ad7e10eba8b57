// The billing controller: a purchase from its start in the user's browser to the provider's answer,
// what the balance's readings set off, and the usage table of the billing page.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readPlan } from "../../../lib/billing/credits";
import type { Chat } from "../chat/chats";
import type { SessionState } from "../session/session";
import { BillingController, CREDITS_KEYS, type BillingDeps } from "./billing";
import { groupUsage, usageBars, usageHeadline, usageStatus } from "./usage";

const PRO = readPlan({ plan_id: "pro", title: "Про", price_rub: 990, monthly_credits: 10000 })!;
const PACK = readPlan({ plan_id: "pack", title: "Пакет", kind: "topup", price_rub: 390, monthly_credits: 3000 })!;

function world(statuses: string[] = [], create?: BillingDeps["createPayment"]) {
  const events: { event: string; props?: Record<string, unknown> }[] = [];
  const opened: string[] = [];
  const paying: boolean[] = [];
  const deps = {
    track: (event: string, props?: Record<string, unknown>) => void events.push({ event, props }),
    now: () => Date.now(),
    refreshBalance: vi.fn(),
    refreshPlans: vi.fn(),
    resumeCredits: vi.fn(),
    setPaying: (active: boolean) => void paying.push(active),
    openBilling: vi.fn(),
    createPayment: create ?? (async () => ({ paymentId: "pay-1", url: "https://pay.example/checkout?payment=pay-1" })),
    paymentStatus: vi.fn(async () => (statuses.shift() ?? "pending") as "pending"),
    openExternal: async (url: string) => void opened.push(url),
  } satisfies BillingDeps;
  const controller = new BillingController(deps);
  const names = () => events.map((item) => item.event);
  return { controller, deps, events, names, opened, paying };
}

function signedIn(balance: Record<string, unknown>, extra: Partial<SessionState> = {}): SessionState {
  return {
    phase: "signed_in",
    session: { user: { user_id: "u1", email: "a@b.ru", is_guest: false } },
    balance,
    plans: [],
    currentPlan: "free",
    freeTier: null,
    config: null,
    ...extra,
  } as unknown as SessionState;
}

describe("a purchase", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
  });
  afterEach(() => vi.useRealTimers());

  it("opens the page in the user's browser, holds the browser tools, and on success reads the balance at once, 2 and 10 minutes later, and resumes the credit waits", async () => {
    const w = world(["pending", "succeeded"]);
    expect(await w.controller.buy(PRO, "pause_card")).toBe(true);
    expect(w.opened).toEqual(["https://pay.example/checkout?payment=pay-1"]);
    expect(w.controller.getSnapshot().payment).toMatchObject({ paymentId: "pay-1", planId: "pro", source: "pause_card" });
    expect(w.paying.at(-1)).toBe(true);
    expect(w.deps.openBilling).toHaveBeenCalledTimes(1);
    expect(w.events[0]).toEqual({ event: "plan_payment_started", props: { plan_id: "pro", source: "pause_card" } });
    await vi.advanceTimersByTimeAsync(8000);
    expect(w.deps.paymentStatus).toHaveBeenCalledTimes(2);
    expect(w.controller.getSnapshot().payment).toBeNull();
    expect(w.paying.at(-1)).toBe(false);
    expect(w.names()).toEqual(["plan_payment_started", "payment_page_closed", "plan_payment_confirmed"]);
    expect(w.deps.resumeCredits).toHaveBeenCalledTimes(1);
    expect(w.deps.refreshBalance).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(w.deps.refreshBalance).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(480_000);
    expect(w.deps.refreshBalance).toHaveBeenCalledTimes(3);
    expect(w.deps.refreshPlans).toHaveBeenCalledTimes(3);
  });

  it("names a top-up's start as such and marks a canceled payment as failed", async () => {
    const w = world(["canceled"]);
    await w.controller.buy(PACK, "billing");
    await vi.advanceTimersByTimeAsync(4000);
    expect(w.names()).toEqual(["topup_payment_started", "payment_page_closed", "plan_payment_canceled"]);
    expect(w.controller.getSnapshot()).toMatchObject({ payment: null, failed: true, checking: false });
    expect(w.deps.resumeCredits).not.toHaveBeenCalled();
  });

  it("keeps checking a payment whose window was closed, and lets the browser tools go at once", async () => {
    const w = world(["pending", "pending", "succeeded"]);
    await w.controller.buy(PRO, "billing");
    w.controller.closePayment();
    expect(w.controller.getSnapshot()).toMatchObject({ payment: null, checking: true });
    expect(w.paying.at(-1)).toBe(false);
    expect(w.controller.busy).toBe(true);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(w.controller.getSnapshot().checking).toBe(false);
    expect(w.names()).toEqual(["plan_payment_started", "payment_page_closed", "plan_payment_confirmed"]);
    expect(w.events[1].props).toMatchObject({ how: "overlay" });
  });

  it("stops watching a payment left open 10 minutes, and the overlay stays", async () => {
    const w = world();
    await w.controller.buy(PRO, "billing");
    await vi.advanceTimersByTimeAsync(600_000);
    const calls = w.deps.paymentStatus.mock.calls.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(w.deps.paymentStatus.mock.calls.length).toBe(calls);
    expect(w.controller.getSnapshot().payment).not.toBeNull();
  });

  it("shows a start that failed and opens nothing", async () => {
    const w = world([], async () => Promise.reject({ code: "bad_request", message: "Нет такого тарифа", status: 400 }));
    expect(await w.controller.buy(PRO, "billing")).toBe(false);
    expect(w.opened).toEqual([]);
    expect(w.controller.getSnapshot().startError).toMatchObject({ code: "bad_request" });
    expect(w.names()).toEqual([]);
  });
});

describe("balance readings", () => {
  beforeEach(() => localStorage.clear());

  it("resume the credit waits when the available credits grow, not when they fall", () => {
    const w = world();
    w.controller.observe(signedIn({ credits_balance: 0 }));
    w.controller.observe(signedIn({ credits_balance: 0, credits_reserved: 0 }));
    expect(w.deps.resumeCredits).not.toHaveBeenCalled();
    w.controller.observe(signedIn({ credits_balance: 500 }));
    expect(w.deps.resumeCredits).toHaveBeenCalledTimes(1);
    w.controller.observe(signedIn({ credits_balance: 400 }));
    expect(w.deps.resumeCredits).toHaveBeenCalledTimes(1);
  });

  it("store a grown granted total as the last top-up", () => {
    const w = world();
    w.controller.observe(signedIn({ credits_balance: 100, total_granted: 300 }));
    w.controller.observe(signedIn({ credits_balance: 1100, total_granted: 1300 }));
    expect(JSON.parse(localStorage.getItem(CREDITS_KEYS.topup)!)).toEqual({ userId: "u1", granted: 1300, topup: 1000 });
  });

  it("a waitlisted free seat opens billing once per page and says so", () => {
    const w = world();
    const waitlisted = signedIn({ credits_balance: 0 }, { freeTier: { seat: "waitlisted", waitlist_position: 7 } });
    w.controller.observe(waitlisted);
    w.controller.observe(waitlisted);
    expect(w.deps.openBilling).toHaveBeenCalledTimes(1);
    expect(w.events).toEqual([{ event: "free_tier_waitlisted", props: { position: 7 } }]);
  });
});

describe("usage of the billing page", () => {
  const NOW = new Date(2026, 11, 17, 12).getTime();
  const day = (offset: number, hour = 10) => new Date(2026, 11, 17 + offset, hour).toISOString();
  const row = (task: string, offset: number, credits: number, status = "done", thisDevice = true) => ({
    task_id: task,
    created_at: day(offset),
    finished_at: null,
    duration_ms: 60_000,
    credits_used: credits,
    status,
    this_device: thisDevice,
  });
  const chat = (id: string, title: string, tasks: string[]): Chat =>
    ({
      id,
      title,
      titleSource: "user",
      createdAt: "",
      updatedAt: "",
      messages: tasks.map((task) => ({ id: task, role: "assistant", content: "", createdAt: "", task: { id: task } })),
    }) as unknown as Chat;

  it("groups rows by chat, a task unknown here by itself, most credits first, then the newest", () => {
    const rows = [row("a1", -3, 10), row("a2", -1, 15, "failed"), row("b1", -2, 25), row("gone", -5, 5), row("other", -4, 25, "done", false)];
    const groups = groupUsage(rows, [chat("A", "Отчёт", ["a1", "a2"]), chat("B", "Письма", ["b1"])], (item) => item.title);
    expect(groups.map((group) => [group.title ?? (group.thisDevice ? "deleted" : "other device"), group.credits, group.tasks, group.status])).toEqual([
      ["Отчёт", 25, 2, "failed"],
      ["Письма", 25, 1, "done"],
      ["other device", 25, 1, "done"],
      ["deleted", 5, 1, "done"],
    ]);
  });

  it("draws at least 14 days and at most 30, bars scaled to the busiest day with 3 px at least", () => {
    expect(usageBars([row("a", -2, 10)], NOW)).toHaveLength(14);
    expect(usageBars([row("a", -20, 10)], NOW)).toHaveLength(21);
    const bars = usageBars([row("a", -45, 1), row("b", -1, 100), row("c", 0, 1)], NOW);
    expect(bars).toHaveLength(30);
    expect(bars.at(-2)!.heightPx).toBe(56);
    expect(bars.at(-1)!.heightPx).toBe(3);
    expect(usageHeadline([row("a", -3, 10), row("b", -1, 5)], NOW)).toMatchObject({
      credits: 15,
      tasks: 2,
      workMs: 120_000,
      since: new Date(day(-3)).getTime(),
    });
    expect(usageHeadline([row("a", -29, 10)], NOW).since).toBeNull();
  });

  it.each([
    ["completed", 0, "done"],
    ["completed", 5, "finished_on_us"],
    ["waiting_credits", 0, "paused"],
    ["running", 0, "running"],
    ["something", 0, "unfinished"],
  ])("status %s (written off %s) reads %s", (status, writtenOff, expected) => {
    expect(usageStatus(status, writtenOff)).toBe(expected);
  });
});
