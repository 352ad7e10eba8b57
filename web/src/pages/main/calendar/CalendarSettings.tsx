// The calendar's settings panel: the reminder channels and defaults, the morning brief, the day's start, the
// time zone and the week's first day, and erasing the calendar.
import { ActionIcon, Button, Group, Select, Switch, Text } from "@mantine/core";
import IconX from "@tabler/icons-react/icons/IconX";
import { CHANNELS, type CalendarSettings as Settings } from "../../../lib/calendar/model";
import { zoneListLabel } from "../../../lib/calendar/zone-labels";
import { useDictionary } from "../../common/use-dictionary";

const ZONES = [
  "Europe/Moscow",
  "Europe/Kaliningrad",
  "Europe/Samara",
  "Europe/Volgograd",
  "Asia/Yekaterinburg",
  "Asia/Omsk",
  "Asia/Novosibirsk",
  "Asia/Krasnoyarsk",
  "Asia/Irkutsk",
  "Asia/Yakutsk",
  "Asia/Vladivostok",
  "Asia/Magadan",
  "Asia/Kamchatka",
  "Europe/Minsk",
  "Europe/Kyiv",
  "Europe/Berlin",
  "Europe/London",
  "Europe/Paris",
  "Europe/Istanbul",
  "Europe/Warsaw",
  "Europe/Vilnius",
  "Europe/Riga",
  "Asia/Almaty",
  "Asia/Tashkent",
  "Asia/Tbilisi",
  "Asia/Yerevan",
  "Asia/Baku",
  "Asia/Dubai",
  "Asia/Bangkok",
  "America/New_York",
  "UTC",
];
const DAY_STARTS = Array.from({ length: 15 }, (_, index) => `${String(5 + Math.floor(index / 2)).padStart(2, "0")}:${index % 2 === 0 ? "00" : "30"}`);

export interface CalendarSettingsProps {
  settings: Settings;
  /** This device's zone, offered first after the calendar's own. */
  device: string;
  /** Nothing to erase. */
  empty: boolean;
  writeSettings(next: Settings): Promise<void>;
  onErase(): void;
  onClose(): void;
}

export function CalendarSettings({ settings, device, empty, writeSettings, onErase, onClose }: CalendarSettingsProps) {
  const texts = useDictionary().calendar;
  return (
    <>
      <div className="section-scrim" onClick={() => onClose()} />
      <aside className="section-panel calendar-settings" aria-label={texts.settings.title}>
        <Group justify="space-between">
          <Text fw={600}>{texts.settings.title}</Text>
          <ActionIcon variant="subtle" aria-label={texts.settings.close} onClick={() => onClose()}>
            <IconX size={16} />
          </ActionIcon>
        </Group>
        <Text fw={600} size="sm">
          {texts.settings.reminders}
        </Text>
        {CHANNELS.map((channel) => (
          <Switch
            key={channel}
            label={texts.settings.channelNames[channel]}
            checked={settings.channels.includes(channel)}
            onChange={(event) => {
              const on = event.currentTarget.checked;
              void writeSettings({ ...settings, channels: CHANNELS.filter((item) => (item === channel ? on : settings.channels.includes(item))) });
            }}
          />
        ))}
        <Select
          label={texts.settings.defaultRemind}
          value={String(settings.defaultRemind)}
          allowDeselect={false}
          onChange={(value) => void writeSettings({ ...settings, defaultRemind: Number(value) })}
          data={[...new Set([0, 5, 10, 15, 30, 60, 120, 1440, settings.defaultRemind])].map((minutes) => ({
            value: String(minutes),
            label: minutes === 0 ? texts.minutes.zero : texts.minutes.before(minutes >= 60 ? texts.minutes.hour(minutes / 60) : texts.minutes.unit(minutes)),
          }))}
        />
        <Switch
          label={texts.settings.pushText}
          description={texts.settings.pushTextHint}
          checked={settings.pushText}
          onChange={(event) => void writeSettings({ ...settings, pushText: event.currentTarget.checked })}
        />
        <Switch
          label={texts.settings.brief}
          description={texts.settings.briefHint}
          checked={settings.brief}
          onChange={(event) => void writeSettings({ ...settings, brief: event.currentTarget.checked })}
        />
        <Text fw={600} size="sm">
          {texts.settings.day}
        </Text>
        <Select
          label={texts.settings.dayStart}
          value={settings.dayStart}
          allowDeselect={false}
          onChange={(value) => value && void writeSettings({ ...settings, dayStart: value })}
          data={[...new Set([...DAY_STARTS, settings.dayStart])]}
        />
        <Select
          label={texts.settings.zone}
          value={settings.tz}
          allowDeselect={false}
          searchable
          onChange={(value) => value && void writeSettings({ ...settings, tz: value })}
          data={[...new Set([settings.tz, device, ...ZONES])].map((zoneName) => ({ value: zoneName, label: zoneListLabel(zoneName) }))}
        />
        <Select
          label={texts.settings.weekStart}
          value={String(settings.weekStart)}
          allowDeselect={false}
          onChange={(value) => void writeSettings({ ...settings, weekStart: value === "7" ? 7 : 1 })}
          data={[
            { value: "1", label: texts.settings.monday },
            { value: "7", label: texts.settings.sunday },
          ]}
        />
        <Text fw={600} size="sm">
          {texts.settings.removal}
        </Text>
        <Button size="xs" variant="subtle" color="red" disabled={empty} onClick={() => onErase()}>
          {texts.settings.erase}
        </Button>
        <Text size="xs" c="dimmed">
          {texts.settings.eraseNote}
        </Text>
      </aside>
    </>
  );
}
