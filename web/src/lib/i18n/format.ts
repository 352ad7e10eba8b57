// Number, size, money, count, duration and date formatters of the interface languages.
import type { Language } from "./language-types";

const LOCALE: Record<Language, string> = { ru: "ru-RU", en: "en-US" };

/** A number with at most two decimals in the language's format. */
export function formatNumber(value: number, language: Language): string {
  return new Intl.NumberFormat(LOCALE[language], { maximumFractionDigits: 2 }).format(value);
}

/** A number without grouping, with as many decimals as it has (up to 20). */
export function plainNumber(value: number, language: Language): string {
  return new Intl.NumberFormat(LOCALE[language], { useGrouping: false, maximumFractionDigits: 20 }).format(value);
}

/** Non-empty parts joined with a space. */
export function joinParts(...parts: (string | null | undefined | false)[]): string {
  return parts.filter((part): part is string => typeof part === "string" && part !== "").join(" ");
}

/** The part with a space in front, or nothing for an empty part. */
export function spaced(part: string | null | undefined): string {
  return part ? ` ${part}` : "";
}

const SIZE_UNITS: Record<Language, string[]> = { ru: ["Б", "КБ", "МБ", "ГБ"], en: ["B", "KB", "MB", "GB"] };

export function formatSize(bytes: number, language: Language): string {
  const units = SIZE_UNITS[language];
  if (!Number.isFinite(bytes) || bytes < 0) return `0 ${units[0]}`;
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const decimals = unit === 0 || value >= 10 ? 0 : 1;
  const text = new Intl.NumberFormat(LOCALE[language], {
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  }).format(value);
  return `${text} ${units[unit]}`;
}

/** Roubles with the narrow symbol; kopecks shown when the value is not whole or when asked. */
export function formatRoubles(value: number, language: Language, withKopecks = false): string {
  const decimals = withKopecks || !Number.isInteger(value) ? 2 : 0;
  return new Intl.NumberFormat(LOCALE[language], {
    style: "currency",
    currency: "RUB",
    currencyDisplay: "narrowSymbol",
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  }).format(value);
}

const COMPACT_SUFFIX: Record<Language, { thousand: string; million: string }> = {
  ru: { thousand: " тыс", million: " млн" },
  en: { thousand: "K", million: "M" },
};

/** Counts like 1,23 тыс / 1.23K: thousands from 999.5, millions from 999 500. */
export function formatCompact(value: number, language: Language): string {
  if (!Number.isFinite(value)) return "—";
  const size = Math.abs(value);
  const suffix = COMPACT_SUFFIX[language];
  let scaled: number;
  let unit: string;
  if (size >= 999_500) {
    scaled = value / 1_000_000;
    unit = suffix.million;
  } else if (size >= 999.5) {
    scaled = value / 1000;
    unit = suffix.thousand;
  } else {
    return new Intl.NumberFormat(LOCALE[language], { maximumFractionDigits: 0 }).format(Math.round(value));
  }
  const magnitude = Math.abs(scaled);
  const decimals = magnitude >= 100 ? 0 : magnitude >= 10 ? 1 : 2;
  // Trailing zeros are dropped: maximumFractionDigits alone never pads.
  const figure = new Intl.NumberFormat(LOCALE[language], { maximumFractionDigits: decimals, useGrouping: false }).format(scaled);
  return `${figure}${unit}`;
}

const DURATION_UNITS: Record<Language, { s: string; min: string; h: string }> = {
  ru: { s: "с", min: "мин", h: "ч" },
  en: { s: "s", min: "min", h: "h" },
};

/** A duration given in milliseconds: seconds below a minute, minutes below an hour, else hours and minutes. */
export function formatDuration(ms: number, language: Language): string {
  const units = DURATION_UNITS[language];
  const seconds = ms / 1000;
  if (!Number.isFinite(seconds) || seconds <= 0) return `0 ${units.s}`;
  // Rounded first, so 59.6 s reads "1 мин" rather than "60 с".
  const wholeSeconds = Math.max(1, Math.round(seconds));
  if (wholeSeconds < 60) return `${wholeSeconds} ${units.s}`;
  const totalMinutes = Math.round(seconds / 60);
  if (totalMinutes < 60) return `${totalMinutes} ${units.min}`;
  const hours = Math.floor(totalMinutes / 60);
  const minutes = totalMinutes % 60;
  return minutes === 0 ? `${hours} ${units.h}` : `${hours} ${units.h} ${minutes} ${units.min}`;
}

const RU_MONTHS_SHORT = ["янв", "фев", "мар", "апр", "мая", "июн", "июл", "авг", "сен", "окт", "ноя", "дек"];

/** The day of the month and the short month name: "5 мар" / "5 Mar". */
export function formatShortDate(date: Date, language: Language): string {
  const month = language === "ru" ? RU_MONTHS_SHORT[date.getMonth()] : new Intl.DateTimeFormat("en-US", { month: "short" }).format(date);
  return `${date.getDate()} ${month}`;
}
