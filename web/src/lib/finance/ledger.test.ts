// The ledger's tables: kopecks and money texts, occurrences, plan matching, the forecast, conversions and free money.
import { describe, expect, it } from "vitest";
import type { WireRecord } from "../vault/types";
import { expandOccurrences, nextOccurrence } from "./occurrences";
import { amountArgument, displayMoney, formatMoney, parseAmountInput } from "./money";
import { CARD_ACCOUNT, CASH_ACCOUNT, buildFinanceState, categoryId, serializeRecord, type FinanceRecord } from "./model";
import {
  accountBalances,
  balanceForecast,
  balanceHistory,
  detectRegularPayments,
  financeReport,
  planFromSuggestion,
  matchPlans,
  matchesSearch,
  monthOutlook,
  monthSummary,
  planOccurrences,
  typicalDailySpending,
} from "./ledger";
import { makeConverter } from "./rates";
import { dateOf, dayNumber, daysInMonth } from "./dates";
import { freeMoney, freeMoneyDisplay } from "./free";
import { periodOfRange, shiftPeriod, type FinancePeriod } from "./period";

let sequence = 0;
function wire(record: Partial<FinanceRecord> & { kind: FinanceRecord["kind"] }, deleted = false): WireRecord {
  sequence += 1;
  const id = record.id ?? `id-${sequence}`;
  const full = { ...record, id, updatedAt: record.updatedAt ?? sequence } as FinanceRecord;
  return { id, kind: record.kind, updatedAt: full.updatedAt, deleted, data: deleted ? null : serializeRecord(full) };
}
const op = (fields: Record<string, unknown>) =>
  wire({ kind: "operation", accountId: CARD_ACCOUNT, currency: "RUB", source: "form", createdAt: sequence, ...fields } as never);
const account = (fields: Record<string, unknown>) =>
  wire({ kind: "account", type: "card", currency: "RUB", openingBalance: 0, source: "manual", ...fields } as never);
const plan = (fields: Record<string, unknown>) =>
  wire({ kind: "plan", accountId: CARD_ACCOUNT, currency: "RUB", repeat: "none", createdAt: sequence, ...fields } as never);
const FOOD = categoryId("food");
const TAXI = categoryId("taxi");

describe("dates", () => {
  it("counts days as the calendar does, leap years and the years around 1970 included", () => {
    for (let day = -700_000; day <= 2_900_000; day += 37) {
      const date = dateOf(day);
      expect(dayNumber(date)).toBe(day);
    }
    for (const year of [1900, 1970, 2000, 2023, 2024, 2100]) {
      for (let month = 1; month <= 12; month += 1) expect(daysInMonth(year, month)).toBe(new Date(Date.UTC(year, month, 0)).getUTCDate());
    }
    expect(dayNumber("2024-02-29")).toBe(Math.floor(Date.UTC(2024, 1, 29) / 86_400_000));
    for (const bad of ["2023-02-29", "2024-13-01", "2024-00-10", "2024-1-01", "2024/01/01", "20240101xx", 20240101]) expect(dayNumber(bad)).toBeNull();
  });
});

describe("money", () => {
  it.each([
    [12345, "RUB", "123,45 ₽"],
    [-150000, "USD", "−1 500 USD"],
    [100, "RUB", "1 ₽"],
    [123456789, "EUR", "1 234 567,89 EUR"],
  ])("formats %i %s as %s", (kopecks, currency, text) => {
    expect(formatMoney(kopecks, currency)).toBe(text);
  });

  it.each([
    ["1 500", false, 150000],
    ["1\u00a0500,5 ₽", false, 150050],
    ["0,99", false, 99],
    ["1,999", false, null],
    ["−250", true, -25000],
    ["-250", false, null],
    ["abc", false, null],
  ])("reads the form input %j", (input, signed, kopecks) => {
    expect(parseAmountInput(input, signed)).toBe(kopecks);
  });

  it("reads tool amounts from numbers and texts", () => {
    expect(amountArgument(640)).toBe(64000);
    expect(amountArgument("1 500,50 ₽")).toBe(150050);
    expect(amountArgument("−20")).toBe(-2000);
    expect(amountArgument("много")).toBeNull();
  });

  it("shows BYN with its sign and the narrow symbol for roubles", () => {
    expect(displayMoney(150000, "RUB")).toMatch(/^1\s500\s₽$/);
    expect(displayMoney(150050, "BYN")).toContain("\u20c5");
    expect(displayMoney(-5000, "USD", "en")).toBe("−$50");
  });
});

