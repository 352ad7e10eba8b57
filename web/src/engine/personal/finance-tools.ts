// The finance tools of the agent: `finance_query`, `finance_add`, `finance_edit`, `finance_account`, their context
// block and the help lookup. Every answer is `{ok, data}` or `{ok: false, error, data?}`, the error an instruction
// to the model; nothing is written unless every operation of a call passes.
import { addDays, daysBetween, firstOfMonth, isDate, monthOf } from "../../lib/finance/dates";
import { amountArgument, formatMoney, isCurrency, normalizeText } from "../../lib/finance/money";
import {
  CASH_ACCOUNT,
  CARD_ACCOUNT,
  OTHER_EXPENSE,
  OTHER_INCOME,
  SETTINGS_ID,
  activeAccounts,
  categoryOf,
  isBuiltinCategory,
  visibleCategories,
  type Account,
  type Category,
  type Direction,
  type FinanceRecord,
  type FinanceState,
  type Operation,
  type Plan,
  type PlanRepeat,
} from "../../lib/finance/model";
import {
  accountBalances,
  balanceForecast,
  defaultAccount,
  financeReport,
  matchPlans,
  nextPlanOccurrence,
  openPlanOccurrences,
  planDates,
  type ReportGroup,
} from "../../lib/finance/ledger";
import { freeMoney } from "../../lib/finance/free";
import type { RateSet } from "../../lib/finance/rates";
import type { FinanceVault } from "../../lib/finance/store";
import { errorMessage, vaultFailureText } from "../../lib/vault/types";
import {
  confirmedAmount,
  mentionsAmount,
  recordId,
  retryRefusal,
  writtenBefore,
  type ConfirmationGate,
  type OperationContext,
  type ToolAnswer,
} from "./safeguards";

export interface FinanceToolContext {
  sync: FinanceVault;
  today: string;
  userText: string;
  receiptText?: string;
  rates(): Promise<RateSet | null>;
  op?: OperationContext;
  confirmation: ConfirmationGate;
  now?: () => number;
  newId?: () => string;
}

const fail = (error: string, data?: unknown): ToolAnswer => (data === undefined ? { ok: false, error } : { ok: false, error, data });
const ok = (data: unknown): ToolAnswer => ({ ok: true, data });
const str = (value: unknown) => (typeof value === "string" ? value : "");
const BIG = 100_000_000;

// ---- Name resolution --------------------------------------------------------------------------------------

function findByName(categories: readonly Category[], name: string): Category | undefined {
  const query = normalizeText(name);
  const names = categories.map((category) => ({ category, name: normalizeText(category.name) }));
  return (
    names.find((item) => item.name === query)?.category ??
    names.find((item) => item.name.startsWith(query) || query.startsWith(item.name))?.category ??
    names.find((item) => item.name.includes(query) || query.includes(item.name))?.category
  );
}

/** A category by name among the visible ones of the direction (income looks at expense ones second: a refund). */
export function resolveCategory(state: FinanceState, name: string, direction: Direction): { category: Category; fallback: boolean } {
  if (name.trim() !== "") {
    const found =
      findByName(visibleCategories(state, direction), name) ?? (direction === "income" ? findByName(visibleCategories(state, "expense"), name) : undefined);
    if (found !== undefined) return { category: found, fallback: false };
  }
  return { category: categoryOf(state, direction === "expense" ? OTHER_EXPENSE : OTHER_INCOME)!, fallback: name.trim() !== "" };
}

const fits = (textWord: string, nameWord: string) =>
  textWord === nameWord ||
  (textWord.length >= 5 &&
    nameWord.length >= 5 &&
    textWord.startsWith(nameWord.slice(0, Math.max(4, nameWord.length - 2))) &&
    textWord.length <= nameWord.length + 3);

/** A category guessed from text: the one own category whose words occur there, else the one built-in. */
export function guessCategory(state: FinanceState, text: string, direction: Direction): Category | null {
  const words = normalizeText(text)
    .split(/[^\p{L}\p{N}]+/u)
    .filter(Boolean);
  if (words.length === 0) return null;
  const fitting = visibleCategories(state, direction).filter((category) => {
    const name = normalizeText(category.name)
      .split(/[^\p{L}\p{N}]+/u)
      .filter(Boolean);
    if (name.length === 0) return false;
    for (let start = 0; start + name.length <= words.length; start += 1) if (name.every((word, index) => fits(words[start + index], word))) return true;
    return false;
  });
  const own = fitting.filter((category) => !isBuiltinCategory(category.id));
  if (own.length === 1) return own[0];
  if (own.length > 1) return null;
  return fitting.length === 1 ? fitting[0] : null;
}

/** The category of the longest rule whose text occurs in the counterparty (or the note). */
export function ruleCategory(state: FinanceState, counterparty: string, note: string, direction: Direction): Category | null {
  const haystack = normalizeText(counterparty !== "" ? counterparty : note);
  if (haystack === "") return null;
  const rule = state.rules
    .filter((item) => haystack.includes(normalizeText(item.counterpartyContains)))
    .sort((a, b) => b.counterpartyContains.length - a.counterpartyContains.length)[0];
  const category = rule === undefined ? undefined : categoryOf(state, rule.categoryId);
  return category !== undefined && !category.hidden && category.direction === direction ? category : null;
}

export function resolveAccount(accounts: readonly Account[], name: string): Account | undefined {
  const query = normalizeText(name);
  if (query === "") return undefined;
  const exact = accounts.find((account) => normalizeText(account.name) === query);
  if (exact !== undefined) return exact;
  const queryWords = query.split(" ");
  const prefixed = accounts.filter((account) => {
    const words = normalizeText(account.name).split(/[^\p{L}\p{N}]+/u);
    return queryWords.every((word) => words.some((item) => item.startsWith(word)));
  });
  if (prefixed.length === 1) return prefixed[0];
  if (prefixed.length === 0 && queryWords.length === 1) {
    const word = queryWords[0];
    const cash = /^(налич|нало|кэш|кеш)/.test(word) || word === "нал";
    const card = word.startsWith("карт");
    if (cash) return accounts.find((account) => account.id === CASH_ACCOUNT) ?? accounts.find((account) => account.type === "cash");
    if (card) return accounts.find((account) => account.id === CARD_ACCOUNT) ?? accounts.find((account) => account.type === "card");
  }
  return undefined;
}

