// The calendar expanded into days: occurrences of events and to-dos in a display zone, free slots and nearby items.
import { addDays, dayNumber, daysBetween, isoWeekday } from "../finance/dates";
import { expandOccurrences } from "../finance/occurrences";
import { effectiveSettings, type CalendarEvent, type CalendarState, type CalendarTodo } from "./model";
import { utcToZoned, zonedToUtc } from "./zones";

export interface AgendaItem {
  kind: "event" | "todo";
  id: string;
  title: string;
  repeat: boolean;
  done: boolean;
  source: string;
  date: string;
  allDay: boolean;
  start?: string;
  end?: string;
  endDate?: string;
  endAssumed?: boolean;
  occurrence?: string;
  startMs?: number;
  endMs?: number;
}

export interface AgendaDay {
  date: string;
  weekday: number;
  items: AgendaItem[];
}

// Made at the first comparison: a Russian collator loads its tables (about 15 ms), and this module is part
// of the main window's start, which sorts no agenda.
let collator: Intl.Collator | undefined;
const DAY_MS = 86_400_000;

/** Minutes between a timed event's start and end (at least 1), or null without an end. */
export function eventMinutes(event: CalendarEvent): number | null {
  if (event.allDay || event.end === undefined) return null;
  return Math.max(1, Math.round((zonedToUtc(event.end, event.tz) - zonedToUtc(event.start, event.tz)) / 60_000));
}

/** Days from an all-day event's first day to its last. */
export const spanDays = (event: CalendarEvent) =>
  event.allDay && event.end !== undefined && event.end > event.start ? daysBetween(event.start, event.end) : 0;

function eventItems(event: CalendarEvent, from: string, to: string, zone: string): AgendaItem[] {
  const base = { kind: "event" as const, id: event.id, title: event.title, repeat: event.repeat !== undefined, done: false, source: event.source };
  const skip = event.skip ?? [];
  const out: AgendaItem[] = [];
  if (event.allDay) {
    const span = spanDays(event);
    for (const occurrence of expandOccurrences(event.start, event.repeat, addDays(from, -span), to, skip)) {
      for (let offset = 0; offset <= span; offset += 1) {
        const date = addDays(occurrence, offset);
        if (date < from || date > to) continue;
        out.push({ ...base, date, allDay: true, ...(event.repeat ? { occurrence } : {}), ...(span > 0 ? { endDate: addDays(occurrence, span) } : {}) });
      }
    }
    return out;
  }
  const minutes = eventMinutes(event);
  const duration = minutes ?? 60;
  const time = event.start.slice(11);
  const startDate = event.start.slice(0, 10);
  for (const occurrence of expandOccurrences(startDate, event.repeat, addDays(from, -(1 + Math.ceil(duration / 1440))), addDays(to, 1), skip)) {
    const startMs = zonedToUtc(`${occurrence}T${time}`, event.tz);
    const endMs = startMs + duration * 60_000;
    const local = utcToZoned(startMs, zone);
    const date = local.slice(0, 10);
    if (date < from || date > to) continue;
    const endLocal = utcToZoned(endMs, zone);
    out.push({
      ...base,
      date,
      allDay: false,
      start: local.slice(11),
      end: endLocal.slice(11),
      ...(endLocal.slice(0, 10) !== date ? { endDate: endLocal.slice(0, 10) } : {}),
      ...(minutes === null ? { endAssumed: true } : {}),
      ...(event.repeat ? { occurrence } : {}),
      startMs,
      endMs,
    });
  }
  return out;
}

/** The to-do's series start: its anchor, else its due date. */
export const todoAnchor = (todo: CalendarTodo) => todo.anchor ?? todo.due?.slice(0, 10);

function todoItems(todo: CalendarTodo, from: string, to: string, zone: string): AgendaItem[] {
  if (todo.due === undefined) return [];
  const done = todo.doneAt !== undefined;
  const dueDate = todo.due.slice(0, 10);
  const time = todo.due.length > 10 ? todo.due.slice(11) : null;
  const base = { kind: "todo" as const, id: todo.id, title: todo.title, repeat: todo.repeat !== undefined, done, source: todo.source };
  const dates =
    todo.repeat !== undefined && !done
      ? expandOccurrences(todoAnchor(todo)!, todo.repeat, dueDate > from ? dueDate : from, to)
      : dueDate >= from && dueDate <= to
        ? [dueDate]
        : [];
  return dates.map((date) => {
    if (time === null) return { ...base, date, allDay: false, ...(todo.repeat ? { occurrence: date } : {}) };
    const startMs = zonedToUtc(`${date}T${time}`, todo.tz ?? zone);
    const local = utcToZoned(startMs, zone);
    return { ...base, date: local.slice(0, 10), allDay: false, start: local.slice(11), startMs, ...(todo.repeat ? { occurrence: date } : {}) };
  });
}

const rank = (item: AgendaItem) => (item.kind === "event" ? (item.allDay ? 0 : 1) : 2);