describe("occurrences", () => {
  it.each([
    [
      "a monthly plan of 31 January",
      "2026-01-31",
      { freq: "month" as const },
      "2026-01-01",
      "2026-04-30",
      ["2026-01-31", "2026-02-28", "2026-03-31", "2026-04-30"],
    ],
    ["a leap February", "2024-01-31", { freq: "month" as const }, "2024-02-01", "2024-03-31", ["2024-02-29", "2024-03-31"]],
    [
      "a weekly rule from a Wednesday on Monday and Friday, three times",
      "2025-01-01",
      { freq: "week" as const, byDay: [1, 5], count: 3 },
      "2025-01-01",
      "2025-02-28",
      ["2025-01-03", "2025-01-06", "2025-01-10"],
    ],
    [
      "every second day until a date",
      "2026-03-01",
      { freq: "day" as const, interval: 2, until: "2026-03-07" },
      "2026-03-02",
      "2026-03-31",
      ["2026-03-03", "2026-03-05", "2026-03-07"],
    ],
    ["a count that includes the occurrences before the range", "2026-01-10", { freq: "month" as const, count: 3 }, "2026-03-01", "2026-12-31", ["2026-03-10"]],
    [
      "a yearly rule on 29 February",
      "2024-02-29",
      { freq: "year" as const },
      "2025-01-01",
      "2028-12-31",
      ["2025-02-28", "2026-02-28", "2027-02-28", "2028-02-29"],
    ],
    ["every two weeks on Tuesday", "2026-01-06", { freq: "week" as const, interval: 2 }, "2026-01-07", "2026-02-10", ["2026-01-20", "2026-02-03"]],
  ])("%s", (_name, start, rule, from, to, dates) => {
    expect(expandOccurrences(start, rule, from, to)).toEqual(dates);
  });

  it("leaves excluded dates out and finds the next one after them", () => {
    expect(expandOccurrences("2026-01-05", { freq: "week" }, "2026-01-01", "2026-01-31", ["2026-01-12"])).toEqual(["2026-01-05", "2026-01-19", "2026-01-26"]);
    expect(nextOccurrence("2026-01-05", { freq: "week" }, "2026-01-06", ["2026-01-12"])).toBe("2026-01-19");
    expect(nextOccurrence("2026-01-05", { freq: "week", count: 2 }, "2026-01-13")).toBeNull();
    expect(expandOccurrences("2026-13-01", { freq: "day" }, "2026-01-01", "2026-01-31")).toEqual([]);
  });
});

