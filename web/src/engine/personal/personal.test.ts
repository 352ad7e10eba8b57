// The section tools in a task: a scripted model records an expense, lists tomorrow's events and remembers a
// fact through the shared stores; the safeguards stop an amount the user never gave; what is offered runs.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TaskRunner } from "../runner/runner";
import { harness, taskOptions, type Harness } from "../testing/harness";
import { advisoryHooks } from "../advisory/hooks";
import { withPersonalHooks } from "./hooks";
import { FinanceVault } from "../../lib/finance/store";
import { CalendarVault } from "../../lib/calendar/store";
import { MemoryStore } from "../../lib/memory/store";
import { backendTransport } from "../../lib/vault/transport";
import { memoryStorage } from "../../lib/vault/storage";
import { vaultBackend } from "../../lib/vault/testing";
import { addDays, localDate } from "../../lib/finance/dates";
import { CARD_ACCOUNT, categoryId } from "../../lib/finance/model";
import { planUndo, taskUndo } from "../../lib/vault/undo";
import type { AgentTask } from "../types";

let h: Harness;
let backend: ReturnType<typeof vaultBackend>;
beforeEach(() => localStorage.clear());
afterEach(() => h?.dispose());

function setup(steps: Parameters<typeof harness>[0]) {
  h = harness(steps);
  backend = vaultBackend();
  h.fake.handle("api_request", (args) => backend.answer(String(args?.method), String(args?.path), args?.body));
  const finance = new FinanceVault({ userId: "u1", transport: backendTransport("finance"), storage: memoryStorage() });
  const calendar = new CalendarVault({ userId: "u1", transport: backendTransport("calendar"), storage: memoryStorage(), zone: "Europe/Moscow" });
  const memory = new MemoryStore({ userId: "u1", transport: backendTransport("memory"), storage: memoryStorage() });
  const runner = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false, hooks: withPersonalHooks(advisoryHooks()) });
  return { finance, calendar, memory, runner };
}

const FEATURES = { finance: true, memory: true, sections: { calendar: true, notes: true } };
const call = (id: string, name: string, args: Record<string, unknown>) => ({ id, name, arguments: args });

