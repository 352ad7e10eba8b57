// The calendar's record form: an event (a day or a time span, repeating, with reminders) or a to-do (with or
// without a day), new or edited; editing a repeating event asks which part of the series it changes.
import { useState } from "react";
import { Button, Group, Modal, SegmentedControl, Select, Stack, Switch, Text, TextInput } from "@mantine/core";
import { newId } from "../../../lib/ids";
import { addDays, daysBetween, isDate } from "../../../lib/finance/dates";
import type { RepeatRule } from "../../../lib/finance/occurrences";
import { NOTE_MAX, PLACE_MAX, TITLE_MAX, fitsRecord, type CalendarEvent, type CalendarItem, type CalendarTodo } from "../../../lib/calendar/model";
import { deleteFromSeries, editSeries, seriesInstance, type SeriesScope } from "../../../lib/calendar/series";
import type { CalendarVault } from "../../../lib/calendar/store";
import { repeatPhrase } from "../../../lib/calendar/texts";
import { useDictionary } from "../../common/use-dictionary";
import { ConfirmBlock } from "../personal/ConfirmBlock";

export type RecordTarget = { kind: "new"; date: string } | { kind: "edit"; item: CalendarItem; occurrence?: string };

type Repeat = "none" | "day" | "week" | "month" | "year" | "custom";
type Remind = number | "eve";
const REMIND_OPTIONS: Remind[] = [0, 5, 10, 15, 30, 60, 120, 1440, "eve"];

const minutesOf = (time: string) => Number(time.slice(0, 2)) * 60 + Number(time.slice(3, 5));
const timeOf = (minutes: number) => `${String(Math.floor(minutes / 60) % 24).padStart(2, "0")}:${String(minutes % 60).padStart(2, "0")}`;
/** "eve" is 20:00 of the day before: the minutes from then to the start. */
export const eveMinutes = (start: string) => 240 + minutesOf(start);

function repeatOf(rule: RepeatRule | undefined): Repeat {
  if (rule === undefined) return "none";
  return rule.interval === undefined && rule.byDay === undefined && rule.until === undefined && rule.count === undefined ? rule.freq : "custom";
}

export interface RecordFormProps {
  store: CalendarVault;
  target: RecordTarget;
  zone: string;
  onClose: () => void;
}