describe("the state", () => {
  it("lists the cash account only once it is used, and keeps a deleted built-in category as hidden", () => {
    const before = buildFinanceState([op({ type: "expense", amount: 100, date: "2026-03-01", categoryId: FOOD })]);
    expect(before.accounts.map((item) => item.name)).toEqual(["Карта"]);
    const after = buildFinanceState([
      op({ type: "expense", amount: 100, date: "2026-03-01", categoryId: FOOD }),
      op({ type: "income", amount: 100, date: "2026-03-01", accountId: CASH_ACCOUNT, categoryId: categoryId("salary") }),
      wire({ kind: "category", id: FOOD }, true),
    ]);
    expect(after.accounts.map((item) => item.name)).toEqual(["Карта", "Наличные"]);
    expect(after.categories.find((item) => item.id === FOOD)).toMatchObject({ hidden: true, system: true });
    expect(after.operations.find((item) => item.type === "expense")?.categoryId).toBe(FOOD);
  });

  it("moves an operation of an unknown category to «Прочее» of its direction, and ignores a broken record", () => {
    const state = buildFinanceState([
      op({ type: "income", amount: 500, date: "2026-03-01", categoryId: "gone" }),
      op({ type: "expense", amount: -5, date: "2026-03-01" }),
    ]);
    expect(state.operations).toHaveLength(1);
    expect(state.operations[0].categoryId).toBe(categoryId("otherIn"));
  });

  it("counts balances with transfers in two currencies and adjustments, and leaves archived accounts out", () => {
    const usd = account({ id: "usd", name: "Доллары", currency: "USD", openingBalance: 10000 });
    const old = account({ id: "old", name: "Старый", archived: true, openingBalance: 500 });
    const state = buildFinanceState([
      usd,
      old,
      op({ type: "transfer", accountId: "usd", currency: "USD", amount: 5000, toAccountId: CARD_ACCOUNT, toAmount: 450000, date: "2026-03-02" }),
      op({ type: "adjust", delta: -2000, date: "2026-03-03" }),
    ]);
    expect(accountBalances(state).map((item) => [item.account.id, item.balance])).toEqual([
      [CARD_ACCOUNT, 448000],
      ["usd", 5000],
    ]);
    expect(accountBalances(state, { includeArchived: true })).toHaveLength(3);
  });
});

describe("periods", () => {
  it.each<[string, string, FinancePeriod | null]>([
    ["2026-03-01", "2026-03-31", { kind: "month", month: "2026-03" }],
    ["2024-02-01", "2024-02-29", { kind: "month", month: "2024-02" }],
    ["2024-02-01", "2024-02-28", { kind: "range", from: "2024-02-01", to: "2024-02-28" }],
    ["2026-03-02", "2026-04-01", { kind: "range", from: "2026-03-02", to: "2026-04-01" }],
    ["2026-03-05", "2026-03-05", { kind: "range", from: "2026-03-05", to: "2026-03-05" }],
    ["2026-03-10", "2026-03-09", null],
    ["2026-02-30", "2026-03-09", null],
  ])("the range %s – %s is %j", (from, to, period) => {
    expect(periodOfRange(from, to)).toEqual(period);
  });

  it.each<[FinancePeriod, 1 | -1, FinancePeriod]>([
    [{ kind: "month", month: "2026-12" }, 1, { kind: "month", month: "2027-01" }],
    [{ kind: "month", month: "2026-01" }, -1, { kind: "month", month: "2025-12" }],
    // A range moves by its own length in days, over month and year edges.
    [{ kind: "range", from: "2026-03-01", to: "2026-03-15" }, 1, { kind: "range", from: "2026-03-16", to: "2026-03-30" }],
    [{ kind: "range", from: "2026-01-01", to: "2026-01-10" }, -1, { kind: "range", from: "2025-12-22", to: "2025-12-31" }],
    // Landing on exactly one calendar month shows that month.
    [{ kind: "range", from: "2026-04-01", to: "2026-05-01" }, -1, { kind: "month", month: "2026-03" }],
  ])("%j moved by %i is %j", (period, step, moved) => {
    expect(shiftPeriod(period, step)).toEqual(moved);
  });
});

