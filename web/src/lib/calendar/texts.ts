// The calendar's Russian date texts: weekdays, months, relative days, plurals, minutes, reminders, repeats, when-texts.
import { addDays, dayNumber, isoWeekday } from "../finance/dates";
import type { RepeatRule } from "../finance/occurrences";
import type { CalendarEvent, CalendarTodo } from "./model";
import { eventMinutes, spanDays } from "./agenda";
import { utcToZoned, zonedToUtc } from "./zones";

export const WEEKDAYS_SHORT = ["пн", "вт", "ср", "чт", "пт", "сб", "вс"];
export const WEEKDAYS = ["понедельник", "вторник", "среда", "четверг", "пятница", "суббота", "воскресенье"];
export const MONTHS_GENITIVE = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];

/** The form for 1, for 2 to 4, or for 5 and more; 11 to 14 take the last. */
export function plural(count: number, one: string, few: string, many: string): string {
  const n = Math.abs(count) % 100;
  if (n >= 11 && n <= 14) return many;
  const last = n % 10;
  return last === 1 ? one : last >= 2 && last <= 4 ? few : many;
}

export const weekdayOf = (date: string) => isoWeekday(dayNumber(date)!);
export const shortWeekday = (date: string) => WEEKDAYS_SHORT[weekdayOf(date) - 1];
export const ddmm = (date: string) => `${date.slice(8, 10)}.${date.slice(5, 7)}`;
export const ddmmyyyy = (date: string) => `${ddmm(date)}.${date.slice(0, 4)}`;

export function dayMonth(date: string, today?: string): string {
  const text = `${Number(date.slice(8, 10))} ${MONTHS_GENITIVE[Number(date.slice(5, 7)) - 1]}`;
  return today !== undefined && today.slice(0, 4) !== date.slice(0, 4) ? `${text} ${date.slice(0, 4)}` : text;
}

export const weekdayDayMonth = (date: string, today?: string) => `${WEEKDAYS_SHORT[weekdayOf(date) - 1]}, ${dayMonth(date, today)}`;

export function relativeDay(date: string, today: string): string | null {
  if (date === today) return "сегодня";
  if (date === addDays(today, 1)) return "завтра";
  if (date === addDays(today, -1)) return "вчера";
  return null;
}

/** "сегодня", "завтра", or "<weekday>, D <month>". */
export const dayLabel = (date: string, today: string) => relativeDay(date, today) ?? weekdayDayMonth(date, today);

/** «неделю», «3 дня», «час», «15 минут», «1 ч 30 мин». */
export function minutesPhrase(minutes: number): string {
  if (minutes > 0 && minutes % 10_080 === 0) {
    const weeks = minutes / 10_080;
    return weeks === 1 ? "неделю" : `${weeks} ${plural(weeks, "неделю", "недели", "недель")}`;
  }
  if (minutes > 0 && minutes % 1440 === 0) {
    const days = minutes / 1440;
    return days === 1 ? "день" : `${days} ${plural(days, "день", "дня", "дней")}`;
  }
  if (minutes > 0 && minutes % 60 === 0) {
    const hours = minutes / 60;
    return hours === 1 ? "час" : `${hours} ${plural(hours, "час", "часа", "часов")}`;
  }
  if (minutes < 60) return minutes === 1 ? "минуту" : `${minutes} ${plural(minutes, "минуту", "минуты", "минут")}`;
  return `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
}

/** «напомню за 15 минут и в 10:00»: the reminders from the longest; 0 is at the start time. */
export function remindPhrase(remind: readonly number[] | undefined, startTime?: string): string | null {
  if (remind === undefined || remind.length === 0) return null;
  const parts = [...remind]
    .sort((a, b) => b - a)
    .map((minutes) => (minutes === 0 ? (startTime ? `в ${startTime}` : "в начале") : `за ${minutesPhrase(minutes)}`));
  return `напомню ${parts.length > 1 ? `${parts.slice(0, -1).join(", ")} и ${parts[parts.length - 1]}` : parts[0]}`;
}

const UNITS: Record<RepeatRule["freq"], [string, string, string]> = {
  day: ["день", "дня", "дней"],
  week: ["неделю", "недели", "недель"],
  month: ["месяц", "месяца", "месяцев"],
  year: ["год", "года", "лет"],
};
const EVERY: Record<RepeatRule["freq"], string> = { day: "каждый день", week: "каждую неделю", month: "каждый месяц", year: "каждый год" };

export function repeatPhrase(rule: RepeatRule | undefined): string | null {
  if (rule === undefined) return null;
  const interval = rule.interval ?? 1;
  let text = interval > 1 ? `каждые ${interval} ${plural(interval, ...UNITS[rule.freq])}` : EVERY[rule.freq];
  if (rule.byDay && rule.byDay.length > 0) text += ` по ${rule.byDay.map((day) => WEEKDAYS_SHORT[day - 1]).join(", ")}`;
  if (rule.until) text += ` до ${ddmmyyyy(rule.until)}`;
  if (rule.count) text += `, ${rule.count} ${plural(rule.count, "раз", "раза", "раз")}`;
  return text;
}

const h = (time: string) => `${Number(time.slice(0, 2))}:${time.slice(3, 5)}`;

/** The record's when-text in a display zone: day, times (or «весь день»), repeat and reminders. */
export function whenText(item: CalendarEvent | CalendarTodo, zone: string, today: string): string {
  const day = (date: string) => {
    const relative = relativeDay(date, today);
    return relative === null ? weekdayDayMonth(date, today) : `${relative}, ${dayMonth(date, today)}`;
  };
  const parts: string[] = [];
  if (item.kind === "event") {
    if (item.allDay) {
      const span = spanDays(item);
      parts.push(span > 0 ? `${day(item.start)} – ${day(item.end!)}` : day(item.start), "весь день");
    } else {
      const startMs = zonedToUtc(item.start, item.tz);
      const local = utcToZoned(startMs, zone);
      parts.push(day(local.slice(0, 10)));
      const minutes = eventMinutes(item);
      const own = item.tz !== zone ? ` (${item.tz})` : "";
      parts.push(
        minutes === null
          ? `${h(local.slice(11))}, около часа${own}`
          : `${h(local.slice(11))}–${h(utcToZoned(startMs + minutes * 60_000, zone).slice(11))}${own}`,
      );
    }
    const repeat = repeatPhrase(item.repeat);
    if (repeat) parts.push(repeat);
    const remind = remindPhrase(item.remind, item.allDay ? undefined : h(utcToZoned(zonedToUtc(item.start, item.tz), zone).slice(11)));
    if (remind) parts.push(remind);
    return parts.join(", ");
  }
  if (item.due === undefined) return "без даты";
  const dueDate = item.due.slice(0, 10);
  if (item.due.length > 10) {
    const local = utcToZoned(zonedToUtc(item.due, item.tz ?? zone), zone);
    parts.push(day(local.slice(0, 10)), h(local.slice(11)));
  } else parts.push(day(dueDate));
  const repeat = repeatPhrase(item.repeat);
  if (repeat) parts.push(repeat);
  const remind = remindPhrase(item.remind, item.due.length > 10 ? h(item.due.slice(11)) : undefined);
  if (remind) parts.push(remind);
  return parts.join(", ");
}

export { h as hourMinute };
