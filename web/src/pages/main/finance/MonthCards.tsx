// The month view's cards beside the feed: what is due today, the balance with the free money, and the
// month's expense categories (a click filters the feed).
import { useState } from "react";
import { Button, Group, Text } from "@mantine/core";
import { newId } from "../../../lib/ids";
import { addDays, monthOf } from "../../../lib/finance/dates";
import { categoryOf, type FinanceState } from "../../../lib/finance/model";
import { accountBalances, monthSummary, operationFromPlan, planOccurrences, skipPlanOccurrence, type PlanOccurrence } from "../../../lib/finance/ledger";
import { freeMoney, freeMoneyDisplay } from "../../../lib/finance/free";
import { makeConverter, type RateSet } from "../../../lib/finance/rates";
import type { FinanceVault } from "../../../lib/finance/store";
import { useDictionary } from "../../common/use-dictionary";
import { CategoryIcon } from "./icons";
import type { Money } from "./money-view";

export function DueCard({ state, store, today, money }: { state: FinanceState; store: FinanceVault; today: string; money: Money }) {
  const texts = useDictionary().finance.due;
  const due = planOccurrences(state, { from: addDays(today, -30), to: today, today });
  if (due.length === 0) return null;
  const record = async (occurrence: PlanOccurrence) => {
    const operation = operationFromPlan(occurrence.plan, occurrence.date, { newId, now: Date.now(), today });
    await store.put(operation);
    void store.sync().catch(() => undefined);
  };
  const skip = async (occurrence: PlanOccurrence) => {
    await store.put(skipPlanOccurrence(occurrence.plan, occurrence.date, Date.now()));
    void store.sync().catch(() => undefined);
  };
  return (
    <div className="section-card finance-due">
      <Text fw={600} size="sm">
        {texts.title}
      </Text>
      {due.map((occurrence) => (
        <Group key={`${occurrence.plan.id}:${occurrence.date}`} justify="space-between" className="finance-due-row">
          <Text size="sm">
            {occurrence.date === today ? texts.today : texts.onDate(occurrence.date)} ·{" "}
            {occurrence.plan.counterparty ?? categoryOf(state, occurrence.plan.categoryId)?.name} ·{" "}
            {money(occurrence.plan.type === "income" ? occurrence.plan.amount : -occurrence.plan.amount, occurrence.plan.currency, { sign: true })}
          </Text>
          <Group gap={4}>
            <Button size="compact-xs" onClick={() => void record(occurrence)}>
              {texts.record}
            </Button>
            <Button size="compact-xs" variant="subtle" onClick={() => void skip(occurrence)}>
              {texts.skip}
            </Button>
          </Group>
        </Group>
      ))}
    </div>
  );
}

