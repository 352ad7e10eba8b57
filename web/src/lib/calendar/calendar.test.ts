// The calendar's tables: zones at clock changes (Moscow's history and a zone that still changes), the agenda,
// free slots, series edits, to-dos done, and the check of a requested time against the user's words.
import { describe, expect, it } from "vitest";
import { utcToZoned, zonedToUtc } from "./zones";
import { agenda, freeSlots } from "./agenda";
import { buildCalendarState, type CalendarEvent, type CalendarTodo } from "./model";
import { deleteFromSeries, editSeries, seriesInstance, setTodoDone } from "./series";
import { checkWhen } from "./check";
import { remindPhrase, repeatPhrase, whenText } from "./texts";
import type { WireRecord } from "../vault/types";

const event = (fields: Partial<CalendarEvent>): CalendarEvent => ({
  kind: "event",
  id: "e",
  updatedAt: 1,
  title: "Встреча",
  allDay: false,
  start: "2026-03-02T10:00",
  tz: "Europe/Moscow",
  source: "form",
  createdAt: "2026-01-01T00:00:00.000Z",
  extra: {},
  ...fields,
});
const todo = (fields: Partial<CalendarTodo>): CalendarTodo => ({
  kind: "todo",
  id: "t",
  updatedAt: 1,
  title: "Оплатить",
  source: "form",
  createdAt: "2026-01-01T00:00:00.000Z",
  extra: {},
  ...fields,
});
const state = (...items: (CalendarEvent | CalendarTodo)[]) =>
  buildCalendarState(
    items.map((item): WireRecord => ({
      id: item.id,
      kind: item.kind,
      updatedAt: 1,
      deleted: false,
      data: { ...item, kind: undefined, id: undefined, updatedAt: undefined, extra: undefined } as never,
    })),
  );

describe("zones", () => {
  it.each([
    ["Moscow, the skipped hour of 27 March 2011", "2011-03-27T02:30", "Europe/Moscow", "2011-03-26T23:30:00.000Z"],
    ["Moscow, the hour of 26 October 2014 that came twice: its first instant", "2014-10-26T01:30", "Europe/Moscow", "2014-10-25T21:30:00.000Z"],
    ["Moscow in summer 2010, still with summer time", "2010-07-01T12:00", "Europe/Moscow", "2010-07-01T08:00:00.000Z"],
    ["Moscow today, UTC+3 all year", "2026-07-01T12:00", "Europe/Moscow", "2026-07-01T09:00:00.000Z"],
    ["Berlin, the skipped hour of 29 March 2026", "2026-03-29T02:30", "Europe/Berlin", "2026-03-29T01:30:00.000Z"],
    ["Berlin, the repeated hour of 25 October 2026: its first instant", "2026-10-25T02:30", "Europe/Berlin", "2026-10-25T00:30:00.000Z"],
    ["a date alone is its midnight", "2026-05-01", "Asia/Yekaterinburg", "2026-04-30T19:00:00.000Z"],
  ])("%s", (_name, local, zone, iso) => {
    expect(new Date(zonedToUtc(local, zone)).toISOString()).toBe(iso);
  });

  it("reads an instant back in the zone with a 24-hour clock", () => {
    expect(utcToZoned(Date.parse("2014-10-25T22:30:00Z"), "Europe/Moscow")).toBe("2014-10-26T01:30");
    expect(utcToZoned(Date.parse("2026-10-25T01:30:00Z"), "Europe/Berlin")).toBe("2026-10-25T02:30");
  });
});