describe("month summary and report", () => {
  const records = [
    op({ type: "expense", amount: 100000, date: "2026-03-05", categoryId: FOOD, counterparty: "Пятёрочка" }),
    op({ type: "income", amount: 20000, date: "2026-03-05", categoryId: FOOD, note: "возврат" }),
    op({ type: "expense", amount: 64000, date: "2026-03-06", categoryId: TAXI, counterparty: "Яндекс Go" }),
    op({ type: "income", amount: 8500000, date: "2026-03-10", categoryId: categoryId("salary") }),
    op({ type: "expense", amount: 50000, date: "2026-02-04", categoryId: FOOD }),
    op({ type: "expense", amount: 1000, date: "2026-03-07", currency: "USD", accountId: "usd" }),
    account({ id: "usd", name: "Доллары", currency: "USD" }),
  ];
  const state = buildFinanceState(records);

  it("counts an income in «Продукты» as a refund: it lowers the expense, the category and raises the day", () => {
    const summary = monthSummary(state, "2026-03", { today: "2026-03-10" });
    expect(summary.expense).toBe(100000 - 20000 + 64000);
    expect(summary.income).toBe(8500000);
    expect(summary.categories.expense[0]).toMatchObject({ categoryId: FOOD, amount: 80000, count: 2 });
    expect(summary.days.find((day) => day.date === "2026-03-05")?.net).toBe(-80000);
    expect(summary.currencies).toEqual(["RUB", "USD"]);
    expect(summary.pace).toEqual({ day: 10, previousMonth: "2026-02", previousExpense: 50000, difference: 144000 - 50000 });
  });

  it("converts other currencies with a converter and lists the ones without a rate", () => {
    const withRate = monthSummary(state, "2026-03", {
      today: "2026-03-10",
      convert: makeConverter({ date: "2026-03-10", base: "RUB", rates: { USD: 90 } }, "RUB"),
    });
    expect(withRate.expense).toBe(144000 + 90000);
    expect(withRate.converted).toBe(true);
    const without = monthSummary(state, "2026-03", { today: "2026-03-10", convert: makeConverter({ date: "2026-03-10", base: "RUB", rates: {} }, "RUB") });
    expect(without.unconverted).toEqual(["USD"]);
  });

  it("sums a custom range across a month edge, without the month's pace line", () => {
    const summary = monthSummary(state, "2026-02", { today: "2026-03-10", range: { from: "2026-02-04", to: "2026-03-05" } });
    expect(summary.days.map((day) => day.date)).toEqual(["2026-03-05", "2026-02-04"]);
    expect(summary.expense).toBe(50000 + 100000 - 20000);
    expect(summary.pace).toBeUndefined();
  });

  it("groups a report by counterparty and by month, and finds operations by digits and words", () => {
    const byCounterparty = financeReport(state, { from: "2026-03-01", to: "2026-03-31", groupBy: "counterparty" });
    expect(byCounterparty.rows.map((row) => [row.label, row.amount])).toEqual([
      ["Пятёрочка", 100000],
      ["Яндекс Go", 64000],
      ["—", -20000],
    ]);
    expect(financeReport(state, { from: "2026-02-01", to: "2026-03-31", groupBy: "month", type: "all" }).rows.map((row) => row.key)).toEqual([
      "2026-02",
      "2026-03",
    ]);
    const taxi = state.operations.find((item) => item.counterparty === "Яндекс Go")!;
    expect(matchesSearch(taxi, state, "64")).toBe(true);
    expect(matchesSearch(taxi, state, "такси")).toBe(true);
    expect(matchesSearch(taxi, state, "кафе")).toBe(false);
  });
});

