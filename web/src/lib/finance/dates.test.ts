import { describe, expect, it } from "vitest";
import { formatDay } from "./dates";

describe("formatDay", () => {
  it.each([
    ["2026-03-08", "ru", { day: "numeric", month: "long", weekday: "short" }],
    ["2026-12-31", "en", { day: "numeric", month: "long", weekday: "short" }],
    ["2025-01-01", "ru", { day: "numeric", month: "short", year: "numeric" }],
  ] as const)("writes %s in %s as the date's own locale text does", (date, language, options) => {
    const expected = new Date(`${date}T12:00:00Z`).toLocaleDateString(language === "en" ? "en-US" : "ru-RU", { ...options, timeZone: "UTC" });
    expect(formatDay(date, language, options)).toBe(expected);
    expect(formatDay(date, language, options)).toBe(expected);
  });

  it("reads a month as its 15th", () => {
    expect(formatDay("2026-02", "ru", { month: "long", year: "numeric" })).toBe(
      new Date("2026-02-15T12:00:00Z").toLocaleDateString("ru-RU", { month: "long", year: "numeric", timeZone: "UTC" }),
    );
  });
});
