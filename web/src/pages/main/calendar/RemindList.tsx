// The reminders of a record: up to three, each a time before the start (or the evening before), the next one
// offered first the evening before, then a day before, then the first time not taken.
import { Button, Group, Select, Stack, Text } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";
import type { Remind } from "./use-record-form";

const REMIND_OPTIONS: Remind[] = [0, 5, 10, 15, 30, 60, 120, 1440, "eve"];

export function RemindList({ remind, setRemind }: { remind: Remind[]; setRemind(next: Remind[]): void }) {
  const dictionary = useDictionary();
  const texts = dictionary.calendar.form;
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
  const nextRemind = (): Remind =>
    !remind.includes("eve") ? "eve" : !remind.includes(1440) ? 1440 : (REMIND_OPTIONS.find((option) => !remind.includes(option)) ?? 60);
  return (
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
  );
}
