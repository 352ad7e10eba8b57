// The record form's state and what it writes: the fields of an event or a to-do (from the edited record, or
// the defaults of a new one), the checks before saving, and the series rules (a repeating event's change or
// deletion asks first which part of the series it applies to).
import { useState } from "react";
import { newId } from "../../../lib/ids";
import { addDays, daysBetween, isDate } from "../../../lib/finance/dates";
import type { RepeatRule } from "../../../lib/finance/occurrences";
import { NOTE_MAX, PLACE_MAX, TITLE_MAX, fitsRecord, type CalendarEvent, type CalendarItem, type CalendarTodo } from "../../../lib/calendar/model";
import { deleteFromSeries, editSeries, seriesInstance, type SeriesScope } from "../../../lib/calendar/series";
import type { CalendarVault } from "../../../lib/calendar/store";
import { useDictionary } from "../../common/use-dictionary";

export type RecordTarget = { kind: "new"; date: string } | { kind: "edit"; item: CalendarItem; occurrence?: string };

export type Repeat = "none" | "day" | "week" | "month" | "year" | "custom";
export type Remind = number | "eve";

const minutesOf = (time: string) => Number(time.slice(0, 2)) * 60 + Number(time.slice(3, 5));
const timeOf = (minutes: number) => `${String(Math.floor(minutes / 60) % 24).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
/** "eve" is 20:00 of the day before: the minutes from then to the start. */
export const eveMinutes = (start: string) => 240 + minutesOf(start);

function repeatOf(rule: RepeatRule | undefined): Repeat {
  if (rule === undefined) return "none";
  return rule.interval === undefined && rule.byDay === undefined && rule.until === undefined && rule.count === undefined ? rule.freq : "custom";
}

export function useRecordForm(store: CalendarVault, target: RecordTarget, zone: string, onClose: () => void) {
  const dictionary = useDictionary();
  const texts = dictionary.calendar.form;
  const editing = target.kind === "edit" ? target.item : null;
  const event = editing?.kind === "event" ? editing : null;
  const todo = editing?.kind === "todo" ? editing : null;
  const occurrence = target.kind === "edit" ? (target.occurrence ?? event?.start.slice(0, 10)) : undefined;
  const nowHour = Math.min(23, new Date().getHours() + 1);
  const startDefault = `${String(nowHour).padStart(2, "0")}:00`;
  const [kind, setKind] = useState<"event" | "todo">(editing?.kind ?? "event");
  const [title, setTitle] = useState(editing?.title ?? "");
  const [date, setDate] = useState(() =>
    event ? (occurrence ?? event.start.slice(0, 10)) : todo ? (todo.due?.slice(0, 10) ?? "") : (target as { date: string }).date,
  );
  const [allDay, setAllDay] = useState(event?.allDay ?? false);
  const [start, setStart] = useState(event && !event.allDay ? event.start.slice(11) : startDefault);
  const [end, setEnd] = useState(event?.end && !event.allDay ? event.end.slice(11) : timeOf(Math.min(23 * 60 + 59, minutesOf(startDefault) + 60)));
  const [endShift, setEndShift] = useState(event?.end && !event.allDay ? daysBetween(event.start.slice(0, 10), event.end.slice(0, 10)) : 0);
  const [lastDay, setLastDay] = useState(event?.allDay && event.end ? event.end : "");
  const [time, setTime] = useState(todo?.due && todo.due.length > 10 ? todo.due.slice(11) : "");
  const [repeat, setRepeat] = useState<Repeat>(repeatOf(editing?.repeat));
  const [remind, setRemind] = useState<Remind[]>(() => (editing ? (editing.remind ?? []) : kind === "event" ? [store.settings.defaultRemind] : []));
  const [place, setPlace] = useState(event?.place ?? "");
  const [note, setNote] = useState(editing?.note ?? "");
  const [error, setError] = useState<string | null>(null);
  const [scopeFor, setScopeFor] = useState<"save" | "delete" | null>(null);
  const [askDelete, setAskDelete] = useState(false);

  const endMinutes = minutesOf(end) + endShift * 1440;
  const invalidEnd = kind === "event" && !allDay && endMinutes <= minutesOf(start);

  const changeStart = (value: string) => {
    // The duration stays when the start moves, also across midnight.
    const duration = endMinutes - minutesOf(start);
    const total = minutesOf(value) + duration;
    setStart(value);
    setEnd(timeOf(total % 1440));
    setEndShift(Math.floor(total / 1440));
  };

  const build = (): CalendarItem | null => {
    const trimmed = title.trim();
    if (trimmed === "") return (setError(texts.titleNeeded), null);
    if (trimmed.length > TITLE_MAX) return (setError(texts.tooLong.title), null);
    if (place.length > PLACE_MAX) return (setError(texts.tooLong.place), null);
    if (note.length > NOTE_MAX) return (setError(texts.tooLong.note), null);
    const rule: RepeatRule | undefined = repeat === "none" ? undefined : repeat === "custom" ? editing?.repeat : { freq: repeat };
    const now = new Date().toISOString();
    if (kind === "event") {
      if (!isDate(date)) return (setError(texts.missing), null);
      if (invalidEnd) return (setError(texts.endBeforeStart), null);
      const startValue = allDay ? date : `${date}T${start}`;
      const endValue = allDay ? (lastDay > date ? lastDay : undefined) : `${addDays(date, endShift)}T${end}`;
      const reminders = [...new Set(remind.map((value) => (value === "eve" ? eveMinutes(allDay ? "00:00" : start) : value)))].sort((a, b) => b - a).slice(0, 3);
      const record: CalendarEvent = {
        ...(event ?? { extra: {} }),
        kind: "event",
        id: event?.id ?? newId(),
        updatedAt: 0,
        title: trimmed,
        allDay,
        start: startValue,
        tz: event?.tz ?? zone,
        source: event?.source ?? "form",
        createdAt: event?.createdAt ?? now,
        extra: event?.extra ?? {},
      };
      if (endValue !== undefined) record.end = endValue;
      else delete record.end;
      if (rule) record.repeat = rule;
      else delete record.repeat;
      if (reminders.length > 0) record.remind = reminders;
      else delete record.remind;
      if (place.trim()) record.place = place.trim();
      else delete record.place;
      if (note.trim()) record.note = note.trim();
      else delete record.note;
      if (!fitsRecord(record)) return (setError(texts.tooLong.bytes), null);
      return record;
    }
    const due = date === "" ? undefined : time === "" ? date : `${date}T${time}`;
    const record: CalendarTodo = {
      ...(todo ?? { extra: {} }),
      kind: "todo",
      id: todo?.id ?? newId(),
      updatedAt: 0,
      title: trimmed,
      source: todo?.source ?? "form",
      createdAt: todo?.createdAt ?? now,
      extra: todo?.extra ?? {},
    };
    if (due) record.due = due;
    else delete record.due;
    if (due && time !== "") record.tz = todo?.tz ?? zone;
    else delete record.tz;
    if (rule && due) {
      record.repeat = rule;
      record.anchor = todo?.repeat && todo.due?.slice(0, 10) === date ? (todo.anchor ?? date) : date;
    } else {
      delete record.repeat;
      delete record.anchor;
    }
    const reminders = time === "" ? [] : remind.filter((value): value is number => value !== "eve");
    if (reminders.length > 0) record.remind = [...new Set(reminders)].sort((a, b) => b - a);
    else delete record.remind;
    if (note.trim()) record.note = note.trim();
    else delete record.note;
    if (!fitsRecord(record)) return (setError(texts.tooLong.bytes), null);
    return record;
  };

  const write = async (records: CalendarItem[], removed: string[] = []) => {
    try {
      for (const record of records) await store.putItem(record);
      for (const id of removed) await store.removeItem(id);
      void store.sync().catch(() => undefined);
      onClose();
    } catch {
      setError(texts.failed);
    }
  };

  const save = async (scope?: SeriesScope) => {
    setError(null);
    const record = build();
    if (record === null) return;
    if (event !== null && event.repeat !== undefined && record.kind === "event") {
      if (scope === undefined) return setScopeFor("save");
      if (scope === "all") {
        // "All" moves the whole series by what the clicked occurrence moved.
        const shift = daysBetween(occurrence!, record.start.slice(0, 10));
        const moved: CalendarEvent = {
          ...record,
          start: `${addDays(event.start.slice(0, 10), shift)}${record.start.slice(10)}`,
          ...(record.end
            ? { end: `${addDays(event.start.slice(0, 10), shift + daysBetween(record.start.slice(0, 10), record.end.slice(0, 10)))}${record.end.slice(10)}` }
            : {}),
        };
        delete moved.skip;
        return write(
          editSeries(event, "all", occurrence!, moved, { newId: newId(), now: new Date().toISOString(), source: "form" }).map((item) => item.record),
        );
      }
      const instance = seriesInstance(event, occurrence!, scope);
      const next: CalendarEvent = { ...instance, ...record, ...(scope === "one" ? { repeat: undefined } : {}) };
      if (scope === "one") delete next.repeat;
      return write(editSeries(event, scope, occurrence!, next, { newId: newId(), now: new Date().toISOString(), source: "form" }).map((item) => item.record));
    }
    return write([record]);
  };

  const remove = async (scope?: SeriesScope) => {
    if (editing === null) return;
    if (event !== null && event.repeat !== undefined) {
      if (scope === undefined) return setScopeFor("delete");
      const remaining = deleteFromSeries(event, scope, occurrence!);
      return remaining === null ? write([], [event.id]) : write([remaining]);
    }
    return write([], [editing.id]);
  };
  return {
    editing,
    event,
    kind,
    setKind,
    title,
    setTitle,
    date,
    setDate,
    allDay,
    setAllDay,
    start,
    changeStart,
    end,
    setEnd,
    lastDay,
    setLastDay,
    time,
    setTime,
    repeat,
    setRepeat,
    remind,
    setRemind,
    place,
    setPlace,
    note,
    setNote,
    error,
    scopeFor,
    setScopeFor,
    askDelete,
    setAskDelete,
    invalidEnd,
    save,
    remove,
  };
}
