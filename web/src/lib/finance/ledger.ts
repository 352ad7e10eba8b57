// The ledger's calculations, pure functions of a `FinanceState`: balances, month summaries, reports, plan matching,
// the forecast, the month outlook, regular payments and the plan helpers. `today` is the local date.
import { addDays, addMonths, addMonthsToMonth, dateOf, dayNumber, daysBetween, daysInMonth, firstOfMonth, lastOfMonth, monthOf, parts } from "./dates";
import { expandOccurrences, nextOccurrence, type RepeatRule } from "./occurrences";
import { normalizeText } from "./money";
import {
  activeAccounts,
  categoryOf,
  classifyOperation,
  comparePlans,
  type Account,
  type Category,
  type FinanceState,
  type Operation,
  type Plan,
} from "./model";

/** (amount, currency) → the amount in the converter's currency, or null when it cannot be converted. */
export type Converter = (amount: number, currency: string) => number | null;

// ---- Balances ---------------------------------------------------------------------------------------------

export interface AccountBalance {
  account: Account;
  balance: number;
}

// A state is never changed once built, so its balances are counted once: the page, its cards and the forecast
// all ask for them on every drawing, each a pass over every operation.
const balanceCache = new WeakMap<FinanceState, ReadonlyMap<string, number>>();

function balanceMap(state: FinanceState): ReadonlyMap<string, number> {
  const cached = balanceCache.get(state);
  if (cached !== undefined) return cached;
  const balances = new Map(state.accounts.map((account) => [account.id, account.openingBalance]));
  const add = (id: string | undefined, amount: number) => {
    if (id !== undefined && balances.has(id)) balances.set(id, balances.get(id)! + amount);
  };
  for (const operation of state.operations) {
    if (operation.type === "expense") add(operation.accountId, -operation.amount);
    else if (operation.type === "income") add(operation.accountId, operation.amount);
    else if (operation.type === "transfer") {
      add(operation.accountId, -operation.amount);
      add(operation.toAccountId, operation.toAmount ?? operation.amount);
    } else add(operation.accountId, operation.delta ?? 0);
  }
  balanceCache.set(state, balances);
  return balances;
}

export function accountBalances(state: FinanceState, options: { includeArchived?: boolean } = {}): AccountBalance[] {
  const balances = balanceMap(state);
  return state.accounts
    .filter((account) => options.includeArchived === true || !account.archived)
    .map((account) => ({ account, balance: balances.get(account.id) ?? 0 }));
}

const byMainThenCode = (main: string) => (a: string, b: string) => (a === main ? -1 : b === main ? 1 : a < b ? -1 : a > b ? 1 : 0);

export function currencyTotals(balances: readonly AccountBalance[], main: string): { currency: string; balance: number }[] {
  const totals = new Map<string, number>();
  for (const { account, balance } of balances) totals.set(account.currency, (totals.get(account.currency) ?? 0) + balance);
  return [...totals.keys()].sort(byMainThenCode(main)).map((currency) => ({ currency, balance: totals.get(currency)! }));
}

export function defaultAccount(state: FinanceState): Account | undefined {
  const active = activeAccounts(state);
  const ids = new Set(active.map((account) => account.id));
  let latest: Operation | undefined;
  for (const operation of state.operations)
    if (ids.has(operation.accountId) && (latest === undefined || operation.createdAt > latest.createdAt)) latest = operation;
  return (latest && active.find((account) => account.id === latest!.accountId)) ?? active[0];
}

export function accountUsage(state: FinanceState, accountId: string) {
  const operations = state.operations.filter((operation) => operation.accountId === accountId || operation.toAccountId === accountId);
  const plans = state.plans.filter((plan) => plan.accountId === accountId);
  const transfers = operations.filter(
    (operation) => operation.type === "transfer" && operation.toAccountId !== undefined && operation.toAccountId !== operation.accountId,
  ).length;
  return { account: state.accounts.find((account) => account.id === accountId), operations, plans, transfers, records: operations.length + plans.length };
}

// ---- Month summary -------------------------------------------------------------------------------------------

