// The section tools one call at a time: operation ids and replays, amounts in the user's words, the gate's
// refusals, and the edge cases of the finance, notes and calendar tools.
import { beforeEach, describe, expect, it } from "vitest";
import { FinanceVault } from "../../lib/finance/store";
import { NotesVault } from "../../lib/notes/store";
import { CalendarVault } from "../../lib/calendar/store";
import { MemoryVaultServer } from "../../lib/vault/testing";
import { memoryStorage } from "../../lib/vault/storage";
import { CARD_ACCOUNT } from "../../lib/finance/model";
import { zonedToUtc } from "../../lib/calendar/zones";
import { amountCandidates, confirmationGate, derivedId, isRefusal, mentionsAmount, type ConfirmationGate } from "./safeguards";
import { runFinanceTool, type FinanceToolContext } from "./finance-tools";
import { runNotesTool } from "./notes-tools";
import { runCalendarTool } from "./calendar-tools";

const CLOSED: ConfirmationGate = { allowed: false, asked: "", answers: [] };
const TODAY = "2026-03-10";

describe("safeguards", () => {
  it("derives the same UUID-shaped id from the same operation", () => {
    const id = derivedId("task:3:call_1#0");
    expect(id).toBe(derivedId("task:3:call_1#0"));
    expect(id).not.toBe(derivedId("task:3:call_1#1"));
    expect(id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it.each([
    ["потратила полторы тысячи на такси", 150000, true],
    ["потратила полторы тысячи на такси", 160000, false],
    ["кофе 1.500", 150, true],
    ["кофе 1.500", 150000, true],
    ["зарплата 85 000", 8500000, true],
    ["зарплата 85 000", 8500, true],
    ["ремонт 12к", 1200000, true],
    ["машина за 2,5 млн", 250000000, true],
    ["двести пятьдесят рублей", 25000, true],
    ["триста тысяч", 30000000, true],
  ])("reads «%s» as mentioning %i kopecks: %s", (text, kopecks, expected) => {
    expect(mentionsAmount(text, kopecks)).toBe(expected);
  });

  it("takes «нет, не надо» as a refusal, so confirmed: true stays without effect", () => {
    expect(isRefusal("нет, не надо")).toBe(true);
    expect(isRefusal("Не записывать")).toBe(true);
    expect(isRefusal("Записывать с чеков сразу")).toBe(false);
    expect(isRefusal("не надо")).toBe(true);
    const asked = { kind: "tool" as const, name: "finance_add", ok: false, data: { needs_confirmation: ["1: 2 000 ₽ — этой суммы нет в сообщении человека"] } };
    expect(confirmationGate("finance_add", [asked, { kind: "answer", texts: ["нет, не надо"] }]).allowed).toBe(false);
    expect(confirmationGate("finance_add", [asked, { kind: "answer", texts: ["Да"] }]).allowed).toBe(true);
    expect(confirmationGate("calendar_add", [asked, { kind: "answer", texts: ["Да"] }]).allowed).toBe(false);
    expect([...amountCandidates("1 234 567")]).toEqual(expect.arrayContaining([123456700, 100, 23400, 56700]));
  });
});

describe("finance tools", () => {
  let server: MemoryVaultServer;
  let store: FinanceVault;
  beforeEach(async () => {
    server = new MemoryVaultServer();
    server.writeFromElsewhere(CARD_ACCOUNT, "account", { name: "Карта", type: "card", currency: "RUB", openingBalance: 500000, source: "manual" }, 1);
    server.writeFromElsewhere("savings", "account", { name: "Накопительный", type: "deposit", currency: "RUB", openingBalance: 0, source: "manual" }, 1);
    store = new FinanceVault({ userId: "u1", transport: server.transport(), storage: memoryStorage() });
    await store.sync();
  });
  const context = (userText: string, extra: Partial<FinanceToolContext> = {}): FinanceToolContext => ({
    sync: store,
    today: TODAY,
    userText,
    rates: async () => null,
    confirmation: CLOSED,
    op: { id: "t:1:c1", scope: "t" },
    ...extra,
  });

  it("passes a transfer between two rouble accounts with an equal to_amount and refuses another one", async () => {
    const transfer = (to_amount: number) =>
      runFinanceTool(
        "finance_add",
        { operations: [{ type: "transfer", amount: 1000, account: "Карта", to_account: "Накопительный", to_amount }] },
        context("перевела 1000 на накопительный"),
      );
    expect(await transfer(1000)).toMatchObject({ ok: true });
    expect(await transfer(900)).toMatchObject({ ok: false, error: expect.stringContaining("to_amount — только для перевода между счетами в разных валютах") });
  });

  it("answers a balance that already matches with nothing written", async () => {
    expect(await runFinanceTool("finance_add", { operations: [{ type: "balance", amount: 5000, account: "Карта" }] }, context("на карте 5000"))).toEqual({
      ok: true,
      data: { written: [], note: "Остаток уже такой — корректировка не нужна" },
    });
  });

  it("writes a replayed call once and answers with the same ids", async () => {
    const args = { operations: [{ type: "expense", amount: 640, category: "Такси" }] };
    const first = (await runFinanceTool("finance_add", args, context("такси 640"))) as { ok: true; data: { finance: { written: string[] } } };
    const again = (await runFinanceTool("finance_add", args, context("такси 640"))) as { ok: true; data: { finance: { written: string[] } } };
    expect(again.data.finance.written).toEqual(first.data.finance.written);
    expect([...server.records.values()].filter((record) => record.kind === "operation")).toHaveLength(1);
  });

  it("makes a future expense a plan, refuses moving a one-time plan to the past and moves a repeating one forward", async () => {
    const added = (await runFinanceTool(
      "finance_add",
      { operations: [{ type: "expense", amount: 8900, date: "2026-03-28", category: "Авто", counterparty: "ОСАГО" }] },
      context("28-го ОСАГО 8 900"),
    )) as {
      ok: true;
      data: { finance: { planned: string[] } };
    };
    const [plan] = added.data.finance.planned;
    const edit = (args: Record<string, unknown>) =>
      runFinanceTool("finance_edit", { id: plan, ...args }, context("перенеси", { op: { id: `t:2:${JSON.stringify(args)}`, scope: "t" } }));
    expect(await edit({ date: "2026-03-01" })).toMatchObject({
      ok: false,
      error: expect.stringContaining("дата 2026-03-01 прошла — план бывает только впереди"),
    });
    expect(await edit({ repeat: "month", date: "2026-02-28" })).toMatchObject({ ok: true, data: { after: { date: "2026-03-28", repeat: "month" } } });
    expect(await edit({ skip: "2026-04-15" })).toMatchObject({
      ok: false,
      error: expect.stringContaining("у плана нет платежа 2026-04-15; ближайшие: 2026-03-28, 2026-04-28, 2026-05-28"),
    });
  });

  it("asks about a big unconfirmed amount and an account in another currency", async () => {
    expect(
      await runFinanceTool("finance_add", { operations: [{ type: "income", amount: 2_000_000, category: "Зарплата" }] }, context("пришло 2 000 000")),
    ).toMatchObject({
      ok: false,
      data: { needs_confirmation: ["1: 2 000 000 ₽ — больше 1 000 000 ₽"] },
    });
    expect(await runFinanceTool("finance_add", { operations: [{ type: "expense", amount: 10, currency: "USD" }] }, context("10 долларов"))).toMatchObject({
      ok: false,
      error: expect.stringContaining("счёт «Карта» в RUB, а сумма в USD"),
    });
  });
});

describe("notes tools", () => {
  let store: NotesVault;
  beforeEach(async () => {
    store = new NotesVault({ userId: "u1", transport: new MemoryVaultServer().transport(), storage: memoryStorage() });
    await store.put({ id: "long", updatedAt: 0, title: "Длинная", body: "а".repeat(9000), source: "form", createdAt: "2026-01-01T00:00:00.000Z", extra: {} });
    await store.put({
      id: "list",
      updatedAt: 0,
      title: "Список",
      body: "- [ ] хлеб\n- [ ] хлеб",
      source: "form",
      createdAt: "2026-01-01T00:00:00.000Z",
      extra: {},
    });
  });
  const run = (name: string, args: Record<string, unknown>) =>
    runNotesTool(name, args, { sync: store, now: new Date("2026-03-10T10:00:00Z"), op: { id: `t:1:${name}`, scope: "t" } });

  it("pages a long note: offset 8000 of 9000 characters gives the last 1000 and no next offset", async () => {
    const result = (await run("notes_query", { id: "LONG", offset: 8000 })) as { ok: true; data: Record<string, unknown> };
    expect((result.data.body as string).length).toBe(1000);
    expect(result.data.next_offset).toBeUndefined();
    expect(await run("notes_query", { id: "long", offset: 9000 })).toEqual({ ok: false, error: "offset за концом: в заметке 9000 знаков" });
  });

  it("refuses a fragment that occurs twice, restoring a note not in the trash, and appends to a list", async () => {
    expect(await run("notes_edit", { id: "list", replace: { find: "хлеб", with: "батон" } })).toEqual({
      ok: false,
      error: "replace: фрагмент встречается 2 раза — возьми длиннее, чтобы он был один",
    });
    expect(await run("notes_edit", { id: "list", restore: true })).toMatchObject({ ok: false, error: expect.stringContaining("Эта заметка не в корзине") });
    expect(await run("notes_edit", { id: "list", append: "молоко" })).toMatchObject({
      ok: true,
      data: { written: [{ change: ["append"], added: ["молоко"] }] },
    });
  });
});

describe("calendar tools", () => {
  const now = zonedToUtc("2026-03-05T12:00", "Europe/Moscow");
  let store: CalendarVault;
  beforeEach(() => {
    store = new CalendarVault({ userId: "u1", transport: new MemoryVaultServer().transport(), storage: memoryStorage(), zone: "Europe/Moscow" });
  });
  const run = (name: string, args: Record<string, unknown>, userText: string, id = "c1") =>
    runCalendarTool(name, args, { sync: store, now, tz: "Europe/Moscow", userText, confirmation: CLOSED, op: { id: `t:1:${id}`, scope: "t" } });

  it("drops a reminder 15 minutes before an event that starts in 10 minutes, with the past-reminder note", async () => {
    const result = await run("calendar_add", { items: [{ kind: "event", title: "Созвон", in_minutes: 10, remind: 15 }] }, "через 10 минут созвон");
    expect(result).toMatchObject({ ok: true, data: { written: [{ note: "напоминание за 15 минут уже в прошлом — не поставлено" }] } });
    expect(store.state.events[0].remind).toBeUndefined();
  });

  it("refuses a duplicate of an event already there and asks for the scope of a repeating one", async () => {
    await run("calendar_add", { kind: "event", title: "Планёрка", date: "2026-03-09", time: "10:00", repeat: "week" }, "каждый понедельник в 10 планёрка");
    expect(
      await run("calendar_add", { kind: "event", title: "планёрка", date: "2026-03-16", time: "10:00" }, "в понедельник 16-го в 10 планёрка", "c2"),
    ).toMatchObject({ ok: false, data: { duplicate: [{ title: "Планёрка" }] } });
    const id = store.state.events[0].id;
    expect(await run("calendar_edit", { id, time: "11:00" }, "перенеси на 11", "c3")).toMatchObject({
      ok: false,
      error: expect.stringContaining('укажи scope — "one"'),
    });
    const moved = await run("calendar_edit", { id, time: "11:00", scope: "one", occurrence: "2026-03-16" }, "16-го перенеси на 11", "c4");
    expect(moved).toMatchObject({ ok: true });
    expect(store.state.events.map((event) => [event.start, event.skip ?? []])).toEqual([
      ["2026-03-09T10:00", ["2026-03-16"]],
      ["2026-03-16T11:00", []],
    ]);
  });
});
