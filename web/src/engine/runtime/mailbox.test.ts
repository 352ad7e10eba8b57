// `email_connect` shows the mailbox card and waits: connected, declined, or left when the person moves on.
import { afterEach, describe, expect, it } from "vitest";
import { TaskRunner } from "../runner/runner";
import { harness, taskOptions, type Harness } from "../testing/harness";
import type { ConnectAnswer } from "../runner/runner";

let h: Harness;
afterEach(() => h?.dispose());

const script = () => [
  {
    when: { call_id_suffix: "-1" },
    reply: { finish_reason: "tool_calls", tool_calls: [{ id: "m1", name: "email_connect", arguments: { provider: "yandex" } }] },
  },
  { when: { last_role: "tool" }, reply: { content: "Готово." } },
];

/** Runs a mail task and answers its card with `answer` (or leaves it to `onCard`). */
async function run(onCard: (runner: TaskRunner) => void) {
  h = harness(script());
  const runner = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => true });
  let seen = false;
  const cards: unknown[] = [];
  runner.subscribe(() => {
    const card = runner.pendingConnect("a");
    if (card !== null && !seen) {
      seen = true;
      cards.push(card.request);
      queueMicrotask(() => onCard(runner));
    }
  });
  const task = await runner.start(taskOptions("a", "проверь почту и найди счёт"));
  return { task, cards, runner };
}

describe("the mailbox card of a task", () => {
  it.each<[string, ConnectAnswer, object]>([
    ["connected", { connected: true, account: "ivan@yandex.ru" }, { ok: true, data: { connected: true, account: "ivan@yandex.ru" } }],
    [
      "declined",
      { connected: false, reason: "Пользователь отказался подключать ящик", code: "declined" },
      {
        ok: false,
        error:
          "Пользователь отказался подключать ящик. Без доступа к ящику почту не проверить: скажи это пользователю и предложи прислать письмо текстом или файлом.",
        errorCode: "declined",
      },
    ],
  ])("%s: the card's answer is the tool's result", async (_name, answer, result) => {
    const { task, cards } = await run((runner) => runner.answerConnect("a", answer));
    expect(cards).toEqual([expect.objectContaining({ provider: "yandex", providers: ["yandex", "mailru", "imap"] })]);
    expect(task.status).toBe("completed");
    expect(task.toolCalls.find((record) => record.call.name === "email_connect")?.result).toMatchObject(result);
  });

  it("an amendment ends the wait as another task, and the card goes away", async () => {
    const { task, runner } = await run((r) => r.amend("a", { id: "x", text: "лучше сделай отчёт", source: "chat" }));
    expect(runner.pendingConnect("a")).toBeNull();
    expect(task.toolCalls.find((record) => record.call.name === "email_connect")?.result).toMatchObject({ ok: false, errorCode: "other_task" });
  });
});