/** A date argument: today by default; at most tomorrow, or with `future` a year ahead; never more than a year back. */
export function checkDate(value: unknown, today: string, future: boolean): { date: string } | { error: string } {
  if (value === undefined || value === null || value === "") return { date: today };
  if (!isDate(value)) return { error: `дата «${String(value)}» — нужен формат ГГГГ-ММ-ДД` };
  if (future && value > addDays(today, 366)) return { error: `дата ${value} больше чем через год — так далеко не планируем` };
  if (!future && value > addDays(today, 1)) return { error: `дата ${value} в будущем — записывать можно не позже завтрашнего дня` };
  if (value < addDays(today, -366)) return { error: `дата ${value} больше года назад` };
  return { date: value };
}

const accountList = (accounts: readonly Account[]) => accounts.map((account) => `${account.name} (${account.currency})`).join(", ");

// ---- Views ------------------------------------------------------------------------------------------------

function balanceOf(state: FinanceState, id: string): number {
  return accountBalances(state, { includeArchived: true }).find((item) => item.account.id === id)?.balance ?? 0;
}

export function accountView(state: FinanceState, account: Account) {
  const balance = balanceOf(state, account.id);
  return {
    name: account.name,
    type: account.type,
    currency: account.currency,
    balance: formatMoney(balance, account.currency),
    kopecks: balance,
    ...(account.archived ? { archived: true } : {}),
  };
}

export function operationView(state: FinanceState, operation: Operation) {
  const signed = operation.type === "adjust" ? (operation.delta ?? 0) : operation.type === "income" ? operation.amount : -operation.amount;
  const account = state.accounts.find((item) => item.id === operation.accountId);
  const target = state.accounts.find((item) => item.id === operation.toAccountId);
  return {
    id: operation.id,
    date: operation.date,
    ...(operation.time ? { time: operation.time } : {}),
    type: operation.type,
    amount: formatMoney(signed, operation.currency),
    kopecks: signed,
    ...(categoryOf(state, operation.categoryId) ? { category: categoryOf(state, operation.categoryId)!.name } : {}),
    account: account?.name ?? "Счёт",
    ...(operation.type === "transfer" && target ? { to_account: target.name } : {}),
    ...(operation.type === "transfer" && target && target.currency !== operation.currency && operation.toAmount !== undefined
      ? { to_amount: formatMoney(operation.toAmount, target.currency) }
      : {}),
    ...(operation.counterparty ? { counterparty: operation.counterparty } : {}),
    ...(operation.note ? { note: operation.note } : {}),
  };
}

export function planView(state: FinanceState, plan: Plan, today?: string) {
  const signed = plan.type === "expense" ? -plan.amount : plan.amount;
  const next = today === undefined ? plan.date : nextPlanOccurrence(plan, today);
  return {
    id: plan.id,
    planned: true,
    date: next ?? plan.date,
    ...(today !== undefined && next === null ? { ended: true } : {}),
    repeat: plan.repeat,
    type: plan.type,
    amount: formatMoney(signed, plan.currency),
    kopecks: signed,
    ...(categoryOf(state, plan.categoryId) ? { category: categoryOf(state, plan.categoryId)!.name } : {}),
    account: state.accounts.find((item) => item.id === plan.accountId)?.name ?? "Счёт",
    ...(plan.counterparty ? { counterparty: plan.counterparty } : {}),
    ...(plan.note ? { note: plan.note } : {}),
    ...(today !== undefined && plan.until ? { until: plan.until } : {}),
    ...(today !== undefined && (plan.skipped ?? []).some((date) => date >= today) ? { skipped: plan.skipped!.filter((date) => date >= today) } : {}),
  };
}

// ---- finance_query ---------------------------------------------------------------------------------------------

