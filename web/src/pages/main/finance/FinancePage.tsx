// The finance page: the month (what is due, the balance, the categories, the feed), the plan (the forecast and
// what comes), the operation form and the settings, inside the section frame with its own conversation.
import { useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { ActionIcon, Button, Group, SegmentedControl, Select, Text, TextInput, Tooltip } from "@mantine/core";
import IconChevronLeft from "@tabler/icons-react/icons/IconChevronLeft";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import IconDownload from "@tabler/icons-react/icons/IconDownload";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { newId } from "../../../lib/ids";
import { addDays, addMonthsToMonth, firstOfMonth, lastOfMonth, localDate, monthOf } from "../../../lib/finance/dates";
import { displayMoney } from "../../../lib/finance/money";
import { categoryOf, visibleCategories, type FinanceState, type Operation } from "../../../lib/finance/model";
import {
  accountBalances,
  balanceForecast,
  balanceHistory,
  detectRegularPayments,
  matchesSearch,
  monthOutlook,
  monthSummary,
  operationFromPlan,
  planFromSuggestion,
  planOccurrences,
  skipPlanOccurrence,
  type PlanOccurrence,
  type RegularSuggestion,
} from "../../../lib/finance/ledger";
import { freeMoney, freeMoneyDisplay } from "../../../lib/finance/free";
import { loadRates, makeConverter, type RateSet } from "../../../lib/finance/rates";
import type { FinanceVault } from "../../../lib/finance/store";
import { openPath } from "../../../lib/wrappers";
import { currentLanguage } from "../../../lib/i18n/language";
import type { Engine } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { SectionFrame, useSeenSince, useSyncCadence, useVault } from "../personal/SectionFrame";
import { exportWorkbook } from "./export";
import { CategoryIcon } from "./icons";
import { OperationForm, type FormTarget } from "./OperationForm";
import { FinanceSettings } from "./FinanceSettings";
import { CategoriesPage } from "./CategoriesPage";
import { MonthPicker } from "../personal/MonthPicker";
import { periodBounds, periodOfRange, shiftPeriod, type FinancePeriod } from "../../../lib/finance/period";
import "./finance.css";
import { EmptySection } from "../personal/EmptySection";

export interface FinancePageProps {
  store: FinanceVault;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** Opens the billing page (the top-up action when credits ran out). */
  openBilling?: () => void;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

const SEEN_KEY = "nivora-finance-seen-v1";

function useRates(): RateSet | null {
  const [rates, setRates] = useState<RateSet | null>(null);
  useEffect(() => {
    const load = () => void loadRates().then((next) => setRates((current) => (JSON.stringify(current) === JSON.stringify(next) ? current : next)));
    load();
    const timer = setInterval(load, 60_000);
    window.addEventListener("focus", load);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", load);
    };
  }, []);
  return rates;
}

const rangeDate = (date: string, locale: "ru" | "en") =>
  new Date(`${date}T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" });

const monthName = (month: string, locale: "ru" | "en") => {
  const text = new Date(`${month}-15T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { month: "long", year: "numeric", timeZone: "UTC" });
  return text.charAt(0).toUpperCase() + text.slice(1).replace(" г.", "");
};