export interface CategoryRow {
  categoryId: string;
  amount: number;
  count: number;
  share: number;
}

export interface SummaryDay {
  date: string;
  net: number;
  operations: Operation[];
  converted: boolean;
}

export interface MonthSummary {
  month: string;
  currency: string;
  income: number;
  expense: number;
  left: number;
  days: SummaryDay[];
  categories: { expense: CategoryRow[]; income: CategoryRow[] };
  currencies: string[];
  unconverted: string[];
  converted: boolean;
  pace?: { day: number; previousMonth: string; previousExpense: number; difference: number };
}

/** The counted amount of an operation in the summary currency: null when it does not count here. */
function countedAmount(operation: Operation, currency: string, convert: Converter | undefined): number | null {
  if (operation.currency === currency) return operation.amount;
  if (convert === undefined) return null;
  return convert(operation.amount, operation.currency);
}

function expenseUpTo(state: FinanceState, month: string, lastDay: number, currency: string, convert?: Converter): number {
  let expense = 0;
  for (const operation of state.operations) {
    if (monthOf(operation.date) !== month || parts(operation.date).day > lastDay) continue;
    const kind = classifyOperation(operation, categoryOf(state, operation.categoryId));
    if (kind !== "expense" && kind !== "refund") continue;
    const amount = countedAmount(operation, currency, convert);
    if (amount === null) continue;
    expense += kind === "expense" ? amount : -amount;
  }
  return expense;
}

/** The summary of a month, or with `range` of the days from `range.from` to `range.to` (no pace line: it
 * compares a month with the one before). */
export function monthSummary(
  state: FinanceState,
  month: string,
  options: { currency?: string; today: string; convert?: Converter; range?: { from: string; to: string } },
): MonthSummary {
  const range = options.range;
  const inPeriod = range === undefined ? (date: string) => monthOf(date) === month : (date: string) => date >= range.from && date <= range.to;
  const currency = options.currency ?? state.mainCurrency;
  const seen = new Set<string>();
  const unconverted = new Set<string>();
  const days = new Map<string, SummaryDay>();
  const rows = { expense: new Map<string, CategoryRow>(), income: new Map<string, CategoryRow>() };
  let income = 0;
  let expense = 0;
  let converted = false;
  for (const operation of state.operations) {
    if (!inPeriod(operation.date)) continue;
    seen.add(operation.currency);
    let day = days.get(operation.date);
    if (day === undefined) {
      day = { date: operation.date, net: 0, operations: [], converted: false };
      days.set(operation.date, day);
    }
    day.operations.push(operation);
    const category = categoryOf(state, operation.categoryId);
    const kind = classifyOperation(operation, category);
    if (kind === "none") continue;
    if (operation.currency !== currency && options.convert === undefined) continue;
    const amount = countedAmount(operation, currency, options.convert);
    if (amount === null) {
      unconverted.add(operation.currency);
      continue;
    }
    if (operation.currency !== currency) {
      converted = true;
      day.converted = true;
    }
    const direction = kind === "income" ? "income" : "expense";
    const signed = kind === "refund" ? -amount : amount;
    if (kind === "income") income += amount;
    else expense += signed;
    day.net += kind === "expense" ? -amount : amount;
    const key = operation.categoryId ?? "none";
    const row = rows[direction].get(key) ?? { categoryId: key, amount: 0, count: 0, share: 0 };
    row.amount += signed;
    row.count += 1;
    rows[direction].set(key, row);
  }
  const finish = (map: Map<string, CategoryRow>, total: number) =>
    [...map.values()]
      .filter((row) => row.amount !== 0)
      .map((row) => ({ ...row, share: total === 0 ? 0 : row.amount / total }))
      .sort((a, b) => b.amount - a.amount || (a.categoryId < b.categoryId ? -1 : a.categoryId > b.categoryId ? 1 : 0));
  const currencies = seen.size === 0 ? [currency] : [...seen].sort(byMainThenCode(state.mainCurrency));
  const summary: MonthSummary = {
    month,
    currency,
    income,
    expense,
    left: income - expense,
    days: [...days.values()].sort((a, b) => (a.date < b.date ? 1 : -1)),
    categories: { expense: finish(rows.expense, expense), income: finish(rows.income, income) },
    currencies,
    unconverted: [...unconverted].sort(),
    converted,
  };
  if (range === undefined && month === monthOf(options.today)) {
    const previousMonth = addMonthsToMonth(month, -1);
    const { year, month: number } = parts(firstOfMonth(previousMonth));
    const day = Math.min(parts(options.today).day, daysInMonth(year, number));
    const previousExpense = expenseUpTo(state, previousMonth, day, currency, options.convert);
    if (previousExpense > 0) summary.pace = { day, previousMonth, previousExpense, difference: expense - previousExpense };
  }
  return summary;
}