async function financeQuery(args: Record<string, unknown>, context: FinanceToolContext): Promise<ToolAnswer> {
  let stale: string | undefined;
  try {
    await context.sync.sync();
  } catch {
    stale = "Сервер не ответил — цифры по копии на устройстве, последние записи с других устройств могли не попасть";
  }
  const state = context.sync.state;
  const today = context.today;
  const from = args.from === undefined ? firstOfMonth(monthOf(today)) : args.from;
  const to = args.to === undefined ? today : args.to;
  if (!isDate(from) || !isDate(to)) return fail("from и to — даты ГГГГ-ММ-ДД");
  const names = (value: unknown) =>
    (Array.isArray(value) ? value : typeof value === "string" && value !== "" ? [value] : []).filter(
      (item): item is string => typeof item === "string" && item.trim() !== "",
    );
  const categoryNames = names(args.categories);
  const accountNames = names(args.accounts);
  const notFound: string[] = [];
  const categoryIds: string[] = [];
  for (const name of categoryNames) {
    const found = findByName(visibleCategories(state), name);
    if (found) categoryIds.push(found.id);
    else notFound.push(name);
  }
  const accounts: Account[] = [];
  for (const name of accountNames) {
    const found = resolveAccount(state.accounts, name);
    if (found) accounts.push(found);
    else notFound.push(name);
  }
  const given = categoryNames.length + accountNames.length;
  if (given > 0 && notFound.length === given) {
    return fail(
      `Не нашла: ${notFound.join(", ")}. Категории: ${visibleCategories(state)
        .map((category) => category.name)
        .join(", ")}. Счета: ${accountList(state.accounts)}`,
    );
  }
  const type = args.type === "income" || args.type === "all" ? args.type : "expense";
  const groupBy = (["category", "month", "day", "counterparty", "account"] as const).includes(args.group_by as ReportGroup)
    ? (args.group_by as ReportGroup)
    : undefined;
  const currencies = [...new Set(accounts.map((account) => account.currency))];
  const currency = isCurrency(str(args.currency).toUpperCase())
    ? str(args.currency).toUpperCase()
    : currencies.length === 1
      ? currencies[0]
      : state.mainCurrency;
  const text = str(args.text);
  const report = financeReport(state, {
    from,
    to,
    currency,
    categoryIds,
    accountIds: accounts.map((account) => account.id),
    text,
    type,
    ...(groupBy ? { groupBy } : {}),
    limit: 20,
  });
  const data: Record<string, unknown> = {
    period: { from, to },
    currency,
    expense: formatMoney(report.expense, currency),
    income: formatMoney(report.income, currency),
    expense_kopecks: report.expense,
    income_kopecks: report.income,
    count: report.count,
  };
  if (stale) data.stale = stale;
  if (notFound.length > 0) data.not_found = notFound;
  if (groupBy) {
    data.rows = report.rows.map((row) => ({ label: row.label, amount: formatMoney(row.amount, currency), kopecks: row.amount, count: row.count }));
    if (report.truncated) data.truncated = true;
  }
  const accountIds = new Set(accounts.map((account) => account.id));
  const needle = normalizeText(text);
  const matches = (item: { categoryId?: string; accountId: string; toAccountId?: string; counterparty?: string; note?: string }) =>
    (categoryIds.length === 0 || (item.categoryId !== undefined && categoryIds.includes(item.categoryId))) &&
    (accountIds.size === 0 || accountIds.has(item.accountId) || (item.toAccountId !== undefined && accountIds.has(item.toAccountId))) &&
    (needle === "" || normalizeText(`${item.counterparty ?? ""} ${item.note ?? ""}`).includes(needle));
  if (args.operations === true) {
    const found = state.operations.filter((operation) => operation.date >= from && operation.date <= to && matches(operation));
    data.operations = found.slice(0, 30).map((operation) => operationView(state, operation));
    if (found.length > 30) data.operations_truncated = found.length;
  }
  if (args.plans === true) {
    const horizon =
      to > today
        ? to
        : `${monthOf(today)}-${String(new Date(Date.UTC(Number(today.slice(0, 4)), Number(today.slice(5, 7)), 0)).getUTCDate()).padStart(2, "0")}`;
    const match = matchPlans(state);
    const open = openPlanOccurrences(state, match, addDays(today, -30), horizon, today);
    data.plans = open.slice(0, 30).map((item) => ({ ...planView(state, item.plan), date: item.date, ...(item.overdue ? { overdue: true } : {}) }));
    if (open.length > 30) data.plans_truncated = open.length;
    const list = state.plans
      .filter((plan) => nextPlanOccurrence(plan, today) !== null && matches(plan))
      .sort((a, b) =>
        nextPlanOccurrence(a, today)! < nextPlanOccurrence(b, today)!
          ? -1
          : nextPlanOccurrence(a, today)! > nextPlanOccurrence(b, today)!
            ? 1
            : a.id < b.id
              ? -1
              : 1,
      );
    data.plan_list = list.slice(0, 30).map((plan) => planView(state, plan, today));
    if (list.length > 30) data.plan_list_truncated = list.length;
    const forecast = balanceForecast(state, { today, until: horizon, currency });
    data.forecast = {
      until: horizon,
      now: formatMoney(forecast.start, currency),
      end: formatMoney(forecast.end, currency),
      end_kopecks: forecast.end,
      lowest: { date: forecast.lowest.date, balance: formatMoney(forecast.lowest.balance, currency), kopecks: forecast.lowest.balance },
      usual_spending_per_day: formatMoney(forecast.daily, currency),
      usual_spending_days: forecast.days,
      note:
        forecast.daily === 0
          ? "Остаток на всех счетах этой валюты: только операции по плану — записей меньше двух недель, обычные траты не учтены"
          : `Остаток на всех счетах этой валюты: операции по плану плюс обычные траты в среднем за ${forecast.days} дн.`,
    };
  }
  if (args.free === true) {
    if (activeAccounts(state).length === 0) data.free = { note: "Счетов в работе нет — считать нечего: предложи завести счёт" };
    else {
      const rates = await context.rates().catch(() => null);
      const result = freeMoney(state, { today, rates });
      const main = result.currency;
      data.free = {
        until: result.monthEnd,
        on_accounts: formatMoney(result.balance, main),
        planned_income: formatMoney(result.income, main),
        planned_payments: formatMoney(-result.expense, main),
        ...(result.cushion > 0 ? { cushion: formatMoney(-result.cushion, main) } : {}),
        free: formatMoney(result.free, main),
        free_kopecks: result.free,
        days_left: result.days,
        ...(result.free > 0 ? { per_day: formatMoney(Math.round(result.perDay / 100) * 100, main) } : { short: formatMoney(-result.free, main) }),
        ...(result.converted && rates ? { approximate: `по курсу ЦБ на ${rates.date}` } : {}),
        ...(result.missing.length > 0 ? { missing_currencies: result.missing } : {}),
        note:
          result.free < 0
            ? "Не хватает до конца месяца: скажи спокойно и предложи перенести платёж в плане или пополнить счёт"
            : "Свободно — на обычные траты до конца месяца: остаток счетов плюс доход и минус платежи по плану, минус неснижаемый остаток; обычные траты не вычтены",
      };
    }
  }
  if (args.lists === true) {
    data.accounts = activeAccounts(state).map((account) => accountView(state, account));
    data.main_currency = state.mainCurrency;
    data.categories = {
      expense: visibleCategories(state, "expense").map((category) => category.name),
      income: visibleCategories(state, "income").map((category) => category.name),
    };
  }
  return ok(data);
}

// ---- finance_add --------------------------------------------------------------------------------------------------

const REPEATS = ["none", "week", "month", "year"];
const NO_ACCOUNTS =
  "Не записала ничего: у человека нет ни одного счёта — записывать некуда. Спроси человека одним вопросом, какой счёт завести (название и валюта, например «Карта, рубли»), и после его согласия заведи его finance_account (action create), затем повтори запись. Сама счёт не заводи и не придумывай.";
const RECEIPT_QUESTION =
  'needs_confirmation — суммы с чека, а человек ещё не решал, записывать ли чеки без вопроса. Спроси одним вопросом через ask_user, что и на какую сумму записать, с вариантами ровно такими: «Записать», «Записывать с чеков сразу», «Не записывать». «Записать» — повтори вызов с confirmed: true; «Записывать с чеков сразу» — с confirmed: true и receipts: "always" (дальше суммы с чеков пишутся сразу, выключается в настройках учёта); «Не записывать» — ничего не пиши:';

/** Writes the records in one write-through; the failure text, or null. */
async function writeAll(context: FinanceToolContext, records: readonly FinanceRecord[], otherwise: (message: string) => string): Promise<string | null> {
  try {
    await context.sync.writeThrough(async () => {
      for (const record of records) await context.sync.put(record);
    });
    return null;
  } catch (error) {
    return vaultFailureText(error) ?? otherwise(errorMessage(error));
  }
}

function firstFrom(plan: Pick<Plan, "date" | "repeat" | "until">, from: string): string | null {
  return nextPlanOccurrence({ ...(plan as Plan), skipped: [] }, from);
}

