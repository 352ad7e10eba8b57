// The calendar tools of the agent: `calendar_query`, `calendar_add`, `calendar_edit`, and the calendar context.
// Every requested day and time is checked against the user's words first; nothing is written when any item fails.
import { addDays, daysBetween, isDate } from "../../lib/finance/dates";
import type { RepeatRule } from "../../lib/finance/occurrences";
import { expandOccurrences, nextOccurrence } from "../../lib/finance/occurrences";
import { agenda, freeSlots, nearbyItems, overdueTodos, todoAnchor, undatedTodos, eventMinutes, type AgendaItem } from "../../lib/calendar/agenda";
import { checkWhen, readTime, type WhenArgs } from "../../lib/calendar/check";
import {
  NOTE_MAX,
  PLACE_MAX,
  REMIND_MAX,
  TITLE_MAX,
  fitsRecord,
  readRule,
  type CalendarEvent,
  type CalendarItem,
  type CalendarState,
  type CalendarTodo,
} from "../../lib/calendar/model";
import { deleteFromSeries, editSeries, seriesInstance, setTodoDone, type SeriesScope } from "../../lib/calendar/series";
import type { CalendarVault } from "../../lib/calendar/store";
import { dayLabel, ddmm, ddmmyyyy, minutesPhrase, shortWeekday, whenText, WEEKDAYS_SHORT } from "../../lib/calendar/texts";
import { utcToZoned, zonedToUtc } from "../../lib/calendar/zones";
import { errorMessage, vaultFailureText } from "../../lib/vault/types";
import { recordId, retryRefusal, writtenBefore, type ConfirmationGate, type OperationContext, type ToolAnswer } from "./safeguards";

export interface CalendarToolContext {
  sync: CalendarVault;
  now: number;
  tz: string;
  userText: string;
  op?: OperationContext;
  confirmation: ConfirmationGate;
  newId?: () => string;
}

const fail = (error: string, data?: unknown): ToolAnswer => (data === undefined ? { ok: false, error } : { ok: false, error, data });
const str = (value: unknown) => (typeof value === "string" ? value : "");
const RECORDS_MAX = 20_000;
const TOO_BIG = "Запись больше 8192 байт: сократи заметку или список людей";

const todayOf = (context: CalendarToolContext) => utcToZoned(context.now, context.tz).slice(0, 10);

// ---- Arguments ---------------------------------------------------------------------------------------------

const FREQ: Record<string, RepeatRule["freq"]> = {
  day: "day",
  daily: "day",
  день: "day",
  ежедневно: "day",
  week: "week",
  weekly: "week",
  неделя: "week",
  еженедельно: "week",
  month: "month",
  monthly: "month",
  месяц: "month",
  ежемесячно: "month",
  year: "year",
  yearly: "year",
  annually: "year",
  год: "year",
  ежегодно: "year",
};
const WEEKDAY_NAMES: Record<string, number> = { пн: 1, вт: 2, ср: 3, чт: 4, пт: 5, сб: 6, вс: 7 };

/** A repeat argument as a rule: a word or `{freq, interval?, byDay?, until?, count?}`; an error text when wrong. */
export function readRepeatArgument(value: unknown, start: string | null): { rule: RepeatRule } | { error: string } | { none: true } {
  if (value === null || value === false || value === "none") return { none: true };
  const raw: Record<string, unknown> =
    typeof value === "string"
      ? { freq: value }
      : typeof value === "object" && value !== null && !Array.isArray(value)
        ? (value as Record<string, unknown>)
        : {};
  const freq = FREQ[str(raw.freq).toLowerCase()];
  if (freq === undefined) return { error: "repeat — { freq: day | week | month | year, interval?, byDay?, until?, count? }" };
  const rule: Record<string, unknown> = { freq };
  if (raw.interval !== undefined && raw.interval !== null) {
    if (!Number.isInteger(raw.interval) || (raw.interval as number) < 1 || (raw.interval as number) > 99)
      return { error: "repeat.interval — целое от 1 до 99" };
    if (raw.interval !== 1) rule.interval = raw.interval;
  }
  if (raw.byDay !== undefined && raw.byDay !== null) {
    if (freq !== "week") return { error: "repeat.byDay — только у freq: week" };
    const list = Array.isArray(raw.byDay) ? raw.byDay : [raw.byDay];
    const days = list.map((day) => (typeof day === "number" ? day : WEEKDAY_NAMES[str(day).toLowerCase().slice(0, 2)]));
    if (days.some((day) => !Number.isInteger(day) || day < 1 || day > 7)) return { error: 'repeat.byDay — дни недели: [1…7] или ["пн", "ср"]' };
    rule.byDay = [...new Set(days)].sort((a, b) => a - b);
  }
  if (raw.until !== undefined && raw.until !== null) {
    if (!isDate(raw.until)) return { error: "repeat.until — последняя дата YYYY-MM-DD" };
    if (start !== null && raw.until < start) return { error: "repeat.until раньше начала" };
    rule.until = raw.until;
  }
  if (raw.count !== undefined && raw.count !== null) {
    if (!Number.isInteger(raw.count) || (raw.count as number) < 1 || (raw.count as number) > 999)
      return { error: "repeat.count — сколько раз всего, от 1 до 999" };
    rule.count = raw.count;
  }
  const checked = readRule(rule);
  return checked === undefined ? { error: "repeat — негодное правило" } : { rule: checked };
}