/** This month's spending so far against the previous month's up to the same day, or null without a previous figure. */
export function spendingComparison(state: FinanceState, today: string, convert: Converter) {
  const month = monthOf(today);
  const previousMonth = addMonthsToMonth(month, -1);
  const { year, month: number } = parts(firstOfMonth(previousMonth));
  const day = Math.min(parts(today).day, daysInMonth(year, number));
  const before = expenseUpTo(state, previousMonth, day, state.mainCurrency, convert);
  if (before <= 0) return null;
  return {
    now: expenseUpTo(state, month, parts(today).day, state.mainCurrency, convert),
    before,
    previousDate: `${previousMonth}-${String(day).padStart(2, "0")}`,
  };
}

// ---- Report and search -----------------------------------------------------------------------------------------

export type ReportGroup = "category" | "month" | "day" | "counterparty" | "account";

export interface ReportQuery {
  from: string;
  to: string;
  currency?: string;
  categoryIds?: readonly string[];
  accountIds?: readonly string[];
  text?: string;
  type?: "expense" | "income" | "all";
  groupBy?: ReportGroup;
  limit?: number;
}

export interface ReportRow {
  key: string;
  label: string;
  amount: number;
  count: number;
}

export function financeReport(state: FinanceState, query: ReportQuery) {
  const currency = query.currency ?? "RUB";
  const type = query.type ?? "expense";
  const needle = normalizeText(query.text ?? "");
  const categories = query.categoryIds && query.categoryIds.length > 0 ? new Set(query.categoryIds) : null;
  const accounts = query.accountIds && query.accountIds.length > 0 ? new Set(query.accountIds) : null;
  let expense = 0;
  let income = 0;
  let count = 0;
  const rows = new Map<string, ReportRow>();
  for (const operation of state.operations) {
    if (operation.date < query.from || operation.date > query.to || operation.currency !== currency) continue;
    if (categories !== null && (operation.categoryId === undefined || !categories.has(operation.categoryId))) continue;
    if (accounts !== null && !accounts.has(operation.accountId)) continue;
    if (needle !== "" && !normalizeText(`${operation.counterparty ?? ""} ${operation.note ?? ""}`).includes(needle)) continue;
    const kind = classifyOperation(operation, categoryOf(state, operation.categoryId));
    const counted = type === "expense" ? kind === "expense" || kind === "refund" : type === "income" ? kind === "income" : kind !== "none";
    if (!counted) continue;
    count += 1;
    const contribution = kind === "refund" ? -operation.amount : operation.amount;
    if (kind === "income") income += operation.amount;
    else expense += contribution;
    if (query.groupBy === undefined) continue;
    let key: string;
    let label: string;
    switch (query.groupBy) {
      case "category": {
        const category = categoryOf(state, operation.categoryId);
        key = category?.id ?? "none";
        label = category?.name ?? "Без категории";
        break;
      }
      case "month":
        key = label = monthOf(operation.date);
        break;
      case "day":
        key = label = operation.date;
        break;
      case "counterparty": {
        const trimmed = (operation.counterparty ?? "").trim();
        key = normalizeText(trimmed);
        label = trimmed === "" ? "—" : trimmed;
        break;
      }
      case "account":
        key = operation.accountId;
        label = state.accounts.find((account) => account.id === operation.accountId)?.name ?? "Счёт";
        break;
    }
    const row = rows.get(key) ?? { key, label, amount: 0, count: 0 };
    row.amount += contribution;
    row.count += 1;
    rows.set(key, row);
  }
  const byKey = query.groupBy === "month" || query.groupBy === "day";
  const sorted = [...rows.values()].sort((a, b) => (byKey ? (a.key < b.key ? -1 : a.key > b.key ? 1 : 0) : b.amount - a.amount));
  const limit = query.limit ?? 20;
  return { currency, expense, income, count, rows: sorted.slice(0, limit), truncated: sorted.length > limit };
}

