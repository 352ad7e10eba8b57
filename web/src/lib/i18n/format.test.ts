// Plural rules and the locale formatters of both interface languages.
import { describe, expect, it } from "vitest";
import { formatCompact, formatDuration, formatRoubles, formatShortDate, formatSize, plainNumber } from "./format";
import { enPlural, ruPluralForm } from "./plural";

const NBSP = /[\u00a0\u202f]/g;
const plain = (text: string) => text.replace(NBSP, " ");

describe("plural forms", () => {
  it.each([
    [1, "one"],
    [21, "one"],
    [101, "one"],
    [-1, "one"],
    [2, "few"],
    [3, "few"],
    [4, "few"],
    [22, "few"],
    [1.5, "few"],
    [0.1, "few"],
    [5, "many"],
    [11, "many"],
    [12, "many"],
    [14, "many"],
    [111, "many"],
    [0, "many"],
    [112, "many"],
  ])("ru %d takes %s", (n, form) => {
    expect(ruPluralForm(n)).toBe(form);
  });

  it.each([
    [1, "step"],
    [-1, "step"],
    [0, "steps"],
    [2, "steps"],
    [1.5, "steps"],
    [21, "steps"],
  ])("en %d -> %s", (n, word) => {
    expect(enPlural(n, "step", "steps")).toBe(word);
  });
});

describe("formatters", () => {
  it.each([
    [0, "0 Б", "0 B"],
    [512, "512 Б", "512 B"],
    [1536, "1,5 КБ", "1.5 KB"],
    [10240, "10 КБ", "10 KB"],
    [5 * 1024 ** 3, "5,0 ГБ", "5.0 GB"],
    [2048 * 1024 ** 3, "2 048 ГБ", "2,048 GB"],
    [-5, "0 Б", "0 B"],
    [Number.NaN, "0 Б", "0 B"],
  ])("size %d", (bytes, ru, en) => {
    expect(plain(formatSize(bytes, "ru"))).toBe(ru);
    expect(plain(formatSize(bytes, "en"))).toBe(en);
  });

  it.each([
    [1234, "1,23 тыс", "1.23K"],
    [999_499, "999 тыс", "999K"],
    [999_500, "1 млн", "1M"],
    [999.4, "999", "999"],
    [999.5, "1 тыс", "1K"],
    [12_500, "12,5 тыс", "12.5K"],
    [20_000, "20 тыс", "20K"],
    [2_340_000, "2,34 млн", "2.34M"],
    [Number.POSITIVE_INFINITY, "—", "—"],
  ])("compact %d", (value, ru, en) => {
    expect(plain(formatCompact(value, "ru"))).toBe(ru);
    expect(formatCompact(value, "en")).toBe(en);
  });

  it.each([
    [0, "0 с", "0 s"],
    [-5, "0 с", "0 s"],
    [300, "1 с", "1 s"],
    [30_000, "30 с", "30 s"],
    [59_400, "59 с", "59 s"],
    [59_600, "1 мин", "1 min"],
    [5 * 60_000, "5 мин", "5 min"],
    [90 * 60_000, "1 ч 30 мин", "1 h 30 min"],
    [120 * 60_000, "2 ч", "2 h"],
    [65 * 60_000, "1 ч 5 мин", "1 h 5 min"],
  ])("duration %d ms", (ms, ru, en) => {
    expect(formatDuration(ms, "ru")).toBe(ru);
    expect(formatDuration(ms, "en")).toBe(en);
  });

  it.each([
    [1500, false, "1500 ₽", "RUB 1,500"],
    [1500.5, false, "1500,50 ₽", "RUB 1,500.50"],
    [100, true, "100,00 ₽", "RUB 100.00"],
  ])("roubles %d", (value, kopecks, ru, en) => {
    expect(plain(formatRoubles(value, "ru", kopecks)).replace(/\s/g, "")).toBe(ru.replace(/\s/g, ""));
    expect(
      plain(formatRoubles(value, "en", kopecks))
        .replace(/\s/g, "")
        .replace("₽", "RUB"),
    ).toBe(en.replace(/\s/g, ""));
  });

  it("short dates", () => {
    expect(formatShortDate(new Date(2026, 4, 9), "ru")).toBe("9 мая");
    expect(formatShortDate(new Date(2026, 0, 31), "en")).toBe("31 Jan");
  });

  it("plain numbers keep their decimals and have no grouping", () => {
    expect(plainNumber(1234567.125, "ru")).toBe("1234567,125");
    expect(plainNumber(0.1 + 0.2, "en")).toBe("0.30000000000000004");
  });
});
