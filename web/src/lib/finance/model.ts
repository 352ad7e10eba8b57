// The finance ledger's records, the built-in categories and accounts, and the state built from the store's records.
import type { VaultData, WireRecord } from "../vault/types";
import { isDate } from "./dates";
import { DEFAULT_CURRENCY, isCurrency, isKopecks } from "./money";

export type OperationType = "expense" | "income" | "transfer" | "adjust";
export type Direction = "expense" | "income";
export type PlanRepeat = "none" | "week" | "month" | "year";
export type AccountType = "card" | "cash" | "deposit" | "other";
export const CATEGORY_COLORS = ["green", "orange", "yellow", "blue", "purple", "pink", "teal", "grey"] as const;
export type CategoryColor = (typeof CATEGORY_COLORS)[number];

interface Base {
  id: string;
  updatedAt: number;
}

export interface Operation extends Base {
  kind: "operation";
  type: OperationType;
  accountId: string;
  date: string;
  time?: string;
  /** Positive; for an adjustment the absolute delta. */
  amount: number;
  delta?: number;
  currency: string;
  categoryId?: string;
  toAccountId?: string;
  toAmount?: number;
  counterparty?: string;
  note?: string;
  review?: boolean;
  source: string;
  transferPairId?: string;
  planId?: string;
  planDate?: string;
  op?: string;
  createdAt: number;
}

export interface Plan extends Base {
  kind: "plan";
  type: Direction;
  accountId: string;
  amount: number;
  currency: string;
  categoryId?: string;
  counterparty?: string;
  note?: string;
  date: string;
  repeat: PlanRepeat;
  until?: string;
  skipped?: string[];
  source?: string;
  op?: string;
  createdAt: number;
}

export interface Account extends Base {
  kind: "account";
  name: string;
  type: AccountType;
  currency: string;
  openingBalance: number;
  source: "bank" | "manual";
  bank?: string;
  last4?: string;
  archived?: boolean;
}

export interface Category extends Base {
  kind: "category";
  name: string;
  direction: Direction;
  icon: string;
  color?: CategoryColor;
  system?: boolean;
  hidden?: boolean;
  parentId?: string;
  /** The built-in key, for built-in categories. */
  key?: string;
}

export interface FinanceSettings extends Base {
  kind: "settings";
  mainCurrency: string;
  receiptAutoRecord?: boolean;
  cushion?: number;
}

export interface Rule extends Base {
  kind: "rule";
  counterpartyContains: string;
  categoryId: string;
  origin: "import" | "edit";
}

export type FinanceRecord = Operation | Plan | Account | Category | FinanceSettings | Rule;

const fixedId = (group: number, n: number) => `fa000000-0000-4000-8${group}00-${String(n).padStart(12, "0")}`;

export const BUILTIN_CATEGORIES: readonly { key: string; name: string; direction: Direction; icon: string }[] = [
  { key: "food", name: "Продукты", direction: "expense", icon: "shopping-cart" },
  { key: "cafe", name: "Кафе и рестораны", direction: "expense", icon: "coffee" },
  { key: "transport", name: "Транспорт", direction: "expense", icon: "bus" },
  { key: "taxi", name: "Такси", direction: "expense", icon: "car-taxi-front" },
  { key: "car", name: "Авто", direction: "expense", icon: "fuel" },
  { key: "home", name: "Дом и ЖКУ", direction: "expense", icon: "house" },
  { key: "comms", name: "Связь и интернет", direction: "expense", icon: "smartphone" },
  { key: "health", name: "Здоровье и аптеки", direction: "expense", icon: "pill" },
  { key: "clothes", name: "Одежда и обувь", direction: "expense", icon: "shirt" },
  { key: "kids", name: "Дети", direction: "expense", icon: "baby" },
  { key: "fun", name: "Развлечения", direction: "expense", icon: "ticket" },
  { key: "subscriptions", name: "Подписки", direction: "expense", icon: "repeat" },
  { key: "gifts", name: "Подарки", direction: "expense", icon: "gift" },
  { key: "travel", name: "Путешествия", direction: "expense", icon: "plane" },
  { key: "education", name: "Образование", direction: "expense", icon: "graduation-cap" },
  { key: "beauty", name: "Красота", direction: "expense", icon: "scissors" },
  { key: "pets", name: "Животные", direction: "expense", icon: "paw-print" },
  { key: "taxes", name: "Налоги и штрафы", direction: "expense", icon: "landmark" },
  { key: "other", name: "Прочее", direction: "expense", icon: "ellipsis" },
  { key: "salary", name: "Зарплата", direction: "income", icon: "wallet" },
  { key: "sidejob", name: "Подработка", direction: "income", icon: "briefcase" },
  { key: "refunds", name: "Возвраты и кэшбэк", direction: "income", icon: "undo-2" },
  { key: "interest", name: "Проценты", direction: "income", icon: "percent" },
  { key: "giftsIn", name: "Подарки", direction: "income", icon: "gift" },
  { key: "otherIn", name: "Прочее", direction: "income", icon: "ellipsis" },
];