const units = (kopecks: number | undefined) => (kopecks === undefined ? "" : String(Math.floor(Math.abs(kopecks) / 100)));

export function matchesSearch(operation: Operation, state: FinanceState, query: string): boolean {
  if (query.trim() === "") return true;
  const digits = query.replace(/[\s,.]/g, "");
  if (/^\d+$/.test(digits)) return units(operation.amount).includes(digits) || (operation.toAmount !== undefined && units(operation.toAmount).includes(digits));
  const name = (id: string | undefined) => state.accounts.find((account) => account.id === id)?.name ?? "";
  const haystack = normalizeText(
    [operation.counterparty, operation.note, categoryOf(state, operation.categoryId)?.name, name(operation.accountId), name(operation.toAccountId)]
      .filter(Boolean)
      .join(" "),
  );
  return haystack.includes(normalizeText(query));
}

// ---- Plans -------------------------------------------------------------------------------------------------------

export function planRule(plan: Pick<Plan, "repeat" | "until">): RepeatRule | null {
  return plan.repeat === "none" ? null : { freq: plan.repeat, ...(plan.until !== undefined ? { until: plan.until } : {}) };
}

export function planDates(plan: Plan, from: string, to: string, withSkipped = false): string[] {
  if (plan.repeat === "none" && plan.until !== undefined && plan.until < plan.date) return [];
  return expandOccurrences(plan.date, planRule(plan), from, to, withSkipped ? [] : (plan.skipped ?? []));
}

export interface PlanMatch {
  closed: Map<string, Map<string, string>>;
  matched: Set<string>;
}

const matches = new WeakMap<FinanceState, PlanMatch>();

/** Which plan occurrences are paid; computed once per state. */
export function matchPlans(state: FinanceState): PlanMatch {
  let match = matches.get(state);
  if (match === undefined) {
    match = computeMatch(state);
    matches.set(state, match);
  }
  return match;
}

function computeMatch(state: FinanceState): PlanMatch {
  const closed = new Map<string, Map<string, string>>();
  const matched = new Set<string>();
  const close = (planId: string, date: string, operationId: string) => {
    const dates = closed.get(planId) ?? new Map<string, string>();
    closed.set(planId, dates);
    if (dates.has(date)) return false;
    dates.set(date, operationId);
    matched.add(operationId);
    return true;
  };
  for (const operation of state.operations)
    if (operation.planId !== undefined && operation.planDate !== undefined) close(operation.planId, operation.planDate, operation.id);
  if (state.plans.length === 0) return { closed, matched };
  const candidates = state.operations.filter((operation) => operation.planId === undefined && (operation.type === "expense" || operation.type === "income"));
  if (candidates.length === 0) return { closed, matched };
  const byDate = new Map<number, Operation[]>();
  let earliest = Number.POSITIVE_INFINITY;
  let latest = Number.NEGATIVE_INFINITY;
  for (const operation of candidates) {
    const day = dayNumber(operation.date)!;
    earliest = Math.min(earliest, day);
    latest = Math.max(latest, day);
    byDate.set(day, [...(byDate.get(day) ?? []), operation]);
  }
  interface Pair {
    distance: number;
    difference: number;
    date: string;
    plan: Plan;
    planIndex: number;
    operation: Operation;
  }
  const pairs: Pair[] = [];
  state.plans.forEach((plan, planIndex) => {
    if (plan.categoryId === undefined && (plan.counterparty ?? "").trim() === "") return;
    const counterparty = normalizeText(plan.counterparty);
    for (const date of planDates(plan, dateOf(earliest - 3), dateOf(latest + 3))) {
      if (closed.get(plan.id)?.has(date)) continue;
      const day = dayNumber(date)!;
      for (let offset = -3; offset <= 3; offset += 1) {
        for (const operation of byDate.get(day + offset) ?? []) {
          if (operation.type !== plan.type || operation.currency !== plan.currency) continue;
          // A plan's category is matched directly; its counterparty only when it has no category.
          if (
            plan.categoryId !== undefined && plan.categoryId !== ""
              ? operation.categoryId !== plan.categoryId
              : normalizeText(operation.counterparty) !== counterparty
          )
            continue;
          if (Math.abs(operation.amount - plan.amount) * 100 > plan.amount * 20) continue;
          pairs.push({ distance: Math.abs(offset), difference: Math.abs(operation.amount - plan.amount) / plan.amount, date, plan, planIndex, operation });
        }
      }
    }
  });
  pairs.sort(
    (a, b) =>
      a.distance - b.distance ||
      a.difference - b.difference ||
      (a.date < b.date ? -1 : a.date > b.date ? 1 : 0) ||
      a.planIndex - b.planIndex ||
      (a.operation.id < b.operation.id ? -1 : a.operation.id > b.operation.id ? 1 : 0),
  );
  for (const pair of pairs) {
    if (matched.has(pair.operation.id) || closed.get(pair.plan.id)?.has(pair.date)) continue;
    close(pair.plan.id, pair.date, pair.operation.id);
  }
  return { closed, matched };
}