export function BalanceCard({
  state,
  summary,
  rates,
  today,
  month,
  money,
}: {
  state: FinanceState;
  summary: ReturnType<typeof monthSummary>;
  rates: RateSet | null;
  today: string;
  month: string | null;
  money: Money;
}) {
  const texts = useDictionary().finance;
  const active = accountBalances(state).filter((item) => !item.account.archived);
  const free = freeMoneyDisplay(freeMoney(state, { today, rates }));
  const [freeOpen, setFreeOpen] = useState(false);
  const convert = makeConverter(rates, state.mainCurrency);
  let total = 0;
  let approximate = false;
  const unconverted: { currency: string; amount: number }[] = [];
  for (const { account, balance } of active) {
    const value = convert(balance, account.currency);
    if (value === null) unconverted.push({ currency: account.currency, amount: balance });
    else {
      total += value;
      if (account.currency !== state.mainCurrency && balance !== 0) approximate = true;
    }
  }
  return (
    <div className="section-card finance-balance">
      <Text size="xs" c="dimmed">
        {texts.balance.title}
      </Text>
      <Text fw={700} size="xl" className="finance-total">
        {approximate ? "≈ " : ""}
        {money(total, state.mainCurrency, { whole: approximate })}
      </Text>
      {unconverted.map((item) => (
        <Text key={item.currency} size="sm">
          {money(item.amount, item.currency, { sign: true })}
        </Text>
      ))}
      {rates !== null && approximate && (
        <Text size="xs" c="dimmed">
          {texts.balance.rate(rates.date)}
        </Text>
      )}
      {active.slice(0, 5).map(({ account, balance }) => (
        <Group key={account.id} justify="space-between" className="finance-account">
          <Text size="sm">{account.name}</Text>
          <Text size="sm">{money(balance, account.currency)}</Text>
        </Group>
      ))}
      {active.length > 5 && <Text size="xs">{texts.balance.more(active.length - 5)}</Text>}
      <Group justify="space-between" className="finance-period-line">
        <Text size="sm" c="green">
          +{money(summary.income)}
        </Text>
        <Text size="sm" c="red">
          −{money(summary.expense)}
        </Text>
      </Group>
      {month === monthOf(today) && summary.pace && (
        <Text size="xs" c="dimmed">
          {summary.pace.difference === 0 ? texts.balance.paceSame : `${summary.pace.difference > 0 ? "+" : "−"}${money(Math.abs(summary.pace.difference))}`}
        </Text>
      )}
      {month === monthOf(today) && free.hasAccounts && (
        <Button size="compact-sm" variant="subtle" className="finance-free-line" onClick={() => setFreeOpen((open) => !open)}>
          {free.free >= 0
            ? `${texts.free.line}: ${free.approximate ? "≈ " : ""}${money(free.free, free.currency, { whole: free.approximate })} · ${texts.free.perDay(money(free.perDay, free.currency, { whole: true }))}`
            : `${texts.free.short}: ${money(-free.free, free.currency)}`}
        </Button>
      )}
      {freeOpen && (
        <div className="finance-free" role="dialog" aria-label={texts.free.title} onKeyDown={(event) => event.key === "Escape" && setFreeOpen(false)}>
          <Text fw={600} size="sm">
            {texts.free.title}
          </Text>
          <Text size="xs">{texts.free.lead}</Text>
          <Text size="sm">
            {texts.free.balance}: {money(free.balance, free.currency)}
          </Text>
          <Text size="sm">
            {texts.free.income}: +{money(free.income, free.currency)}
          </Text>
          <Text size="sm">
            {texts.free.expense}: −{money(free.expense, free.currency)}
          </Text>
          {free.cushion > 0 && (
            <Text size="sm">
              {texts.free.cushion}: −{money(free.cushion, free.currency)}
            </Text>
          )}
          <Text size="sm" fw={600}>
            {texts.free.total}: {money(free.free, free.currency)}
          </Text>
          <Text size="xs">{texts.free.days(free.days)}</Text>
          {free.free < 0 && <Text size="xs">{texts.free.shortHint}</Text>}
          {free.missing.length > 0 && <Text size="xs">{texts.free.missing}</Text>}
          <Text size="xs" c="dimmed">
            {texts.free.explain}
          </Text>
        </div>
      )}
    </div>
  );
}

export function CategoriesCard({
  state,
  summary,
  money,
  selected,
  onSelect,
}: {
  state: FinanceState;
  summary: ReturnType<typeof monthSummary>;
  money: Money;
  selected: string | null;
  onSelect: (id: string) => void;
}) {
  const texts = useDictionary().finance.categories;
  const rows = summary.categories.expense;
  const largest = rows[0]?.amount ?? 0;
  return (
    <div className="section-card finance-categories">
      <Text fw={600} size="sm">
        {texts.title}
      </Text>
      {rows.length === 0 && (
        <Text size="sm" c="dimmed">
          {texts.emptyPeriod}
        </Text>
      )}
      {rows.map((row) => {
        const category = categoryOf(state, row.categoryId);
        return (
          <button
            key={row.categoryId}
            type="button"
            className={`finance-category${selected === row.categoryId ? " active" : ""}`}
            onClick={() => onSelect(row.categoryId)}
            aria-label={texts.filter}
          >
            <span className="finance-category-name">
              <CategoryIcon name={category?.icon ?? "ellipsis"} size={14} /> {category?.name ?? texts.uncategorized}
            </span>
            <span>{money(row.amount)}</span>
            <span className="finance-bar" style={{ width: `${Math.max(2, largest > 0 ? (row.amount / largest) * 100 : 0)}%` }} />
          </button>
        );
      })}
    </div>
  );
}