describe("agenda", () => {
  it("shows a Berlin event in Moscow time, a timed event without end as an hour, and an all-day span on each day", () => {
    const days = agenda(
      state(
        event({ id: "b", title: "Созвон", start: "2026-03-03T09:00", tz: "Europe/Berlin", end: "2026-03-03T09:30" }),
        event({ id: "m", title: "Обед", start: "2026-03-03T13:00" }),
        event({ id: "trip", title: "Поездка", allDay: true, start: "2026-03-02", end: "2026-03-04" }),
        todo({ id: "t", title: "Счёт", due: "2026-03-03T18:00", tz: "Europe/Moscow" }),
      ),
      { from: "2026-03-03", to: "2026-03-05", tz: "Europe/Moscow" },
    );
    expect(days.map((day) => day.date)).toEqual(["2026-03-03", "2026-03-04"]);
    expect(days[0].items.map((item) => [item.id, item.start ?? null, item.end ?? null, item.endAssumed ?? false])).toEqual([
      ["trip", null, null, false],
      ["b", "11:00", "11:30", false],
      ["m", "13:00", "14:00", true],
      ["t", "18:00", null, false],
    ]);
  });

  it("lists a weekly series without its skipped date, and a done repeating to-do once", () => {
    const days = agenda(
      state(
        event({ id: "w", start: "2026-03-02T10:00", repeat: { freq: "week" }, skip: ["2026-03-09"] }),
        todo({ id: "d", due: "2026-03-03", repeat: { freq: "day" }, doneAt: "2026-03-03T10:00:00Z" }),
      ),
      { from: "2026-03-01", to: "2026-03-17", tz: "Europe/Moscow", kinds: ["event", "todo"] },
    );
    expect(days.flatMap((day) => day.items.map((item) => `${item.id}:${item.date}`))).toEqual(["w:2026-03-02", "d:2026-03-03", "w:2026-03-16"]);
  });

  it("finds free windows between the day's events, from now rounded to five minutes", () => {
    const calendar = state(
      event({ id: "a", start: "2026-03-03T10:00", end: "2026-03-03T11:00" }),
      event({ id: "b", start: "2026-03-03T11:45", end: "2026-03-03T13:00" }),
    );
    expect(freeSlots(calendar, { date: "2026-03-03", minutes: 60, tz: "Europe/Moscow", toTime: "15:00" })).toEqual([
      { date: "2026-03-03", from: "09:00", to: "10:00" },
      { date: "2026-03-03", from: "13:00", to: "15:00" },
    ]);
    const now = zonedToUtc("2026-03-03T13:02", "Europe/Moscow");
    expect(freeSlots(calendar, { date: "2026-03-03", minutes: 60, tz: "Europe/Moscow", toTime: "15:00", now })).toEqual([
      { date: "2026-03-03", from: "13:05", to: "15:00" },
    ]);
  });
});

describe("series", () => {
  const weekly = event({ id: "s", start: "2026-03-02T10:00", end: "2026-03-02T11:00", repeat: { freq: "week" } });
  const base = { newId: "new", now: "2026-03-01T00:00:00.000Z", source: "form" };

  it("'one' at the third occurrence skips that date in the series and makes a single event", () => {
    const next = { ...seriesInstance(weekly, "2026-03-16", "one"), start: "2026-03-16T12:00", end: "2026-03-16T13:00" };
    const writes = editSeries(weekly, "one", "2026-03-16", next, base);
    expect(writes[0].record.skip).toEqual(["2026-03-16"]);
    expect(writes[1]).toMatchObject({ created: true, record: { id: "new", start: "2026-03-16T12:00" } });
    expect(writes[1].record.repeat).toBeUndefined();
  });

  it("'following' on a series of ten at its fourth occurrence leaves three and gives the new one seven", () => {
    const counted = { ...weekly, repeat: { freq: "week" as const, count: 10 }, skip: ["2026-03-09", "2026-03-30"] };
    const next = { ...seriesInstance(counted, "2026-03-23", "following"), start: "2026-03-24T10:00", end: "2026-03-24T11:00" };
    const [cut, following] = editSeries(counted, "following", "2026-03-23", next, base);
    expect(cut.record.repeat).toEqual({ freq: "week", count: 3 });
    expect(cut.record.skip).toEqual(["2026-03-09"]);
    expect(following.record).toMatchObject({ id: "new", repeat: { freq: "week", count: 7 }, skip: ["2026-03-31"] });
  });

  it("'all' from the third occurrence moved by a day moves the whole series and its skipped dates", () => {
    const skipped = { ...weekly, skip: ["2026-03-09"] };
    const next: CalendarEvent = { ...weekly, start: "2026-03-03T10:00", end: "2026-03-03T11:00" };
    const [write] = editSeries(skipped, "all", "2026-03-16", next, base);
    expect(write.record).toMatchObject({ id: "s", start: "2026-03-03T10:00", skip: ["2026-03-10"] });
  });

  it("deletes one occurrence as a skip and the following ones as a cut", () => {
    expect(deleteFromSeries(weekly, "one", "2026-03-09")?.skip).toEqual(["2026-03-09"]);
    expect(deleteFromSeries(weekly, "following", "2026-03-09")?.repeat).toEqual({ freq: "week", until: "2026-03-08" });
    expect(deleteFromSeries(weekly, "following", "2026-03-02")).toBeNull();
  });

  it("done on a monthly to-do due 31 January moves it to the end of February and keeps the anchor", () => {
    const { todo: next, next: date } = setTodoDone(todo({ due: "2026-01-31", anchor: "2026-01-31", repeat: { freq: "month" } }), true, "2026-01-31T12:00:00Z");
    expect(date).toBe("2026-02-28");
    expect(next).toMatchObject({ due: "2026-02-28", anchor: "2026-01-31" });
    expect(next.doneAt).toBeUndefined();
  });
});