export interface PlanOccurrence {
  plan: Plan;
  date: string;
  overdue: boolean;
}

export function openPlanOccurrences(state: FinanceState, match: PlanMatch, from: string, to: string, today: string): PlanOccurrence[] {
  const out: PlanOccurrence[] = [];
  for (const plan of state.plans) {
    for (const date of planDates(plan, from, to)) {
      if (match.closed.get(plan.id)?.has(date)) continue;
      out.push({ plan, date, overdue: date < today });
    }
  }
  return out.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : comparePlans(a.plan, b.plan)));
}

export function planOccurrences(state: FinanceState, range: { from: string; to: string; today: string }): PlanOccurrence[] {
  return openPlanOccurrences(state, matchPlans(state), range.from, range.to, range.today);
}

export function nextPlanOccurrence(plan: Plan, from: string): string | null {
  if (plan.repeat === "none" && plan.until !== undefined && plan.until < plan.date) return null;
  return nextOccurrence(plan.date, planRule(plan), from, plan.skipped ?? []);
}

export function operationFromPlan(plan: Plan, occurrence: string, options: { newId: () => string; now: number; today: string }): Operation {
  return {
    kind: "operation",
    id: options.newId(),
    updatedAt: options.now,
    createdAt: options.now,
    type: plan.type,
    accountId: plan.accountId,
    amount: plan.amount,
    currency: plan.currency,
    ...(plan.categoryId !== undefined ? { categoryId: plan.categoryId } : {}),
    ...(plan.counterparty !== undefined ? { counterparty: plan.counterparty } : {}),
    ...(plan.note !== undefined ? { note: plan.note } : {}),
    source: "form",
    planId: plan.id,
    planDate: occurrence,
    date: occurrence < options.today ? occurrence : options.today,
  };
}

export function skipPlanOccurrence(plan: Plan, date: string, updatedAt: number): Plan {
  return { ...plan, skipped: [...new Set([...(plan.skipped ?? []), date])].sort(), updatedAt };
}

// ---- Spending and the forecast -----------------------------------------------------------------------------------

export function typicalDailySpending(state: FinanceState, match: PlanMatch, today: string, currency: string): { daily: number; days: number } {
  const start = addDays(today, -90);
  const yesterday = addDays(today, -1);
  let earliest: string | null = null;
  let total = 0;
  for (const operation of state.operations) {
    if (operation.currency !== currency) continue;
    if (earliest === null || operation.date < earliest) earliest = operation.date;
    if (operation.date < start || operation.date > yesterday || operation.planId !== undefined || match.matched.has(operation.id)) continue;
    const kind = classifyOperation(operation, categoryOf(state, operation.categoryId));
    if (kind === "expense") total += operation.amount;
    else if (kind === "refund") total -= operation.amount;
  }
  if (earliest === null) return { daily: 0, days: 0 };
  const days = earliest <= start ? 90 : daysBetween(earliest, yesterday) + 1;
  if (days < 14) return { daily: 0, days: 0 };
  return { daily: total > 0 ? Math.round(total / days) : 0, days };
}