describe("plans", () => {
  it("closes a monthly plan of 1000 ₽ by an expense of 1200 ₽ two days later, not by 1201 ₽ or four days later", () => {
    const base = [plan({ id: "p", type: "expense", amount: 100000, date: "2026-03-10", repeat: "month", categoryId: categoryId("home") })];
    const closes = (fields: Record<string, unknown>) =>
      matchPlans(buildFinanceState([...base, op({ type: "expense", categoryId: categoryId("home"), ...fields })]))
        .closed.get("p")
        ?.has("2026-03-10") === true;
    expect(closes({ amount: 120000, date: "2026-03-12" })).toBe(true);
    expect(closes({ amount: 120100, date: "2026-03-12" })).toBe(false);
    expect(closes({ amount: 100000, date: "2026-03-14" })).toBe(false);
  });

  it("lists open occurrences with overdue ones, and leaves skipped ones out", () => {
    const state = buildFinanceState([plan({ id: "rent", type: "expense", amount: 3000000, date: "2026-02-05", repeat: "month", skipped: ["2026-04-05"] })]);
    expect(planOccurrences(state, { from: "2026-02-20", to: "2026-05-31", today: "2026-03-10" }).map((item) => [item.date, item.overdue])).toEqual([
      ["2026-03-05", true],
      ["2026-05-05", false],
    ]);
  });

  it("suggests a regular payment seen in three months in a row, and not once a plan exists", () => {
    const months = ["2026-01-14", "2026-02-15", "2026-03-13"].map((date) =>
      op({ type: "expense", amount: 65000, date, categoryId: categoryId("comms"), counterparty: "Ростелеком" }),
    );
    const state = buildFinanceState(months);
    expect(detectRegularPayments(state, { today: "2026-03-20" })).toEqual([
      { type: "expense", categoryId: categoryId("comms"), counterparty: "Ростелеком", amount: 65000, day: 13, currency: "RUB", accountId: CARD_ACCOUNT },
    ]);
    const planned = buildFinanceState([
      ...months,
      plan({ type: "expense", amount: 65000, date: "2026-04-13", repeat: "month", categoryId: categoryId("comms"), counterparty: "ростелеком" }),
    ]);
    expect(detectRegularPayments(planned, { today: "2026-03-20" })).toEqual([]);
  });
});

describe("forecast", () => {
  it("adds no daily spending with less than two weeks of history", () => {
    const state = buildFinanceState([
      account({ id: CARD_ACCOUNT, name: "Карта", openingBalance: 1000000 }),
      op({ type: "expense", amount: 50000, date: "2026-03-05", categoryId: FOOD }),
    ]);
    const forecast = balanceForecast(state, { today: "2026-03-12", until: "2026-03-31", currency: "RUB" });
    expect(forecast.daily).toBe(0);
    expect(forecast.end).toBe(950000);
  });

  it("walks the typical spending and the plan payments, the overdue one on today, and finds the lowest day", () => {
    const history = Array.from({ length: 30 }, (_, index) =>
      op({ type: "expense", amount: 10000, date: `2026-02-${String((index % 28) + 1).padStart(2, "0")}`, categoryId: FOOD }),
    );
    const state = buildFinanceState([
      account({ id: CARD_ACCOUNT, name: "Карта", openingBalance: 2000000 }),
      ...history,
      plan({ type: "expense", amount: 300000, date: "2026-03-08", categoryId: categoryId("home") }),
      plan({ type: "income", amount: 1000000, date: "2026-03-05" }),
    ]);
    const typical = typicalDailySpending(state, matchPlans(state), "2026-03-01", "RUB");
    expect(typical.days).toBe(28);
    const forecast = balanceForecast(state, { today: "2026-03-06", until: "2026-03-09", currency: "RUB" });
    const start = 2000000 - 300000;
    expect(forecast.points[0]).toMatchObject({ date: "2026-03-06", balance: start + 1000000 });
    expect(forecast.points[2]).toMatchObject({ date: "2026-03-08", balance: start + 1000000 - 2 * forecast.daily - 300000 });
    expect(forecast.lowest).toEqual({ date: "2026-03-09", balance: forecast.end });
  });

  it("goes back day by day in the balance history and sums the months' outlook", () => {
    const state = buildFinanceState([
      account({ id: CARD_ACCOUNT, name: "Карта", openingBalance: 100000 }),
      op({ type: "income", amount: 50000, date: "2026-03-03", categoryId: categoryId("salary") }),
    ]);
    expect(balanceHistory(state, { from: "2026-03-02", today: "2026-03-04", currency: "RUB" })).toEqual([
      { date: "2026-03-02", balance: 100000 },
      { date: "2026-03-03", balance: 150000 },
      { date: "2026-03-04", balance: 150000 },
    ]);
    const [march] = monthOutlook(state, { today: "2026-03-04", currency: "RUB", months: ["2026-03"] });
    expect(march).toMatchObject({ income: { fact: 50000, expected: 0 }, result: 50000 });
  });
});

