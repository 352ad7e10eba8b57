// Calendar dates as whole UTC days: the arithmetic of plans, series and the ledger's periods.

const DAY_MS = 86_400_000;

const DAYS_BEFORE_MONTH = [0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334];
const isLeap = (year: number) => (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;

/** Days from 1970-01-01 to the first of January of `year` (proleptic Gregorian). */
function daysBeforeYear(year: number): number {
  const y = year - 1;
  return 365 * (year - 1970) + (Math.floor(y / 4) - Math.floor(y / 100) + Math.floor(y / 400)) - 477;
}

/** The day number of a "YYYY-MM-DD" date, or null when it is not a real calendar date. */
export function dayNumber(date: unknown): number | null {
  // Read by hand: the ledger asks this for every operation many times over.
  if (typeof date !== "string" || date.length !== 10 || date.charCodeAt(4) !== 45 || date.charCodeAt(7) !== 45) return null;
  let year = 0;
  let month = 0;
  let day = 0;
  for (let index = 0; index < 10; index += 1) {
    if (index === 4 || index === 7) continue;
    const digit = date.charCodeAt(index) - 48;
    if (digit < 0 || digit > 9) return null;
    if (index < 4) year = year * 10 + digit;
    else if (index < 7) month = month * 10 + digit;
    else day = day * 10 + digit;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  return daysBeforeYear(year) + DAYS_BEFORE_MONTH[month - 1] + (month > 2 && isLeap(year) ? 1 : 0) + day - 1;
}

export const isDate = (value: unknown): value is string => dayNumber(value) !== null;

export function dateOf(day: number): string {
  const value = new Date(day * DAY_MS);
  const year = value.getUTCFullYear();
  return `${String(year).padStart(4, "0")}-${String(value.getUTCMonth() + 1).padStart(2, "0")}-${String(value.getUTCDate()).padStart(2, "0")}`;
}

export function daysInMonth(year: number, month: number): number {
  return month === 2 ? (isLeap(year) ? 29 : 28) : [31, 0, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

export function addDays(date: string, days: number): string {
  return dateOf(dayNumber(date)! + days);
}

export function daysBetween(from: string, to: string): number {
  return dayNumber(to)! - dayNumber(from)!;
}

export function parts(date: string): { year: number; month: number; day: number } {
  return { year: Number(date.slice(0, 4)), month: Number(date.slice(5, 7)), day: Number(date.slice(8, 10)) };
}

/** The date `months` months later on the same day of month, clamped to the month's length. */
export function addMonths(date: string, months: number, day = parts(date).day): string {
  const { year, month } = parts(date);
  const index = year * 12 + (month - 1) + months;
  const targetYear = Math.floor(index / 12);
  const targetMonth = (index % 12) + 1;
  const clamped = Math.min(day, daysInMonth(targetYear, targetMonth));
  return `${String(targetYear).padStart(4, "0")}-${String(targetMonth).padStart(2, "0")}-${String(clamped).padStart(2, "0")}`;
}

/** ISO weekday, 1 (Monday) to 7 (Sunday), of a day number. */
export function isoWeekday(day: number): number {
  // Day 0 (1970-01-01) was a Thursday.
  return ((((day + 3) % 7) + 7) % 7) + 1;
}

export const monthOf = (date: string) => date.slice(0, 7);
export const firstOfMonth = (month: string) => `${month}-01`;
export function lastOfMonth(month: string): string {
  const { year, month: number } = parts(`${month}-01`);
  return `${month}-${String(daysInMonth(year, number)).padStart(2, "0")}`;
}
export const isMonth = (value: unknown): value is string => typeof value === "string" && /^\d{4}-\d{2}$/.test(value) && isDate(`${value}-01`);

export function addMonthsToMonth(month: string, count: number): string {
  return monthOf(addMonths(`${month}-01`, count, 1));
}

/** The local date of an instant in the page's own time zone. */
export function localDate(at: Date = new Date()): string {
  return `${String(at.getFullYear()).padStart(4, "0")}-${String(at.getMonth() + 1).padStart(2, "0")}-${String(at.getDate()).padStart(2, "0")}`;
}

export const minDate = (a: string, b: string) => (a <= b ? a : b);
export const maxDate = (a: string, b: string) => (a >= b ? a : b);

const formats = new Map<string, Intl.DateTimeFormat>();

/**
 * A date ("YYYY-MM-DD", or "YYYY-MM" for its 15th) as the locale writes it, at noon UTC. The formats are made
 * once each: making one costs more than a render of the page's feed, which dates every day it shows.
 */
export function formatDay(date: string, language: "ru" | "en", options: Intl.DateTimeFormatOptions): string {
  const key = `${language}|${JSON.stringify(options)}`;
  let format = formats.get(key);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(language === "en" ? "en-US" : "ru-RU", { ...options, timeZone: "UTC" });
    formats.set(key, format);
  }
  return format.format(new Date(`${date.length === 7 ? `${date}-15` : date}T12:00:00Z`));
}