export interface ForecastPoint {
  date: string;
  balance: number;
  events: PlanOccurrence[];
}

export interface Forecast {
  start: number;
  daily: number;
  days: number;
  points: ForecastPoint[];
  end: number;
  lowest: { date: string; balance: number };
  converted: boolean;
  missing: string[];
}

/** Which currencies count, each with its active accounts' balance and its typical spending, converted. */
function countedCurrencies(state: FinanceState, currency: string, convert: Converter | undefined, match: PlanMatch, today: string) {
  const active = activeAccounts(state);
  const balances = balanceMap(state);
  const codes = convert === undefined ? [currency] : [...new Set([currency, ...active.map((account) => account.currency)])];
  const counted: { code: string; balance: number; daily: number; days: number; accounts: Set<string> }[] = [];
  const missing: string[] = [];
  for (const code of codes) {
    const accounts = active.filter((account) => account.currency === code);
    const raw = accounts.reduce((sum, account) => sum + (balances.get(account.id) ?? 0), 0);
    const typical = typicalDailySpending(state, match, today, code);
    const balance = code === currency ? raw : convert!(raw, code);
    const daily = code === currency ? typical.daily : convert!(typical.daily, code);
    if (balance === null || daily === null) {
      if (raw !== 0) missing.push(code);
      continue;
    }
    counted.push({ code, balance, daily, days: typical.days, accounts: new Set(accounts.map((account) => account.id)) });
  }
  return { counted, missing };
}

export function balanceForecast(state: FinanceState, options: { today: string; until: string; currency: string; convert?: Converter }): Forecast {
  const { today, currency, convert } = options;
  const until = options.until < today ? today : options.until;
  const match = matchPlans(state);
  const { counted, missing } = countedCurrencies(state, currency, convert, match, today);
  const accounts = new Set(counted.flatMap((item) => [...item.accounts]));
  const start = counted.reduce((sum, item) => sum + item.balance, 0);
  const daily = counted.reduce((sum, item) => sum + item.daily, 0);
  const days = counted.reduce((most, item) => Math.max(most, item.days), 0);
  let converted = counted.some((item) => item.code !== currency && (item.balance !== 0 || item.daily !== 0));
  const missingSet = new Set(missing);
  const events = new Map<string, { amount: number; occurrence: PlanOccurrence }[]>();
  for (const occurrence of openPlanOccurrences(state, match, addDays(today, -30), until, today)) {
    if (!accounts.has(occurrence.plan.accountId)) continue;
    let amount: number | null = occurrence.plan.amount;
    if (occurrence.plan.currency !== currency) {
      if (convert === undefined) continue;
      amount = convert(amount, occurrence.plan.currency);
      if (amount === null) {
        missingSet.add(occurrence.plan.currency);
        continue;
      }
      converted = true;
    }
    const date = occurrence.overdue ? today : occurrence.date;
    events.set(date, [...(events.get(date) ?? []), { amount: occurrence.plan.type === "income" ? amount : -amount, occurrence }]);
  }
  const points: ForecastPoint[] = [];
  let balance = start;
  let lowest = { date: today, balance: Number.POSITIVE_INFINITY };
  for (let day = dayNumber(today)!, last = dayNumber(until)!; day <= last; day += 1) {
    const date = dateOf(day);
    if (date !== today) balance -= daily;
    const todays = events.get(date) ?? [];
    for (const event of todays) balance += event.amount;
    points.push({ date, balance, events: todays.map((event) => event.occurrence) });
    if (balance < lowest.balance) lowest = { date, balance };
  }
  return { start, daily, days, points, end: balance, lowest, converted, missing: [...missingSet].sort() };
}

