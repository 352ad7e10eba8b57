// Checking a requested day and time against the user's own words before the calendar tools write anything.
import { addDays, dayNumber, isDate, isoWeekday } from "../finance/dates";
import { MONTHS_GENITIVE, WEEKDAYS, ddmm, ddmmyyyy, dayMonth } from "./texts";
import { localTimeExists, utcToZoned, zonedToUtc } from "./zones";

export interface WhenArgs {
  date?: unknown;
  weekday?: unknown;
  time?: unknown;
  all_day?: unknown;
  in_minutes?: unknown;
  end_date?: unknown;
  end_time?: unknown;
  minutes?: unknown;
}

export interface WhenContext {
  now: number;
  tz: string;
  kind: "event" | "todo";
  userText?: string;
  confirmed?: boolean;
  several?: boolean;
  checks?: { time?: boolean; endTime?: boolean; weekday?: boolean; range?: boolean };
}

export type WhenResult =
  | { ok: true; allDay: boolean; start?: string; end?: string; endAssumed: boolean }
  | { ok: false; code: "invalid" | "date_mismatch" | "needs_confirmation"; error: string; choices?: string[] };

const NEAREST = [
  "ближайший понедельник",
  "ближайший вторник",
  "ближайшая среда",
  "ближайший четверг",
  "ближайшая пятница",
  "ближайшая суббота",
  "ближайшее воскресенье",
];
const WEEKDAY_PREFIXES: [number, string[]][] = [
  [1, ["пн", "пон", "mo"]],
  [2, ["вт", "tu"]],
  [3, ["ср", "we"]],
  [4, ["чт", "чет", "th"]],
  [5, ["пт", "пят", "fr"]],
  [6, ["сб", "суб", "sa"]],
  [7, ["вс", "вос", "su"]],
];
/** Whole-word weekday forms in the user's words. */
const WEEKDAY_WORDS: [number, RegExp][] = [
  [1, /^(понедельник(а|у|ом|и|ам)?|пн\.?|mondays?)$/],
  [2, /^(вторник(а|у|ом|и|ам)?|вт\.?|tuesdays?)$/],
  [3, /^(среда|среду|среды|средам|среде|ср\.?|wednesdays?)$/],
  [4, /^(четверг(а|у|ом|и|ам)?|чт\.?|thursdays?)$/],
  [5, /^(пятница|пятницу|пятницы|пятницам|пятнице|пт\.?|fridays?)$/],
  [6, /^(суббота|субботу|субботы|субботам|субботе|сб\.?|saturdays?)$/],
  [7, /^(воскресенье|воскресенья|воскресеньям|вс\.?|sundays?)$/],
];
const MONTH_WORD = /^(январ|феврал|март|апрел|ма[йя]|июн|июл|август|сентябр|октябр|ноябр|декабр)/;

const normal = (text: string) => text.toLowerCase().replace(/ё/g, "е").replace(/пол-/g, "пол");
const tokens = (text: string) => normal(text).match(/[a-zа-я]+\.?|\d+(?:[:.]\d+)*(?:-[а-я]+)?|[-–—]/g) ?? [];

export function readWeekday(value: unknown): number | null {
  if (typeof value === "number") return Number.isInteger(value) && value >= 1 && value <= 7 ? value : null;
  if (typeof value !== "string") return null;
  const text = normal(value).trim();
  if (/^[1-7]$/.test(text)) return Number(text);
  for (const [day, prefixes] of WEEKDAY_PREFIXES) if (prefixes.some((prefix) => text.startsWith(prefix))) return day;
  return null;
}