export const categoryId = (key: string) => fixedId(0, BUILTIN_CATEGORIES.findIndex((category) => category.key === key) + 1);
export const OTHER_EXPENSE = categoryId("other");
export const OTHER_INCOME = categoryId("otherIn");
export const CARD_ACCOUNT = fixedId(1, 1);
export const CASH_ACCOUNT = fixedId(1, 2);
export const SETTINGS_ID = fixedId(2, 1);
const DEFAULT_ACCOUNT_IDS = [CARD_ACCOUNT, CASH_ACCOUNT];

const BUILTIN_BY_ID = new Map(BUILTIN_CATEGORIES.map((category, index) => [fixedId(0, index + 1), category]));
export const isBuiltinCategory = (id: string) => BUILTIN_BY_ID.has(id);

function builtinCategories(): Category[] {
  return BUILTIN_CATEGORIES.map((category, index) => ({
    id: fixedId(0, index + 1),
    updatedAt: 0,
    kind: "category",
    name: category.name,
    direction: category.direction,
    icon: category.icon,
    system: true,
    key: category.key,
  }));
}

const DEFAULT_ACCOUNTS: Account[] = [
  { id: CARD_ACCOUNT, updatedAt: 0, kind: "account", name: "Карта", type: "card", currency: DEFAULT_CURRENCY, openingBalance: 0, source: "manual" },
  { id: CASH_ACCOUNT, updatedAt: 0, kind: "account", name: "Наличные", type: "cash", currency: DEFAULT_CURRENCY, openingBalance: 0, source: "manual" },
];

// ---- Reading records --------------------------------------------------------------------------------

const text = (value: unknown) => (typeof value === "string" && value !== "" ? value : undefined);
const positive = (value: unknown) => (isKopecks(value) && value > 0 ? value : undefined);
const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;

function readOperation(base: Base, data: VaultData): Operation | null {
  const type = data.type;
  if (type !== "expense" && type !== "income" && type !== "transfer" && type !== "adjust") return null;
  if (typeof data.accountId !== "string" || !isDate(data.date)) return null;
  let amount: number | undefined;
  let delta: number | undefined;
  if (type === "adjust") {
    if (!isKopecks(data.delta)) return null;
    delta = data.delta;
    amount = Math.abs(delta);
  } else {
    amount = positive(data.amount);
    if (amount === undefined) return null;
  }
  const operation: Operation = {
    ...base,
    kind: "operation",
    type,
    accountId: data.accountId,
    date: data.date,
    amount,
    currency: isCurrency(data.currency) ? data.currency : DEFAULT_CURRENCY,
    source: text(data.source) ?? "form",
    createdAt: isKopecks(data.createdAt) ? data.createdAt : base.updatedAt,
  };
  if (delta !== undefined) operation.delta = delta;
  if (typeof data.time === "string" && TIME.test(data.time)) operation.time = data.time;
  for (const key of ["categoryId", "toAccountId", "counterparty", "note", "transferPairId", "planId", "op"] as const) {
    const value = text(data[key]);
    if (value !== undefined) operation[key] = value;
  }
  if (isDate(data.planDate)) operation.planDate = data.planDate;
  const toAmount = positive(data.toAmount);
  if (type === "transfer" && toAmount !== undefined) operation.toAmount = toAmount;
  if (data.review === true) operation.review = true;
  return operation;
}

function readPlan(base: Base, data: VaultData): Plan | null {
  if ((data.type !== "expense" && data.type !== "income") || typeof data.accountId !== "string" || !isDate(data.date)) return null;
  const amount = positive(data.amount);
  if (amount === undefined) return null;
  const repeat = data.repeat === "week" || data.repeat === "month" || data.repeat === "year" ? data.repeat : "none";
  const plan: Plan = {
    ...base,
    kind: "plan",
    type: data.type,
    accountId: data.accountId,
    amount,
    currency: isCurrency(data.currency) ? data.currency : DEFAULT_CURRENCY,
    date: data.date,
    repeat,
    createdAt: isKopecks(data.createdAt) ? data.createdAt : base.updatedAt,
  };
  for (const key of ["categoryId", "counterparty", "note", "source", "op"] as const) {
    const value = text(data[key]);
    if (value !== undefined) plan[key] = value;
  }
  if (isDate(data.until)) plan.until = data.until;
  if (Array.isArray(data.skipped)) {
    const skipped = [...new Set(data.skipped.filter(isDate))].sort();
    if (skipped.length > 0) plan.skipped = skipped;
  }
  return plan;
}