async function financeAdd(args: Record<string, unknown>, context: FinanceToolContext): Promise<ToolAnswer> {
  const list = Array.isArray(args.operations)
    ? args.operations
    : typeof args.operations === "object" && args.operations !== null && "type" in (args.operations as object)
      ? [args.operations]
      : [];
  if (list.length === 0) return fail("Нужен список operations хотя бы с одной операцией");
  if (list.length > 50) return fail("За один вызов — не больше 50 операций");
  await context.sync.sync().catch(() => undefined);
  const state = context.sync.state;
  const active = activeAccounts(state);
  if (active.length === 0) {
    const archived = state.accounts.filter((account) => account.archived);
    return fail(
      archived.length > 0
        ? `${NO_ACCOUNTS} В архиве: ${archived.map((account) => account.name).join(", ")} — если человек хочет писать туда, верни счёт finance_account (action restore).`
        : NO_ACCOUNTS,
      { no_accounts: true },
    );
  }
  const now = context.now?.() ?? Date.now();
  const random = context.newId ?? (() => crypto.randomUUID());
  const problems: string[] = [];
  const questions: string[] = [];
  const receiptQuestions: string[] = [];
  const fallbacks: string[] = [];
  const balances: string[] = [];
  const records: FinanceRecord[] = [];
  const single = list.length === 1;
  list.forEach((raw, index) => {
    const n = index + 1;
    if (typeof raw !== "object" || raw === null || Array.isArray(raw)) {
      problems.push(`${n}: не объект`);
      return;
    }
    const item = raw as Record<string, unknown>;
    const type = item.type;
    if (type !== "expense" && type !== "income" && type !== "transfer" && type !== "balance") {
      problems.push(`${n}: type — expense, income, transfer или balance`);
      return;
    }
    const amount = amountArgument(item.amount);
    if (amount === null || (type !== "balance" && amount <= 0)) {
      problems.push(`${n}: amount — положительное число рублей`);
      return;
    }
    const date = checkDate(item.date, context.today, type === "expense" || type === "income");
    if ("error" in date) {
      problems.push(`${n}: ${date.error}`);
      return;
    }
    const repeat = item.repeat === undefined || item.repeat === null || item.repeat === "" ? "none" : item.repeat;
    if (!REPEATS.includes(repeat as string)) {
      problems.push(`${n}: repeat — none, week, month или year`);
      return;
    }
    if (repeat !== "none" && type !== "expense" && type !== "income") {
      problems.push(`${n}: repeat — только у расхода и дохода`);
      return;
    }
    if (item.time !== undefined && item.time !== null && item.time !== "" && !(typeof item.time === "string" && /^([01]\d|2[0-3]):[0-5]\d$/.test(item.time))) {
      problems.push(`${n}: time — ЧЧ:ММ`);
      return;
    }
    const accountName = str(item.account);
    const account = accountName === "" ? defaultAccount(state) : resolveAccount(active, accountName);
    if (account === undefined) {
      problems.push(
        `${n}: счёта «${accountName}» нет; счета человека: ${accountList(active)}. Новый счёт заводит finance_account — только если человек об этом просит`,
      );
      return;
    }
    const currency = str(item.currency).toUpperCase();
    if (currency !== "" && currency !== account.currency) {
      problems.push(
        `${n}: счёт «${account.name}» в ${account.currency}, а сумма в ${currency} — запиши на счёт в ${currency} (счета: ${accountList(active)}) или спроси человека; по курсу не пересчитывай`,
      );
      return;
    }
    const checkAmount = (kopecks: number, label: string, counterparty?: string) => {
      const absolute = Math.abs(kopecks);
      const confirmed = confirmedAmount(context.confirmation, args.confirmed, absolute, account.currency);
      const money = formatMoney(absolute, account.currency);
      if (!confirmed && !mentionsAmount(context.userText, absolute)) {
        if (context.receiptText !== undefined && mentionsAmount(context.receiptText, absolute)) {
          if (!state.receiptAutoRecord) receiptQuestions.push(`${label}: ${money}${counterparty ? `, ${counterparty}` : ""} — сумма с чека`);
        } else questions.push(`${label}: ${money} — этой суммы нет в сообщении человека`);
      } else if (!confirmed && absolute > BIG) questions.push(`${label}: ${money} — больше 1 000 000 ₽`);
    };
    const counterparty = str(item.counterparty).trim().slice(0, 200);
    const note = str(item.note).slice(0, 1000);
    checkAmount(amount, String(n), counterparty || undefined);
    const id = recordId(context.op, index, random);
    const base = {
      id,
      updatedAt: now,
      createdAt: now,
      ...(context.op ? { op: context.op.id } : {}),
      accountId: account.id,
      date: date.date,
      ...(typeof item.time === "string" && item.time !== "" ? { time: item.time } : {}),
      currency: account.currency,
      source: "agent",
      ...(counterparty ? { counterparty } : {}),
      ...(note ? { note } : {}),
    };
    if (type === "balance") {
      const current = balanceOf(state, account.id);
      const difference = amount - current;
      if (difference === 0) return;
      records.push({ ...base, kind: "operation", type: "adjust", amount: Math.abs(difference), delta: difference });
      balances.push(
        `${account.name}: было ${formatMoney(current, account.currency)}, стало ${formatMoney(amount, account.currency)} — корректировка остатка на ${difference > 0 ? "+" : ""}${formatMoney(difference, account.currency)}, не доход и не расход`,
      );
      return;
    }
    if (type === "transfer") {
      const target = resolveAccount(active, str(item.to_account));
      if (target === undefined || target.id === account.id) {
        problems.push(`${n}: to_account — другой счёт человека; счета: ${accountList(active)}`);
        return;
      }
      const toAmount = item.to_amount === undefined || item.to_amount === null || item.to_amount === "" ? null : amountArgument(item.to_amount);
      if (target.currency === account.currency) {
        if (toAmount !== null && toAmount !== amount) {
          problems.push(`${n}: to_amount — только для перевода между счетами в разных валютах; «${account.name}» и «${target.name}» оба в ${account.currency}`);
          return;
        }
        records.push({ ...base, kind: "operation", type: "transfer", amount, toAccountId: target.id });
        return;
      }
      if (toAmount === null || toAmount <= 0) {
        problems.push(
          `${n}: «${account.name}» в ${account.currency}, «${target.name}» в ${target.currency} — нужен to_amount: сколько пришло на «${target.name}», в ${target.currency}. Нет в сообщении — спроси человека, по курсу не считай`,
        );
        return;
      }
      const confirmed = confirmedAmount(context.confirmation, args.confirmed, toAmount, target.currency);
      if (!confirmed && !mentionsAmount(context.userText, toAmount))
        questions.push(`${n}: ${formatMoney(toAmount, target.currency)} — этой суммы нет в сообщении человека`);
      records.push({ ...base, kind: "operation", type: "transfer", amount, toAccountId: target.id, toAmount });
      return;
    }
    const direction: Direction = type;
    const categoryName = str(item.category);
    let category: Category | null = null;
    let confident = false;
    if (categoryName === "") {
      category = ruleCategory(state, counterparty, note, direction);
      confident = category !== null;
      if (category === null) {
        category = guessCategory(state, `${counterparty} ${note}`, direction) ?? (single ? guessCategory(state, context.userText, direction) : null);
        confident = category !== null;
      }
    } else {
      const resolved = resolveCategory(state, categoryName, direction);
      if (!resolved.fallback) {
        category = resolved.category;
        confident = true;
      } else {
        category = guessCategory(state, `${counterparty} ${note}`, direction) ?? (single ? guessCategory(state, context.userText, direction) : null);
        confident = category !== null;
        if (category === null) category = resolved.category;
      }
    }
    const planned = date.date > context.today || repeat !== "none";
    if (category === null) category = resolveCategory(state, "", direction).category;
    if (categoryName !== "" && !confident)
      fallbacks.push(`${n}: категории «${categoryName}» нет — ${planned ? "запланировала" : "записала"} в «${category.name}»`);
    if (planned) {
      let planDate = date.date;
      if (repeat !== "none" && planDate <= context.today) {
        const next = firstFrom({ date: planDate, repeat: repeat as PlanRepeat }, addDays(context.today, 1));
        if (next !== null && daysBetween(context.today, next) <= 400) planDate = next;
      }
      records.push({
        kind: "plan",
        id,
        updatedAt: now,
        type: direction,
        accountId: account.id,
        amount,
        currency: account.currency,
        categoryId: category.id,
        ...(counterparty ? { counterparty } : {}),
        ...(note ? { note } : {}),
        date: planDate,
        repeat: repeat as PlanRepeat,
        source: "agent",
        ...(context.op ? { op: context.op.id } : {}),
        createdAt: now,
      });
      return;
    }
    records.push({ ...base, kind: "operation", type: direction, amount, categoryId: category.id, ...(confident ? {} : { review: true }) });
  });
  if (problems.length > 0) return fail(`Не записала ничего:\n${problems.join("\n")}`);
  if (questions.length > 0)
    return fail(
      `needs_confirmation — спроси человека одним вопросом через ask_user (суммы и что записать) и, если он согласен, повтори вызов с confirmed: true:\n${questions.join("\n")}`,
      { needs_confirmation: questions },
    );
  if (receiptQuestions.length > 0)
    return fail(`${RECEIPT_QUESTION}\n${receiptQuestions.join("\n")}`, {
      needs_confirmation: receiptQuestions,
      receipt_choices: ["Записать", "Записывать с чеков сразу", "Не записывать"],
    });
  if (records.length === 0) return ok({ written: [], note: "Остаток уже такой — корректировка не нужна", ...(balances.length > 0 ? { balances } : {}) });
  const fresh = records.filter((record) => !context.sync.records.has(record.id));
  if (fresh.length > 0 && context.op?.retry !== undefined) {
    const earlier = [...context.sync.records.values()].filter((stored) => !stored.deleted && writtenBefore(context.op, stored.data?.op) === "earlier_attempt");
    if (earlier.length > 0) {
      const items = earlier.map((stored) => {
        const data = stored.data!;
        const money = formatMoney(Number(data.amount ?? Math.abs(Number(data.delta ?? 0))), String(data.currency ?? "RUB"));
        return [
          stored.kind === "plan" ? "план" : "",
          data.date,
          money,
          categoryOf(state, data.categoryId as string | undefined)?.name ?? "",
          data.counterparty ?? "",
        ]
          .filter(Boolean)
          .join(" ");
      });
      return fail(retryRefusal(items), { retry: items });
    }
  }
  const autoReceipts =
    args.confirmed === true &&
    !state.receiptAutoRecord &&
    (args.receipts === "always" ||
      (context.confirmation.allowed && context.confirmation.answers.some((answer) => answer.includes("Записывать с чеков сразу"))));
  const toWrite: FinanceRecord[] = [...fresh];
  if (autoReceipts && fresh.length > 0) {
    const settings = state.settings ?? { kind: "settings" as const, id: SETTINGS_ID, updatedAt: now, mainCurrency: state.mainCurrency };
    toWrite.push({ ...settings, receiptAutoRecord: true });
  }
  if (toWrite.length > 0) {
    const failed = await writeAll(context, toWrite, (message) => `Не удалось сохранить записи: ${message}. Ничего не записано — повтори позже`);
    if (failed !== null) return fail(failed);
  }
  const after = context.sync.state;
  const operations = records
    .filter((record): record is Operation => record.kind === "operation")
    .map((record) => (after.byId.get(record.id) as Operation | undefined) ?? record);
  const plans = records.filter((record): record is Plan => record.kind === "plan").map((record) => (after.byId.get(record.id) as Plan | undefined) ?? record);
  return ok({
    written: operations.map((operation) => operationView(after, operation)),
    ...(plans.length > 0
      ? {
          planned: plans.map((plan) => planView(after, plan)),
          planned_note: "Это план: в доход и расход месяца не входит, пока человек не нажмёт «Записать» в день платежа",
        }
      : {}),
    ...(fallbacks.length > 0 ? { fallbacks } : {}),
    ...(balances.length > 0 ? { balances } : {}),
    ...(autoReceipts && fresh.length > 0 ? { receipts: "Запомнила: суммы с чеков дальше записываю без вопроса (выключается в настройках учёта)" } : {}),
    finance: { written: operations.map((operation) => operation.id), planned: plans.map((plan) => plan.id) },
  });
}

