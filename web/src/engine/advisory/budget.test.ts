import { afterEach, describe, expect, it, vi } from "vitest";
import { TaskRunner } from "../runner/runner";
import { harness, taskOptions, type Harness } from "../testing/harness";
import type { ScriptStep } from "../testing/scripted-model";
import type { PermissionRequest } from "../types";
import { LoopBudget, availableCredits } from "./budget";
import { advisoryHooks } from "./hooks";

describe("the loop budget", () => {
  it("asks nothing before an escalation however many replies make no progress", () => {
    const budget = new LoopBudget();
    for (let n = 0; n < 10; n += 1) expect(budget.reply(false, 1_000_000)).toBeNull();
  });

  it("skips the old tier's reply after a failure escalation, then asks after four idle replies", () => {
    const budget = new LoopBudget();
    budget.escalate("repeated_failure", 100);
    const verdicts = [0, 1, 2, 3, 4].map(() => budget.reply(false, 100));
    expect(verdicts).toEqual([null, null, null, null, "no_progress"]);
    expect(budget.loopSuspected).toBe(true);
  });

  it("asks about spending every 300 000 credits after a renewal", () => {
    const budget = new LoopBudget();
    budget.escalate("verification_failed", 50_000);
    expect(budget.reply(true, 349_999)).toBeNull();
    expect(budget.reply(true, 350_000)).toBe("spend");
    budget.renew(350_000);
    expect(budget.reply(true, 649_999)).toBeNull();
    expect(budget.reply(true, 650_000)).toBe("spend");
    expect(budget.creditsSinceEscalation(700_000)).toBe(350_000);
  });

  it.each([
    [{ balance: { credits_available: 12 } }, 12],
    [{ balance: { credits_balance: 500, credits_reserved: 700 } }, 0],
    [{ balance: { credits_balance: "500" } }, null],
    [null, null],
  ])("reads the available credits of %o", (reply, credits) => {
    expect(availableCredits(reply)).toBe(credits);
  });
});

let h: Harness;
afterEach(() => h?.dispose());

const options = taskOptions;

function runner(api: { usage(): Promise<unknown>; continueTask(id: string): Promise<unknown> }, timing = { pollMs: 5, expiryMs: 60_000 }) {
  return new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false, hooks: advisoryHooks({ budget: { api, timing } }) });
}

/** Answers each new checkpoint card with `answer(card index, request)`. */
function onCards(r: TaskRunner, chatId: string, answer: (index: number, request: PermissionRequest) => void): PermissionRequest[] {
  const seen: PermissionRequest[] = [];
  r.subscribe(() => {
    const card = r.pendingPermission(chatId);
    if (card !== null && !seen.includes(card.request)) {
      seen.push(card.request);
      queueMicrotask(() => answer(seen.length - 1, card.request));
    }
  });
  return seen;
}

const readMissing = (n: number): ScriptStep => ({ reply: { tool_calls: [{ id: `r${n}`, name: "read_file", arguments: { path: `/tmp/nope-${n}.txt` } }] } });