describe("texts", () => {
  it("says reminders from the longest and repeats with their limits", () => {
    expect(remindPhrase([0, 15], "10:00")).toBe("напомню за 15 минут и в 10:00");
    expect(remindPhrase([1440, 90])).toBe("напомню за день и за 1 ч 30 мин");
    expect(repeatPhrase({ freq: "week", interval: 2, byDay: [1, 3], until: "2026-06-30" })).toBe("каждые 2 недели по пн, ср до 30.06.2026");
    expect(whenText(event({ start: "2026-03-03T10:00", remind: [15] }), "Europe/Moscow", "2026-03-02")).toBe(
      "завтра, 3 марта, 10:00, около часа, напомню за 15 минут",
    );
  });
});

describe("checking a requested time", () => {
  // Thursday 5 March 2026, 12:00 in Moscow.
  const now = zonedToUtc("2026-03-05T12:00", "Europe/Moscow");
  const context = (userText: string, extra: Record<string, unknown> = {}) => ({ now, tz: "Europe/Moscow", kind: "event" as const, userText, ...extra });

  it("lets «в пятницу в 3» through as 15:00 on Friday and asks about 03:00 as night", () => {
    expect(checkWhen({ date: "2026-03-06", time: "15:00" }, context("в пятницу в 3 стоматолог"))).toMatchObject({
      ok: true,
      start: "2026-03-06T15:00",
      endAssumed: true,
    });
    const night = checkWhen({ date: "2026-03-06", time: "03:00" }, context("в пятницу в 3 стоматолог"));
    expect(night).toMatchObject({ ok: false, code: "needs_confirmation", choices: ["3:00", "15:00"] });
  });

  it("offers the nearest named weekday, never before today, when the date is another weekday", () => {
    const result = checkWhen({ date: "2026-03-09", time: "10:00" }, context("в среду в 10 планёрка"));
    expect(result).toMatchObject({ ok: false, code: "date_mismatch", choices: ["Понедельник, 9 марта · 10:00", "Среда, 11 марта · 10:00"] });
  });

  it("asks about a spring clock-change night with the converted time and one hour earlier", () => {
    const berlin = checkWhen({ date: "2026-03-29", time: "02:30" }, { now, tz: "Europe/Berlin", kind: "event", userText: "29 марта в 2:30 поезд" });
    expect(berlin).toMatchObject({ ok: false, code: "needs_confirmation", choices: ["03:30", "01:30"] });
    expect(
      checkWhen({ date: "2026-03-29", time: "02:30" }, { now, tz: "Europe/Berlin", kind: "event", userText: "29 марта в 2:30 поезд", confirmed: true }),
    ).toMatchObject({ ok: true, start: "2026-03-29T03:30" });
  });

  it.each([
    ["an hour the user never said", { date: "2026-03-06", time: "16:00" }, "завтра встреча с Анной", "16:00: этого часа нет в словах человека"],
    [
      "a day of month the user did not name",
      { date: "2026-03-14" },
      "поставь на 15-е число",
      "человек назвал 15-е число, а date — 14.03 (суббота); 15.03 — воскресенье",
    ],
    ["a date long past", { date: "2026-02-01" }, "", "01.02.2026 уже прошло"],
    ["today when the user named today's weekday", { date: "2026-03-05", time: "18:00" }, "в четверг в 18 йога", "сегодня тоже четверг"],
  ])("asks about %s", (_name, args, userText, part) => {
    const result = checkWhen(args, context(userText));
    expect(result.ok).toBe(false);
    expect((result as { error: string }).error).toContain(part);
  });

  it("counts «через 20 минут» from now and needs no hour in the words", () => {
    expect(checkWhen({ in_minutes: 20 }, context("напомни через 20 минут выключить плиту"))).toMatchObject({ ok: true, start: "2026-03-05T12:20" });
    expect(checkWhen({ in_minutes: 20, time: "12:20" }, context("через 20 минут"))).toMatchObject({ ok: false, code: "invalid" });
  });

  it("takes a half-hour phrase and an end time after the start, and a to-do without any day", () => {
    expect(checkWhen({ date: "2026-03-06", time: "12:30", end_time: "14:00" }, context("завтра в половине первого до двух"))).toMatchObject({
      ok: true,
      end: "2026-03-06T14:00",
    });
    expect(checkWhen({}, { now, tz: "Europe/Moscow", kind: "todo", userText: "купить хлеб" })).toEqual({ ok: true, allDay: true, endAssumed: false });
  });
});