// ---- finance_edit ---------------------------------------------------------------------------------------------------

async function financeEdit(args: Record<string, unknown>, context: FinanceToolContext): Promise<ToolAnswer> {
  const id = str(args.id).trim();
  if (id === "") return fail("Нужен id записи — у операций его даёт finance_query с operations: true, у планов — с plans: true");
  await context.sync.sync().catch(() => undefined);
  const state = context.sync.state;
  const record = state.byId.get(id);
  if (record === undefined || (record.kind !== "operation" && record.kind !== "plan"))
    return fail(`Записи ${id} нет — операцию найди через finance_query с operations: true, план — с plans: true`);
  const now = context.now?.() ?? Date.now();
  const edits = record.kind === "plan" ? "plan" : "operation";
  if (edits === "operation" && (args.skip !== undefined || args.until !== undefined || (args.repeat !== undefined && args.repeat !== "none"))) {
    return fail("skip, until и repeat — только у плана (платежа в будущем), а это операция. Повторять её дальше — заведи план finance_add с repeat");
  }
  const view = () => (record.kind === "plan" ? planView(state, record) : operationView(state, record as Operation));
  if (args.delete === true) {
    try {
      await context.sync.writeThrough(() => context.sync.remove(id, record.kind));
    } catch (error) {
      return fail(vaultFailureText(error) ?? `Не удалось удалить: ${errorMessage(error)}`);
    }
    return ok({ deleted: view(), finance: { deleted: [id] } });
  }
  const by = writtenBefore(context.op, (record as Operation | Plan).op);
  if (by === "this_call") return ok({ after: view(), already: "эта правка уже сделана", finance: { edited: [id] } });
  if (by === "earlier_attempt")
    return fail(
      retryRefusal([
        `${record.kind === "plan" ? "план " : ""}${(record as Operation | Plan).date} ${formatMoney((record as Operation | Plan).amount, (record as Operation | Plan).currency)}`,
      ]),
    );
  const problems: string[] = [];
  const active = activeAccounts(state);
  const confirmedFor = (kopecks: number, currency: string) => confirmedAmount(context.confirmation, args.confirmed, kopecks, currency);
  if (record.kind === "plan") return editPlan(args, context, record, state, now);
  const operation = { ...(record as Operation) };
  let amountChanged = false;
  if (args.amount !== undefined && args.amount !== null && args.amount !== "") {
    const amount = amountArgument(args.amount);
    if (amount === null || amount <= 0) problems.push("amount — положительное число рублей");
    else if (amount !== operation.amount) {
      if (!confirmedFor(amount, operation.currency) && !mentionsAmount(context.userText, amount)) {
        const money = formatMoney(amount, operation.currency);
        return fail(`needs_confirmation — суммы ${money} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true`, {
          needs_confirmation: [money],
        });
      }
      amountChanged = true;
      operation.amount = amount;
      if (operation.type === "adjust") operation.delta = Math.sign(operation.delta ?? 1) * amount;
    }
  }
  if (args.date !== undefined && args.date !== null && args.date !== "") {
    const date = checkDate(args.date, context.today, false);
    if ("error" in date) problems.push(date.error);
    else operation.date = date.date;
  }
  if (args.time !== undefined && args.time !== null) {
    if (args.time === "") delete operation.time;
    else if (typeof args.time === "string" && /^([01]\d|2[0-3]):[0-5]\d$/.test(args.time)) operation.time = args.time;
    else problems.push("time — ЧЧ:ММ");
  }
  if ((args.type === "expense" || args.type === "income") && (operation.type === "expense" || operation.type === "income")) operation.type = args.type;
  if (args.category !== undefined && args.category !== null && args.category !== "" && (operation.type === "expense" || operation.type === "income")) {
    const resolved = resolveCategory(state, str(args.category), operation.type);
    if (resolved.fallback)
      problems.push(
        `категории «${str(args.category)}» нет; категории: ${visibleCategories(state, operation.type)
          .map((category) => category.name)
          .join(", ")}`,
      );
    else {
      operation.categoryId = resolved.category.id;
      delete operation.review;
    }
  }
  if (args.account !== undefined && args.account !== null && args.account !== "") {
    const account = resolveAccount(active, str(args.account));
    if (account === undefined) problems.push(`счёта «${str(args.account)}» нет; счета человека: ${accountList(active)}`);
    else if (account.currency !== operation.currency && !amountChanged)
      problems.push(
        `счёт «${account.name}» в ${account.currency}, а запись в ${operation.currency} — назови сумму в ${account.currency} (amount) или выбери счёт в ${operation.currency}`,
      );
    else {
      operation.accountId = account.id;
      operation.currency = account.currency;
    }
  }
  if (operation.type === "transfer") {
    if (args.to_account !== undefined && args.to_account !== null && args.to_account !== "") {
      const target = resolveAccount(active, str(args.to_account));
      if (target === undefined || target.id === operation.accountId) problems.push(`to_account — другой счёт человека; счета: ${accountList(active)}`);
      else operation.toAccountId = target.id;
    }
    const target = state.accounts.find((account) => account.id === operation.toAccountId);
    if (target !== undefined && target.currency !== operation.currency) {
      const given = args.to_amount === undefined || args.to_amount === null || args.to_amount === "" ? null : amountArgument(args.to_amount);
      if (given !== null) {
        if (given <= 0) problems.push(`«${target.name}» в ${target.currency} — нужен to_amount: сколько пришло, в ${target.currency}`);
        else if (given !== operation.toAmount && !confirmedFor(given, target.currency) && !mentionsAmount(context.userText, given)) {
          const money = formatMoney(given, target.currency);
          return fail(`needs_confirmation — суммы ${money} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true`, {
            needs_confirmation: [money],
          });
        } else operation.toAmount = given;
      } else if (operation.toAmount === undefined)
        problems.push(`«${target.name}» в ${target.currency} — нужен to_amount: сколько пришло, в ${target.currency}`);
    } else delete operation.toAmount;
  }
  if (args.counterparty !== undefined && args.counterparty !== null) {
    const counterparty = str(args.counterparty).trim().slice(0, 200);
    if (counterparty === "") delete operation.counterparty;
    else operation.counterparty = counterparty;
  }
  if (args.note !== undefined && args.note !== null) {
    const note = str(args.note).slice(0, 1000);
    if (note === "") delete operation.note;
    else operation.note = note;
  }
  if (problems.length > 0) return fail(`Не изменила:\n${problems.join("\n")}`);
  if (context.op) operation.op = context.op.id;
  const before = operationView(state, record as Operation);
  const failed = await writeAll(context, [operation], (message) => `Не удалось сохранить правку: ${message}`);
  if (failed !== null) return fail(failed);
  return ok({ before, after: operationView(context.sync.state, (context.sync.state.byId.get(id) as Operation) ?? operation), finance: { edited: [id] } });
}