export function compareAgendaItems(a: AgendaItem, b: AgendaItem): number {
  return (
    rank(a) - rank(b) ||
    Number(a.done) - Number(b.done) ||
    Number(a.start === undefined) - Number(b.start === undefined) ||
    (a.startMs ?? 0) - (b.startMs ?? 0) ||
    (a.start ?? "").localeCompare(b.start ?? "") ||
    (collator ??= new Intl.Collator("ru")).compare(a.title, b.title) ||
    (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
  );
}

export function agenda(
  state: CalendarState,
  options: { from: string; to: string; tz: string; kinds?: readonly ("event" | "todo")[]; empty?: boolean },
): AgendaDay[] {
  const { from, to, tz } = options;
  if (dayNumber(from) === null || dayNumber(to) === null || from > to) return [];
  const kinds = new Set(options.kinds ?? ["event", "todo"]);
  const byDate = new Map<string, AgendaItem[]>();
  const add = (item: AgendaItem) => {
    if (item.date < from || item.date > to) return;
    byDate.set(item.date, [...(byDate.get(item.date) ?? []), item]);
  };
  if (kinds.has("event")) for (const event of state.events) eventItems(event, from, to, tz).forEach(add);
  if (kinds.has("todo")) for (const todo of state.todos) todoItems(todo, from, to, tz).forEach(add);
  const days: AgendaDay[] = [];
  for (let day = dayNumber(from)!, last = dayNumber(to)!; day <= last; day += 1) {
    const date = addDays(from, day - dayNumber(from)!);
    const items = byDate.get(date);
    if (items === undefined && !options.empty) continue;
    days.push({ date, weekday: isoWeekday(day), items: (items ?? []).sort(compareAgendaItems) });
  }
  return days;
}

const minutesOf = (time: string) => Number(time.slice(0, 2)) * 60 + Number(time.slice(3, 5));
const timeOf = (minutes: number) => `${String(Math.floor(minutes / 60)).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;

/** Gaps of at least `minutes` between the day's timed events inside the window. */
export function freeSlots(
  state: CalendarState,
  options: { date: string; minutes: number; tz: string; fromTime?: string; toTime?: string; now?: number },
): { date: string; from: string; to: string }[] {
  const { date, tz } = options;
  if (!(options.minutes > 0)) return [];
  const settings = effectiveSettings(state, tz);
  let windowStart = zonedToUtc(`${date}T${options.fromTime ?? settings.dayStart}`, tz);
  const windowEnd = zonedToUtc(`${date}T${options.toTime ?? "22:00"}`, tz);
  if (options.now !== undefined && options.now > windowStart && options.now < windowEnd) windowStart = Math.ceil(options.now / 300_000) * 300_000;
  if (!(windowEnd > windowStart)) return [];
  const busy = agenda(state, { from: addDays(date, -1), to: date, tz, kinds: ["event"] })
    .flatMap((day) => day.items)
    .filter((item) => !item.allDay && item.startMs !== undefined && item.endMs! > windowStart && item.startMs < windowEnd)
    .sort(compareAgendaItems);
  const slots: { date: string; from: string; to: string }[] = [];
  let cursor = windowStart;
  const push = (end: number) => {
    if (end - cursor >= options.minutes * 60_000) slots.push({ date, from: utcToZoned(cursor, tz).slice(11), to: utcToZoned(end, tz).slice(11) });
  };
  for (const item of busy) {
    if (item.startMs! > cursor) push(Math.min(item.startMs!, windowEnd));
    cursor = Math.max(cursor, item.endMs!);
  }
  if (cursor < windowEnd) push(windowEnd);
  return slots;
}

/** The other items of a record's day: overlapping ones first, then by distance of start; at most `limit`, in agenda order. */
export function nearbyItems(
  state: CalendarState,
  record: { date: string; startMs?: number; endMs?: number },
  options: { tz: string; exclude: readonly string[]; limit?: number },
): (AgendaItem & { near: boolean })[] {
  const exclude = new Set(options.exclude);
  const day = agenda(state, { from: record.date, to: record.date, tz: options.tz })[0]?.items ?? [];
  const overlaps = (item: AgendaItem) =>
    record.startMs !== undefined &&
    item.startMs !== undefined &&
    (item.endMs ?? item.startMs + 60_000) > record.startMs &&
    item.startMs < (record.endMs ?? record.startMs + 3_600_000);
  const chosen = day
    .filter((item) => !exclude.has(item.id))
    .map((item) => ({ ...item, near: overlaps(item) }))
    .sort((a, b) => Number(b.near) - Number(a.near) || Math.abs((a.startMs ?? 0) - (record.startMs ?? 0)) - Math.abs((b.startMs ?? 0) - (record.startMs ?? 0)))
    .slice(0, options.limit ?? 3);
  return chosen.sort(compareAgendaItems);
}

export function overdueTodos(state: CalendarState, today: string): CalendarTodo[] {
  return state.todos.filter((todo) => todo.doneAt === undefined && todo.due !== undefined && todo.due.slice(0, 10) < today);
}

export function undatedTodos(state: CalendarState): CalendarTodo[] {
  return state.todos.filter((todo) => todo.doneAt === undefined && todo.due === undefined);
}

export { minutesOf, timeOf, DAY_MS };