export function balanceHistory(
  state: FinanceState,
  options: { from: string; today: string; currency: string; convert?: Converter },
): { date: string; balance: number }[] {
  const { from, today, currency, convert } = options;
  if (from > today) return [];
  const active = activeAccounts(state);
  const balances = balanceMap(state);
  const codes = convert === undefined ? [currency] : [...new Set([currency, ...active.map((account) => account.currency)])];
  const length = daysBetween(from, today) + 1;
  const totals = new Array<number>(length).fill(0);
  for (const code of codes) {
    const ids = new Set(active.filter((account) => account.currency === code).map((account) => account.id));
    if (ids.size === 0) continue;
    const effects = new Map<string, number>();
    const effect = (date: string, amount: number) => {
      const key = date > today ? today : date;
      effects.set(key, (effects.get(key) ?? 0) + amount);
    };
    for (const operation of state.operations) {
      if (operation.type === "expense" && ids.has(operation.accountId)) effect(operation.date, -operation.amount);
      else if (operation.type === "income" && ids.has(operation.accountId)) effect(operation.date, operation.amount);
      else if (operation.type === "adjust" && ids.has(operation.accountId)) effect(operation.date, operation.delta ?? 0);
      else if (operation.type === "transfer") {
        if (ids.has(operation.accountId)) effect(operation.date, -operation.amount);
        if (operation.toAccountId !== undefined && ids.has(operation.toAccountId)) effect(operation.date, operation.toAmount ?? operation.amount);
      }
    }
    let running = [...ids].reduce((sum, id) => sum + (balances.get(id) ?? 0), 0);
    const series: number[] = [];
    for (let index = length - 1; index >= 0; index -= 1) {
      const date = addDays(from, index);
      series[index] = running;
      running -= effects.get(date) ?? 0;
    }
    if (code !== currency) {
      const convertedSeries = series.map((value) => convert!(value, code));
      if (convertedSeries.some((value) => value === null)) continue;
      convertedSeries.forEach((value, index) => (totals[index] += value!));
    } else series.forEach((value, index) => (totals[index] += value));
  }
  return totals.map((balance, index) => ({ date: addDays(from, index), balance }));
}

export function monthOutlook(state: FinanceState, options: { today: string; currency: string; convert?: Converter; months: readonly string[] }) {
  const { today, currency, convert } = options;
  const current = monthOf(today);
  const match = matchPlans(state);
  const { counted } = countedCurrencies(state, currency, convert, match, today);
  const accounts = new Set(activeAccounts(state).map((account) => account.id));
  const daily = counted.reduce((sum, item) => sum + item.daily, 0);
  return options.months.map((month) => {
    const summary = monthSummary(state, month, { currency, today, ...(convert ? { convert } : {}) });
    let expectedIncome = 0;
    let expectedExpense = 0;
    if (month >= current) {
      for (const occurrence of openPlanOccurrences(state, match, firstOfMonth(month), lastOfMonth(month), today)) {
        if (!accounts.has(occurrence.plan.accountId)) continue;
        const amount = occurrence.plan.currency === currency ? occurrence.plan.amount : (convert?.(occurrence.plan.amount, occurrence.plan.currency) ?? null);
        if (amount === null) continue;
        if (occurrence.plan.type === "income") expectedIncome += amount;
        else expectedExpense += amount;
      }
      const { year, month: number } = parts(firstOfMonth(month));
      const length = daysInMonth(year, number);
      const remaining = month === current ? length - parts(today).day : length;
      expectedExpense += daily * remaining;
    }
    return {
      month,
      income: { fact: summary.income, expected: expectedIncome },
      expense: { fact: summary.expense, expected: expectedExpense },
      result: summary.income + expectedIncome - (summary.expense + expectedExpense),
    };
  });
}

// ---- Regular payments ----------------------------------------------------------------------------------------

const median = (values: number[]) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : Math.round((sorted[middle - 1] + sorted[middle]) / 2);
};

export interface RegularSuggestion {
  type: "expense";
  categoryId?: string;
  counterparty?: string;
  amount: number;
  day: number;
  currency: string;
  /** The account of the latest such expense. */
  accountId: string;
}