async function editPlan(args: Record<string, unknown>, context: FinanceToolContext, original: Plan, state: FinanceState, now: number): Promise<ToolAnswer> {
  void now;
  if (args.time !== undefined || args.to_account !== undefined || (args.to_amount !== undefined && args.to_amount !== null && args.to_amount !== ""))
    return fail("time, to_account и to_amount — только у операций; у плана их нет");
  const plan: Plan = { ...original };
  const problems: string[] = [];
  const active = activeAccounts(state);
  if (args.type !== undefined) {
    if (args.type !== "expense" && args.type !== "income") problems.push("type — expense или income");
    else plan.type = args.type;
  }
  if (args.amount !== undefined && args.amount !== null && args.amount !== "") {
    const amount = amountArgument(args.amount);
    if (amount === null || amount <= 0) problems.push("amount — положительное число рублей");
    else if (amount !== plan.amount) {
      const confirmed = confirmedAmount(context.confirmation, args.confirmed, amount, plan.currency);
      const money = formatMoney(amount, plan.currency);
      if (!confirmed && !mentionsAmount(context.userText, amount))
        return fail(`needs_confirmation — суммы ${money} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true`, {
          needs_confirmation: [money],
        });
      if (!confirmed && amount > BIG)
        return fail(`needs_confirmation — ${money} больше 1 000 000 ₽: спроси через ask_user и повтори с confirmed: true`, { needs_confirmation: [money] });
      plan.amount = amount;
    }
  }
  if (args.category !== undefined && args.category !== null) {
    const resolved = resolveCategory(state, str(args.category), plan.type);
    if (resolved.fallback || str(args.category).trim() === "")
      problems.push(
        `категории «${str(args.category)}» нет; категории: ${visibleCategories(state, plan.type)
          .map((category) => category.name)
          .join(", ")}`,
      );
    else plan.categoryId = resolved.category.id;
  } else if (plan.type === "expense" && categoryOf(state, plan.categoryId)?.direction === "income") plan.categoryId = OTHER_EXPENSE;
  if (args.account !== undefined && args.account !== null && args.account !== "") {
    const account = resolveAccount(active, str(args.account));
    if (account === undefined) problems.push(`счёта «${str(args.account)}» нет; счета человека: ${accountList(active)}`);
    else if (account.currency !== plan.currency && plan.amount === original.amount)
      problems.push(
        `счёт «${account.name}» в ${account.currency}, а план в ${plan.currency} — назови сумму в ${account.currency} (amount) или выбери счёт в ${plan.currency}`,
      );
    else {
      plan.accountId = account.id;
      plan.currency = account.currency;
    }
  }
  if (args.counterparty !== undefined && args.counterparty !== null) {
    const value = str(args.counterparty).trim().slice(0, 200);
    if (value === "") delete plan.counterparty;
    else plan.counterparty = value;
  }
  if (args.note !== undefined && args.note !== null) {
    const value = str(args.note).slice(0, 1000);
    if (value === "") delete plan.note;
    else plan.note = value;
  }
  let repeatChanged = false;
  if (args.repeat !== undefined && args.repeat !== null) {
    if (!REPEATS.includes(args.repeat as string)) problems.push("repeat — none, week, month или year");
    else if (args.repeat !== plan.repeat) {
      plan.repeat = args.repeat as PlanRepeat;
      repeatChanged = true;
    }
  }
  const today = context.today;
  let dateChanged = false;
  if (args.date !== undefined && args.date !== null && args.date !== "") {
    const date = checkDate(args.date, today, true);
    if ("error" in date) problems.push(date.error);
    else if (date.date < today && plan.repeat === "none")
      problems.push(`дата ${date.date} прошла — план бывает только впереди; платёж уже был — запиши его finance_add`);
    else {
      let chosen = date.date;
      if (chosen < today) {
        const next = firstFrom({ date: chosen, repeat: plan.repeat }, today);
        if (next !== null && daysBetween(today, next) <= 400) chosen = next;
      }
      dateChanged = chosen !== plan.date;
      plan.date = chosen;
    }
  } else if (repeatChanged) {
    const next = nextPlanOccurrence(original, today) ?? firstFrom({ date: plan.date, repeat: plan.repeat }, today);
    if (next !== null) plan.date = next;
  }
  if (dateChanged || repeatChanged) delete plan.skipped;
  if (args.until !== undefined && args.until !== null) {
    if (args.until === "") delete plan.until;
    else if (!isDate(args.until)) problems.push(`until «${String(args.until)}» — нужен формат ГГГГ-ММ-ДД`);
    else if (plan.repeat === "none") problems.push("until — только у повторяющегося плана; разовый план удаляют (delete: true) или переносят (date)");
    else plan.until = args.until;
  }
  if (plan.repeat === "none") delete plan.until;
  if (plan.until !== undefined && plan.until < plan.date)
    problems.push(`последний платёж ${plan.until} раньше первого ${plan.date} — платежей не останется: если человек отменил план, удали его (delete: true)`);
  if (args.skip !== undefined && args.skip !== null) {
    const dates = [...new Set(Array.isArray(args.skip) ? args.skip : [args.skip])];
    const upcoming = planDates(plan, today, addDays(today, 800)).slice(0, 3).join(", ");
    for (const date of dates) {
      if (!isDate(date)) problems.push(`skip «${String(date)}» — нужен формат ГГГГ-ММ-ДД`);
      else if (!planDates({ ...plan, skipped: [] }, date, date).includes(date)) problems.push(`у плана нет платежа ${date}; ближайшие: ${upcoming}`);
      else plan.skipped = [...new Set([...(plan.skipped ?? []), date])].sort();
    }
  }
  if (problems.length > 0) return fail(`Не изменила план:\n${problems.join("\n")}`);
  const comparable = (value: Plan) => JSON.stringify({ ...value, updatedAt: 0, op: undefined });
  if (comparable(plan) === comparable(original)) return fail("Нечего менять: укажи, что поправить в плане, skip, until или delete: true");
  if (context.op) plan.op = context.op.id;
  const failed = await writeAll(context, [plan], (message) => `Не удалось сохранить правку плана: ${message}`);
  if (failed !== null) return fail(failed);
  return ok({
    before: planView(state, original),
    after: planView(context.sync.state, plan),
    planned_note: "Правка плана меняет его будущие платежи; уже записанные операции не меняются",
    finance: { edited: [original.id] },
  });
}

