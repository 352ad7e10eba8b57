// Editing repeating records: only one occurrence, this one and the following, or the whole series; and to-dos done.
import { addDays, daysBetween } from "../finance/dates";
import { nextOccurrence, occurrencesBefore, type RepeatRule } from "../finance/occurrences";
import type { CalendarEvent, CalendarTodo } from "./model";
import { todoAnchor } from "./agenda";

export type SeriesScope = "one" | "following" | "all";

export interface SeriesBase {
  /** The id of a new record the edit makes. */
  newId: string;
  /** ISO time of the edit. */
  now: string;
  source: string;
}

export interface SeriesWrite {
  record: CalendarEvent;
  /** Whether the record is new (a detached occurrence or the following part). */
  created: boolean;
}

const dateOfStart = (event: CalendarEvent) => event.start.slice(0, 10);
const moveStart = (value: string, days: number) => `${addDays(value.slice(0, 10), days)}${value.slice(10)}`;

/** The series record as the occurrence it was opened at: start on that date (same time), end moved alike, no skips. */
export function seriesInstance(series: CalendarEvent, occurrence: string, scope: SeriesScope): CalendarEvent {
  const shift = daysBetween(dateOfStart(series), occurrence);
  const instance: CalendarEvent = {
    ...series,
    start: moveStart(series.start, shift),
    ...(series.end !== undefined ? { end: moveStart(series.end, shift) } : {}),
  };
  delete instance.skip;
  if (scope === "one") delete instance.repeat;
  return instance;
}

/** The series cut before `date`: a counted rule keeps the occurrences before it, any other ends the day before. */
function cutBefore(series: CalendarEvent, date: string): CalendarEvent {
  const rule = series.repeat!;
  const before = occurrencesBefore(dateOfStart(series), rule, date);
  const repeat: RepeatRule = rule.count !== undefined ? { ...rule, count: Math.max(1, before) } : { ...rule, until: addDays(date, -1) };
  if (rule.count === undefined) delete repeat.count;
  const skip = (series.skip ?? []).filter((day) => day < date);
  const cut: CalendarEvent = { ...series, repeat };
  if (skip.length > 0) cut.skip = skip;
  else delete cut.skip;
  return cut;
}

/** The records to write for an edit of a series at an occurrence; `next` is the edited version of the instance. */
export function editSeries(series: CalendarEvent, scope: SeriesScope, occurrence: string, next: CalendarEvent, base: SeriesBase): SeriesWrite[] {
  const first = dateOfStart(series);
  if (series.repeat === undefined || scope === "all" || (scope === "following" && occurrence <= first)) {
    const moved = daysBetween(first, dateOfStart(next));
    const record: CalendarEvent = { ...next, id: series.id };
    if (moved !== 0 && series.skip !== undefined && next.skip === undefined) record.skip = series.skip.map((day) => addDays(day, moved));
    return [{ record, created: false }];
  }
  if (scope === "one") {
    const skip = [...new Set([...(series.skip ?? []), occurrence])].sort();
    const detached: CalendarEvent = { ...next, id: base.newId, createdAt: base.now, source: base.source };
    delete detached.repeat;
    delete detached.skip;
    return [
      { record: { ...series, skip }, created: false },
      { record: detached, created: true },
    ];
  }
  const cut = cutBefore(series, occurrence);
  const before = occurrencesBefore(first, series.repeat, occurrence);
  const shift = daysBetween(occurrence, dateOfStart(next));
  const following: CalendarEvent = { ...next, id: base.newId, createdAt: base.now, source: base.source };
  if (following.repeat !== undefined && series.repeat.count !== undefined && following.repeat.count !== undefined) {
    following.repeat = { ...following.repeat, count: Math.max(1, series.repeat.count - before) };
  }
  const skip = (series.skip ?? []).filter((day) => day >= occurrence).map((day) => addDays(day, shift));
  if (skip.length > 0) following.skip = skip;
  else delete following.skip;
  return [
    { record: cut, created: false },
    { record: following, created: true },
  ];
}

/** Deleting at an occurrence: the whole record (null), one occurrence skipped, or the series cut before it. */
export function deleteFromSeries(series: CalendarEvent, scope: SeriesScope, occurrence: string): CalendarEvent | null {
  if (series.repeat === undefined || scope === "all" || (scope === "following" && occurrence <= dateOfStart(series))) return null;
  if (scope === "one") return { ...series, skip: [...new Set([...(series.skip ?? []), occurrence])].sort() };
  return cutBefore(series, occurrence);
}

/** Done or undone; a repeating to-do with a due date moves on to its next occurrence instead of being done. */
export function setTodoDone(todo: CalendarTodo, done: boolean, now: string): { todo: CalendarTodo; next?: string } {
  if (!done) {
    const reopened = { ...todo };
    delete reopened.doneAt;
    return { todo: reopened };
  }
  if (todo.repeat !== undefined && todo.due !== undefined && todo.doneAt === undefined) {
    const dueDate = todo.due.slice(0, 10);
    const next = nextOccurrence(todoAnchor(todo)!, todo.repeat, addDays(dueDate, 1));
    if (next !== null) return { todo: { ...todo, due: `${next}${todo.due.slice(10)}` }, next };
  }
  return { todo: { ...todo, doneAt: now } };
}