function readRemind(value: unknown): number[] | { error: string } | undefined {
  if (value === undefined || value === null) return undefined;
  const list = Array.isArray(value) ? value : [value];
  if (list.length > 3 || list.some((item) => !Number.isInteger(item) || item < 0 || item > REMIND_MAX)) {
    return { error: "remind — до трёх чисел: за сколько минут напомнить (0 — в само время, 1440 — за день), не больше 40320" };
  }
  return [...new Set(list as number[])].sort((a, b) => b - a);
}

/** Reminders of a timed, non-repeating record whose moment passed more than 30 s ago, dropped with a note. */
function dropPast(remind: number[] | undefined, startMs: number | null, repeats: boolean, now: number): { remind: number[] | undefined; note?: string } {
  if (remind === undefined || startMs === null || repeats) return { remind };
  const past = remind.filter((minutes) => startMs - minutes * 60_000 < now - 30_000);
  if (past.length === 0) return { remind };
  const kept = remind.filter((minutes) => !past.includes(minutes));
  const phrases = past.map((minutes) => (minutes === 0 ? "напоминание в само время" : `напоминание за ${minutesPhrase(minutes)}`));
  return { remind: kept.length > 0 ? kept : undefined, note: `${phrases.join(", ")} уже в прошлом — не поставлено` };
}

const normalTitle = (text: string) =>
  (
    text
      .toLowerCase()
      .replace(/ё/g, "е")
      .match(/[\p{L}\p{N}]+/gu) ?? []
  ).join(" ");

function itemView(item: AgendaItem, today: string) {
  void today;
  return {
    id: item.id,
    kind: item.kind,
    title: item.title,
    ...(item.kind === "event" && item.allDay
      ? { time: "весь день" }
      : item.start
        ? { time: item.end && !item.endAssumed ? `${item.start}–${item.end}` : item.start }
        : {}),
    ...(item.endDate ? { ends: item.endDate } : {}),
    ...(item.repeat ? { repeat: true, occurrence: item.occurrence } : {}),
    ...(item.done ? { done: true } : {}),
  };
}

const startMsOf = (item: CalendarItem, zone: string): number | null => {
  if (item.kind === "event") return item.allDay ? null : zonedToUtc(item.start, item.tz);
  return item.due !== undefined && item.due.length > 10 ? zonedToUtc(item.due, item.tz ?? zone) : null;
};

// ---- calendar_query ------------------------------------------------------------------------------------------------

function stemPrefix(word: string): string {
  return word.length > 5 ? word.slice(0, -2) : word.length > 3 ? word.slice(0, -1) : word;
}

async function calendarQuery(args: Record<string, unknown>, context: CalendarToolContext): Promise<ToolAnswer> {
  const today = todayOf(context);
  const text = str(args.text).trim();
  const from = args.from === undefined || args.from === null ? today : args.from;
  if (!isDate(from)) return fail("from — дата YYYY-MM-DD");
  const to = args.to === undefined || args.to === null ? addDays(from, text !== "" ? 365 : 7) : args.to;
  if (!isDate(to)) return fail("to — дата YYYY-MM-DD");
  if (to < from) return fail("to раньше from");
  if (daysBetween(from, to) > 366) return fail("Период длиннее 366 дней: сузь from и to");
  let kinds: ("event" | "todo")[] = ["event", "todo"];
  if (args.kinds !== undefined && args.kinds !== null) {
    const list = (Array.isArray(args.kinds) ? args.kinds : [args.kinds]).map((kind) => (kind === "events" ? "event" : kind === "todos" ? "todo" : kind));
    if (list.length === 0 || list.some((kind) => kind !== "event" && kind !== "todo")) return fail('kinds — ["event"], ["todo"] или оба');
    kinds = [...new Set(list)] as ("event" | "todo")[];
  }
  const state = context.sync.state;
  const queryWords = (
    text
      .toLowerCase()
      .replace(/ё/g, "е")
      .match(/[\p{L}\p{N}]+/gu) ?? []
  ).map(stemPrefix);
  const matchesText = (id: string) => {
    if (queryWords.length === 0) return true;
    const item = state.byId.get(id);
    if (item === undefined) return false;
    const words =
      `${item.title} ${item.note ?? ""} ${item.kind === "event" ? (item.place ?? "") : ""}`
        .toLowerCase()
        .replace(/ё/g, "е")
        .match(/[\p{L}\p{N}]+/gu) ?? [];
    return queryWords.every((query) => words.some((word) => word.startsWith(query) || query.startsWith(stemPrefix(word))));
  };
  let count = 0;
  let truncated = false;
  const days = agenda(state, { from, to, tz: context.tz, kinds })
    .map((day) => {
      const items = day.items.filter((item) => matchesText(item.id));
      const room = Math.max(0, 100 - count);
      if (items.length > room) truncated = true;
      count += Math.min(items.length, room);
      return { date: day.date, weekday: WEEKDAYS_SHORT[day.weekday - 1], items: items.slice(0, room).map((item) => itemView(item, today)) };
    })
    .filter((day) => day.items.length > 0);
  const data: Record<string, unknown> = { from, to, days };
  if (truncated) data.truncated = "Показаны первые 100 записей: сузь период или kinds";
  if (kinds.includes("todo") && from <= today && today <= to) {
    const overdue = overdueTodos(state, today).filter((todo) => matchesText(todo.id));
    if (overdue.length > 0)
      data.overdue = overdue
        .slice(0, 30)
        .map((todo) => ({ id: todo.id, kind: "todo", title: todo.title, due: todo.due, label: dayLabel(todo.due!.slice(0, 10), today) }));
  }
  if (args.undated === true)
    data.undated = undatedTodos(state)
      .slice(0, 50)
      .map((todo) => ({ id: todo.id, kind: "todo", title: todo.title }));
  if (args.free !== undefined && args.free !== null) {
    const free = args.free as { minutes?: unknown; from_time?: unknown; to_time?: unknown };
    if (typeof free !== "object" || !Number.isInteger(free.minutes) || (free.minutes as number) < 5 || (free.minutes as number) > 1440)
      return fail("free — { minutes: длина окна в минутах (5…1440), from_time?, to_time? }");
    const fromTime = free.from_time === undefined ? undefined : readTime(free.from_time);
    const toTime = free.to_time === undefined ? undefined : readTime(free.to_time);
    if (fromTime === null || toTime === null) return fail("free.from_time и free.to_time — время HH:mm");
    if (daysBetween(from, to) >= 31) return fail("Свободные окна — не больше чем за 31 день: сузь from и to");
    const windows: { date: string; from: string; to: string }[] = [];
    for (let date = from > today ? from : today; date <= to && windows.length < 50; date = addDays(date, 1)) {
      windows.push(
        ...freeSlots(state, {
          date,
          minutes: free.minutes as number,
          tz: context.tz,
          ...(fromTime ? { fromTime } : {}),
          ...(toTime ? { toTime } : {}),
          now: context.now,
        }),
      );
    }
    data.windows = windows.slice(0, 50);
  }
  return { ok: true, data };
}

