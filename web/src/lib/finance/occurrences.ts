// Occurrences of repeating rules, shared by finance plans and calendar series.
import { addMonths, dateOf, dayNumber, isoWeekday, parts } from "./dates";

export interface RepeatRule {
  freq: "day" | "week" | "month" | "year";
  interval?: number;
  /** ISO weekdays 1 (Monday) to 7 (Sunday); week rules only. */
  byDay?: number[];
  /** Inclusive last date. */
  until?: string;
  /** Occurrences counted from the start, those before `from` included. */
  count?: number;
}

const LIMIT = 1000;
const LAST_DAY = dayNumber("9999-12-31")!;

const intervalOf = (rule: RepeatRule) => {
  const value = Math.floor(Number(rule.interval));
  return Number.isFinite(value) && value >= 1 ? value : 1;
};

function weekdaysOf(rule: RepeatRule, start: number): number[] {
  const days = Array.isArray(rule.byDay) ? [...new Set(rule.byDay.filter((day) => Number.isInteger(day) && day >= 1 && day <= 7))].sort((a, b) => a - b) : [];
  return days.length > 0 ? days : [isoWeekday(start)];
}

/** The occurrence days on or after `from` in ascending order, with their index counted from the start. */
function* occurrenceDays(start: number, rule: RepeatRule, from: number): Generator<number> {
  const interval = intervalOf(rule);
  const until = rule.until === undefined ? LAST_DAY : Math.min(dayNumber(rule.until) ?? LAST_DAY, LAST_DAY);
  const count = rule.count !== undefined && Number.isFinite(rule.count) ? Math.floor(rule.count) : Number.POSITIVE_INFINITY;
  const begin = Math.max(start, from);
  const within = (day: number, index: number) => day <= until && index < count;
  if (rule.freq === "day") {
    let index = Math.max(0, Math.ceil((begin - start) / interval));
    for (;;) {
      const day = start + index * interval;
      if (!within(day, index)) return;
      yield day;
      index += 1;
    }
  }
  if (rule.freq === "week") {
    const weekdays = weekdaysOf(rule, start);
    const monday = start - (isoWeekday(start) - 1);
    const period = 7 * interval;
    const firstPeriod = weekdays.filter((weekday) => monday + weekday - 1 >= start).length;
    let block = Math.max(0, Math.floor((begin - monday) / period));
    for (;;) {
      for (let position = 0; position < weekdays.length; position += 1) {
        const day = monday + block * period + weekdays[position] - 1;
        if (day < start) continue;
        const index =
          block === 0
            ? weekdays.slice(0, position).filter((weekday) => monday + weekday - 1 >= start).length
            : firstPeriod + (block - 1) * weekdays.length + position;
        if (!within(day, index)) return;
        if (day >= begin) yield day;
      }
      block += 1;
    }
  }
  const step = rule.freq === "year" ? 12 * interval : interval;
  const startDate = dateOf(start);
  const { day: dayOfMonth } = parts(startDate);
  const beginParts = parts(dateOf(begin));
  const startParts = parts(startDate);
  const monthsToBegin = (beginParts.year - startParts.year) * 12 + (beginParts.month - startParts.month);
  let index = Math.max(0, Math.floor(monthsToBegin / step) - 1);
  for (;;) {
    const day = dayNumber(addMonths(startDate, index * step, dayOfMonth));
    if (day === null || !within(day, index)) return;
    if (day >= begin) yield day;
    index += 1;
  }
}

/** The dates of a rule between `from` and `to` (inclusive), without the excluded ones; at most 1000. */
export function expandOccurrences(start: string, rule: RepeatRule | null | undefined, from: string, to: string, exclude: readonly string[] = []): string[] {
  const first = dayNumber(start);
  const low = dayNumber(from);
  const high = dayNumber(to);
  if (first === null || low === null || high === null || low > high) return [];
  const excluded = new Set(exclude);
  if (rule === null || rule === undefined) return first >= low && first <= high && !excluded.has(start) ? [start] : [];
  const out: string[] = [];
  for (const day of occurrenceDays(first, rule, low)) {
    if (day > high || out.length >= LIMIT) break;
    const date = dateOf(day);
    if (!excluded.has(date)) out.push(date);
  }
  return out;
}

/** The first occurrence on or after `from` that is not excluded; null when the series ended or 1000 excluded ones passed. */
export function nextOccurrence(start: string, rule: RepeatRule | null | undefined, from: string, exclude: readonly string[] = []): string | null {
  const first = dayNumber(start);
  const low = dayNumber(from);
  if (first === null || low === null) return null;
  const excluded = new Set(exclude);
  if (rule === null || rule === undefined) return first >= low && !excluded.has(start) ? start : null;
  let passed = 0;
  for (const day of occurrenceDays(first, rule, low)) {
    const date = dateOf(day);
    if (!excluded.has(date)) return date;
    passed += 1;
    if (passed >= LIMIT) return null;
  }
  return null;
}

/** The number of occurrences strictly before `date` (for cutting a series). */
export function occurrencesBefore(start: string, rule: RepeatRule, date: string): number {
  const first = dayNumber(start);
  const end = dayNumber(date);
  if (first === null || end === null) return 0;
  let count = 0;
  for (const day of occurrenceDays(first, rule, first)) {
    if (day >= end) break;
    count += 1;
  }
  return count;
}
