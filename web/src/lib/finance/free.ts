// Free money until the end of the month: balances plus planned income, minus planned payments, goals and the cushion.
import { addDays, daysBetween, lastOfMonth, monthOf } from "./dates";
import { accountBalances, matchPlans, openPlanOccurrences, type Converter } from "./ledger";
import { activeAccounts, type FinanceState } from "./model";
import { convertTotal, makeConverter, type RateSet } from "./rates";

export interface FreeMoney {
  currency: string;
  today: string;
  monthEnd: string;
  balance: number;
  income: number;
  expense: number;
  goals: number;
  cushion: number;
  free: number;
  days: number;
  perDay: number;
  converted: boolean;
  missing: string[];
  hasAccounts: boolean;
}

export function freeMoney(state: FinanceState, options: { today: string; rates?: RateSet | null; convert?: Converter; goals?: number }): FreeMoney {
  const currency = state.mainCurrency;
  const convert = options.convert ?? makeConverter(options.rates ?? null, currency);
  const active = new Set(activeAccounts(state).map((account) => account.id));
  const balances = accountBalances(state).filter((item) => active.has(item.account.id));
  const balance = convertTotal(
    balances.map((item) => ({ amount: item.balance, currency: item.account.currency })),
    currency,
    convert,
  );
  const monthEnd = lastOfMonth(monthOf(options.today));
  const occurrences = openPlanOccurrences(state, matchPlans(state), addDays(options.today, -30), monthEnd, options.today).filter((item) =>
    active.has(item.plan.accountId),
  );
  const income = convertTotal(
    occurrences.filter((item) => item.plan.type === "income").map((item) => ({ amount: item.plan.amount, currency: item.plan.currency })),
    currency,
    convert,
  );
  const expense = convertTotal(
    occurrences.filter((item) => item.plan.type === "expense").map((item) => ({ amount: item.plan.amount, currency: item.plan.currency })),
    currency,
    convert,
  );
  const goals = Math.max(0, Math.round(options.goals ?? 0));
  const cushion = Math.max(0, state.cushion);
  const free = balance.total + income.total - expense.total - goals - cushion;
  const days = Math.max(1, daysBetween(options.today, monthEnd) + 1);
  const missing = [
    ...new Set([...balance.missing, ...income.missing, ...expense.missing].filter((item) => item.amount !== 0).map((item) => item.currency)),
  ].sort();
  return {
    currency,
    today: options.today,
    monthEnd,
    balance: balance.total,
    income: income.total,
    expense: expense.total,
    goals,
    cushion,
    free,
    days,
    perDay: free > 0 ? Math.round(free / days) : 0,
    converted: balance.converted || income.converted || expense.converted,
    missing,
    hasAccounts: active.size > 0,
  };
}

/** For display: a converted result in whole units and marked approximate; the amount per day always whole. */
export function freeMoneyDisplay(result: FreeMoney): FreeMoney & { approximate: boolean } {
  const whole = (value: number) => Math.round(value / 100) * 100;
  const round = result.converted ? whole : (value: number) => value;
  return {
    ...result,
    balance: round(result.balance),
    income: round(result.income),
    expense: round(result.expense),
    goals: round(result.goals),
    cushion: round(result.cushion),
    free: round(result.free),
    perDay: whole(result.perDay),
    approximate: result.converted,
  };
}
