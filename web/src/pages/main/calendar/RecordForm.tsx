// The calendar's record form: an event (a day or a time span, repeating, with reminders) or a to-do (with or
// without a day), new or edited; editing a repeating event asks which part of the series it changes.
import { Button, Group, Modal, SegmentedControl, Select, Stack, Switch, Text, TextInput } from "@mantine/core";
import { NOTE_MAX, PLACE_MAX, TITLE_MAX } from "../../../lib/calendar/model";
import type { SeriesScope } from "../../../lib/calendar/series";
import type { CalendarVault } from "../../../lib/calendar/store";
import { repeatPhrase } from "../../../lib/calendar/texts";
import { useDictionary } from "../../common/use-dictionary";
import { ConfirmBlock } from "../personal/ConfirmBlock";
import { FormFooter } from "../personal/FormFooter";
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
  const form = useRecordForm(store, target, zone, onClose);
  const remindAllowed = form.kind === "event" || form.time !== "";

  return (
    <Modal
      opened
      onClose={() => (form.scopeFor !== null ? form.setScopeFor(null) : onClose())}
      title={form.editing === null ? texts.newTitle : form.kind === "event" ? texts.editEvent : texts.editTodo}
      size="md"
      className="calendar-form"
    >
      <Stack gap="sm">
        {form.editing === null && (
          <SegmentedControl
            value={form.kind}
            onChange={(value) => form.setKind(value as "event" | "todo")}
            data={[
              { value: "event", label: texts.event },
              { value: "todo", label: texts.todo },
            ]}
            aria-label={texts.kind}
          />
        )}
        <TextInput
          label={form.kind === "event" ? texts.titleEvent : texts.titleTodo}
          value={form.title}
          maxLength={TITLE_MAX}
          data-autofocus
          className="calendar-title"
          onChange={(eventInput) => form.setTitle(eventInput.currentTarget.value)}
          onKeyDown={(eventKey) => eventKey.key === "Enter" && void form.save()}
        />
        <Group gap="xs" align="flex-end">
          <TextInput
            label={texts.day}
            type="date"
            value={form.date}
            max="9999-12-31"
            onChange={(eventInput) => form.setDate(eventInput.currentTarget.value)}
            className="calendar-date"
          />
          {form.kind === "todo" && form.date !== "" && (
            <Button
              size="xs"
              variant="subtle"
              onClick={() => {
                form.setDate("");
                form.setTime("");
                form.setRepeat("none");
                form.setRemind([]);
              }}
            >
              {texts.noDay}
            </Button>
          )}
        </Group>
        {form.kind === "event" && (
          <Switch label={texts.allDay} checked={form.allDay} onChange={(eventInput) => form.setAllDay(eventInput.currentTarget.checked)} />
        )}
        {form.kind === "event" && form.allDay && (
          <TextInput
            label={texts.lastDay}
            type="date"
            min={form.date}
            value={form.lastDay}
            onChange={(eventInput) => form.setLastDay(eventInput.currentTarget.value)}
          />
        )}
        {form.kind === "event" && !form.allDay && (
          <Group gap="xs">
            <TextInput
              label={texts.start}
              type="time"
              value={form.start}
              onChange={(eventInput) => form.changeStart(eventInput.currentTarget.value)}
              className="calendar-start"
            />
            <TextInput
              label={texts.end}
              type="time"
              value={form.end}
              error={form.invalidEnd ? texts.endBeforeStart : undefined}
              onChange={(eventInput) => form.setEnd(eventInput.currentTarget.value)}
              className="calendar-end"
            />
          </Group>
        )}
        {form.kind === "todo" && (
          <TextInput
            label={texts.time}
            type="time"
            disabled={form.date === ""}
            value={form.time}
            onChange={(eventInput) => {
              const value = eventInput.currentTarget.value;
              if (form.time === "" && value !== "" && form.remind.length === 0) form.setRemind([0]);
              form.setTime(value);
            }}
          />
        )}
        {(form.kind === "event" || form.date !== "") && (
          <Select
            label={texts.repeat}
            value={form.repeat}
            allowDeselect={false}
            onChange={(value) => form.setRepeat((value ?? "none") as Repeat)}
            data={[
              { value: "none", label: dictionary.calendar.repeat.none },
              { value: "day", label: dictionary.calendar.repeat.day },
              { value: "week", label: dictionary.calendar.repeat.week },
              { value: "month", label: dictionary.calendar.repeat.month },
              { value: "year", label: dictionary.calendar.repeat.year },
              ...(form.repeat === "custom" ? [{ value: "custom", label: repeatPhrase(form.editing?.repeat) ?? "" }] : []),
            ]}
          />
        )}
        {remindAllowed && <RemindList remind={form.remind} setRemind={form.setRemind} />}
        {form.kind === "event" && (
          <TextInput
            label={texts.where}
            placeholder={texts.optional}
            value={form.place}
            maxLength={PLACE_MAX}
            onChange={(eventInput) => form.setPlace(eventInput.currentTarget.value)}
          />
        )}
        <TextInput
          label={texts.note}
          placeholder={texts.optional}
          value={form.note}
          maxLength={NOTE_MAX}
          onChange={(eventInput) => form.setNote(eventInput.currentTarget.value)}
        />
        {form.error !== null && (
          <Text size="sm" c="red" role="alert">
            {form.error}
          </Text>
        )}
        {form.scopeFor !== null && (
          <ScopeQuestion scopeFor={form.scopeFor} onScope={(scope) => void (form.scopeFor === "save" ? form.save(scope) : form.remove(scope))} />
        )}
        {form.askDelete && (
          <ConfirmBlock
            className="calendar-scope"
            title={texts.deleteTitle}
            message={texts.deleteText}
            confirm={texts.deleteConfirm}
            cancel={texts.cancel}
            onConfirm={() => void form.remove()}
            onCancel={() => form.setAskDelete(false)}
          />
        )}
        <FormFooter
          deleteLabel={form.editing !== null ? texts.delete : null}
          onDelete={() => (form.event?.repeat ? void form.remove() : form.setAskDelete(true))}
          cancel={texts.cancel}
          onCancel={onClose}
          save={form.editing !== null ? texts.saveChanges : texts.save}
          onSave={() => void form.save()}
          saveDisabled={form.invalidEnd}
          saveClassName="calendar-save"
        />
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
