// The plan's lesser views: a future month's expectations, the income and expense bars by month, and the
// regular payments found in the operations, offered as plans.
import { useMemo, useState } from "react";
import { Button, Group, Text } from "@mantine/core";
import { newId } from "../../../lib/ids";
import { addMonthsToMonth, firstOfMonth, lastOfMonth, monthOf } from "../../../lib/finance/dates";
import { categoryOf, type FinanceState } from "../../../lib/finance/model";
import { balanceForecast, detectRegularPayments, monthOutlook, planFromSuggestion, planOccurrences, type RegularSuggestion } from "../../../lib/finance/ledger";
import type { makeConverter } from "../../../lib/finance/rates";
import type { FinanceVault } from "../../../lib/finance/store";
import { useDictionary } from "../../common/use-dictionary";
import type { Money } from "./money-view";

export function FutureMonth({
  state,
  month,
  today,
  convert,
  money,
}: {
  state: FinanceState;
  month: string;
  today: string;
  convert: ReturnType<typeof makeConverter>;
  money: Money;
}) {
  const texts = useDictionary().finance.plan;
  const [outlook] = monthOutlook(state, { today, currency: state.mainCurrency, convert, months: [month] });
  const forecast = balanceForecast(state, { today, until: lastOfMonth(month), currency: state.mainCurrency, convert });
  const occurrences = planOccurrences(state, { from: firstOfMonth(month), to: lastOfMonth(month), today });
  return (
    <div className="section-card finance-future">
      <Text fw={600}>{texts.futureTitle}</Text>
      <Text size="sm">
        {texts.expectedIncome}: {money(outlook.income.expected)}
      </Text>
      <Text size="sm">
        {texts.expectedExpense}: {money(outlook.expense.expected)}
      </Text>
      <Text size="sm">≈ {money(forecast.end, state.mainCurrency, { whole: true })}</Text>
      {occurrences.map((occurrence) => (
        <Text key={`${occurrence.plan.id}:${occurrence.date}`} size="sm">
          {occurrence.date} · {occurrence.plan.counterparty ?? categoryOf(state, occurrence.plan.categoryId)?.name} · {texts.repeats[occurrence.plan.repeat]} ·{" "}
          {money(occurrence.plan.type === "income" ? occurrence.plan.amount : -occurrence.plan.amount, occurrence.plan.currency, { sign: true })}
        </Text>
      ))}
    </div>
  );
}

export function barMonths(today: string, period: "month" | "quarter" | "year"): string[] {
  const current = monthOf(today);
  const [first, last] = period === "year" ? [0, 11] : [-2, period === "quarter" ? 2 : 0];
  return Array.from({ length: last - first + 1 }, (_, index) => addMonthsToMonth(current, first + index));
}

const BARS = { width: 640, height: 150, pad: 18, label: 28 };

