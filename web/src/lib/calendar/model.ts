// Calendar records: events, to-dos and the settings record, read tolerantly and written back with the keys this client does not know.
import type { VaultData, WireRecord } from "../vault/types";
import { utf8Length } from "../vault/sync";
import { isDate } from "../finance/dates";
import type { RepeatRule } from "../finance/occurrences";
import { DEFAULT_ZONE, isLocalDateTime, isZone } from "./zones";

export const TITLE_MAX = 200;
export const PLACE_MAX = 200;
export const NOTE_MAX = 2000;
export const RECORD_BYTES = 8192;
export const REMIND_MAX = 40_320;
export const CHANNELS = ["push", "telegram", "max", "vk", "pc"] as const;
export type Channel = (typeof CHANNELS)[number];

export interface CalendarEvent {
  kind: "event";
  id: string;
  updatedAt: number;
  title: string;
  allDay: boolean;
  /** A date when all-day, else a local date-time in `tz`. */
  start: string;
  /** The last day of an all-day span, or the exclusive end of a timed event. */
  end?: string;
  tz: string;
  place?: string;
  note?: string;
  people?: unknown;
  repeat?: RepeatRule;
  skip?: string[];
  /** Minutes before the start, distinct, descending, at most 3. */
  remind?: number[];
  snooze?: { slot: number; start: string; before: number };
  source: string;
  createdAt: string;
  op?: string;
  extra: VaultData;
}

export interface CalendarTodo {
  kind: "todo";
  id: string;
  updatedAt: number;
  title: string;
  note?: string;
  due?: string;
  tz?: string;
  repeat?: RepeatRule;
  anchor?: string;
  doneAt?: string;
  remind?: number[];
  source: string;
  createdAt: string;
  op?: string;
  extra: VaultData;
}

export interface CalendarSettings {
  tz: string;
  dayStart: string;
  defaultRemind: number;
  weekStart: 1 | 7;
  channels: Channel[];
  pushText: boolean;
  brief: boolean;
  extra: VaultData;
}

export type CalendarItem = CalendarEvent | CalendarTodo;

const EVENT_KEYS = new Set([
  "title",
  "allDay",
  "start",
  "end",
  "tz",
  "place",
  "note",
  "people",
  "repeat",
  "skip",
  "remind",
  "snooze",
  "source",
  "createdAt",
  "op",
]);
const TODO_KEYS = new Set(["title", "note", "due", "tz", "repeat", "anchor", "doneAt", "remind", "source", "createdAt", "op"]);
const SETTINGS_KEYS = new Set(["tz", "dayStart", "defaultRemind", "weekStart", "channels", "pushText", "brief"]);
const HHMM = /^([01]\d|2[0-3]):[0-5]\d$/;
export const isTime = (value: unknown): value is string => typeof value === "string" && HHMM.test(value);

const extraOf = (data: VaultData, known: Set<string>) => Object.fromEntries(Object.entries(data).filter(([key]) => !known.has(key)));
const optionalText = (value: unknown, max: number) => (typeof value === "string" && value !== "" ? value.slice(0, max) : undefined);

/** A repeat rule as stored, or undefined when it is not a valid one. */
export function readRule(value: unknown): RepeatRule | undefined {
  if (typeof value !== "object" || value === null) return undefined;
  const raw = value as Record<string, unknown>;
  if (raw.freq !== "day" && raw.freq !== "week" && raw.freq !== "month" && raw.freq !== "year") return undefined;
  const rule: RepeatRule = { freq: raw.freq };
  if (raw.interval !== undefined) {
    if (!Number.isInteger(raw.interval) || (raw.interval as number) < 1 || (raw.interval as number) > 99) return undefined;
    if (raw.interval !== 1) rule.interval = raw.interval as number;
  }
  if (raw.byDay !== undefined) {
    if (raw.freq !== "week" || !Array.isArray(raw.byDay)) return undefined;
    const days = [...new Set(raw.byDay)].sort();
    if (days.length < 1 || days.length > 7 || days.some((day) => !Number.isInteger(day) || (day as number) < 1 || (day as number) > 7)) return undefined;
    rule.byDay = days as number[];
  }
  if (raw.until !== undefined) {
    if (!isDate(raw.until)) return undefined;
    rule.until = raw.until;
  }
  if (raw.count !== undefined) {
    if (!Number.isInteger(raw.count) || (raw.count as number) < 1 || (raw.count as number) > 999) return undefined;
    rule.count = raw.count as number;
  }
  return rule;
}

