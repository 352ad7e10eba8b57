// The plan tab's balance chart as a slider: keys step from the first forecast day, jump to the ends and clear;
// a mouse shows the day under it; the readout names the day's balance and its plan payments.
import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, expect, it } from "vitest";
import { ru } from "../../../lib/i18n/ru";
import { FinanceVault } from "../../../lib/finance/store";
import { CARD_ACCOUNT, buildFinanceState, serializeRecord, type FinanceRecord } from "../../../lib/finance/model";
import { displayMoney } from "../../../lib/finance/money";
import { makeConverter } from "../../../lib/finance/rates";
import { MemoryVaultServer } from "../../../lib/vault/testing";
import { memoryStorage } from "../../../lib/vault/storage";
import { renderInPage } from "../../common/render";
import { PlanTab, chartKey } from "./PlanTab";

const texts = ru.finance.plan;

afterEach(cleanup);

let sequence = 0;
const wire = (record: Record<string, unknown>) => {
  sequence += 1;
  const full = { id: `id-${sequence}`, updatedAt: sequence, createdAt: sequence, ...record } as unknown as FinanceRecord;
  return { id: full.id, kind: full.kind, updatedAt: sequence, deleted: false, data: serializeRecord(full) };
};

it.each<[string, number | null, number | null | undefined]>([
  // Nothing chosen yet: the keys move from the first forecast day (index 5 here).
  ["ArrowRight", null, 6],
  ["ArrowLeft", null, 4],
  ["ArrowRight", 9, 9],
  ["ArrowLeft", 0, 0],
  ["Home", 7, 0],
  ["End", 2, 9],
  ["Escape", 3, null],
  ["Enter", 3, undefined],
])("the chart takes %s from %s to %s", (key, selected, next) => {
  expect(chartKey(key, selected, 5, 9)).toBe(next);
});

it("shows the chosen day's balance and its plan payments, from keys and from the mouse", () => {
  const today = "2026-03-10";
  const state = buildFinanceState([
    wire({ kind: "account", id: CARD_ACCOUNT, name: "Карта", type: "card", currency: "RUB", openingBalance: 5000000, source: "manual" }),
    wire({
      kind: "plan",
      accountId: CARD_ACCOUNT,
      currency: "RUB",
      repeat: "none",
      type: "expense",
      amount: 1200000,
      date: "2026-03-11",
      counterparty: "Аренда",
      source: "form",
    }),
    wire({
      kind: "plan",
      accountId: CARD_ACCOUNT,
      currency: "RUB",
      repeat: "none",
      type: "expense",
      amount: 50000,
      date: "2026-03-11",
      counterparty: "Связь",
      source: "form",
    }),
  ]);
  const store = new FinanceVault({ userId: "u1", transport: new MemoryVaultServer().transport(), storage: memoryStorage() });
  const money = (kopecks: number, currency = "RUB", options: { sign?: boolean; whole?: boolean } = {}) => displayMoney(kopecks, currency, "ru", options);
  renderInPage(
    <PlanTab
      state={state}
      store={store}
      today={today}
      locale="ru"
      convert={makeConverter(null, "RUB")}
      money={money}
      onPlan={() => undefined}
      onAdd={() => undefined}
    />,
  );
  const chart = screen.getByRole("slider", { name: texts.chartLabel });
  const readout = () => document.querySelector(".finance-chart-readout")?.textContent ?? "";
  expect(readout()).toBe(texts.scrubHint);
  // Right from today: tomorrow, with the first payment named and the count of the rest.
  fireEvent.keyDown(chart, { key: "ArrowRight" });
  expect(readout()).toContain("11 марта");
  expect(readout()).toContain("Аренда");
  expect(readout()).toContain(texts.moreEvents(1));
  fireEvent.keyDown(chart, { key: "ArrowLeft" });
  expect(readout()).toContain(texts.todayOn("10 марта"));
  expect(readout()).toContain(money(5000000));
  fireEvent.keyDown(chart, { key: "End" });
  expect(readout()).toContain("31 мая");
  fireEvent.keyDown(chart, { key: "Escape" });
  expect(readout()).toBe(texts.scrubHint);
  // A mouse over the chart's right edge shows the last day; leaving clears it.
  chart.getBoundingClientRect = () => ({ left: 0, top: 0, width: 640, height: 180, right: 640, bottom: 180, x: 0, y: 0, toJSON: () => ({}) });
  fireEvent.pointerMove(chart, { pointerType: "mouse", clientX: 630 });
  expect(chart).toHaveAttribute("aria-valuenow", chart.getAttribute("aria-valuemax"));
  fireEvent.pointerLeave(chart, { pointerType: "mouse" });
  expect(readout()).toBe(texts.scrubHint);
});

