// The calendar's record form: an event (a day or a time span, repeating, with reminders) or a to-do (with or
// without a day), new or edited; editing a repeating event asks which part of the series it changes.
import { Button, Group, Modal, SegmentedControl, Select, Stack, Switch, Text, TextInput } from "@mantine/core";
import { NOTE_MAX, PLACE_MAX, TITLE_MAX } from "../../../lib/calendar/model";
import type { SeriesScope } from "../../../lib/calendar/series";
import type { CalendarVault } from "../../../lib/calendar/store";
import { repeatPhrase } from "../../../lib/calendar/texts";
import { useDictionary } from "../../common/use-dictionary";
import { ConfirmBlock } from "../personal/ConfirmBlock";
import { RemindList } from "./RemindList";
import { useRecordForm, type RecordTarget, type Repeat } from "./use-record-form";

export type { RecordTarget } from "./use-record-form";

export interface RecordFormProps {
  store: CalendarVault;
  target: RecordTarget;
  zone: string;
  onClose: () => void;
}

export function RecordForm({ store, target, zone, onClose }: RecordFormProps) {
  const dictionary = useDictionary();
  const texts = dictionary.calendar.form;
  const {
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
  } = useRecordForm(store, target, zone, onClose);
  const remindAllowed = kind === "event" || time !== "";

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
        {remindAllowed && <RemindList remind={remind} setRemind={setRemind} />}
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
        {scopeFor !== null && <ScopeQuestion scopeFor={scopeFor} onScope={(scope) => void (scopeFor === "save" ? save(scope) : remove(scope))} />}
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

/** Which part of a repeating event's series a change or deletion applies to: this one, this and the following, or all. */
function ScopeQuestion({ scopeFor, onScope }: { scopeFor: "save" | "delete"; onScope(scope: SeriesScope): void }) {
  const texts = useDictionary().calendar.form;
  return (
    <div className="calendar-scope" role="alertdialog">
      <Text size="sm" fw={600}>
        {texts.scopeTitle}
      </Text>
      <Text size="sm">{scopeFor === "save" ? texts.scopeEditText : texts.scopeDeleteText}</Text>
      <Group gap={6} mt={6}>
        {(["one", "following", "all"] as const).map((scope) => (
          <Button key={scope} size="xs" variant={scope === "one" ? "filled" : "light"} onClick={() => onScope(scope)}>
            {scope === "one" ? texts.scopeOne : scope === "following" ? texts.scopeFollowing : texts.scopeAll}
          </Button>
        ))}
      </Group>
    </div>
  );
}