// ---- calendar_add --------------------------------------------------------------------------------------------------

function whenArgs(item: Record<string, unknown>): WhenArgs {
  return {
    date: item.date,
    weekday: item.weekday,
    time: item.time,
    all_day: item.all_day,
    in_minutes: item.in_minutes,
    end_date: item.end_date,
    end_time: item.end_time,
    minutes: item.minutes,
  };
}

async function calendarAdd(args: Record<string, unknown>, context: CalendarToolContext): Promise<ToolAnswer> {
  const list = Array.isArray(args.items)
    ? args.items
    : typeof args.items === "object" && args.items !== null
      ? [args.items]
      : typeof args.title === "string"
        ? [args]
        : [];
  if (list.length === 0) return fail("Нужен список items хотя бы с одной записью: { kind, title, date?, time?, … }");
  if (list.length > 20) return fail("За один вызов — не больше 20 записей");
  const state = context.sync.state;
  const total = state.events.length + state.todos.length;
  if (total >= RECORDS_MAX) return fail(`В календаре уже ${total} записей из 20000 — больше не поместится. Скажи человеку: пусть удалит старые`);
  const today = todayOf(context);
  const several = list.length > 1;
  const confirmed = args.confirmed === true && context.confirmation.allowed;
  const settings = context.sync.settings;
  const random = context.newId ?? (() => crypto.randomUUID());
  const problems: string[] = [];
  const mismatches: string[] = [];
  const questions: string[] = [];
  let choices: string[] | undefined;
  const records: CalendarItem[] = [];
  const notes = new Map<string, string>();
  list.forEach((raw, index) => {
    const prefix = several ? `${index + 1}: ` : "";
    if (typeof raw !== "object" || raw === null) {
      problems.push(`${prefix}kind — event (событие: встреча, приём, день рождения) или todo (дело: что сделать, «напомни …»)`);
      return;
    }
    const item = raw as Record<string, unknown>;
    const kind = item.kind;
    if (kind !== "event" && kind !== "todo")
      return void problems.push(`${prefix}kind — event (событие: встреча, приём, день рождения) или todo (дело: что сделать, «напомни …»)`);
    const title = str(item.title).trim();
    if (title === "") return void problems.push(`${prefix}title — название записи, обязательно`);
    if (title.length > TITLE_MAX) return void problems.push(`${prefix}Название длиннее 200 знаков: сократи`);
    if (item.place !== undefined && typeof item.place !== "string") return void problems.push(`${prefix}place — строка`);
    if (str(item.place).length > PLACE_MAX) return void problems.push(`${prefix}place длиннее 200 знаков`);
    if (item.note !== undefined && typeof item.note !== "string") return void problems.push(`${prefix}note — строка`);
    if (str(item.note).length > NOTE_MAX) return void problems.push(`${prefix}note длиннее 2000 знаков`);
    const remind = readRemind(item.remind);
    if (remind !== undefined && !Array.isArray(remind)) return void problems.push(`${prefix}${remind.error}`);
    const when = checkWhen(whenArgs(item), { now: context.now, tz: context.tz, kind, userText: context.userText, confirmed, several });
    if (!when.ok) {
      if (when.code === "invalid") problems.push(`${prefix}${when.error}`);
      else if (when.code === "date_mismatch") mismatches.push(`${prefix}${when.error}`);
      else questions.push(`${prefix}${when.error}`);
      if (when.choices) choices = when.choices;
      return;
    }
    let repeat: RepeatRule | undefined;
    if (item.repeat !== undefined && item.repeat !== null && item.repeat !== "none") {
      if (when.start === undefined) return void problems.push(`${prefix}у дела без даты повтора нет: передай date первого раза`);
      const read = readRepeatArgument(item.repeat, when.start.slice(0, 10));
      if ("error" in read) return void problems.push(`${prefix}${read.error}`);
      if ("rule" in read) repeat = read.rule;
    }
    const timed = when.start !== undefined && when.start.length > 10;
    let reminders = remind as number[] | undefined;
    if (reminders === undefined && timed) reminders = kind === "event" ? [settings.defaultRemind] : [0];
    const startMs = timed ? zonedToUtc(when.start!, context.tz) : null;
    const dropped = dropPast(reminders, startMs, repeat !== undefined, context.now);
    const id = recordId(context.op, index, random);
    if (dropped.note) notes.set(id, dropped.note);
    const common = {
      id,
      updatedAt: 0,
      title,
      ...(str(item.note) ? { note: str(item.note) } : {}),
      ...(repeat ? { repeat } : {}),
      ...(dropped.remind && (kind === "event" || timed) ? { remind: dropped.remind } : {}),
      source: "agent",
      createdAt: new Date(context.now).toISOString(),
      ...(context.op ? { op: context.op.id } : {}),
      extra: {},
    };
    const record: CalendarItem =
      kind === "event"
        ? {
            ...common,
            kind,
            allDay: !timed,
            start: when.start!,
            ...(when.end ? { end: when.end } : {}),
            tz: context.tz,
            ...(str(item.place) ? { place: str(item.place) } : {}),
          }
        : {
            ...common,
            kind,
            ...(when.start ? { due: when.start } : {}),
            ...(timed ? { tz: context.tz } : {}),
            ...(repeat ? { anchor: when.start!.slice(0, 10) } : {}),
          };
    if (!fitsRecord(record)) return void problems.push(`${prefix}${TOO_BIG}`);
    records.push(record);
  });
  if (problems.length > 0) return fail(`Не записала ничего:\n${problems.join("\n")}`);
  for (const [code, lines] of [
    ["date_mismatch", mismatches],
    ["needs_confirmation", questions],
  ] as const) {
    if (lines.length === 0) continue;
    const error = several ? `${code} — не записала ничего:\n${lines.join("\n")}` : lines[0];
    return fail(error, { [code]: lines, ...(choices ? { choices } : {}) });
  }
  const existing = records.filter((record) => state.byId.has(record.id));
  if (existing.length === records.length) {
    return {
      ok: true,
      data: {
        written: existing.map((record) => ({
          id: record.id,
          kind: record.kind,
          title: record.title,
          when: whenText(state.byId.get(record.id)!, context.tz, today),
          already: "уже записано",
        })),
      },
    };
  }
  if (context.op?.retry !== undefined) {
    const earlier = [...state.byId.values()].filter((item) => writtenBefore(context.op, item.op) === "earlier_attempt");
    if (earlier.length > 0) return fail(retryRefusal(earlier.map((item) => `«${item.title}», ${whenText(item, context.tz, today)}`)));
  }
  if (!confirmed) {
    const duplicates: { id: string; title: string; when: string }[] = [];
    for (const record of records) {
      const key = normalTitle(record.title);
      for (const other of [...state.events, ...state.todos]) {
        if (normalTitle(other.title) !== key) continue;
        if (record.kind === "todo" && other.kind === "todo" && other.doneAt === undefined)
          duplicates.push({ id: other.id, title: other.title, when: whenText(other, context.tz, today) });
        if (record.kind === "event" && other.kind === "event" && other.allDay === record.allDay && other.start.slice(10) === record.start.slice(10)) {
          const date = record.start.slice(0, 10);
          const occurs = other.repeat
            ? expandOccurrences(other.start.slice(0, 10), other.repeat, date, date, other.skip).length > 0
            : other.start.slice(0, 10) === date;
          if (occurs) duplicates.push({ id: other.id, title: other.title, when: whenText(other, context.tz, today) });
        }
      }
    }
    if (duplicates.length > 0) {
      const lines = duplicates.map((item) => `«${item.title}», ${item.when} (id ${item.id})`).join("; ");
      return fail(
        `duplicate — уже записано: ${lines}. Не записала ничего. Человек хотел изменить эту запись (перенести, поправить) — calendar_edit по её id; запись уже такая, как он сказал, — так и ответь; нужна вторая такая же — повтори с confirmed: true`,
        { duplicate: duplicates },
      );
    }
  }
  const fresh = records.filter((record) => !state.byId.has(record.id));
  await context.sync.writeThrough(async () => {
    for (const record of fresh) await context.sync.putItem(record);
  });
  const after = context.sync.state;
  const written = records.map((record) => {
    const stored = after.byId.get(record.id) ?? record;
    return {
      id: record.id,
      kind: record.kind,
      title: record.title,
      when: whenText(stored, context.tz, today),
      endAssumed: record.kind === "event" && !record.allDay && record.end === undefined,
      ...(notes.has(record.id) ? { note: notes.get(record.id) } : {}),
    };
  });
  const first = records.find((record) => (record.kind === "event" ? true : record.due !== undefined));
  const data: Record<string, unknown> = { written };
  if (first !== undefined) {
    const startMs = startMsOf(first, context.tz);
    const date = first.kind === "event" ? (first.allDay ? first.start : utcToZoned(startMs!, context.tz).slice(0, 10)) : first.due!.slice(0, 10);
    const endMs = first.kind === "event" && startMs !== null ? startMs + (eventMinutes(first) ?? 60) * 60_000 : undefined;
    const near = nearbyItems(
      after,
      { date, ...(startMs !== null ? { startMs } : {}), ...(endMs !== undefined ? { endMs } : {}) },
      { tz: context.tz, exclude: records.map((record) => record.id) },
    );
    data.day = near.map((item) => ({
      id: item.id,
      kind: item.kind,
      title: item.title,
      ...(item.start ? { time: item.start } : {}),
      ...(item.near ? { near: true } : {}),
    }));
  }
  return { ok: true, data };
}