export function BarsCard({
  state,
  today,
  period,
  locale,
  convert,
}: {
  state: FinanceState;
  today: string;
  period: "month" | "quarter" | "year";
  locale: "ru" | "en";
  convert: ReturnType<typeof makeConverter>;
}) {
  const texts = useDictionary().finance.plan;
  const months = barMonths(today, period);
  const outlook = monthOutlook(state, { today, currency: state.mainCurrency, convert, months });
  const top = Math.max(1, ...outlook.flatMap((item) => [item.income.fact + item.income.expected, item.expense.fact + item.expense.expected]));
  const compact = new Intl.NumberFormat(locale === "en" ? "en-US" : "ru-RU", { notation: "compact", maximumFractionDigits: 1 });
  const slot = (BARS.width - 2 * BARS.pad) / months.length;
  const bar = Math.min(18, slot / 3);
  const chartHeight = BARS.height - BARS.pad - BARS.label;
  const height = (kopecks: number) => (kopecks / top) * chartHeight;
  const column = (x: number, fact: number, expected: number, kind: "income" | "expense") => {
    const factHeight = height(fact);
    const expectedHeight = height(expected);
    const base = BARS.pad + chartHeight;
    return (
      <g className={`finance-bars-${kind}`}>
        {fact > 0 && <rect x={x} y={base - factHeight} width={bar} height={factHeight} className="finance-bars-fact" />}
        {expected > 0 && <rect x={x} y={base - factHeight - expectedHeight} width={bar} height={expectedHeight} className="finance-bars-expected" />}
      </g>
    );
  };
  return (
    <div className="section-card finance-bars">
      <Group justify="space-between">
        <Text fw={600} size="sm">
          {texts.barsTitle}
        </Text>
        <Text size="xs" c="dimmed">
          <span className="finance-legend finance-legend-income" /> {texts.legendIncomeBar} <span className="finance-legend finance-legend-expense" />{" "}
          {texts.legendExpenseBar} <span className="finance-legend finance-legend-expected" /> {texts.legendExpected}
        </Text>
      </Group>
      <svg viewBox={`0 0 ${BARS.width} ${BARS.height}`} role="img" aria-label={texts.barsLabel} className="finance-bars-chart">
        {outlook.map((item, index) => {
          const x = BARS.pad + index * slot + slot / 2;
          const name = new Date(`${item.month}-15T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { month: "short", timeZone: "UTC" });
          const result = Math.round(item.result / 100);
          return (
            <g key={item.month} data-month={item.month}>
              {column(x - bar - 1, item.income.fact, item.income.expected, "income")}
              {column(x + 1, item.expense.fact, item.expense.expected, "expense")}
              <text x={x} y={BARS.height - BARS.label + 12} textAnchor="middle" className="finance-bars-month">
                {name.replace(".", "")}
              </text>
              <text x={x} y={BARS.height - 4} textAnchor="middle" className={`finance-bars-result${result < 0 ? " negative" : ""}`}>
                {result > 0 ? "+" : result < 0 ? "−" : ""}
                {compact.format(Math.abs(result))}
              </text>
            </g>
          );
        })}
      </svg>
    </div>
  );
}

export function Suggestions({
  state,
  store,
  today,
  locale,
  money,
}: {
  state: FinanceState;
  store: FinanceVault;
  today: string;
  locale: "ru" | "en";
  money: Money;
}) {
  const dictionary = useDictionary();
  const texts = dictionary.finance.plan;
  const saveFailed = dictionary.finance.form.errors.save;
  // The usual day of month, shown as the date the plan would first fall on.
  const nextOn = (suggestion: RegularSuggestion) => {
    const date = planFromSuggestion(state, suggestion, { today, newId: () => "", now: 0 })?.date;
    return date === undefined
      ? ""
      : new Date(`${date}T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { day: "numeric", month: "long", timeZone: "UTC" });
  };
  const suggestions = useMemo(() => detectRegularPayments(state, { today }).slice(0, 2), [state, today]);
  const [failed, setFailed] = useState(false);
  if (suggestions.length === 0) return null;
  const toPlan = async (suggestion: RegularSuggestion) => {
    const plan = planFromSuggestion(state, suggestion, { today, newId, now: Date.now() });
    if (plan === null) return setFailed(true);
    try {
      await store.put(plan);
      setFailed(false);
    } catch {
      return setFailed(true);
    }
    void store.sync().catch(() => undefined);
  };
  return (
    <div className="finance-suggestions">
      <Text size="xs" fw={600} c="dimmed">
        {texts.regularTitle}
      </Text>
      {suggestions.map((suggestion) => (
        <Group
          key={`${suggestion.categoryId ?? ""}:${suggestion.counterparty ?? ""}:${suggestion.currency}`}
          justify="space-between"
          className="finance-suggestion"
        >
          <Text size="sm">
            {suggestion.counterparty ?? categoryOf(state, suggestion.categoryId)?.name} · {money(suggestion.amount, suggestion.currency)} · {nextOn(suggestion)}
          </Text>
          <Button size="compact-xs" variant="light" onClick={() => void toPlan(suggestion)}>
            {texts.toPlan}
          </Button>
        </Group>
      ))}
      {failed && (
        <Text size="xs" c="red" role="alert">
          {saveFailed}
        </Text>
      )}
    </div>
  );
}