function readAccount(base: Base, data: VaultData): Account | null {
  const name = text(data.name);
  if (name === undefined) return null;
  const type = data.type === "cash" || data.type === "deposit" || data.type === "other" ? data.type : "card";
  const account: Account = {
    ...base,
    kind: "account",
    name,
    type,
    currency: isCurrency(data.currency) ? data.currency : DEFAULT_CURRENCY,
    openingBalance: isKopecks(data.openingBalance) ? data.openingBalance : 0,
    source: data.source === "bank" ? "bank" : "manual",
  };
  if (text(data.bank)) account.bank = data.bank as string;
  if (text(data.last4)) account.last4 = data.last4 as string;
  if (data.archived === true) account.archived = true;
  return account;
}

function readCategory(base: Base, data: VaultData): Category | null {
  const name = text(data.name);
  if (name === undefined || (data.direction !== "expense" && data.direction !== "income")) return null;
  const category: Category = { ...base, kind: "category", name, direction: data.direction, icon: text(data.icon) ?? "ellipsis" };
  if ((CATEGORY_COLORS as readonly unknown[]).includes(data.color)) category.color = data.color as CategoryColor;
  if (data.system === true) category.system = true;
  if (data.hidden === true) category.hidden = true;
  if (text(data.parentId)) category.parentId = data.parentId as string;
  return category;
}

function readSettings(base: Base, data: VaultData): FinanceSettings | null {
  if (!isCurrency(data.mainCurrency)) return null;
  const settings: FinanceSettings = { ...base, kind: "settings", mainCurrency: data.mainCurrency };
  if (data.receiptAutoRecord === true) settings.receiptAutoRecord = true;
  if (isKopecks(data.cushion) && data.cushion > 0 && data.cushion <= 1e14) settings.cushion = data.cushion;
  return settings;
}

function readRule(base: Base, data: VaultData): Rule | null {
  const contains = text(data.counterpartyContains);
  const category = text(data.categoryId);
  if (contains === undefined || category === undefined) return null;
  return { ...base, kind: "rule", counterpartyContains: contains, categoryId: category, origin: data.origin === "import" ? "import" : "edit" };
}

/** A stored record as a finance record, or null when its data breaks the rules. */
export function readFinanceRecord(record: WireRecord): FinanceRecord | null {
  if (record.deleted || record.data === null) return null;
  const base = { id: record.id, updatedAt: record.updatedAt };
  switch (record.kind) {
    case "operation":
      return readOperation(base, record.data);
    case "plan":
      return readPlan(base, record.data);
    case "account":
      return readAccount(base, record.data);
    case "category":
      return readCategory(base, record.data);
    case "settings":
      return record.id === SETTINGS_ID ? readSettings(base, record.data) : null;
    case "rule":
      return readRule(base, record.data);
    default:
      return null;
  }
}

/** The record's data for the store: without id, kind, updatedAt and undefined fields (an adjustment without amount). */
export function serializeRecord(record: FinanceRecord): VaultData {
  const data: VaultData = {};
  for (const [key, value] of Object.entries(record)) {
    if (key === "id" || key === "kind" || key === "updatedAt" || key === "key" || value === undefined) continue;
    data[key] = value;
  }
  if (record.kind === "operation" && record.type === "adjust") delete data.amount;
  if (record.kind === "category" && isBuiltinCategory(record.id)) data.system = true;
  return data;
}

// ---- The state ------------------------------------------------------------------------------------------

export interface FinanceState {
  accounts: Account[];
  categories: Category[];
  operations: Operation[];
  plans: Plan[];
  rules: Rule[];
  settings: FinanceSettings | null;
  mainCurrency: string;
  receiptAutoRecord: boolean;
  cushion: number;
  byId: Map<string, FinanceRecord>;
}

export type OperationClass = "expense" | "refund" | "income" | "none";

export function classifyOperation(operation: Pick<Operation, "type">, category: Category | undefined): OperationClass {
  if (operation.type === "expense") return "expense";
  if (operation.type === "income") return category?.direction === "expense" ? "refund" : "income";
  return "none";
}

function compareOperations(a: Operation, b: Operation): number {
  if (a.date !== b.date) return a.date < b.date ? 1 : -1;
  if (a.time !== b.time) {
    if (a.time === undefined) return 1;
    if (b.time === undefined) return -1;
    return a.time < b.time ? 1 : -1;
  }
  if (a.createdAt !== b.createdAt) return b.createdAt - a.createdAt;
  return a.id < b.id ? 1 : a.id > b.id ? -1 : 0;
}