const renderPlan = (records: Record<string, unknown>[], today: string) => {
  const state = buildFinanceState([
    wire({ kind: "account", id: CARD_ACCOUNT, name: "Карта", type: "card", currency: "RUB", openingBalance: 5000000, source: "manual" }),
    ...records.map(wire),
  ]);
  const store = new FinanceVault({ userId: "u1", transport: new MemoryVaultServer().transport(), storage: memoryStorage() });
  const money = (kopecks: number, currency = "RUB", options: { sign?: boolean; whole?: boolean } = {}) => displayMoney(kopecks, currency, "ru", options);
  renderInPage(
    <PlanTab
      state={state}
      store={store}
      today={today}
      locale="ru"
      convert={makeConverter(null, "RUB")}
      money={money}
      onPlan={() => undefined}
      onAdd={() => undefined}
    />,
  );
  return { chart: screen.getByRole("slider", { name: texts.chartLabel }), money };
};

it("marks plan payments by kind, the forecast's lowest day and the first day of each month", () => {
  const { chart } = renderPlan(
    [
      {
        kind: "plan",
        id: "salary",
        accountId: CARD_ACCOUNT,
        currency: "RUB",
        repeat: "none",
        type: "income",
        amount: 9000000,
        date: "2026-04-20",
        counterparty: "Зарплата",
        source: "form",
      },
      {
        kind: "plan",
        id: "rent",
        accountId: CARD_ACCOUNT,
        currency: "RUB",
        repeat: "none",
        type: "expense",
        amount: 4000000,
        date: "2026-04-05",
        counterparty: "Аренда",
        source: "form",
      },
    ],
    "2026-03-10",
  );
  expect(chart.querySelector('circle.finance-chart-event.income[data-plan="salary"]')).not.toBeNull();
  expect(chart.querySelector('rect.finance-chart-event.expense[data-plan="rent"]')).not.toBeNull();
  // Without spending records the balance only moves on plan days: lowest after the rent, before the salary.
  expect(chart.querySelector(".finance-chart-lowest")).toHaveAttribute("data-date", "2026-04-05");
  // The quarter from March: lines at the first of April and of May, none at the chart's own first day.
  expect([...chart.querySelectorAll(".finance-chart-month")].map((line) => line.getAttribute("data-month"))).toEqual(["2026-04", "2026-05"]);
});

it("a forecast that never drops below today marks no lowest point", () => {
  const { chart } = renderPlan([], "2026-03-10");
  expect(chart.querySelector(".finance-chart-lowest")).toBeNull();
});

it.each<[string, string, string | null, number]>([
  // Thirteen days of records: too few to measure spending, only plan payments are forecast.
  ["less than two weeks of records", "2026-02-25", null, 0],
  // Twenty days of records (the 18th to yesterday, the 9th of March): 20 000 ₽ over them is 1 000 ₽ a day.
  ["three weeks of records", "2026-02-18", "1 000 ₽", 20],
])("the caption with %s", (_, date, daily, days) => {
  renderPlan(
    [{ kind: "operation", accountId: CARD_ACCOUNT, currency: "RUB", type: "expense", amount: 2000000, date, counterparty: "Магазин", source: "form" }],
    "2026-03-10",
  );
  expect(screen.getByText(texts.caption(daily, days))).toBeInTheDocument();
});