export function RecordForm({ store, target, zone, onClose }: RecordFormProps) {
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

  const remindLabel = (value: Remind) =>
    value === "eve"
      ? texts.remindEve
      : value === 0
        ? dictionary.calendar.minutes.zero
        : dictionary.calendar.minutes.before(
            value >= 1440
              ? dictionary.calendar.minutes.day(value / 1440)
              : value >= 60
                ? dictionary.calendar.minutes.hour(value / 60)
                : dictionary.calendar.minutes.unit(value),
          );
  const remindAllowed = kind === "event" || time !== "";
  const nextRemind = (): Remind =>
    !remind.includes("eve") ? "eve" : !remind.includes(1440) ? 1440 : (REMIND_OPTIONS.find((option) => !remind.includes(option)) ?? 60);

  return (
    <Modal
      opened
      onClose={() => (scopeFor !== null ? setScopeFor(null) : onClose())}
      title={editing === null ? texts.newTitle : kind === "event" ? texts.editEvent : texts.editTodo}
      size="md"
      className="calendar-form"
    >
      <Stack gap="sm">
        {editing === null && (
          <SegmentedControl
            value={kind}
            onChange={(value) => setKind(value as "event" | "todo")}
            data={[
              { value: "event", label: texts.event },
              { value: "todo", label: texts.todo },
            ]}
            aria-label={texts.kind}
          />
        )}
        <TextInput
          label={kind === "event" ? texts.titleEvent : texts.titleTodo}
          value={title}
          maxLength={TITLE_MAX}
          data-autofocus
          className="calendar-title"
          onChange={(eventInput) => setTitle(eventInput.currentTarget.value)}
          onKeyDown={(eventKey) => eventKey.key === "Enter" && void save()}
        />
        <Group gap="xs" align="flex-end">
          <TextInput
            label={texts.day}
            type="date"
            value={date}
            max="9999-12-31"
            onChange={(eventInput) => setDate(eventInput.currentTarget.value)}
            className="calendar-date"
          />
          {kind === "todo" && date !== "" && (
            <Button
              size="xs"
              variant="subtle"
              onClick={() => {
                setDate("");
                setTime("");
                setRepeat("none");
                setRemind([]);
              }}
            >
              {texts.noDay}
            </Button>
          )}
        </Group>
        {kind === "event" && <Switch label={texts.allDay} checked={allDay} onChange={(eventInput) => setAllDay(eventInput.currentTarget.checked)} />}
        {kind === "event" && allDay && (
          <TextInput label={texts.lastDay} type="date" min={date} value={lastDay} onChange={(eventInput) => setLastDay(eventInput.currentTarget.value)} />
        )}
        {kind === "event" && !allDay && (
          <Group gap="xs">
            <TextInput
              label={texts.start}
              type="time"
              value={start}
              onChange={(eventInput) => changeStart(eventInput.currentTarget.value)}
              className="calendar-start"
            />
            <TextInput
              label={texts.end}
              type="time"
              value={end}
              error={invalidEnd ? texts.endBeforeStart : undefined}
              onChange={(eventInput) => setEnd(eventInput.currentTarget.value)}
              className="calendar-end"
            />
          </Group>
        )}
        {kind === "todo" && (
          <TextInput
            label={texts.time}
            type="time"
            disabled={date === ""}
            value={time}
            onChange={(eventInput) => {
              const value = eventInput.currentTarget.value;
              if (time === "" && value !== "" && remind.length === 0) setRemind([0]);
              setTime(value);
            }}
          />
        )}
        {(kind === "event" || date !== "") && (
          <Select
            label={texts.repeat}
            value={repeat}
            allowDeselect={false}
            onChange={(value) => setRepeat((value ?? "none") as Repeat)}
            data={[
              { value: "none", label: dictionary.calendar.repeat.none },
              { value: "day", label: dictionary.calendar.repeat.day },
              { value: "week", label: dictionary.calendar.repeat.week },
              { value: "month", label: dictionary.calendar.repeat.month },
              { value: "year", label: dictionary.calendar.repeat.year },
              ...(repeat === "custom" ? [{ value: "custom", label: repeatPhrase(editing?.repeat) ?? "" }] : []),
            ]}
          />
        )}
        {remindAllowed && (
          <Stack gap={4}>
            <Text size="sm" fw={500}>
              {texts.remind}
            </Text>
            {remind.map((value, index) => (
              <Group key={index} gap={4}>
                <Select
                  size="xs"
                  className="calendar-remind"
                  value={String(value)}
                  allowDeselect={false}
                  onChange={(next) => setRemind(remind.map((item, position) => (position === index ? (next === "eve" ? "eve" : Number(next)) : item)))}
                  data={REMIND_OPTIONS.filter((option) => option === value || !remind.includes(option)).map((option) => ({
                    value: String(option),
                    label: remindLabel(option),
                  }))}
                />
                <Button size="compact-xs" variant="subtle" onClick={() => setRemind(remind.filter((_, position) => position !== index))}>
                  {texts.remindRemove}
                </Button>
              </Group>
            ))}
            {remind.length < 3 && (
              <Button size="compact-xs" variant="subtle" onClick={() => setRemind([...remind, nextRemind()])} className="calendar-remind-add">
                {texts.remindMore}
              </Button>
            )}
          </Stack>
        )}
        {kind === "event" && (
          <TextInput
            label={texts.where}
            placeholder={texts.optional}
            value={place}
            maxLength={PLACE_MAX}
            onChange={(eventInput) => setPlace(eventInput.currentTarget.value)}
          />
        )}
        <TextInput
          label={texts.note}
          placeholder={texts.optional}
          value={note}
          maxLength={NOTE_MAX}
          onChange={(eventInput) => setNote(eventInput.currentTarget.value)}
        />
        {error !== null && (
          <Text size="sm" c="red" role="alert">
            {error}
          </Text>
        )}
        {scopeFor !== null && (
          <div className="calendar-scope" role="alertdialog">
            <Text size="sm" fw={600}>
              {texts.scopeTitle}
            </Text>
            <Text size="sm">{scopeFor === "save" ? texts.scopeEditText : texts.scopeDeleteText}</Text>
            <Group gap={6} mt={6}>
              {(["one", "following", "all"] as const).map((scope) => (
                <Button
                  key={scope}
                  size="xs"
                  variant={scope === "one" ? "filled" : "light"}
                  onClick={() => void (scopeFor === "save" ? save(scope) : remove(scope))}
                >
                  {scope === "one" ? texts.scopeOne : scope === "following" ? texts.scopeFollowing : texts.scopeAll}
                </Button>
              ))}
            </Group>
          </div>
        )}
        {askDelete && (
          <ConfirmBlock
            className="calendar-scope"
            title={texts.deleteTitle}
            message={texts.deleteText}
            confirm={texts.deleteConfirm}
            cancel={texts.cancel}
            onConfirm={() => void remove()}
            onCancel={() => setAskDelete(false)}
          />
        )}
        <Group justify="space-between">
          {editing !== null ? (
            <Button variant="subtle" color="red" onClick={() => (event?.repeat ? void remove() : setAskDelete(true))}>
              {texts.delete}
            </Button>
          ) : (
            <span />
          )}
          <Group gap={6}>
            <Button variant="default" onClick={onClose}>
              {texts.cancel}
            </Button>
            <Button onClick={() => void save()} disabled={invalidEnd} className="calendar-save">
              {editing !== null ? texts.saveChanges : texts.save}
            </Button>
          </Group>
        </Group>
      </Stack>
    </Modal>
  );
}