export function comparePlans(a: Plan, b: Plan): number {
  if (a.date !== b.date) return a.date < b.date ? -1 : 1;
  if (a.createdAt !== b.createdAt) return a.createdAt - b.createdAt;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** The ledger as the tools and screens read it, from every record of the store (tombstones included). */
// A stored record object is replaced, never changed, when its data changes; the state is built again for every
// change of the store (and several times during a long first pull), so each record is read only once.
const readCache = new WeakMap<WireRecord, FinanceRecord | null>();

function readOnce(wire: WireRecord): FinanceRecord | null {
  let record = readCache.get(wire);
  if (record === undefined) {
    record = readFinanceRecord(wire);
    readCache.set(wire, record);
  }
  return record;
}

export function buildFinanceState(records: Iterable<WireRecord>): FinanceState {
  const accounts = new Map<string, Account>();
  const deletedAccounts = new Set<string>();
  const categories = new Map(builtinCategories().map((category) => [category.id, category]));
  const operations: Operation[] = [];
  const plans: Plan[] = [];
  const rules: Rule[] = [];
  let settings: FinanceSettings | null = null;
  for (const wire of records) {
    if (wire.deleted) {
      if (wire.kind === "account") deletedAccounts.add(wire.id);
      if (wire.kind === "category" && categories.has(wire.id))
        categories.set(wire.id, { ...categories.get(wire.id)!, hidden: true, updatedAt: wire.updatedAt });
      continue;
    }
    const record = readOnce(wire);
    if (record === null) continue;
    switch (record.kind) {
      case "operation":
        operations.push(record);
        break;
      case "plan":
        plans.push(record);
        break;
      case "account":
        accounts.set(record.id, record);
        break;
      case "category": {
        const builtin = BUILTIN_BY_ID.get(record.id);
        categories.set(record.id, builtin === undefined ? record : { ...record, system: true, direction: builtin.direction, key: builtin.key });
        break;
      }
      case "settings":
        settings = record;
        break;
      case "rule":
        rules.push(record);
        break;
    }
  }
  const referred = new Set<string>();
  for (const operation of operations) {
    referred.add(operation.accountId);
    if (operation.toAccountId !== undefined) referred.add(operation.toAccountId);
  }
  for (const plan of plans) referred.add(plan.accountId);
  const listed: Account[] = [];
  for (const fallback of DEFAULT_ACCOUNTS) {
    const stored = accounts.get(fallback.id);
    if (stored !== undefined) listed.push(stored);
    else if (referred.has(fallback.id)) listed.push(deletedAccounts.has(fallback.id) ? { ...fallback, archived: true } : fallback);
  }
  for (const account of accounts.values()) if (!DEFAULT_ACCOUNT_IDS.includes(account.id)) listed.push(account);
  const other = (direction: Direction) => (direction === "expense" ? OTHER_EXPENSE : OTHER_INCOME);
  const fixed = (item: { type: string; categoryId?: string }) => {
    if (item.type !== "expense" && item.type !== "income") return item;
    // An unknown category reads as "Прочее"; a record without one stays without (the plans that match by counterparty).
    return item.categoryId === undefined || categories.has(item.categoryId) ? item : { ...item, categoryId: other(item.type) };
  };
  const finalOperations = operations.map((operation) => fixed(operation) as Operation).sort(compareOperations);
  const finalPlans = plans.map((plan) => fixed(plan) as Plan).sort(comparePlans);
  const byId = new Map<string, FinanceRecord>();
  for (const item of [...listed, ...categories.values(), ...finalOperations, ...finalPlans, ...rules]) byId.set(item.id, item);
  if (settings !== null) byId.set(settings.id, settings);
  return {
    accounts: listed,
    categories: [...categories.values()],
    operations: finalOperations,
    plans: finalPlans,
    rules,
    settings,
    mainCurrency: (settings as FinanceSettings | null)?.mainCurrency ?? DEFAULT_CURRENCY,
    receiptAutoRecord: (settings as FinanceSettings | null)?.receiptAutoRecord === true,
    cushion: (settings as FinanceSettings | null)?.cushion ?? 0,
    byId,
  };
}

export const activeAccounts = (state: FinanceState) => state.accounts.filter((account) => !account.archived);
export const categoryOf = (state: FinanceState, id: string | undefined) =>
  id === undefined ? undefined : (state.byId.get(id) as Category | undefined)?.kind === "category" ? (state.byId.get(id) as Category) : undefined;
export const accountOf = (state: FinanceState, id: string | undefined) => state.accounts.find((account) => account.id === id);
export const visibleCategories = (state: FinanceState, direction?: Direction) =>
  state.categories.filter((category) => !category.hidden && (direction === undefined || category.direction === direction));