export function readReminders(value: unknown): number[] | undefined {
  if (!Array.isArray(value)) return undefined;
  const minutes = [...new Set(value.filter((item): item is number => Number.isInteger(item) && item >= 0 && item <= REMIND_MAX))]
    .sort((a, b) => b - a)
    .slice(0, 3);
  return minutes.length > 0 ? minutes : undefined;
}

function readEvent(record: WireRecord, data: VaultData): CalendarEvent | null {
  if (typeof data.title !== "string" || !isZone(data.tz)) return null;
  const allDay = data.allDay === true;
  if (allDay ? !isDate(data.start) : !isLocalDateTime(data.start)) return null;
  const event: CalendarEvent = {
    kind: "event",
    id: record.id,
    updatedAt: record.updatedAt,
    title: data.title.slice(0, TITLE_MAX),
    allDay,
    start: data.start as string,
    tz: data.tz,
    source: typeof data.source === "string" ? data.source : "form",
    createdAt: typeof data.createdAt === "string" ? data.createdAt : new Date(record.updatedAt).toISOString(),
    extra: extraOf(data, EVENT_KEYS),
  };
  if (allDay ? isDate(data.end) : isLocalDateTime(data.end)) event.end = data.end as string;
  const place = optionalText(data.place, PLACE_MAX);
  if (place !== undefined) event.place = place;
  const note = optionalText(data.note, NOTE_MAX);
  if (note !== undefined) event.note = note;
  if (data.people !== undefined) event.people = data.people;
  const repeat = readRule(data.repeat);
  if (repeat !== undefined) event.repeat = repeat;
  if (Array.isArray(data.skip)) {
    const skip = [...new Set(data.skip.filter(isDate))].sort();
    if (skip.length > 0) event.skip = skip;
  }
  const remind = readReminders(data.remind);
  if (remind !== undefined) event.remind = remind;
  const snooze = data.snooze as Record<string, unknown> | undefined;
  if (
    typeof snooze === "object" &&
    snooze !== null &&
    Object.keys(snooze).length === 3 &&
    Number.isInteger(snooze.slot) &&
    (snooze.slot as number) >= 0 &&
    (snooze.slot as number) <= 2 &&
    isLocalDateTime(snooze.start) &&
    Number.isInteger(snooze.before) &&
    (snooze.before as number) >= 0 &&
    (snooze.before as number) <= REMIND_MAX
  ) {
    event.snooze = { slot: snooze.slot as number, start: snooze.start as string, before: snooze.before as number };
  }
  if (typeof data.op === "string") event.op = data.op;
  return event;
}

function readTodo(record: WireRecord, data: VaultData): CalendarTodo | null {
  if (typeof data.title !== "string" || data.title.trim() === "") return null;
  const todo: CalendarTodo = {
    kind: "todo",
    id: record.id,
    updatedAt: record.updatedAt,
    title: data.title.slice(0, TITLE_MAX),
    source: typeof data.source === "string" ? data.source : "form",
    createdAt: typeof data.createdAt === "string" ? data.createdAt : new Date(record.updatedAt).toISOString(),
    extra: extraOf(data, TODO_KEYS),
  };
  const note = optionalText(data.note, NOTE_MAX);
  if (note !== undefined) todo.note = note;
  if (isDate(data.due) || isLocalDateTime(data.due)) todo.due = data.due as string;
  if (isZone(data.tz)) todo.tz = data.tz;
  const repeat = readRule(data.repeat);
  if (repeat !== undefined && todo.due !== undefined) todo.repeat = repeat;
  if (isDate(data.anchor)) todo.anchor = data.anchor;
  if (typeof data.doneAt === "string" && !Number.isNaN(Date.parse(data.doneAt))) todo.doneAt = data.doneAt;
  const remind = readReminders(data.remind);
  if (remind !== undefined) todo.remind = remind;
  if (typeof data.op === "string") todo.op = data.op;
  return todo;
}

