// The month's operations, day by day (the first 200, more on request), with the agent's fresh ones marked,
// and the search and filters above them.
import { useState } from "react";
import { Button, Group, Select, Text, TextInput } from "@mantine/core";
import { addDays, formatDay } from "../../../lib/finance/dates";
import { categoryOf, visibleCategories, type FinanceState, type Operation } from "../../../lib/finance/model";
import type { monthSummary } from "../../../lib/finance/ledger";
import { currentLanguage } from "../../../lib/i18n/language";
import { useDictionary } from "../../common/use-dictionary";
import { CategoryIcon } from "./icons";
import type { Money } from "./money-view";
import type { FeedFilters, TypeFilter } from "./use-feed-filters";

export function Feed({
  state,
  days,
  today,
  money,
  fresh,
  filter,
  accountFilter,
  onOpen,
}: {
  state: FinanceState;
  days: ReturnType<typeof monthSummary>["days"];
  today: string;
  money: Money;
  fresh: (operation: Operation) => boolean;
  filter: (operation: Operation) => boolean;
  accountFilter: string | null;
  onOpen: (operation: Operation) => void;
}) {
  const texts = useDictionary().finance.feed;
  const [limit, setLimit] = useState(200);
  const shown = days.map((day) => ({ ...day, operations: day.operations.filter(filter) })).filter((day) => day.operations.length > 0);
  if (shown.length === 0)
    return (
      <Text size="sm" c="dimmed">
        {texts.emptyPeriod}
      </Text>
    );
  let budget = limit;
  const accountLabel = (id: string | undefined) => {
    const account = state.accounts.find((item) => item.id === id);
    return account === undefined ? "" : `${account.name}${account.last4 ? ` *${account.last4}` : ""}`;
  };
  return (
    <div className="finance-days">
      {shown.map((day) => {
        if (budget <= 0) return null;
        const operations = day.operations.slice(0, budget);
        budget -= operations.length;
        const label =
          day.date === today
            ? texts.today
            : day.date === addDays(today, -1)
              ? texts.yesterday
              : formatDay(day.date, currentLanguage() === "en" ? "en" : "ru", { day: "numeric", month: "long", weekday: "short" });
        return (
          <div key={day.date} className="finance-day">
            <Group justify="space-between" className="finance-day-head">
              <Text size="xs" fw={600} c="dimmed">
                {label}
              </Text>
            </Group>
            {operations.map((operation) => {
              const category = categoryOf(state, operation.categoryId);
              const incoming = accountFilter !== null && operation.toAccountId === accountFilter;
              const title =
                operation.type === "adjust"
                  ? (operation.counterparty ?? texts.adjust)
                  : (operation.counterparty ?? (operation.type === "transfer" ? texts.transfer : (category?.name ?? texts.expense)));
              const meta =
                operation.type === "transfer"
                  ? `${accountLabel(operation.accountId)} → ${accountLabel(operation.toAccountId)}`
                  : [category?.name, accountLabel(operation.accountId), operation.note].filter(Boolean).join(" · ");
              const amount =
                operation.type === "transfer"
                  ? incoming
                    ? money(operation.toAmount ?? operation.amount, state.accounts.find((item) => item.id === operation.toAccountId)?.currency)
                    : money(operation.amount, operation.currency)
                  : operation.type === "adjust"
                    ? money(operation.delta ?? 0, operation.currency, { sign: true })
                    : money(operation.type === "income" ? operation.amount : -operation.amount, operation.currency, { sign: true });
              return (
                <button key={operation.id} type="button" className="finance-operation" data-operation-id={operation.id} onClick={() => onOpen(operation)}>
                  <span
                    className={`finance-badge${operation.type === "transfer" || operation.type === "adjust" ? "" : ` finance-tone-${category?.color ?? "blue"}`}`}
                  >
                    <CategoryIcon name={operation.type === "transfer" ? "transfer" : operation.type === "adjust" ? "adjust" : (category?.icon ?? "ellipsis")} />
                  </span>
                  <span className="finance-operation-text">
                    <span className="finance-operation-title">
                      {title}
                      {fresh(operation) && <span className="section-fresh"> {texts.fresh}</span>}
                    </span>
                    <span className="finance-operation-meta">{meta}</span>
                  </span>
                  <span className={`finance-operation-amount${operation.type === "income" ? " income" : ""}`}>{amount}</span>
                </button>
              );
            })}
          </div>
        );
      })}
      {budget <= 0 && (
        <Button size="xs" variant="subtle" onClick={() => setLimit((value) => value + 200)}>
          {texts.title} …
        </Button>
      )}
    </div>
  );
}

/** The feed's search and filters above it. */
// A closed filter's list is not kept in the page: a kept one is placed again (reading the layout) at every
// render, which a long first sync does every few hundred milliseconds.
const CLOSED_LIST = { keepMounted: false };

export function FeedTools({ state, filters, accounts }: { state: FinanceState; filters: FeedFilters; accounts: { value: string; label: string }[] }) {
  const texts = useDictionary().finance;
  const { query, setQuery, accountFilter, setAccountFilter, categoryFilter, setCategoryFilter, typeFilter, setTypeFilter } = filters;
  return (
    <Group gap={6} className="finance-feed-tools">
      <TextInput
        size="xs"
        placeholder={texts.feed.search}
        aria-label={texts.feed.searchLabel}
        value={query}
        onChange={(event) => setQuery(event.currentTarget.value)}
      />
      <Select
        comboboxProps={CLOSED_LIST}
        size="xs"
        placeholder={texts.feed.allAccounts}
        aria-label={texts.feed.accountFilter}
        clearable
        value={accountFilter}
        onChange={setAccountFilter}
        data={accounts}
      />
      <Select
        comboboxProps={CLOSED_LIST}
        size="xs"
        placeholder={texts.feed.allCategories}
        aria-label={texts.feed.categoryFilter}
        clearable
        value={categoryFilter}
        onChange={setCategoryFilter}
        data={visibleCategories(state).map((item) => ({ value: item.id, label: item.direction === "income" ? `${item.name} ↑` : item.name }))}
      />
      <Select
        comboboxProps={CLOSED_LIST}
        size="xs"
        aria-label={texts.feed.typeFilter}
        value={typeFilter}
        allowDeselect={false}
        onChange={(value) => setTypeFilter((value ?? "all") as TypeFilter)}
        data={[
          { value: "all", label: texts.feed.allTypes },
          { value: "expense", label: texts.feed.onlyExpense },
          { value: "income", label: texts.feed.onlyIncome },
        ]}
      />
    </Group>
  );
}