// ---- finance_account ------------------------------------------------------------------------------------------------

async function financeAccount(args: Record<string, unknown>, context: FinanceToolContext): Promise<ToolAnswer> {
  const action = args.action;
  if (action !== "create" && action !== "update" && action !== "archive" && action !== "restore") return fail("action — create, update, archive или restore");
  const name = str(args.name).trim();
  if (name === "") return fail("Нужно name — название счёта");
  await context.sync.sync().catch(() => undefined);
  const state = context.sync.state;
  const now = context.now?.() ?? Date.now();
  const random = context.newId ?? (() => crypto.randomUUID());
  const save = async (account: Account, key: string): Promise<ToolAnswer> => {
    const failed = await writeAll(context, [account], (message) => `Не удалось сохранить счёт: ${message}`);
    if (failed !== null) return fail(failed);
    return ok({ [key]: accountView(context.sync.state, (context.sync.state.byId.get(account.id) as Account) ?? account), finance: { account: account.id } });
  };
  if (action === "create") {
    const id = recordId(context.op, 0, random);
    const existing = state.byId.get(id);
    if (context.op !== undefined && existing?.kind === "account") return ok({ created: accountView(state, existing), finance: { account: id } });
    const cut = name.slice(0, 100);
    const same = state.accounts.find((account) => normalizeText(account.name) === normalizeText(cut));
    if (same !== undefined) {
      return fail(
        same.archived
          ? `Счёт «${same.name}» уже есть, он в архиве — верни его: action restore`
          : `Счёт «${same.name}» уже есть (${same.currency}) — пиши на него. Счета человека: ${accountList(activeAccounts(state))}`,
      );
    }
    const currency = args.currency === undefined || args.currency === null || args.currency === "" ? state.mainCurrency : str(args.currency).toUpperCase();
    if (!/^[A-Z]{3}$/.test(currency)) return fail("currency — код валюты ISO 4217 из трёх латинских букв: RUB, BYN, KZT, USD, EUR…");
    const type = args.type === undefined || args.type === null || args.type === "" ? "card" : args.type;
    if (type !== "card" && type !== "cash" && type !== "deposit" && type !== "other") return fail("type — card, cash, deposit или other");
    const balance = args.balance === undefined || args.balance === null || args.balance === "" ? 0 : amountArgument(args.balance);
    if (balance === null) return fail("balance — число: сколько на счёте сейчас, может быть с минусом");
    if (balance !== 0 && !confirmedAmount(context.confirmation, args.confirmed, balance, currency) && !mentionsAmount(context.userText, balance)) {
      const money = formatMoney(balance, currency);
      return fail(`needs_confirmation — остатка ${money} нет в сообщении человека: спроси через ask_user и повтори с confirmed: true`, {
        needs_confirmation: [money],
      });
    }
    return save({ kind: "account", id, updatedAt: now, name: cut, type, currency, openingBalance: balance, source: "manual" }, "created");
  }
  const pool = action === "update" ? state.accounts : action === "archive" ? activeAccounts(state) : state.accounts.filter((account) => account.archived);
  const account = resolveAccount(pool, name);
  if (account === undefined) {
    const archived = state.accounts.filter((item) => item.archived);
    const listed = action === "restore" ? "в архиве нет" : activeAccounts(state).length > 0 ? accountList(activeAccounts(state)) : "нет";
    return fail(
      `Счёта «${name}» нет. Счета человека: ${listed}${archived.length > 0 && action !== "restore" ? `; в архиве: ${archived.map((item) => item.name).join(", ")}` : ""}`,
    );
  }
  if (action === "archive") return save({ ...account, archived: true }, "archived");
  if (action === "restore") {
    const restored = { ...account };
    delete restored.archived;
    return save(restored, "restored");
  }
  const updated = { ...account };
  let changed = false;
  if (args.new_name !== undefined && args.new_name !== null && args.new_name !== "") {
    const next = str(args.new_name).trim().slice(0, 100);
    if (state.accounts.some((item) => item.id !== account.id && normalizeText(item.name) === normalizeText(next)))
      return fail(`Счёт «${next}» уже есть — другое название`);
    if (next !== updated.name) {
      updated.name = next;
      changed = true;
    }
  }
  if (args.type !== undefined && args.type !== null && args.type !== "") {
    if (args.type !== "card" && args.type !== "cash" && args.type !== "deposit" && args.type !== "other") return fail("type — card, cash, deposit или other");
    if (args.type !== updated.type) {
      updated.type = args.type;
      changed = true;
    }
  }
  if (args.currency !== undefined && args.currency !== null && args.currency !== "") {
    const currency = str(args.currency).toUpperCase();
    if (!/^[A-Z]{3}$/.test(currency)) return fail("currency — код валюты ISO 4217 из трёх латинских букв");
    if (currency !== updated.currency) {
      const used =
        state.operations.some((operation) => operation.accountId === account.id || operation.toAccountId === account.id) ||
        state.plans.some((plan) => plan.accountId === account.id);
      if (used)
        return fail(`У счёта «${account.name}» уже есть записи в ${account.currency} — валюту не меняю. Для другой валюты заведи новый счёт (action create)`);
      updated.currency = currency;
      changed = true;
    }
  }
  if (!changed) return fail("Нечего менять: укажи new_name, type или currency");
  return save(updated, "updated");
}