export function defaultSettings(zone: string): CalendarSettings {
  return { tz: zone, dayStart: "09:00", defaultRemind: 15, weekStart: 1, channels: ["push", "pc"], pushText: true, brief: false, extra: {} };
}

function readSettings(data: VaultData, zone: string): CalendarSettings {
  const defaults = defaultSettings(zone);
  const channels = Array.isArray(data.channels)
    ? [...new Set(data.channels.filter((item): item is Channel => (CHANNELS as readonly unknown[]).includes(item)))]
    : defaults.channels;
  return {
    tz: isZone(data.tz) ? data.tz : zone,
    dayStart: isTime(data.dayStart) ? data.dayStart : defaults.dayStart,
    defaultRemind:
      Number.isInteger(data.defaultRemind) && (data.defaultRemind as number) >= 0 && (data.defaultRemind as number) <= REMIND_MAX
        ? (data.defaultRemind as number)
        : defaults.defaultRemind,
    weekStart: data.weekStart === 7 ? 7 : 1,
    channels,
    pushText: data.pushText !== false,
    brief: data.brief === true,
    extra: extraOf(data, SETTINGS_KEYS),
  };
}

export function readItem(record: WireRecord): CalendarItem | null {
  if (record.deleted || record.data === null) return null;
  if (record.kind === "event") return readEvent(record, record.data);
  if (record.kind === "todo") return readTodo(record, record.data);
  return null;
}

const without = <T extends object>(value: T) => Object.fromEntries(Object.entries(value).filter(([, item]) => item !== undefined && item !== ""));

export function serializeItem(item: CalendarItem): VaultData {
  const { kind: _kind, id: _id, updatedAt: _updatedAt, extra, ...fields } = item;
  void _kind;
  void _id;
  void _updatedAt;
  const data = without(fields) as VaultData;
  if (Array.isArray(data.skip) && data.skip.length === 0) delete data.skip;
  if (Array.isArray(data.remind) && data.remind.length === 0) delete data.remind;
  return { ...extra, ...data };
}

export function serializeSettings(settings: CalendarSettings): VaultData {
  const { extra, ...fields } = settings;
  return { ...extra, ...fields };
}

/** Whether a record is small enough to store (8192 bytes of JSON). */
export const fitsRecord = (item: CalendarItem) => utf8Length(JSON.stringify(serializeItem(item))) <= RECORD_BYTES;

export interface CalendarState {
  events: CalendarEvent[];
  todos: CalendarTodo[];
  settings: CalendarSettings | null;
  byId: Map<string, CalendarItem>;
}

const dueKey = (todo: CalendarTodo) => todo.due ?? "\uffff";

export function buildCalendarState(records: Iterable<WireRecord>, zone: string = DEFAULT_ZONE): CalendarState {
  const events: CalendarEvent[] = [];
  const todos: CalendarTodo[] = [];
  let settings: CalendarSettings | null = null;
  for (const record of records) {
    if (record.kind === "settings") {
      if (record.id === "settings" && !record.deleted && record.data !== null) settings = readSettings(record.data, zone);
      continue;
    }
    const item = readItem(record);
    if (item?.kind === "event") events.push(item);
    else if (item?.kind === "todo") todos.push(item);
  }
  const byId = (a: { id: string }, b: { id: string }) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  events.sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : byId(a, b)));
  todos.sort((a, b) => (dueKey(a) < dueKey(b) ? -1 : dueKey(a) > dueKey(b) ? 1 : a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : byId(a, b)));
  return { events, todos, settings, byId: new Map<string, CalendarItem>([...events, ...todos].map((item) => [item.id, item])) };
}

export const effectiveSettings = (state: CalendarState, zone: string) => state.settings ?? defaultSettings(zone);