export function readTime(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const match = /^(\d{1,2})(?:[:.](\d{2}))?(?::\d{2})?$/.exec(value.trim());
  if (match === null) return null;
  const hour = Number(match[1]);
  const minute = Number(match[2] ?? "0");
  if (hour > 23 || minute > 59) return null;
  return `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
}

const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const choice = (date: string, time?: string) => `${capital(WEEKDAYS[isoWeekday(dayNumber(date)!) - 1])}, ${dayMonth(date)}${time ? ` · ${time}` : ""}`;

/** The weekdays the user named. */
function namedWeekdays(text: string): number[] {
  const out: number[] = [];
  for (const word of tokens(text)) for (const [day, pattern] of WEEKDAY_WORDS) if (pattern.test(word) && !out.includes(day)) out.push(day);
  return out;
}

const TIME_PREPOSITIONS = new Set(["в", "во", "к", "ко", "до", "с", "со", "от", "около", "после", "примерно", "на"]);

/** The days of month the user named ("28-го", "5 числа", "14 декабря", "с 14 по 18 декабря", "05.03"). */
function namedMonthDays(text: string): number[] {
  const words = tokens(text);
  const out: number[] = [];
  const add = (day: number) => {
    if (day >= 1 && day <= 31 && !out.includes(day)) out.push(day);
  };
  words.forEach((word, index) => {
    const suffixed = /^(\d{1,2})-(го|му|е|ое|ого)$/.exec(word);
    if (suffixed) return add(Number(suffixed[1]));
    const dotted = /^(\d{1,2})\.(\d{1,2})$/.exec(word);
    if (dotted && Number(dotted[2]) >= 1 && Number(dotted[2]) <= 12 && !TIME_PREPOSITIONS.has(words[index - 1] ?? "")) return add(Number(dotted[1]));
    if (!/^\d{1,2}$/.test(word)) return;
    const next = words[index + 1] ?? "";
    if (next.startsWith("числ") || MONTH_WORD.test(next)) return add(Number(word));
    if (
      (next === "-" || next === "–" || next === "—" || next === "по") &&
      /^\d{1,2}$/.test(words[index + 2] ?? "") &&
      MONTH_WORD.test(words[index + 3] ?? "")
    ) {
      add(Number(word));
      add(Number(words[index + 2]));
    }
  });
  return out;
}

const HOUR_WORDS: Record<string, number> = {
  час: 1,
  одного: 1,
  два: 2,
  двух: 2,
  три: 3,
  трех: 3,
  четыре: 4,
  четырех: 4,
  пять: 5,
  пяти: 5,
  шесть: 6,
  шести: 6,
  семь: 7,
  семи: 7,
  восемь: 8,
  восьми: 8,
  девять: 9,
  девяти: 9,
  десять: 10,
  десяти: 10,
  одиннадцать: 11,
  одиннадцати: 11,
  двенадцать: 12,
  двенадцати: 12,
  ноль: 0,
  тринадцать: 13,
  тринадцати: 13,
  четырнадцать: 14,
  четырнадцати: 14,
  пятнадцать: 15,
  пятнадцати: 15,
  шестнадцать: 16,
  шестнадцати: 16,
  семнадцать: 17,
  семнадцати: 17,
  восемнадцать: 18,
  восемнадцати: 18,
  девятнадцать: 19,
  девятнадцати: 19,
  двадцать: 20,
  двадцати: 20,
};
const UNIT_WORDS: Record<string, number> = {
  один: 1,
  одну: 1,
  одного: 1,
  два: 2,
  две: 2,
  три: 3,
  четыре: 4,
  пять: 5,
  десять: 10,
  пятнадцать: 15,
  двадцать: 20,
  тридцать: 30,
  сорок: 40,
};
const ORDINALS = [
  "первого",
  "второго",
  "третьего",
  "четвертого",
  "пятого",
  "шестого",
  "седьмого",
  "восьмого",
  "девятого",
  "десятого",
  "одиннадцатого",
  "двенадцатого",
];
const BEFORE_HOUR = new Set(["час", "часа", "часов", "ч", "ночи", "утра", "дня", "вечера"]);
const AFTER_HOUR = new Set(["в", "во", "к", "ко", "до", "с", "со", "от", "около", "после", "примерно", "часам"]);
const DURATION = /^(час|дн|сут|недел|месяц|минут|мин$)/;
const UNIT_AFTER =
  /^(январ|феврал|март|апрел|ма[йя]|июн|июл|август|сентябр|октябр|ноябр|декабр|числ|мин|%|руб|р$|р\.|₽|\$|€|шт|кг|г$|гр|мл|л$|раз|дн|сут|недел|месяц|мес|лет|год|человек|чел|км|м$|см)/;

/** The hours the user's words name, as the time check reads them. */
export function saidHours(text: string, now: number, zone: string): Set<number> {
  const words = tokens(text);
  const hours = new Set<number>();
  const nowHour = (offsetMinutes: number) => Number(utcToZoned(now + offsetMinutes * 60_000, zone).slice(11, 13));
  const relative = (minutes: number) => {
    hours.add(nowHour(minutes));
    hours.add(nowHour(minutes + 30));
  };
  words.forEach((word, index) => {
    const previous = words[index - 1] ?? "";
    const next = words[index + 1] ?? "";
    if (word.startsWith("полдень") || word.startsWith("полудн")) hours.add(12);
    if (word.startsWith("полноч")) hours.add(0);
    if ((word.startsWith("половин") || word.startsWith("четверт") || word === "пол") && ORDINALS.includes(next)) hours.add(ORDINALS.indexOf(next));
    if (word === "через") {
      if (next === "полчаса") relative(30);
      else if (next === "полтора" && (words[index + 2] ?? "").startsWith("час")) relative(90);
      else {
        const count = /^\d+$/.test(next) ? Number(next) : UNIT_WORDS[next];
        const unit = words[index + 2] ?? "";
        if (count !== undefined) {
          if (unit.startsWith("минут") || unit === "мин") relative(count);
          else if (unit.startsWith("час") || unit === "ч") relative(count * 60);
        }
      }
      return;
    }
    if (word === "без") {
      const hourWord = words[index + 2] ?? "";
      const hour = HOUR_WORDS[hourWord] ?? (/^\d{1,2}$/.test(hourWord) ? Number(hourWord) : undefined);
      if (hour !== undefined) {
        hours.add(hour);
        hours.add((hour + 23) % 24);
      }
      return;
    }
    if (previous === "через" || previous === "без") return;
    if (word in HOUR_WORDS) {
      let hour = HOUR_WORDS[word];
      if (word === "двадцать" && ["один", "одного", "два", "двух", "три", "трех", "четыре", "четырех"].includes(next))
        hour = 20 + (HOUR_WORDS[next] ?? UNIT_WORDS[next] ?? 0);
      const afterPreposition = AFTER_HOUR.has(previous) || (previous === "на" && !DURATION.test(next));
      if (word === "час" ? afterPreposition : afterPreposition || BEFORE_HOUR.has(next)) hours.add(hour);
      return;
    }
    const colon = /^(\d{1,2}):(\d{2})$/.exec(word);
    if (colon) {
      if (Number(colon[1]) <= 24) hours.add(Number(colon[1]) % 24 === 0 && Number(colon[1]) === 24 ? 0 : Number(colon[1]));
      return;
    }
    const dotted = /^(\d{1,2})\.(\d{2})$/.exec(word);
    if (dotted) {
      const timeContext = AFTER_HOUR.has(previous) || BEFORE_HOUR.has(next);
      if (Number(dotted[1]) <= 24 && (Number(dotted[2]) > 12 || timeContext)) hours.add(Number(dotted[1]) % 24);
      return;
    }
    if (/^\d{1,2}$/.test(word) && Number(word) <= 24) {
      if (previous === "на" && DURATION.test(next)) return;
      if (UNIT_AFTER.test(next) || /^\d{1,2}-/.test(word)) return;
      if ((next === "-" || next === "–") && /^\d/.test(words[index + 2] ?? "") && MONTH_WORD.test(words[index + 3] ?? "")) return;
      hours.add(Number(word) % 24 === 0 && Number(word) === 24 ? 0 : Number(word));
    }
  });
  return hours;
}

const hourSaid = (hour: number, said: Set<number>) => said.has(hour) || (hour >= 12 && said.has(hour - 12)) || (hour === 0 && (said.has(12) || said.has(24)));
const shortTime = (time: string) => `${Number(time.slice(0, 2))}:${time.slice(3, 5)}`;

/** The nearest date with the weekday, forward or back, never before today; forward wins a tie. */
function nearestWeekday(date: string, weekday: number, today: string): string {
  const day = dayNumber(date)!;
  const forward = (weekday - isoWeekday(day) + 7) % 7;
  const back = (isoWeekday(day) - weekday + 7) % 7;
  const ahead = addDays(date, forward);
  const behind = addDays(date, -back);
  if (behind < today) return ahead;
  return back < forward ? behind : ahead;
}

export function checkWhen(args: WhenArgs, context: WhenContext): WhenResult {
  const invalid = (error: string): WhenResult => ({ ok: false, code: "invalid", error });
  const text = context.userText ?? "";
  const withText = text.trim() !== "";
  const checks = { time: withText, endTime: withText, weekday: withText, range: true, ...context.checks };
  const today = utcToZoned(context.now, context.tz).slice(0, 10);
  const nowLocal = utcToZoned(context.now, context.tz);

  // 1. Formats.
  if (args.date !== undefined && args.date !== null && !isDate(args.date))
    return invalid(`date — день записи YYYY-MM-DD из календаря постановки, а пришло «${String(args.date)}»`);
  const weekday = args.weekday === undefined || args.weekday === null ? null : readWeekday(args.weekday);
  if (args.weekday !== undefined && args.weekday !== null && weekday === null)
    return invalid(`weekday — день недели, который назвал человек («пт», «пятница» или 1…7), а пришло «${String(args.weekday)}»`);
  let time = args.time === undefined || args.time === null || args.time === "" ? null : readTime(args.time);
  if (args.time !== undefined && args.time !== null && args.time !== "" && time === null)
    return invalid(`time — время HH:mm (00:00…23:59), а пришло «${String(args.time)}»`);
  // 2.
  const allDay = args.all_day === true;
  if (allDay && (time !== null || args.in_minutes !== undefined))
    return invalid("all_day и time (или in_minutes) — что-то одно: событие на весь день времени не имеет");
  let date: string | null = typeof args.date === "string" ? args.date : null;
  // 3. In N minutes.
  let inMinutes: number | null = null;
  if (args.in_minutes !== undefined && args.in_minutes !== null) {
    if (!Number.isInteger(args.in_minutes) || (args.in_minutes as number) < 1 || (args.in_minutes as number) > 5 * 366 * 1440)
      return invalid("in_minutes — через сколько минут, целое число от 1");
    if (time !== null) return invalid("in_minutes и time — что-то одно: «через 20 минут» — только in_minutes, время посчитает календарь");
    inMinutes = args.in_minutes as number;
    const start = utcToZoned(Math.round((context.now + inMinutes * 60_000) / 60_000) * 60_000, context.tz);
    if (date !== null && date !== start.slice(0, 10))
      return invalid(`in_minutes даёт ${ddmm(start.slice(0, 10))}, а date — ${ddmm(date)}: передай что-то одно`);
    date = start.slice(0, 10);
    time = start.slice(11);
  }
  // 4. Without a date.
  if (date === null) {
    if (weekday !== null) {
      const forward = (weekday - isoWeekday(dayNumber(today)!) + 7) % 7;
      date = addDays(today, forward === 0 ? 7 : forward);
    } else if (time !== null) date = time > nowLocal.slice(11) ? today : addDays(today, 1);
    else if (context.kind === "todo") return { ok: true, allDay: true, endAssumed: false };
    else return invalid("date — день события YYYY-MM-DD из календаря постановки (или in_minutes для «через N минут»)");
  }
  const dateWeekday = isoWeekday(dayNumber(date)!);
  const mismatch = (named: number): WhenResult => {
    const alternative = nearestWeekday(date!, named, today);
    const choices = [choice(date!, time ?? undefined), choice(alternative, time ?? undefined)];
    return {
      ok: false,
      code: "date_mismatch",
      error: `date_mismatch — ${ddmm(date!)} — ${WEEKDAYS[dateWeekday - 1]}; ${NEAREST[named - 1]} — ${ddmm(alternative)}. Не записала: спроси человека одним вопросом через ask_user, какой день он имел в виду (варианты: «${choices[0]}», «${choices[1]}»), и повтори с верными date и weekday`,
      choices,
    };
  };
  // 5.
  if (weekday !== null && weekday !== dateWeekday) return mismatch(weekday);
  // 6. The user's own words.
  if (checks.weekday && withText && inMinutes === null) {
    const named = namedWeekdays(text);
    const dayOfMonth = Number(date.slice(8, 10));
    const wordsOfText = tokens(text);
    const dayInWords = wordsOfText.some((word) => /^\d{1,2}(-[а-я]+)?$/.test(word) && parseInt(word, 10) === dayOfMonth);
    if (named.length > 0 && !named.includes(dateWeekday) && !(context.several && dayInWords))
      return mismatch(weekday !== null && named.includes(weekday) ? weekday : named[0]);
    const monthDays = namedMonthDays(text);
    if (monthDays.length > 0 && !monthDays.includes(dayOfMonth) && !(context.several && named.includes(dateWeekday))) {
      const first = monthDays[0];
      const candidate = `${date.slice(0, 8)}${String(first).padStart(2, "0")}`;
      const exists = isDate(candidate);
      const names = monthDays.length === 1 ? `${monthDays[0]}` : `${monthDays.slice(0, -1).join(", ")} и ${monthDays[monthDays.length - 1]}`;
      const choices = exists ? [choice(date, time ?? undefined), choice(candidate, time ?? undefined)] : undefined;
      return {
        ok: false,
        code: "date_mismatch",
        error: `date_mismatch — человек назвал ${names}-е число, а date — ${ddmm(date)} (${WEEKDAYS[dateWeekday - 1]}); ${exists ? `${ddmm(candidate)} — ${WEEKDAYS[isoWeekday(dayNumber(candidate)!) - 1]}` : `${first}-го — такого дня в этом месяце нет`}. Не записала: спроси человека одним вопросом через ask_user, какой день он имел в виду${choices ? ` (варианты: «${choices[0]}», «${choices[1]}»)` : ""}, и повтори с верной date`,
        ...(choices ? { choices } : {}),
      };
    }
  }
  // 8. The last day of a span.
  let end: string | undefined;
  if (args.end_date !== undefined && args.end_date !== null) {
    if (context.kind === "todo") return invalid("end_date — только у события: у дела один день");
    if (!isDate(args.end_date)) return invalid(`end_date — последний день события YYYY-MM-DD, а пришло «${String(args.end_date)}»`);
    if (time !== null) return invalid("end_date — у события на несколько дней, без time: «с 14 по 18 декабря» — date и end_date");
    if (args.end_date < date) return invalid(`end_date (${ddmm(args.end_date)}) раньше date (${ddmm(date)})`);
    if (args.end_date > date) end = args.end_date;
  }
  // 9. The end of a timed event.
  const hasEndTime = args.end_time !== undefined && args.end_time !== null && args.end_time !== "";
  const hasMinutes = args.minutes !== undefined && args.minutes !== null;
  let endTime: string | null = null;
  if (context.kind === "event" && (hasEndTime || hasMinutes)) {
    if (hasEndTime && hasMinutes) return invalid("end_time и minutes — что-то одно");
    if (time === null) return invalid("end_time и minutes — только у события со временем (time или in_minutes)");
    const startMs = zonedToUtc(`${date}T${time}`, context.tz);
    if (hasEndTime) {
      endTime = readTime(args.end_time);
      if (endTime === null) return invalid(`end_time — время конца HH:mm, а пришло «${String(args.end_time)}»`);
      end = `${endTime <= time ? addDays(date, 1) : date}T${endTime}`;
    } else {
      if (!Number.isInteger(args.minutes) || (args.minutes as number) < 1 || (args.minutes as number) > 20_160)
        return invalid("minutes — длительность в минутах, от 1 до 20160");
      end = utcToZoned(startMs + (args.minutes as number) * 60_000, context.tz);
    }
  }
  const questions: { text: string; choices?: string[] }[] = [];
  // 10. A time the clock change skips.
  if (time !== null && !localTimeExists(`${date}T${time}`, context.tz)) {
    const converted = utcToZoned(zonedToUtc(`${date}T${time}`, context.tz), context.tz).slice(11);
    if (context.confirmed) {
      const duration = end !== undefined && !allDay ? zonedToUtc(end, context.tz) - zonedToUtc(`${date}T${time}`, context.tz) : null;
      time = converted;
      if (duration !== null) end = utcToZoned(zonedToUtc(`${date}T${time}`, context.tz) + duration, context.tz);
    } else {
      const earlier = `${String((Number(time.slice(0, 2)) + 23) % 24).padStart(2, "0")}:${time.slice(3)}`;
      questions.push({
        text: `${ddmm(date)} в ${context.tz} переводят часы: ${time} не бывает — спроси, ${converted} или ${earlier}, и передай выбранное time`,
        choices: [converted, earlier],
      });
    }
  }
  // 11. Hours the user did not say.
  if (!context.confirmed && withText && inMinutes === null && time !== null) {
    const said = saidHours(text, context.now, context.tz);
    const hour = Number(time.slice(0, 2));
    if (checks.time && !hourSaid(hour, said))
      questions.push({ text: `${time}: этого часа нет в словах человека — спроси время через ask_user (или запиши на день без time)` });
    else if (checks.time && hour <= 5 && !/ноч|утр|рассвет/.test(normal(text)) && !/(^|[^\d])(0?[0-5][:.]\d{2}|24:00)/.test(text)) {
      const later = `${hour + 12}:${time.slice(3)}`;
      questions.push({
        text: `${time} — это ночь, а «ночи» или «утра» человек не сказал: спроси «В ${shortTime(time)} ночи?» с вариантами «${shortTime(time)}» и «${later}»`,
        choices: [shortTime(time), later],
      });
    }
    if (checks.endTime && endTime !== null && !hourSaid(Number(endTime.slice(0, 2)), said))
      questions.push({ text: `конец ${endTime}: этого часа нет в словах человека — спроси или не передавай end_time (событие будет «около часа»)` });
  }
  // 12. Today is the weekday the user named.
  if (
    !context.confirmed &&
    withText &&
    date === today &&
    namedWeekdays(text).includes(dateWeekday) &&
    !/(^|[^а-яa-z])(сегодня|нынче|today|tonight)/.test(normal(text))
  ) {
    const later = addDays(date, 7);
    const choices = [`Сегодня, ${dayMonth(date)}${time ? ` · ${time}` : ""}`, choice(later, time ?? undefined)];
    questions.push({
      text: `сегодня тоже ${WEEKDAYS[dateWeekday - 1]} — спроси, на сегодня или на ${ddmm(later)} (варианты: «${choices[0]}», «${choices[1]}»)`,
      choices,
    });
  }
  // 13. Far away in time.
  if (!context.confirmed && checks.range) {
    if (date < addDays(today, -1)) questions.push({ text: `${ddmmyyyy(date)} уже прошло (сегодня ${ddmmyyyy(today)}) — спроси, точно ли этот день` });
    else if (date > `${String(Number(today.slice(0, 4)) + 5)}${today.slice(4)}`)
      questions.push({ text: `${ddmmyyyy(date)} — дальше пяти лет — спроси, точно ли этот год` });
  }
  // 14.
  if (questions.length > 0) {
    const withChoices = [...questions].reverse().find((question) => question.choices !== undefined);
    return {
      ok: false,
      code: "needs_confirmation",
      error: `needs_confirmation — ${questions.map((question) => question.text).join("; ")}. Спроси одним вопросом через ask_user; ответ человека передай и повтори вызов с confirmed: true`,
      ...(withChoices ? { choices: withChoices.choices } : {}),
    };
  }
  // 15.
  const start = time === null ? date : `${date}T${time}`;
  if (context.kind === "todo") return { ok: true, allDay: time === null, start, endAssumed: false };
  return { ok: true, allDay: time === null, start, ...(end !== undefined ? { end } : {}), endAssumed: time !== null && end === undefined };
}

export { MONTHS_GENITIVE };