export function detectRegularPayments(state: FinanceState, options: { today: string }): RegularSuggestion[] {
  const current = monthOf(options.today);
  const since = firstOfMonth(addMonthsToMonth(current, -3));
  const groups = new Map<string, Operation[]>();
  for (const operation of state.operations) {
    if (operation.type !== "expense" || operation.planId !== undefined || operation.date > options.today || operation.date < since) continue;
    const key = JSON.stringify([operation.categoryId ?? "", normalizeText(operation.counterparty), operation.currency]);
    groups.set(key, [...(groups.get(key) ?? []), operation]);
  }
  const out: RegularSuggestion[] = [];
  for (const operations of groups.values()) {
    const sample = operations[0];
    const counterparty = normalizeText(sample.counterparty);
    const planned = state.plans.some(
      (plan) =>
        plan.type === "expense" &&
        plan.repeat === "month" &&
        plan.categoryId === sample.categoryId &&
        (counterparty === "" || normalizeText(plan.counterparty) === counterparty),
    );
    if (planned) continue;
    for (const window of [
      [-2, -1, 0],
      [-3, -2, -1],
    ]) {
      const months = window.map((offset) => addMonthsToMonth(current, offset));
      const picked = months.map((month) => operations.filter((operation) => monthOf(operation.date) === month));
      if (picked.some((list) => list.length !== 1)) continue;
      const chosen = picked.map((list) => list[0]);
      const amount = median(chosen.map((operation) => operation.amount));
      const day = median(chosen.map((operation) => parts(operation.date).day));
      if (chosen.some((operation) => Math.abs(operation.amount - amount) * 100 > amount * 15)) continue;
      if (chosen.some((operation) => Math.abs(parts(operation.date).day - day) > 3)) continue;
      const latest = chosen[chosen.length - 1];
      out.push({
        type: "expense",
        ...(latest.categoryId !== undefined ? { categoryId: latest.categoryId } : {}),
        ...(latest.counterparty !== undefined ? { counterparty: latest.counterparty } : {}),
        amount: latest.amount,
        day: parts(latest.date).day,
        currency: latest.currency,
        accountId: latest.accountId,
      });
      break;
    }
  }
  return out.sort(
    (a, b) => b.amount - a.amount || a.day - b.day || ((a.categoryId ?? "") < (b.categoryId ?? "") ? -1 : (a.categoryId ?? "") > (b.categoryId ?? "") ? 1 : 0),
  );
}

/**
 * The monthly plan a regular-payment suggestion turns into: on the account of the latest such expense while it is
 * active (else the default account, or another active account, of the same currency), first due on the suggestion's day of month, this month while that day is still
 * ahead, else next month, clamped to the month's length. Null when no active account of that currency is left.
 */
export function planFromSuggestion(
  state: FinanceState,
  suggestion: RegularSuggestion,
  options: { today: string; newId: () => string; now: number },
): Plan | null {
  // The amount is in the suggestion's currency, so a fallback account must hold that currency too.
  const active = activeAccounts(state);
  const fallback = defaultAccount(state);
  const account =
    active.find((item) => item.id === suggestion.accountId) ??
    (fallback?.currency === suggestion.currency ? fallback : active.find((item) => item.currency === suggestion.currency));
  if (account === undefined) return null;
  const thisMonth = addMonths(firstOfMonth(monthOf(options.today)), 0, suggestion.day);
  const date = thisMonth > options.today ? thisMonth : addMonths(firstOfMonth(monthOf(options.today)), 1, suggestion.day);
  return {
    kind: "plan",
    id: options.newId(),
    updatedAt: options.now,
    type: "expense",
    accountId: account.id,
    amount: suggestion.amount,
    currency: account.currency,
    ...(suggestion.categoryId !== undefined ? { categoryId: suggestion.categoryId } : {}),
    ...(suggestion.counterparty !== undefined ? { counterparty: suggestion.counterparty } : {}),
    date,
    repeat: "month",
    source: "form",
    createdAt: options.now,
  };
}

export type { Category };