describe("checkpoints and credits waits on the loop", () => {
  it("stops a looping task at the checkpoint question and goes on after «continue»", async () => {
    h = harness([
      { reply: { content: "" } },
      { reply: { content: "" } },
      readMissing(1),
      readMissing(2),
      readMissing(3),
      readMissing(4),
      { reply: { content: "Не нашла файлов." } },
    ]);
    const r = runner({ usage: async () => ({}), continueTask: async () => ({}) });
    const cards = onCards(r, "a", () => r.answerPermission("a", true, false));
    const task = await r.start(options("a", "прочитай файлы"));
    expect(task.status).toBe("completed");
    const checkpoints = cards.filter((card) => card.call.name === "task_cost_checkpoint");
    expect(checkpoints.map((card) => card.title)).toEqual(["Последние 4 шага не дали результата. Продолжать?"]);
    expect(task.logs.some((entry) => entry.title === "Продолжаю по вашему решению")).toBe(true);
  });

  it("stops the task when the person declines the checkpoint", async () => {
    h = harness([
      { reply: { content: "" } },
      { reply: { content: "" } },
      readMissing(1),
      readMissing(2),
      readMissing(3),
      readMissing(4),
      { reply: { content: "x" } },
    ]);
    const r = runner({ usage: async () => ({}), continueTask: async () => ({}) });
    onCards(r, "b", (_index, request) => r.answerPermission("b", request.call.name !== "task_cost_checkpoint", false));
    const task = await r.start(options("b", "прочитай файлы"));
    expect(task.status).toBe("stopped");
    expect(task.summary).toMatch(/^Остановила задачу по вашему решению: несколько шагов подряд не дали результата\./);
  });

  it("waits for credits and resumes the same step when they come back", async () => {
    h = harness([{ error: { status: 402, code: "insufficient_credits", details: { available: 0 } } }, { reply: { content: "Готово после паузы." } }]);
    let polls = 0;
    const r = runner({ usage: async () => ({ balance: { credits_available: ++polls >= 3 ? 100 : 0 } }), continueTask: async () => ({}) });
    const task = await r.start(options("c", "привет"));
    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Готово после паузы.");
    expect(task.events.map((event) => event.kind)).toEqual(expect.arrayContaining(["credits_wait_started", "credits_wait_resolved"]));
    expect(polls).toBe(3);
    expect(task.creditsWait).toBeUndefined();
  });

  it("polls no more once the wait ended while a poll was on its way", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, advanceTimeDelta: 5 });
    try {
      h = harness([{ error: { status: 402, code: "insufficient_credits", details: { available: 0 } } }, { reply: { content: "Готово после паузы." } }]);
      const polls: ((reply: unknown) => void)[] = [];
      const r = runner({ usage: () => new Promise((resolve) => polls.push(resolve)), continueTask: async () => ({}) });
      const done = r.start(options("f", "привет"));
      await vi.waitFor(() => expect(polls).toHaveLength(1));
      // The balance grew (the runner heard it) while the first poll still waits for its answer.
      r.resumeCredits();
      expect((await done).status).toBe("completed");
      polls[0]({ balance: { credits_available: 0 } });
      await vi.advanceTimersByTimeAsync(1000);
      expect(polls).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("stops with the half-hour sentence when credits never come", async () => {
    h = harness([{ error: { status: 402, code: "insufficient_credits" } }]);
    const r = runner({ usage: async () => ({ balance: { credits_available: 0 } }), continueTask: async () => ({}) }, { pollMs: 5, expiryMs: 40 });
    const task = await r.start(options("d", "привет"));
    expect(task.status).toBe("stopped");
    expect(task.stopReason).toBe("credits");
    expect(task.summary).toMatch(/^Кредиты закончились и за полчаса не пополнились — остановила задачу\./);
  });

  it("asks the cost checkpoint again after an amendment and goes on only after «continue»", async () => {
    h = harness([
      { error: { status: 402, code: "task_cost_checkpoint", details: { taskCreditsUsed: 400000, stepCredits: 200000 } } },
      { when: { any_contains: "и ещё лист" }, reply: { content: "Продолжила с уточнением." } },
    ]);
    const continued: string[] = [];
    const r = runner({ usage: async () => ({}), continueTask: async (id) => void continued.push(id) });
    const cards = onCards(r, "e", (index) => {
      if (index === 0) r.amend("e", { id: "am1", text: "и ещё лист", source: "chat" });
      else r.answerPermission("e", true, false);
    });
    const task = await r.start(options("e", "сделай таблицу"));
    expect(cards).toHaveLength(2);
    expect(cards.every((card) => card.call.name === "task_cost_checkpoint")).toBe(true);
    expect(continued).toEqual([task.id]);
    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Продолжила с уточнением.");
  });
});