// ---- Dispatch, context block and help ---------------------------------------------------------------------------------

export async function runFinanceTool(name: string, args: Record<string, unknown>, context: FinanceToolContext): Promise<ToolAnswer> {
  try {
    switch (name) {
      case "finance_query":
        return await financeQuery(args, context);
      case "finance_add":
        return await financeAdd(args, context);
      case "finance_edit":
        return await financeEdit(args, context);
      case "finance_account":
        return await financeAccount(args, context);
      default:
        return fail(`Нет инструмента ${name}`);
    }
  } catch (error) {
    return fail(`Учёт финансов не ответил: ${errorMessage(error)}`);
  }
}

export function financeContext(state: FinanceState, fromSection: boolean): string {
  const active = activeAccounts(state);
  const lines = [
    "Учёт финансов человека — названия для finance_* (пиши ровно их):",
    active.length > 0
      ? `- счета: ${accountList(active)}; основная валюта — ${state.mainCurrency};`
      : "- счета: нет — записывать некуда: спроси человека, какой счёт завести, и заведи finance_account после согласия",
    `- категории расхода: ${visibleCategories(state, "expense")
      .map((category) => category.name)
      .join(", ")};`,
    `- категории дохода: ${visibleCategories(state, "income")
      .map((category) => category.name)
      .join(", ")}.`,
  ];
  if (fromSection)
    lines.push(
      "Человек пишет из раздела «Мои финансы»: вопрос без предмета («с чего начать?», «что тут делать?», «как это работает?») — про этот раздел; ответь сразу по описанию раздела, без инструментов.",
    );
  return lines.join("\n");
}

/** `nivora_help`: a page of the product's help site through the backend. */
export async function helpLookup(args: Record<string, unknown>, request: (path: string) => Promise<unknown>, helpHost: string): Promise<ToolAnswer> {
  const page = typeof args.page === "string" ? args.page : "";
  try {
    const reply = await request(`/site/page?path=${encodeURIComponent(page)}`);
    if (typeof reply === "object" && reply !== null && typeof (reply as { ok?: unknown }).ok === "boolean") return reply as ToolAnswer;
    return fail("Справка ответила непонятно. Ответь тем, что знаешь точно, и прямо скажи, что не проверила.");
  } catch {
    return fail(`Справка на ${helpHost} сейчас не открывается. Ответь тем, что знаешь точно, и прямо скажи, что не проверила.`);
  }
}