describe("free money", () => {
  it("rounds a converted result to whole units, marks it approximate, and lists a currency without a rate", () => {
    const state = buildFinanceState([
      account({ id: CARD_ACCOUNT, name: "Карта", openingBalance: 1234567 }),
      account({ id: "usd", name: "USD", currency: "USD", openingBalance: 1050 }),
      account({ id: "thb", name: "THB", currency: "THB", openingBalance: 100000 }),
      plan({ type: "expense", amount: 500000, date: "2026-03-20", categoryId: categoryId("home") }),
    ]);
    const result = freeMoney(state, { today: "2026-03-17", rates: { date: "2026-03-17", base: "RUB", rates: { USD: 92.5 } } });
    expect(result).toMatchObject({ balance: 1234567 + 97125, expense: 500000, days: 15, missing: ["THB"], converted: true });
    const shown = freeMoneyDisplay(result);
    expect(shown.approximate).toBe(true);
    expect(shown.free % 100).toBe(0);
    expect(shown.perDay % 100).toBe(0);
  });

  it("turns a suggestion into a monthly plan on the next such day, on an account of its currency", () => {
    const usd = account({ id: "usd", name: "Dollars", currency: "USD" });
    const archived = account({ id: "old", name: "Старая", archived: true });
    const suggestion = { type: "expense" as const, categoryId: categoryId("comms"), counterparty: "Ростелеком", amount: 65000, currency: "RUB" };
    const cases: [string, { day: number; accountId: string }, string | null, string | null][] = [
      // today, suggestion, plan date, plan account
      ["2026-03-10", { day: 13, accountId: CASH_ACCOUNT }, "2026-03-13", CASH_ACCOUNT],
      ["2026-03-13", { day: 13, accountId: CASH_ACCOUNT }, "2026-04-13", CASH_ACCOUNT],
      ["2026-01-31", { day: 31, accountId: CARD_ACCOUNT }, "2026-02-28", CARD_ACCOUNT],
      ["2026-01-20", { day: 31, accountId: CARD_ACCOUNT }, "2026-01-31", CARD_ACCOUNT],
      ["2026-12-20", { day: 5, accountId: CARD_ACCOUNT }, "2027-01-05", CARD_ACCOUNT],
      // The account of the latest expense is archived: the default one takes it.
      ["2026-03-10", { day: 13, accountId: "old" }, "2026-03-13", CARD_ACCOUNT],
    ];
    const state = buildFinanceState([
      usd,
      archived,
      account({ id: CARD_ACCOUNT, name: "Карта" }),
      account({ id: CASH_ACCOUNT, name: "Наличные", type: "cash" }),
    ]);
    for (const [today, fields, date, accountId] of cases) {
      const made = planFromSuggestion(state, { ...suggestion, ...fields }, { today, newId: () => "new", now: 1 });
      expect([today, made?.date ?? null, made?.accountId ?? null]).toEqual([today, date, accountId]);
      expect(made).toMatchObject({
        kind: "plan",
        type: "expense",
        repeat: "month",
        amount: 65000,
        currency: "RUB",
        counterparty: "Ростелеком",
        source: "form",
      });
    }
    // Only dollar accounts are left: a rouble amount is not put on them.
    const dollarsOnly = buildFinanceState([
      usd,
      account({ id: CARD_ACCOUNT, name: "Карта", archived: true }),
      account({ id: CASH_ACCOUNT, name: "Наличные", archived: true }),
    ]);
    expect(
      planFromSuggestion(dollarsOnly, { ...suggestion, day: 13, accountId: CARD_ACCOUNT }, { today: "2026-03-10", newId: () => "new", now: 1 }),
    ).toBeNull();
  });
});