describe("a task with the section tools", () => {
  it("adds an expense, lists tomorrow's events and adds a memory entry, all through the shared stores", async () => {
    const tomorrow = addDays(localDate(), 1);
    const { finance, calendar, memory, runner } = setup([
      {
        when: { has_tools: true, last_role: "user" },
        reply: {
          tool_calls: [
            call("f1", "finance_add", { operations: [{ type: "expense", amount: 1500, counterparty: "Яндекс Go", category: "Такси" }] }),
            call("c1", "calendar_query", { from: tomorrow, to: tomorrow }),
            call("m1", "memory", { command: "add", kind: "about", text: "Работает в 1С" }),
          ],
        },
      },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Записала такси, завтра у вас стоматолог в 15:00, запомнила про 1С." } },
    ]);
    backend
      .server("finance")
      .writeFromElsewhere(CARD_ACCOUNT, "account", { name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual" }, 1);
    backend
      .server("calendar")
      .writeFromElsewhere("dentist", "event", { title: "Стоматолог", allDay: false, start: `${tomorrow}T15:00`, tz: "Europe/Moscow", source: "form" }, 1);
    await Promise.all([finance.load(), calendar.load(), memory.load()]);

    const task = await runner.start(
      taskOptions("a", "запиши расход 1 500 ₽ на такси, что у меня завтра? и запомни, что я работаю в 1С", {
        features: FEATURES,
        stores: { finance: () => finance, calendar: () => calendar },
        memory: { store: memory, channel: "pc", chatId: "a", allowDevice: true },
      }),
    );

    expect(task.status).toBe("completed");
    const [expense] = finance.state.operations;
    expect(expense).toMatchObject({ type: "expense", amount: 150000, categoryId: categoryId("taxi"), source: "agent", counterparty: "Яндекс Go" });
    expect(backend.server("finance").records.get(expense.id)?.data).toMatchObject({ amount: 150000 });
    const query = task.toolCalls.find((record) => record.call.name === "calendar_query")!;
    expect(query.result).toMatchObject({ ok: true, data: { days: [{ date: tomorrow, items: [{ id: "dentist", title: "Стоматолог", time: "15:00" }] }] } });
    expect(memory.entries().map((entry) => entry.text)).toEqual(["Работает в 1С"]);
    expect(task.memoryChanges).toEqual([{ action: "add", text: "Работает в 1С" }]);
    // The model saw the ledger, the calendar's date lines and the memory rules with the block.
    const system = String(h.model.requests[0].messages[0].content);
    expect(system).toContain("Учёт финансов человека — названия для finance_*");
    expect(system).toContain("Память. В конце этого промпта — блок «Память»");
    expect(system).toMatch(/Сейчас .+ \(Europe\/Moscow\)\./);
  });

  it("stops a write of an amount the user did not give, and writes it once the user confirms it", async () => {
    const { finance, runner } = setup([
      {
        when: { has_tools: true, last_role: "user" },
        reply: { tool_calls: [call("f1", "finance_add", { operations: [{ type: "expense", amount: 2000, category: "Такси" }] })] },
      },
      {
        when: { has_tools: true, last_contains: "needs_confirmation" },
        reply: {
          tool_calls: [
            call("q1", "ask_user", { questions: [{ question: "Записать такси на 2 000 ₽?", options: [{ label: "Да, 2 000 ₽" }, { label: "Нет" }] }] }),
          ],
        },
      },
      {
        when: { has_tools: true, last_contains: "Да, 2 000" },
        reply: { tool_calls: [call("f2", "finance_add", { operations: [{ type: "expense", amount: 2000, category: "Такси" }], confirmed: true })] },
      },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Записала." } },
    ]);
    backend
      .server("finance")
      .writeFromElsewhere(CARD_ACCOUNT, "account", { name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual" }, 1);
    runner.subscribe(() => {
      if (runner.pendingQuestion("a") !== null) queueMicrotask(() => runner.answerQuestion("a", { "Записать такси на 2 000 ₽?": "Да, 2 000 ₽" }));
    });
    const task = await runner.start(taskOptions("a", "запиши такси 1 500", { features: FEATURES, stores: { finance: () => finance } }));

    const [first, , second] = task.toolCalls.filter((record) => record.call.name === "finance_add" || record.call.name === "ask_user");
    expect(first.result).toMatchObject({ ok: false, data: { needs_confirmation: ["1: 2 000 ₽ — этой суммы нет в сообщении человека"] } });
    expect(second.result.ok).toBe(true);
    expect(finance.state.operations.map((operation) => operation.amount)).toEqual([200000]);
  });

  it("a retry of a failed task does not write again what the failed attempt wrote; a new task does", async () => {
    const add = (task: string, id: string) => ({
      when: { task_id: task, has_tools: true, last_role: "user" },
      reply: { tool_calls: [call(id, "finance_add", { operations: [{ type: "expense", amount: 1500, category: "Такси" }] })] },
    });
    const end = (task: string) => ({ when: { task_id: task, has_tools: true, last_role: "tool" }, reply: { content: "Готово." } });
    // The retry's model makes a call of another id: its record would be new, but the scope says it is done.
    const { finance, runner } = setup([add("first", "f1"), end("first"), add("second", "f7"), end("second"), add("third", "f8"), end("third")]);
    backend
      .server("finance")
      .writeFromElsewhere(CARD_ACCOUNT, "account", { name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual" }, 1);
    const options = { features: FEATURES, stores: { finance: () => finance } };
    const failed = await runner.start(taskOptions("a", "запиши такси 1 500", { ...options, taskId: "first" }));
    expect(finance.state.operations).toHaveLength(1);

    const retry = await runner.start(taskOptions("a", "запиши такси 1 500", { ...options, taskId: "second", source: "retry", operationScope: failed.id }));
    const refused = retry.toolCalls.find((record) => record.call.name === "finance_add")!;
    expect(refused.result).toMatchObject({ ok: false, data: { retry: [expect.stringContaining("1 500")] } });
    expect(retry.operationScope).toBe("first");
    expect(finance.state.operations).toHaveLength(1);

    const again = await runner.start(taskOptions("a", "запиши такси 1 500", { ...options, taskId: "third" }));
    expect(again.toolCalls.find((record) => record.call.name === "finance_add")!.result.ok).toBe(true);
    expect(finance.state.operations).toHaveLength(2);
  });

  it("keeps with each write what undo needs, out of the model's sight; a stored task undoes only while its records are untouched", async () => {
    const tomorrow = addDays(localDate(), 1);
    const { finance, calendar, runner } = setup([
      {
        when: { has_tools: true, last_role: "user" },
        reply: {
          tool_calls: [
            call("f1", "finance_add", { operations: [{ type: "expense", amount: 640, category: "Такси" }] }),
            call("c1", "calendar_edit", { id: "dentist", title: "Стоматолог, кабинет 4" }),
          ],
        },
      },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Готово." } },
    ]);
    backend
      .server("finance")
      .writeFromElsewhere(CARD_ACCOUNT, "account", { name: "Карта", type: "card", currency: "RUB", openingBalance: 0, source: "manual" }, 1);
    const dentist = { title: "Стоматолог", allDay: false, start: `${tomorrow}T15:00`, tz: "Europe/Moscow", source: "form" };
    backend.server("calendar").writeFromElsewhere("dentist", "event", dentist, 1);
    await Promise.all([finance.load(), calendar.load()]);
    const task = await runner.start(
      taskOptions("a", "такси 640 и в стоматологии кабинет 4", { features: FEATURES, stores: { finance: () => finance, calendar: () => calendar } }),
    );
    expect(task.status).toBe("completed");
    const [expense] = finance.state.operations;
    for (const message of h.model.requests[1].messages) expect(String(message.content)).not.toContain('"undo"');

    // A later session: the task as read back from storage.
    const stored = JSON.parse(JSON.stringify(task)) as AgentTask;
    const financeUndo = taskUndo("finance", stored)!;
    expect(planUndo(financeUndo, finance.records)).toEqual({ kind: "ready", steps: [{ id: expense.id, kind: "operation", action: "remove" }] });
    const calendarUndo = taskUndo("calendar", stored)!;
    expect(planUndo(calendarUndo, calendar.records)).toMatchObject({
      kind: "ready",
      steps: [{ id: "dentist", action: "restore", data: { title: "Стоматолог" } }],
    });
    // The user renamed the event again since: undo would wipe that edit, so it is refused.
    await calendar.putData("dentist", "event", { ...calendar.records.get("dentist")!.data, title: "Стоматолог, кабинет 5" });
    expect(planUndo(calendarUndo, calendar.records)).toEqual({ kind: "changed" });
    // A task stored before undo entries were kept offers no undo.
    const legacy = { ...stored, toolCalls: stored.toolCalls.map((record) => ({ ...record, result: { ...record.result, undo: undefined } })) };
    expect(taskUndo("finance", legacy)).toBeNull();
  });

  it("offers the section tools only when their features are on, and runs them on a store of its own", async () => {
    const { runner } = setup([
      {
        when: { has_tools: true, last_role: "user" },
        reply: { tool_calls: [call("n1", "notes_add", { text: "молоко\nхлеб", title: "Покупки" }), call("f1", "finance_query", {})] },
      },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Готово." } },
    ]);
    const task = await runner.start(taskOptions("a", "запиши список покупок", { features: { sections: { notes: true } } }));

    const offered = (h.model.requests[0].tools as { function: { name: string } }[]).map((tool) => tool.function.name);
    expect(offered).toEqual(expect.arrayContaining(["notes_query", "notes_add", "notes_edit"]));
    expect(offered.filter((name) => name.startsWith("finance_") || name.startsWith("calendar_") || name === "memory")).toEqual([]);
    const notes = task.toolCalls.find((record) => record.call.name === "notes_add")!;
    expect(notes.result).toMatchObject({ ok: true, data: { written: [{ title: "Покупки" }] } });
    expect([...backend.server("notes").records.values()].map((record) => record.data?.body)).toEqual(["молоко\nхлеб"]);
    const refused = h.model.requests[1].messages.find((message) => message.tool_call_id === "f1");
    expect(String(refused?.content)).toContain("Tool finance_query отключён");
  });
});