export function FinancePage({ store, engine, tasks, chats, track, openBilling }: FinancePageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.finance;
  const locale = currentLanguage() === "en" ? "en" : "ru";
  useVault(store);
  useSyncCadence(store);
  const state: FinanceState = store.state;
  const rates = useRates();
  const seen = useSeenSince(SEEN_KEY);
  const today = localDate();
  const current = monthOf(today);
  const [tab, setTab] = useState<"month" | "plan">("month");
  const [period, setPeriod] = useState<FinancePeriod>({ kind: "month", month: current });
  // The month shown, or null while a custom range is shown.
  const month = period.kind === "month" ? period.month : null;
  const bounds = periodBounds(period);
  const [form, setForm] = useState<FormTarget | null>(null);
  const [settings, setSettings] = useState(false);
  const [categoriesOpen, setCategoriesOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [accountFilter, setAccountFilter] = useState<string | null>(null);
  const [categoryFilter, setCategoryFilter] = useState<string | null>(null);
  const [typeFilter, setTypeFilter] = useState<"all" | "expense" | "income">("all");
  const [status, setStatus] = useState<{ text: string; path?: string } | null>(null);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [ownTaskRecords, setOwnTaskRecords] = useState<Set<string>>(new Set());
  const money = (kopecks: number, currency = state.mainCurrency, options: { sign?: boolean; whole?: boolean } = {}) =>
    displayMoney(kopecks, currency, locale, options);
  const convert = useMemo(() => makeConverter(rates, state.mainCurrency), [rates, state.mainCurrency]);
  const summary = useMemo(
    () => monthSummary(state, monthOf(bounds.from), { today, convert, ...(period.kind === "range" ? { range: bounds } : {}) }),
    [state, period, today, convert],
  );
  const active = accountBalances(state).filter((item) => !item.account.archived);
  const lastAllowed = `${Number(today.slice(0, 4)) + 1}-12`;
  const lastDay = lastOfMonth(lastAllowed);
  const periodLabel = period.kind === "month" ? monthName(period.month, locale) : `${rangeDate(period.from, locale)} – ${rangeDate(period.to, locale)}`;
  // The picker's years run from the year of the earliest operation.
  const firstPickable = useMemo(
    () => `${state.operations.reduce((earliest, operation) => (operation.date < earliest ? operation.date : earliest), today).slice(0, 4)}-01`,
    [state.operations, today],
  );
  const isFresh = (operation: Operation) => ownTaskRecords.has(operation.id) || (operation.source === "agent" && operation.createdAt > seen);

  const openNew = (date?: string) => {
    if (active.length === 0) {
      setSettings(true);
      return;
    }
    setForm({ kind: "new", ...(date ? { date } : {}) });
  };

  const exportPeriod = async (all: boolean) => {
    const outcome = await exportWorkbook(state, all ? null : bounds, all ? texts.export.allFile : texts.export.monthFile(periodLabel));
    if (outcome === null) return;
    setStatus("error" in outcome ? { text: `${texts.export.failed} ${outcome.error}` } : { text: texts.export.saved, path: outcome.path });
  };

  const header = (
    <div className="section-header finance-header">
      <h2>{texts.title}</h2>
      <SegmentedControl
        size="xs"
        value={tab}
        onChange={(value) => setTab(value as "month" | "plan")}
        data={[
          { value: "month", label: <span className="finance-tab-month">{texts.plan.monthTab}</span> },
          { value: "plan", label: <span className="finance-tab-plan">{texts.plan.planTab}</span> },
        ]}
        aria-label={texts.plan.viewTabs}
      />
      {tab === "month" && (
        <Group gap={2}>
          <ActionIcon
            variant="subtle"
            aria-label={month === null ? texts.header.previousPeriod : texts.header.previousMonth}
            onClick={() => setPeriod(shiftPeriod(period, -1))}
          >
            <IconChevronLeft size={16} />
          </ActionIcon>
          <MonthPicker
            className="finance-period"
            month={month}
            year={Number(bounds.from.slice(0, 4))}
            label={periodLabel}
            locale={locale}
            texts={{ pick: texts.header.pickPeriod, previousYear: texts.header.previousYear, nextYear: texts.header.nextYear }}
            onPick={(picked) => setPeriod({ kind: "month", month: picked })}
            min={firstPickable}
            max={lastAllowed}
            custom={{
              texts: { title: texts.header.customPeriod, from: texts.header.from, to: texts.header.to, show: texts.header.show },
              ...bounds,
              max: lastDay,
              onRange: (from, to) => {
                const picked = to <= lastDay ? periodOfRange(from, to) : null;
                if (picked !== null) setPeriod(picked);
                return picked !== null;
              },
            }}
          />
          <ActionIcon
            variant="subtle"
            aria-label={month === null ? texts.header.nextPeriod : texts.header.nextMonth}
            disabled={periodBounds(shiftPeriod(period, 1)).to > lastDay}
            onClick={() => setPeriod(shiftPeriod(period, 1))}
          >
            <IconChevronRight size={16} />
          </ActionIcon>
        </Group>
      )}
      <span className="section-header-spacer" />
      <Tooltip label={texts.header.export}>
        <ActionIcon variant="subtle" aria-label={texts.header.export} onClick={() => void exportPeriod(false)} className="finance-export">
          <IconDownload size={18} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label={texts.header.settings}>
        <ActionIcon variant="subtle" aria-label={texts.header.settings} onClick={() => setSettings(true)} className="finance-settings-button">
          <IconSettings size={18} />
        </ActionIcon>
      </Tooltip>
    </div>
  );

  const describe = (id: string) => {
    const record = store.state.byId.get(id);
    if (record === undefined) return null;
    if (record.kind === "operation")
      return {
        id,
        title: record.counterparty ?? categoryOf(store.state, record.categoryId)?.name ?? texts.feed.expense,
        line: money(record.type === "income" ? record.amount : -record.amount, record.currency, { sign: true }),
      };
    if (record.kind === "plan")
      return {
        id,
        title: record.counterparty ?? categoryOf(store.state, record.categoryId)?.name ?? texts.recorded.planned,
        line: `${record.date} · ${money(record.amount, record.currency)}`,
      };
    if (record.kind === "account") return { id, title: record.name };
    return null;
  };

  return (
    <SectionFrame
      section="finance"
      store={store}
      engine={engine}
      tasks={tasks}
      chats={chats}
      texts={{ ...texts.field, manualTitle: texts.field.manualTitle }}
      offline={texts.offline}
      header={header}
      supersededBanner
      onManual={() => openNew()}
      {...(openBilling ? { onTopUp: openBilling } : {})}
      describe={describe}
      onEdit={(id) => {
        const record = store.state.byId.get(id);
        if (record?.kind === "operation") setForm({ kind: "edit", operation: record });
        if (record?.kind === "plan") setForm({ kind: "plan", plan: record });
      }}
      draft={draft}
      onTaskRecords={(ids) => setOwnTaskRecords((known) => new Set([...known, ...ids]))}
    >
      {status !== null && (
        <div className="section-banner" role="status" data-kind="export">
          <Text size="sm">{status.text}</Text>
          <Group gap={4}>
            {status.path && (
              <Button size="xs" variant="light" onClick={() => void openPath(status.path!).catch(() => undefined)}>
                {texts.export.open}
              </Button>
            )}
            <Button size="xs" variant="subtle" onClick={() => setStatus(null)}>
              {texts.export.dismiss}
            </Button>
          </Group>
        </div>
      )}
      {tab === "month" ? (
        state.operations.length === 0 && state.plans.length === 0 ? (
          <EmptySection
            title={texts.empty.title}
            body={texts.empty.body}
            examples={texts.empty.examples}
            onExample={(text) => setDraft({ text, at: Date.now() })}
          >
            <Text size="xs" c="dimmed">
              {texts.empty.price}
            </Text>
          </EmptySection>
        ) : month !== null && month > current ? (
          <FutureMonth state={state} month={month} today={today} convert={convert} money={money} />
        ) : (
          <div className="finance-month">
            {month === current && <DueCard state={state} store={store} today={today} money={money} />}
            <div className="finance-columns">
              <div className="finance-left">
                <BalanceCard state={state} summary={summary} rates={rates} today={today} month={month} money={money} />
                <CategoriesCard
                  state={state}
                  summary={summary}
                  money={money}
                  selected={categoryFilter}
                  onSelect={(id) => setCategoryFilter((now) => (now === id ? null : id))}
                />
              </div>
              <div className="finance-feed section-card">
                <Group gap={6} className="finance-feed-tools">
                  <TextInput
                    size="xs"
                    placeholder={texts.feed.search}
                    aria-label={texts.feed.searchLabel}
                    value={query}
                    onChange={(event) => setQuery(event.currentTarget.value)}
                  />
                  <Select
                    size="xs"
                    placeholder={texts.feed.allAccounts}
                    aria-label={texts.feed.accountFilter}
                    clearable
                    value={accountFilter}
                    onChange={setAccountFilter}
                    data={active.map((item) => ({ value: item.account.id, label: item.account.name }))}
                  />
                  <Select
                    size="xs"
                    placeholder={texts.feed.allCategories}
                    aria-label={texts.feed.categoryFilter}
                    clearable
                    value={categoryFilter}
                    onChange={setCategoryFilter}
                    data={visibleCategories(state).map((item) => ({ value: item.id, label: item.direction === "income" ? `${item.name} ↑` : item.name }))}
                  />
                  <Select
                    size="xs"
                    aria-label={texts.feed.typeFilter}
                    value={typeFilter}
                    allowDeselect={false}
                    onChange={(value) => setTypeFilter((value ?? "all") as "all" | "expense" | "income")}
                    data={[
                      { value: "all", label: texts.feed.allTypes },
                      { value: "expense", label: texts.feed.onlyExpense },
                      { value: "income", label: texts.feed.onlyIncome },
                    ]}
                  />
                </Group>
                <Feed
                  state={state}
                  days={summary.days}
                  today={today}
                  money={money}
                  fresh={isFresh}
                  filter={(operation) =>
                    matchesSearch(operation, state, query) &&
                    (accountFilter === null || operation.accountId === accountFilter || operation.toAccountId === accountFilter) &&
                    (categoryFilter === null || operation.categoryId === categoryFilter) &&
                    (typeFilter === "all" ||
                      (typeFilter === "expense"
                        ? operation.type === "expense" || (operation.type === "income" && categoryOf(state, operation.categoryId)?.direction === "expense")
                        : operation.type === "income" && categoryOf(state, operation.categoryId)?.direction !== "expense"))
                  }
                  accountFilter={accountFilter}
                  onOpen={(operation) => setForm({ kind: "edit", operation })}
                />
              </div>
            </div>
          </div>
        )
      ) : (
        <PlanTab
          state={state}
          store={store}
          today={today}
          locale={locale}
          convert={convert}
          money={money}
          onPlan={(occurrence) => setForm({ kind: "plan", plan: occurrence.plan })}
          onAdd={() => setForm({ kind: "new", date: addDays(today, 1) })}
        />
      )}
      {form !== null && <OperationForm state={state} store={store} target={form} locale={locale} onClose={() => setForm(null)} track={track} />}
      {settings && (
        <>
          <div
            className="section-scrim"
            onClick={() => {
              setSettings(false);
              setCategoriesOpen(false);
            }}
          />
          {categoriesOpen ? (
            <aside className="section-panel finance-settings" aria-label={texts.categoriesView.title}>
              <CategoriesPage state={state} store={store} onBack={() => setCategoriesOpen(false)} />
            </aside>
          ) : (
            <FinanceSettings
              state={state}
              store={store}
              locale={locale}
              onClose={() => setSettings(false)}
              onExportAll={() => void exportPeriod(true)}
              onErase={() => store.erase()}
              onAccountCreated={() => {
                setSettings(false);
                setForm({ kind: "new" });
              }}
              onCategories={() => setCategoriesOpen(true)}
            />
          )}
        </>
      )}
    </SectionFrame>
  );
}

type Money = (kopecks: number, currency?: string, options?: { sign?: boolean; whole?: boolean }) => string;

function DueCard({ state, store, today, money }: { state: FinanceState; store: FinanceVault; today: string; money: Money }) {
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

function BalanceCard({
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

function CategoriesCard({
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

function Feed({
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
              : new Date(`${day.date}T12:00:00Z`).toLocaleDateString(currentLanguage() === "en" ? "en-US" : "ru-RU", {
                  day: "numeric",
                  month: "long",
                  weekday: "short",
                  timeZone: "UTC",
                });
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

function FutureMonth({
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

const CHART = { width: 640, height: 180, pad: 24 };

/** The chart's day after a key: Left and Right step from the selected day (or from the first forecast day),
 * Home and End jump to the ends, Escape clears (null); undefined for a key the chart does not take. */
export function chartKey(key: string, selected: number | null, firstForecast: number, last: number): number | null | undefined {
  const from = selected ?? firstForecast;
  if (key === "ArrowLeft") return Math.max(0, from - 1);
  if (key === "ArrowRight") return Math.min(last, from + 1);
  if (key === "Home") return 0;
  if (key === "End") return last;
  if (key === "Escape") return null;
  return undefined;
}

/** A round step near a third of the range (1, 2, 5 or 10 times a power of ten). */
export function chartStep(min: number, max: number): number {
  const span = Math.max(max - min, Math.abs(max) * 0.2, 10_000) / 3;
  const power = 10 ** Math.floor(Math.log10(span));
  return [1, 2, 5, 10].map((factor) => factor * power).reduce((best, step) => (Math.abs(step - span) < Math.abs(best - span) ? step : best));
}

/** The months of the bars card: the range's months for a year, else two months before them as well. */
export function barMonths(today: string, period: "month" | "quarter" | "year"): string[] {
  const current = monthOf(today);
  const [first, last] = period === "year" ? [0, 11] : [-2, period === "quarter" ? 2 : 0];
  return Array.from({ length: last - first + 1 }, (_, index) => addMonthsToMonth(current, first + index));
}

const BARS = { width: 640, height: 150, pad: 18, label: 28 };

function BarsCard({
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

function Suggestions({ state, store, today, locale, money }: { state: FinanceState; store: FinanceVault; today: string; locale: "ru" | "en"; money: Money }) {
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

export function PlanTab({
  state,
  store,
  today,
  locale,
  convert,
  money,
  onPlan,
  onAdd,
}: {
  state: FinanceState;
  store: FinanceVault;
  today: string;
  locale: "ru" | "en";
  convert: ReturnType<typeof makeConverter>;
  money: Money;
  onPlan: (occurrence: PlanOccurrence) => void;
  onAdd: () => void;
}) {
  const texts = useDictionary().finance.plan;
  const [period, setPeriod] = useState<"month" | "quarter" | "year">("quarter");
  const months = period === "month" ? 0 : period === "quarter" ? 2 : 11;
  const from = firstOfMonth(monthOf(today));
  const until = lastOfMonth(addMonthsToMonth(monthOf(today), months));
  const forecast = balanceForecast(state, { today, until, currency: state.mainCurrency, convert });
  const history = balanceHistory(state, { from, today, currency: state.mainCurrency, convert });
  const points = [...history, ...forecast.points.slice(1)];
  const values = points.map((point) => point.balance);
  const min = Math.min(...values, 0);
  const max = Math.max(...values, 0);
  const step = chartStep(min, max);
  const low = Math.floor(min / step) * step - (min % step === 0 ? step / 2 : 0);
  const high = Math.ceil(max / step) * step + (max % step === 0 ? step / 2 : 0);
  const x = (index: number) => CHART.pad + (index / Math.max(1, points.length - 1)) * (CHART.width - 2 * CHART.pad);
  const y = (value: number) => CHART.height - CHART.pad - ((value - low) / Math.max(1, high - low)) * (CHART.height - 2 * CHART.pad);
  const path = (list: { balance: number }[], offset: number) =>
    list.map((point, index) => `${index === 0 ? "M" : "L"}${x(index + offset).toFixed(1)},${y(point.balance).toFixed(1)}`).join(" ");
  const upcoming = planOccurrences(state, { from: addDays(today, -30), to: until, today });
  // The day the chart's slider shows: hovered with a mouse, dragged with a finger or pen, or chosen with keys.
  const [selected, setSelected] = useState<number | null>(null);
  const dragging = useRef(false);
  const todayIndex = Math.max(0, history.length - 1);
  const last = points.length - 1;
  const shown = selected === null || selected > last ? null : selected;
  const eventsOf = (index: number) => (index >= todayIndex ? (forecast.points[index - todayIndex]?.events ?? []) : []);
  const pointAt = (event: ReactPointerEvent<SVGSVGElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    const viewX = box.width === 0 ? 0 : ((event.clientX - box.left) / box.width) * CHART.width;
    const fraction = (viewX - CHART.pad) / (CHART.width - 2 * CHART.pad);
    return Math.min(last, Math.max(0, Math.round(fraction * last)));
  };
  const dayLabel = (date: string) => {
    const text = new Date(`${date}T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { day: "numeric", month: "long", timeZone: "UTC" });
    return date === today ? texts.todayOn(text) : text;
  };
  const shownEvents = shown === null ? [] : eventsOf(shown);
  const shownText =
    shown === null ? null : `${dayLabel(points[shown].date)}: ${money(points[shown].balance, state.mainCurrency, { whole: shown > todayIndex })}`;
  const activeIds = new Set(state.accounts.filter((account) => !account.archived).map((account) => account.id));
  const axis = new Intl.NumberFormat(locale === "en" ? "en-US" : "ru-RU", { notation: "compact", maximumFractionDigits: 1 });
  const grid = Array.from({ length: Math.floor((high - low) / step) + 1 }, (_, index) => Math.ceil(low / step) * step + index * step).filter(
    (value) => value <= high,
  );
  // A month line at each first day after the chart's start.
  const monthStarts = points.flatMap((point, index) => (index > 0 && point.date.endsWith("-01") ? [index] : []));
  // The forecast's lowest point; a forecast that never drops below today has none to mark.
  const lowestOffset = forecast.points.findIndex((point) => point.date === forecast.lowest.date);
  const lowestIndex = lowestOffset > 0 ? todayIndex + lowestOffset : null;
  const caption = texts.caption(forecast.days > 0 ? money(forecast.daily, state.mainCurrency, { whole: true }) : null, forecast.days);
  return (
    <div className="finance-plan">
      <SegmentedControl
        size="xs"
        value={period}
        onChange={(value) => setPeriod(value as "month" | "quarter" | "year")}
        data={(["month", "quarter", "year"] as const).map((value) => ({ value, label: texts.periods[value] }))}
        aria-label={texts.period}
      />
      <div className="section-card">
        <Text size="xs" c="dimmed">
          {texts.now}
        </Text>
        <Text fw={700}>{money(forecast.start)}</Text>
        <Text size="sm">≈ {money(forecast.end, state.mainCurrency, { whole: true })}</Text>
        {forecast.lowest.balance < forecast.end && (
          <Text size="sm" c={forecast.lowest.balance < 0 ? "red" : undefined}>
            {texts.lowest}: {money(forecast.lowest.balance, state.mainCurrency, { whole: true })} · {forecast.lowest.date}
          </Text>
        )}
        <svg
          className="finance-chart"
          viewBox={`0 0 ${CHART.width} ${CHART.height}`}
          role="slider"
          tabIndex={0}
          aria-label={texts.chartLabel}
          aria-valuemin={0}
          aria-valuemax={last}
          aria-valuenow={shown ?? todayIndex}
          aria-valuetext={shownText ?? texts.scrubHint}
          onKeyDown={(event) => {
            const next = chartKey(event.key, shown, todayIndex, last);
            if (next === undefined) return;
            event.preventDefault();
            setSelected(next);
          }}
          onPointerDown={(event) => {
            if (event.pointerType === "mouse") return;
            dragging.current = true;
            event.currentTarget.setPointerCapture?.(event.pointerId);
            setSelected(pointAt(event));
          }}
          onPointerMove={(event) => {
            if (event.pointerType === "mouse" || dragging.current) setSelected(pointAt(event));
          }}
          onPointerUp={() => (dragging.current = false)}
          onPointerCancel={() => (dragging.current = false)}
          onPointerLeave={(event) => event.pointerType === "mouse" && setSelected(null)}
        >
          {grid.map((value) => (
            <g key={value} className="finance-chart-grid">
              <line x1={CHART.pad} x2={CHART.width - CHART.pad} y1={y(value)} y2={y(value)} />
              <text x={CHART.pad + 2} y={y(value) - 2}>
                {axis.format(value / 100)}
              </text>
            </g>
          ))}
          {monthStarts.map((index) => (
            <line
              key={points[index].date}
              data-month={points[index].date.slice(0, 7)}
              x1={x(index)}
              x2={x(index)}
              y1={CHART.pad}
              y2={CHART.height - CHART.pad}
              className="finance-chart-month"
            />
          ))}
          <line x1={CHART.pad} x2={CHART.width - CHART.pad} y1={y(0)} y2={y(0)} className="finance-chart-zero" />
          {history.length > 0 && (
            <path
              d={`${path(history, 0)} L${x(history.length - 1).toFixed(1)},${y(low).toFixed(1)} L${x(0).toFixed(1)},${y(low).toFixed(1)} Z`}
              className="finance-chart-area"
            />
          )}
          <path d={path(history, 0)} className="finance-chart-past" />
          <path d={path(forecast.points, Math.max(0, history.length - 1))} className="finance-chart-forecast" />
          <line x1={x(history.length - 1)} x2={x(history.length - 1)} y1={CHART.pad} y2={CHART.height - CHART.pad} className="finance-chart-today" />
          {forecast.points.flatMap((point, offset) =>
            point.events.map((occurrence, order) => {
              const cx = x(todayIndex + offset);
              // Several payments on one day stack upwards from the day's balance so each stays visible.
              const cy = y(point.balance) - order * 9;
              const key = `${occurrence.plan.id}:${occurrence.date}`;
              return occurrence.plan.type === "income" ? (
                <circle key={key} data-plan={occurrence.plan.id} cx={cx} cy={cy} r={3.5} className="finance-chart-event income" />
              ) : (
                <rect key={key} data-plan={occurrence.plan.id} x={cx - 3.5} y={cy - 3.5} width={7} height={7} className="finance-chart-event expense" />
              );
            }),
          )}
          {lowestIndex !== null && (
            <g className="finance-chart-lowest" data-date={forecast.lowest.date}>
              <circle cx={x(lowestIndex)} cy={y(forecast.lowest.balance)} r={5} />
              <text x={x(lowestIndex)} y={Math.min(CHART.height - 4, y(forecast.lowest.balance) + 16)} textAnchor="middle">
                {texts.lowest}
              </text>
            </g>
          )}
          {shown !== null && (
            <g className="finance-chart-selected">
              <line x1={x(shown)} x2={x(shown)} y1={CHART.pad} y2={CHART.height - CHART.pad} />
              <circle cx={x(shown)} cy={y(points[shown].balance)} r={4} />
            </g>
          )}
        </svg>
        <Text size="xs" className="finance-chart-readout" aria-live="polite">
          {shownText ?? texts.scrubHint}
          {shownEvents.length > 0 &&
            ` · ${shownEvents[0].plan.counterparty ?? categoryOf(state, shownEvents[0].plan.categoryId)?.name ?? ""} ${money(shownEvents[0].plan.type === "income" ? shownEvents[0].plan.amount : -shownEvents[0].plan.amount, shownEvents[0].plan.currency, { sign: true })}`}
          {shownEvents.length > 1 && ` ${texts.moreEvents(shownEvents.length - 1)}`}
        </Text>
        <Text size="xs" c="dimmed">
          {caption}
        </Text>
      </div>
      <BarsCard state={state} today={today} period={period} locale={locale} convert={convert} />
      <div className="section-card">
        <Group justify="space-between">
          <Text fw={600} size="sm">
            {texts.upcoming}
          </Text>
          <Button size="compact-xs" variant="light" onClick={onAdd}>
            {texts.add}
          </Button>
        </Group>
        {upcoming.length === 0 && (
          <Text size="sm" c="dimmed">
            {texts.empty}
          </Text>
        )}
        {upcoming.map((occurrence) => (
          <button key={`${occurrence.plan.id}:${occurrence.date}`} type="button" className="finance-operation" onClick={() => onPlan(occurrence)}>
            <span className="finance-operation-text">
              <span className="finance-operation-title">{occurrence.plan.counterparty ?? categoryOf(state, occurrence.plan.categoryId)?.name}</span>
              <span className="finance-operation-meta">
                {occurrence.date} · {texts.repeats[occurrence.plan.repeat]}
                {occurrence.overdue ? ` · ${texts.notRecorded}` : ""}
                {activeIds.has(occurrence.plan.accountId) ? "" : ` · ${texts.archived}`}
              </span>
            </span>
            <span className="finance-operation-amount">
              {money(occurrence.plan.type === "income" ? occurrence.plan.amount : -occurrence.plan.amount, occurrence.plan.currency, { sign: true })}
            </span>
          </button>
        ))}
        <Suggestions state={state} store={store} today={today} locale={locale} money={money} />
      </div>
    </div>
  );
}