// ---- calendar_edit -------------------------------------------------------------------------------------------------

const EDIT_FIELDS = [
  "date",
  "weekday",
  "time",
  "all_day",
  "in_minutes",
  "end_date",
  "end_time",
  "minutes",
  "shift_minutes",
  "title",
  "place",
  "note",
  "remind",
  "repeat",
  "done",
  "skip",
  "delete",
];

function nextThree(item: CalendarEvent, today: string): string {
  const dates: string[] = [];
  let from = today;
  while (dates.length < 3) {
    const next = nextOccurrence(item.start.slice(0, 10), item.repeat, from, item.skip ?? []);
    if (next === null) break;
    dates.push(next);
    from = addDays(next, 1);
  }
  return dates.join(", ");
}

async function calendarEdit(args: Record<string, unknown>, context: CalendarToolContext): Promise<ToolAnswer> {
  const state = context.sync.state;
  const key = str(args.id).trim().toLowerCase();
  const original = [...state.byId.values()].find((item) => item.id.toLowerCase() === key);
  if (original === undefined) return fail("Записи с таким id нет: возьми id из calendar_query или из строки «Только что записано»");
  const today = todayOf(context);
  const by = writtenBefore(context.op, original.op);
  if (by === "this_call")
    return {
      ok: true,
      data: {
        written: [
          { id: original.id, kind: original.kind, title: original.title, when: whenText(original, context.tz, today), already: "эта правка уже сделана" },
        ],
      },
    };
  if (by === "earlier_attempt") return fail(retryRefusal([`«${original.title}», ${whenText(original, context.tz, today)}`]));
  const given = (field: string) => args[field] !== undefined && (args[field] !== null || field === "date" || field === "repeat");
  const present = EDIT_FIELDS.filter(given);
  if (present.length === 0) return fail("Нечего менять: укажи date, time, end_time, minutes, title, place, note, remind, repeat, done, skip или delete");
  if (args.delete === true && present.length > 1) return fail("delete — отдельным вызовом, без других правок");
  if (given("skip") && present.length > 1) return fail("skip — отдельным вызовом, без других правок");
  const scope = args.scope;
  if (scope !== undefined && scope !== "one" && scope !== "following" && scope !== "all")
    return fail('scope — "one" (только это вхождение), "following" (это и следующие) или "all" (вся серия)');
  if (given("title") && (typeof args.title !== "string" || args.title.trim() === "" || args.title.length > TITLE_MAX))
    return fail(
      typeof args.title === "string" && args.title.length > TITLE_MAX ? "Название длиннее 200 знаков: сократи" : "title — название записи, обязательно",
    );
  if (given("note") && (typeof args.note !== "string" || args.note.length > NOTE_MAX))
    return fail(typeof args.note === "string" ? "note длиннее 2000 знаков" : "note — строка");
  if (given("place") && (typeof args.place !== "string" || args.place.length > PLACE_MAX))
    return fail(typeof args.place === "string" ? "place длиннее 200 знаков" : "place — строка");
  const remind = given("remind") ? readRemind(args.remind) : undefined;
  if (remind !== undefined && !Array.isArray(remind)) return fail(remind.error);
  const confirmed = args.confirmed === true && context.confirmation.allowed;
  let shift: number | null = null;
  if (given("shift_minutes")) {
    if (!Number.isInteger(args.shift_minutes) || args.shift_minutes === 0 || Math.abs(args.shift_minutes as number) > 366 * 1440) {
      return fail("shift_minutes — на сколько минут сдвинуть: целое, не ноль («на час позже» — 60, «на полчаса раньше» — -30, «на день позже» — 1440)");
    }
    if (["date", "weekday", "time", "in_minutes", "all_day"].some(given))
      return fail("shift_minutes — вместо date, time и in_minutes: новое время посчитает календарь");
    shift = args.shift_minutes as number;
  }
  const changes: string[] = [];
  const notes: string[] = [];
  const write = async (records: { record: CalendarItem | null; remove?: string }[]) => {
    for (const { record } of records) if (record !== null && !fitsRecord(record)) throw new Error(TOO_BIG);
    await context.sync.writeThrough(async () => {
      for (const { record, remove } of records) {
        if (remove !== undefined) await context.sync.removeItem(remove);
        else if (record !== null) await context.sync.putItem({ ...record, ...(context.op ? { op: context.op.id } : {}) });
      }
    });
  };
  const answer = (item: CalendarItem, extra: Record<string, unknown> = {}) => ({
    id: item.id,
    kind: item.kind,
    title: item.title,
    when: whenText(item, context.tz, today),
    endAssumed: item.kind === "event" && !item.allDay && item.end === undefined,
    change: changes,
    ...(notes.length > 0 ? { note: notes.join("; ") } : {}),
    ...extra,
  });

  if (original.kind === "todo") {
    if (given("skip")) return fail("У дела пропуска нет: «сделано» (done: true) сдвинет повторяющееся дело на следующий раз");
    if (args.delete === true) {
      await write([{ record: null, remove: original.id }]);
      return { ok: true, data: { written: [{ id: original.id, kind: "todo", title: original.title, deleted: true }] } };
    }
    if (["end_date", "end_time", "minutes"].some(given)) return fail("у дела нет конца: end_time, end_date и minutes — только у события");
    const todo: CalendarTodo = { ...original };
    if (given("title")) ((todo.title = str(args.title).trim()), changes.push("title"));
    if (given("note")) ((todo.note = str(args.note) || undefined), changes.push("note"));
    if (args.date === null) {
      delete todo.due;
      delete todo.tz;
      delete todo.repeat;
      delete todo.anchor;
      changes.push("date");
    } else if (shift !== null) {
      if (todo.due === undefined) return fail("у дела без даты сдвигать нечего: передай date");
      if (todo.due.length === 10 && shift % 1440 !== 0) return fail("дело без времени сдвигается только на целые дни: shift_minutes кратно 1440");
      todo.due =
        todo.due.length === 10
          ? addDays(todo.due, shift / 1440)
          : utcToZoned(zonedToUtc(todo.due, todo.tz ?? context.tz) + shift * 60_000, todo.tz ?? context.tz);
      changes.push("date");
    } else if (["date", "weekday", "time", "in_minutes"].some(given)) {
      const current = todo.due;
      const whenArguments: WhenArgs = {
        date: args.date ?? (given("time") && current ? current.slice(0, 10) : undefined),
        weekday: args.weekday,
        time: args.time ?? (current && current.length > 10 && !given("date") ? undefined : undefined),
        in_minutes: args.in_minutes,
      };
      const when = checkWhen(whenArguments, {
        now: context.now,
        tz: context.tz,
        kind: "todo",
        userText: context.userText,
        confirmed,
        checks: {
          time: given("time") || given("in_minutes"),
          weekday: given("weekday") || given("date"),
          range: ["date", "weekday", "in_minutes"].some(given),
        },
      });
      if (!when.ok)
        return fail(when.error, when.code === "invalid" ? undefined : { [when.code]: [when.error], ...(when.choices ? { choices: when.choices } : {}) });
      if (when.start !== undefined) {
        todo.due = when.start;
        if (when.start.length > 10) {
          todo.tz = context.tz;
          if (todo.remind === undefined) todo.remind = [0];
        } else delete todo.tz;
        if (todo.repeat !== undefined) todo.anchor = when.start.slice(0, 10);
      }
      changes.push("date");
    }
    if (given("repeat")) {
      if (todo.due === undefined) return fail("у дела без даты повтора нет: передай date первого раза");
      const read = readRepeatArgument(args.repeat, todo.due.slice(0, 10));
      if ("error" in read) return fail(read.error);
      if ("none" in read) {
        delete todo.repeat;
        delete todo.anchor;
      } else {
        todo.repeat = read.rule;
        todo.anchor = todo.due.slice(0, 10);
      }
      changes.push("repeat");
    }
    if (remind !== undefined) ((todo.remind = (remind as number[]).length > 0 ? (remind as number[]) : undefined), changes.push("remind"));
    let next: string | undefined;
    if (given("done")) {
      if (typeof args.done !== "boolean") return fail("done — true или false");
      const done = setTodoDone(todo, args.done, new Date(context.now).toISOString());
      Object.assign(todo, done.todo);
      if (!args.done) delete todo.doneAt;
      if (done.next) next = dayLabel(done.next, today);
      changes.push("done");
    }
    const dropped = dropPast(todo.remind, startMsOf(todo, context.tz), todo.repeat !== undefined, context.now);
    todo.remind = dropped.remind;
    if (dropped.note) notes.push(dropped.note);
    await write([{ record: todo }]);
    return { ok: true, data: { written: [answer(todo, next ? { next } : {})] } };
  }

  // An event.
  const event = original;
  if (given("done")) return fail("done — только у дела; событие можно удалить (delete) или пропустить дату повтора (skip)");
  if (given("skip")) {
    if (event.repeat === undefined) return fail("skip — только у повторяющегося события; разовое удаляют (delete: true)");
    const dates = [...new Set(Array.isArray(args.skip) ? args.skip : [args.skip])];
    const wrong = dates.filter((date) => !isDate(date) || expandOccurrences(event.start.slice(0, 10), event.repeat, date, date).length === 0);
    if (wrong.length > 0) return fail(`skip — даты этого повтора YYYY-MM-DD; не из повтора: ${wrong.join(", ")}. Ближайшие: ${nextThree(event, today)}`);
    const skip = [...new Set([...(event.skip ?? []), ...(dates as string[])])].sort();
    if (skip.length > 500) return fail("Пропусков больше 500: лучше поправь повтор");
    changes.push("skip");
    const updated = { ...event, skip };
    await write([{ record: updated }]);
    return { ok: true, data: { written: [answer(updated, { skipped: dates })] } };
  }
  let occurrence = event.start.slice(0, 10);
  let effectiveScope: SeriesScope = "all";
  if (event.repeat !== undefined) {
    if (scope === undefined) {
      return fail(
        `Запись повторяется (${whenText(event, context.tz, today)}): укажи scope — "one" (только одно вхождение), "following" (это и следующие) или "all" (вся серия); для one и following — ещё occurrence, дата вхождения. Ближайшие: ${nextThree(event, today)}. Не ясно из слов человека — спроси через ask_user: «Только это · Это и следующие · Все»`,
      );
    }
    effectiveScope = scope as SeriesScope;
    if (scope !== "all") {
      if (!isDate(args.occurrence)) return fail(`occurrence — дата вхождения YYYY-MM-DD, которое правишь. Ближайшие: ${nextThree(event, today)}`);
      if (expandOccurrences(event.start.slice(0, 10), event.repeat, args.occurrence, args.occurrence, event.skip).length === 0)
        return fail(`${args.occurrence} — не дата этого повтора. Ближайшие: ${nextThree(event, today)}`);
      occurrence = args.occurrence;
    }
  }
  if (args.delete === true) {
    const remaining = deleteFromSeries(event, effectiveScope, occurrence);
    if (remaining === null) {
      await write([{ record: null, remove: event.id }]);
      return { ok: true, data: { written: [{ id: event.id, kind: "event", title: event.title, deleted: true }] } };
    }
    await write([{ record: remaining }]);
    changes.push(effectiveScope === "one" ? "skip" : "repeat");
    return { ok: true, data: { written: [answer(remaining, effectiveScope === "one" ? { skipped: [occurrence] } : { ended: addDays(occurrence, -1) })] } };
  }
  const instance = event.repeat !== undefined && effectiveScope !== "all" ? seriesInstance(event, occurrence, effectiveScope) : { ...event };
  const next: CalendarEvent = { ...instance };
  if (given("title")) ((next.title = str(args.title).trim()), changes.push("title"));
  if (given("place")) ((next.place = str(args.place) || undefined), changes.push("place"));
  if (given("note")) ((next.note = str(args.note) || undefined), changes.push("note"));
  if (remind !== undefined) ((next.remind = (remind as number[]).length > 0 ? (remind as number[]) : undefined), changes.push("remind"));
  if (given("repeat")) {
    const read = readRepeatArgument(args.repeat, next.start.slice(0, 10));
    if ("error" in read) return fail(read.error);
    if ("none" in read) {
      delete next.repeat;
      delete next.skip;
    } else next.repeat = read.rule;
    changes.push("repeat");
  }
  const timeFields = ["date", "weekday", "time", "all_day", "in_minutes", "end_date", "end_time", "minutes"].filter(given);
  if (shift !== null) {
    if (next.allDay && shift % 1440 !== 0) return fail("событие на весь день сдвигается только на целые дни: shift_minutes кратно 1440");
    if (next.allDay) {
      next.start = addDays(next.start, shift / 1440);
      if (next.end) next.end = addDays(next.end, shift / 1440);
    } else {
      next.start = utcToZoned(zonedToUtc(next.start, next.tz) + shift * 60_000, next.tz);
      if (next.end) next.end = utcToZoned(zonedToUtc(next.end, next.tz) + shift * 60_000, next.tz);
    }
    changes.push("time");
  } else if (timeFields.length > 0) {
    if (args.all_day === false && !given("time")) return fail("чтобы событие было не на весь день, передай time");
    const keepTime = !given("time") && !given("in_minutes") && !next.allDay && args.all_day !== true;
    const when = checkWhen(
      {
        date: args.date ?? (given("weekday") ? undefined : next.start.slice(0, 10)),
        weekday: args.weekday,
        time: given("time") ? args.time : keepTime ? next.start.slice(11) : undefined,
        all_day: args.all_day,
        in_minutes: args.in_minutes,
        end_date: args.end_date,
        end_time: args.end_time,
        minutes: args.minutes,
      },
      {
        now: context.now,
        tz: next.tz,
        kind: "event",
        userText: context.userText,
        confirmed,
        checks: {
          time: given("time") || given("in_minutes"),
          endTime: given("end_time"),
          weekday: given("weekday") || given("date"),
          range: ["date", "weekday", "in_minutes"].some(given),
        },
      },
    );
    if (!when.ok)
      return fail(when.error, when.code === "invalid" ? undefined : { [when.code]: [when.error], ...(when.choices ? { choices: when.choices } : {}) });
    const duration = next.allDay ? null : eventMinutes(next);
    const span = next.allDay && next.end ? daysBetween(next.start, next.end) : 0;
    next.allDay = when.allDay;
    next.start = when.start!;
    if (when.end !== undefined) next.end = when.end;
    else if (!when.allDay && duration !== null) next.end = utcToZoned(zonedToUtc(next.start, next.tz) + duration * 60_000, next.tz);
    else if (when.allDay && span > 0 && !given("end_date")) next.end = addDays(next.start, span);
    else delete next.end;
    changes.push("time");
  }
  const dropped = dropPast(next.remind, next.allDay ? null : zonedToUtc(next.start, next.tz), next.repeat !== undefined, context.now);
  next.remind = dropped.remind;
  if (dropped.note) notes.push(dropped.note);
  const base = { newId: recordId(context.op, 1, context.newId ?? (() => crypto.randomUUID())), now: new Date(context.now).toISOString(), source: "agent" };
  const writes =
    event.repeat !== undefined ? editSeries(event, effectiveScope, occurrence, next, base) : [{ record: { ...next, id: event.id }, created: false }];
  await write(writes.map((item) => ({ record: item.record })));
  const results = writes.map((item, index) => answer(item.record, writes.length > 1 && index === 0 ? { change: ["repeat"] } : {}));
  return { ok: true, data: { written: results } };
}

// ---- Dispatch and context -------------------------------------------------------------------------------------------

export async function runCalendarTool(name: string, args: Record<string, unknown>, context: CalendarToolContext): Promise<ToolAnswer> {
  try {
    switch (name) {
      case "calendar_query":
        return await calendarQuery(args, context);
      case "calendar_add":
        return await calendarAdd(args, context);
      case "calendar_edit":
        return await calendarEdit(args, context);
      default:
        return fail(`Нет инструмента ${name}`);
    }
  } catch (error) {
    if (error instanceof Error && error.message === TOO_BIG) return fail(TOO_BIG);
    return fail(vaultFailureText(error) ?? `Календарь не ответил: ${errorMessage(error)}`);
  }
}

/** "Сейчас …" and the next 14 days, always in the prompt. */
export function calendarDateLines(now: number, tz: string): string {
  const local = utcToZoned(now, tz);
  const today = local.slice(0, 10);
  const days = Array.from({ length: 14 }, (_, index) => addDays(today, index + 1)).map((date) => `${shortWeekday(date)} ${ddmm(date)}`);
  return `Сейчас ${shortWeekday(today)} ${ddmmyyyy(today)}, ${local.slice(11)} (${tz}).\nДальше: ${days.join(" · ")}.`;
}

/** Today's and tomorrow's items, the overdue to-dos and, from the section, what the section is for. */
export function calendarAgendaBlock(state: CalendarState, now: number, tz: string, fromSection: boolean): string {
  const today = utcToZoned(now, tz).slice(0, 10);
  const lines = ["Календарь человека."];
  let used = 0;
  let omitted = false;
  for (const [label, date] of [
    ["Сегодня", today],
    ["Завтра", addDays(today, 1)],
  ] as const) {
    const items = agenda(state, { from: date, to: date, tz })[0]?.items ?? [];
    const parts: string[] = [];
    for (const item of items) {
      const text =
        item.kind === "todo"
          ? `дело «${item.title}»${item.done ? " (сделано)" : ""} (id ${item.id})`
          : `${item.allDay ? "весь день" : item.start} «${item.title}» (id ${item.id})`;
      if (used + text.length > 600) break;
      parts.push(text);
      used += text.length;
    }
    const rest = items.length - parts.length;
    if (rest > 0) omitted = true;
    lines.push(`${label}, ${shortWeekday(date)} ${ddmm(date)}: ${parts.length > 0 ? parts.join("; ") : "ничего"}${rest > 0 ? `; и ещё ${rest}` : ""}`);
  }
  const overdue = overdueTodos(state, today);
  if (overdue.length > 0) {
    const shown = overdue.slice(0, 3).map((todo) => `дело «${todo.title}» (${dayLabel(todo.due!.slice(0, 10), today)}, id ${todo.id})`);
    lines.push(`Просрочено: ${shown.join("; ")}${overdue.length > 3 ? `; и ещё ${overdue.length - 3} — calendar_query с from раньше сегодня` : ""}`);
  }
  if (omitted) lines.push("Остальное — calendar_query.");
  if (fromSection) {
    lines.push(
      "Человек пишет из раздела «Календарь»: просьба без предмета — про календарь и дела. Сказал, что сделал, оплатил или купил то, что есть в делах («интернет оплатил»), — отметь дело (calendar_edit, done: true), а не веди в учёт финансов и не спрашивай сумму. Платёж с суммой на будущее («завтра заплатить за интернет 650») — план в учёте (finance_add) и только он: дел в календаре для него не заводи и не отмечай (ещё не оплачено); нет finance_add — запиши делом. Вопрос о самом разделе («с чего начать?») — ответь сразу по описанию раздела, без инструментов.",
    );
  }
  return lines.join("\n");
}

/** The events the previous turn wrote, so that "нет, в 16" edits them instead of adding new ones. */
export function recentEventsBlock(state: CalendarState, ids: readonly string[], tz: string, now: number): string | null {
  const today = utcToZoned(now, tz).slice(0, 10);
  const items = ids
    .map((id) => state.byId.get(id))
    .filter((item): item is CalendarItem => item !== undefined)
    .slice(-5);
  if (items.length === 0) return null;
  return `Только что записано: ${items.map((item) => `«${item.title}» — ${whenText(item, tz, today)} (id ${item.id})`).join("; ")}. Поправку вроде «нет, в 16» или «не завтра, а в пятницу» вноси calendar_edit по этому id, а не новой записью.`;
}

export { todoAnchor };
