// The calendar page: a month grid beside the selected day (with its free windows), overdue, upcoming and undated
// to-dos, the record form, the settings and the zone question, inside the section frame.
import { useMemo, useState } from "react";
import { ActionIcon, Button, Checkbox, Group, Select, Switch, Text, Tooltip } from "@mantine/core";
import IconChevronLeft from "@tabler/icons-react/icons/IconChevronLeft";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconRepeat from "@tabler/icons-react/icons/IconRepeat";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import IconX from "@tabler/icons-react/icons/IconX";
import { readStored, writeStored } from "../../../lib/storage";
import { addDays, addMonthsToMonth, dayNumber, isoWeekday, monthOf } from "../../../lib/finance/dates";
import { agenda, freeSlots, overdueTodos, undatedTodos, type AgendaItem } from "../../../lib/calendar/agenda";
import { CHANNELS, defaultSettings, type CalendarSettings } from "../../../lib/calendar/model";
import { setTodoDone } from "../../../lib/calendar/series";
import type { CalendarVault } from "../../../lib/calendar/store";
import { dayLabel, hourMinute, remindPhrase, repeatPhrase, whenText } from "../../../lib/calendar/texts";
import { deviceZone, utcToZoned } from "../../../lib/calendar/zones";
import { zoneListLabel, zoneQualifier } from "../../../lib/calendar/zone-labels";
import { currentLanguage } from "../../../lib/i18n/language";
import type { Engine } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { SectionFrame, sectionChat, useSeenSince, useSyncCadence, useVault } from "../personal/SectionFrame";
import { RecordForm, type RecordTarget } from "./RecordForm";
import { MonthPicker } from "../personal/MonthPicker";
import "./calendar.css";
import { EmptySection } from "../personal/EmptySection";

export interface CalendarPageProps {
  store: CalendarVault;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** Opens the billing page (the top-up action when credits ran out). */
  openBilling?: () => void;
}

const SEEN_KEY = "nivora-calendar-seen-v1";
const ZONE_KEY = "nivora-calendar-zone-v1";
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

const monthTitle = (month: string, locale: "ru" | "en") => {
  const text = new Date(`${month}-15T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { month: "long", year: "numeric", timeZone: "UTC" });
  return text.charAt(0).toUpperCase() + text.slice(1).replace(" г.", "");
};

/** The 42 days of a month's grid, from the week start of the week that holds the 1st. */
export function monthGrid(month: string, weekStart: 1 | 7): string[] {
  const first = `${month}-01`;
  const weekday = isoWeekday(dayNumber(first)!);
  const back = weekStart === 7 ? weekday % 7 : weekday - 1;
  const start = addDays(first, -back);
  return Array.from({ length: 42 }, (_, index) => addDays(start, index));
}

export function CalendarPage({ store, engine, tasks, chats, openBilling }: CalendarPageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.calendar;
  const locale = currentLanguage() === "en" ? "en" : "ru";
  useVault(store);
  const zone = store.zone;
  const seen = useSeenSince(SEEN_KEY);
  // Opening: when the first sync went through and there are no settings yet, the defaults of this device are written.
  useSyncCadence(store, async () => {
    try {
      await store.sync();
      if (store.lastError === null && store.state.settings === null) {
        await store.putSettings(defaultSettings(deviceZone()));
        await store.sync();
      }
    } catch {
      // The frame's line tells that changes wait.
    }
  });
  const state = store.state;
  const settings = store.settings;
  const today = utcToZoned(Date.now(), zone).slice(0, 10);
  const [month, setMonth] = useState(monthOf(today));
  const [selected, setSelected] = useState(today);
  const [form, setForm] = useState<RecordTarget | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [showAllAhead, setShowAllAhead] = useState(false);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [own, setOwn] = useState<Set<string>>(new Set());
  const [rememberedZone, setRememberedZone] = useState(() => readStored(ZONE_KEY));
  const days = useMemo(() => monthGrid(month, settings.weekStart), [month, settings.weekStart]);
  const byDay = useMemo(() => new Map(agenda(state, { from: days[0], to: days[41], tz: zone }).map((day) => [day.date, day.items])), [state, days, zone]);
  const selectedItems = agenda(state, { from: selected, to: selected, tz: zone })[0]?.items ?? [];
  const fresh = (id: string) => {
    const item = state.byId.get(id);
    return own.has(id) || (item !== undefined && item.source === "agent" && Date.parse(item.createdAt) > seen);
  };
  const writeSettings = async (next: CalendarSettings) => {
    await store.putSettings(next);
    void store.sync().catch(() => undefined);
  };
  const pick = (date: string) => {
    setSelected(date);
    setMonth(monthOf(date));
  };

  // The pending single-choice question of the section's task shows as a card; typing answers it too.
  const chat = sectionChat(chats.getSnapshot().chats, "calendar");
  const pending = chat === undefined ? null : engine.runner.pendingQuestion(chat.id);
  const question = pending?.request.questions.length === 1 && !pending.request.questions[0].multiSelect ? pending.request.questions[0] : null;
  const answer = (text: string) => {
    if (question === null || chat === undefined) return false;
    engine.runner.answerQuestion(chat.id, { [question.question]: text });
    return true;
  };

  const header = (
    <div className="section-header calendar-header">
      <h2>{texts.title}</h2>
      <Group gap={2}>
        <ActionIcon variant="subtle" aria-label={texts.header.prev} onClick={() => setMonth(addMonthsToMonth(month, -1))}>
          <IconChevronLeft size={16} />
        </ActionIcon>
        <MonthPicker
          className="calendar-month-label"
          month={month}
          label={monthTitle(month, locale)}
          locale={locale}
          texts={{ pick: texts.header.pick, previousYear: texts.header.prevYear, nextYear: texts.header.nextYear }}
          onPick={setMonth}
        />
        <ActionIcon variant="subtle" aria-label={texts.header.next} onClick={() => setMonth(addMonthsToMonth(month, 1))}>
          <IconChevronRight size={16} />
        </ActionIcon>
      </Group>
      <Button size="xs" variant="default" onClick={() => pick(today)}>
        {texts.header.today}
      </Button>
      <span className="section-header-spacer" />
      <Tooltip label={texts.header.newRecordTitle}>
        <ActionIcon variant="subtle" aria-label={texts.header.newRecord} onClick={() => setForm({ kind: "new", date: selected })} className="calendar-new">
          <IconPlus size={18} />
        </ActionIcon>
      </Tooltip>
      <Tooltip label={texts.header.settings}>
        <ActionIcon variant="subtle" aria-label={texts.header.settings} onClick={() => setSettingsOpen(true)}>
          <IconSettings size={18} />
        </ActionIcon>
      </Tooltip>
    </div>
  );

  const weekdays = (settings.weekStart === 7 ? [7, 1, 2, 3, 4, 5, 6] : [1, 2, 3, 4, 5, 6, 7]).map((day) => texts.month.weekdays[day - 1]);
  const overdue = overdueTodos(state, today);
  const ahead = state.todos.filter((todo) => todo.doneAt === undefined && todo.due !== undefined && todo.due.slice(0, 10) > today);
  const undated = undatedTodos(state);
  const device = deviceZone();
  const zoneQuestion = question === null && settings.tz !== device && rememberedZone !== device;
  const empty = state.events.length === 0 && state.todos.length === 0;

  const openItem = (item: AgendaItem) => {
    const record = state.byId.get(item.id);
    if (record !== undefined) setForm({ kind: "edit", item: record, ...(item.occurrence ? { occurrence: item.occurrence } : {}) });
  };
  const toggleTodo = async (id: string, done: boolean) => {
    const todo = state.byId.get(id);
    if (todo?.kind !== "todo") return;
    await store.putItem(setTodoDone(todo, done, new Date().toISOString()).todo);
    void store.sync().catch(() => undefined);
  };
  const moveOverdue = async (target: string) => {
    for (const todo of overdue) await store.putItem({ ...todo, due: `${target}${todo.due!.slice(10)}` });
    void store.sync().catch(() => undefined);
  };

  // Free windows of an hour or more, after the earliest end among the day's timed events.
  const windows = (() => {
    if (selected < today) return [];
    const timed = selectedItems.filter((item) => item.kind === "event" && !item.allDay && item.endDate === undefined);
    if (timed.length === 0) return [];
    const earliestEnd = Math.min(...timed.map((item) => item.endMs ?? Number.POSITIVE_INFINITY));
    return freeSlots(state, { date: selected, minutes: 60, tz: zone, ...(selected === today ? { now: Date.now() } : {}) }).filter(
      (slot) => utcToZoned(earliestEnd, zone).slice(11) <= slot.from,
    );
  })();

  const row = (item: AgendaItem) => {
    const record = state.byId.get(item.id);
    const line = [
      item.endDate && item.allDay ? `${dayLabel(item.date, today)} – ${dayLabel(item.endDate, today)}` : null,
      record?.kind === "event" && record.tz !== zone && !record.allDay ? `${hourMinute(record.start.slice(11))} ${zoneQualifier(record.tz)}` : null,
      record?.kind === "event" ? (record.place ?? null) : null,
      repeatPhrase(record?.repeat),
      remindPhrase(record?.remind, item.start ? hourMinute(item.start) : undefined),
    ].filter(Boolean);
    return (
      <div key={`${item.id}:${item.date}`} className={`calendar-row${item.done ? " done" : ""}`} data-item-id={item.id}>
        {item.kind === "todo" && (
          <Checkbox
            aria-label={item.done ? texts.todos.uncheck : texts.todos.check}
            checked={item.done}
            onChange={(event) => void toggleTodo(item.id, event.currentTarget.checked)}
          />
        )}
        <button type="button" className="calendar-row-open" onClick={() => openItem(item)}>
          <span className="calendar-row-time">{item.allDay ? texts.days.allDay : item.start ? hourMinute(item.start) : texts.todos.allDay}</span>
          <span className="calendar-row-title">
            {item.title}
            {fresh(item.id) && <span className="section-fresh"> {texts.fresh}</span>}
            {item.repeat && <IconRepeat size={12} />}
          </span>
          {line.length > 0 && <span className="calendar-row-meta">{line.join(" · ")}</span>}
        </button>
      </div>
    );
  };

  return (
    <SectionFrame
      section="calendar"
      store={store}
      engine={engine}
      tasks={tasks}
      chats={chats}
      texts={texts.field}
      offline={texts.offline}
      header={header}
      supersededBanner
      onManual={() => setForm({ kind: "new", date: selected })}
      {...(openBilling ? { onTopUp: openBilling } : {})}
      describe={(id) => {
        const record = store.state.byId.get(id);
        return record === undefined ? null : { id, title: record.title, line: whenText(record, zone, today) };
      }}
      onEdit={(id) => {
        const record = store.state.byId.get(id);
        if (record !== undefined) setForm({ kind: "edit", item: record });
      }}
      draft={draft}
      answerQuestion={answer}
      onTaskRecords={(ids) => {
        setOwn((known) => new Set([...known, ...ids]));
        const first = store.state.byId.get(ids[0]);
        const date = first?.kind === "event" ? first.start.slice(0, 10) : first?.due?.slice(0, 10);
        if (date) pick(date);
      }}
      above={
        question !== null ? (
          <div className="section-card calendar-ask" role="group">
            <Text size="sm" fw={600}>
              {question.question}
            </Text>
            <Group gap={6} mt={6}>
              {question.options.map((option) => (
                <Button key={option.label} size="xs" variant="light" onClick={() => answer(option.label.split(" · ")[0])}>
                  {option.label}
                </Button>
              ))}
              <Button size="xs" variant="subtle" onClick={() => chat && tasks.stop(chat.id)}>
                {texts.ask.skip}
              </Button>
            </Group>
          </div>
        ) : undefined
      }
    >
      {zoneQuestion && (
        <div className="section-banner" role="status" data-kind="zone">
          <Text size="sm">
            {texts.zone.question} {texts.zone.text(zoneListLabel(device))}
          </Text>
          <Group gap={4}>
            <Button
              size="xs"
              variant="light"
              onClick={() => {
                writeStored(ZONE_KEY, device);
                setRememberedZone(device);
                void writeSettings({ ...settings, tz: device });
              }}
            >
              {texts.zone.move}
            </Button>
            <Button
              size="xs"
              variant="subtle"
              onClick={() => {
                writeStored(ZONE_KEY, device);
                setRememberedZone(device);
              }}
            >
              {texts.zone.keep}
            </Button>
          </Group>
        </div>
      )}
      {empty ? (
        <EmptySection
          title={texts.empty.title}
          body={texts.empty.text}
          examples={texts.empty.examples}
          onExample={(text) => setDraft({ text, at: Date.now() })}
        />
      ) : (
        <div className="calendar-layout">
          <div className="calendar-grid" role="grid">
            {weekdays.map((day) => (
              <div key={day} className="calendar-weekday" role="columnheader">
                {day}
              </div>
            ))}
            {days.map((date) => {
              const items = (byDay.get(date) ?? []).filter((item) => item.kind === "event" || !item.done);
              const chips = items.length > 3 ? items.slice(0, 2) : items;
              return (
                <button
                  key={date}
                  type="button"
                  role="gridcell"
                  className={["calendar-cell", monthOf(date) !== month ? "outside" : "", date === today ? "today" : "", date === selected ? "selected" : ""]
                    .join(" ")
                    .trim()}
                  aria-label={texts.month.cell(date, items.length)}
                  data-date={date}
                  onClick={() => pick(date)}
                >
                  <span className="calendar-daynum">{Number(date.slice(8))}</span>
                  {chips.map((item) => (
                    <span key={`${item.id}:${item.date}`} className={`calendar-chip ${item.kind}${fresh(item.id) ? " fresh" : ""}`}>
                      {item.start && !item.allDay ? `${hourMinute(item.start)} ` : ""}
                      {item.title}
                    </span>
                  ))}
                  {items.length > 3 && <span className="calendar-chip more">+{items.length - 2}</span>}
                </button>
              );
            })}
          </div>
          <div className="calendar-side">
            {overdue.length > 0 && (
              <div className="section-card calendar-overdue">
                <Text fw={600} size="sm">
                  {texts.overdue.title} · {overdue.length}
                </Text>
                {overdue.map((todo) => (
                  <Text key={todo.id} size="sm" c="red">
                    {todo.title} · {dayLabel(todo.due!.slice(0, 10), today)}
                  </Text>
                ))}
                <Group gap={4}>
                  <Button size="compact-xs" variant="light" onClick={() => void moveOverdue(today)}>
                    {texts.overdue.allToday}
                  </Button>
                  <Button size="compact-xs" variant="subtle" onClick={() => void moveOverdue(addDays(today, 1))}>
                    {texts.overdue.tomorrow}
                  </Button>
                </Group>
              </div>
            )}
            <div className="section-card calendar-day">
              <Group justify="space-between">
                <Text fw={600} size="sm">
                  {dayLabel(selected, today)}
                </Text>
                <ActionIcon variant="subtle" aria-label={texts.days.add} onClick={() => setForm({ kind: "new", date: selected })}>
                  <IconPlus size={14} />
                </ActionIcon>
              </Group>
              {selectedItems.length === 0 && (
                <Text size="sm" c="dimmed">
                  {texts.days.nothing}
                </Text>
              )}
              {selectedItems.map(row)}
              {windows.map((slot) => (
                <Text key={slot.from} size="xs" c="green" className="calendar-free">
                  {`${texts.days.free} ${hourMinute(slot.from)}–${hourMinute(slot.to)}`}
                </Text>
              ))}
            </div>
            {ahead.length > 0 && (
              <div className="section-card">
                <Text fw={600} size="sm">
                  {texts.todos.ahead}
                </Text>
                {(showAllAhead ? ahead : ahead.slice(0, 3)).map((todo) => (
                  <Text key={todo.id} size="sm">
                    {todo.title} · {dayLabel(todo.due!.slice(0, 10), today)}
                  </Text>
                ))}
                {ahead.length > 3 && (
                  <Button size="compact-xs" variant="subtle" onClick={() => setShowAllAhead((all) => !all)}>
                    {showAllAhead ? texts.todos.fewer : `${texts.todos.all} · ${ahead.length}`}
                  </Button>
                )}
              </div>
            )}
            {undated.length > 0 && (
              <div className="section-card">
                <Text fw={600} size="sm">
                  {texts.todos.undated}
                </Text>
                {undated.map((todo) => (
                  <Group key={todo.id} gap={6}>
                    <Checkbox aria-label={texts.todos.check} checked={false} onChange={() => void toggleTodo(todo.id, true)} />
                    <Text size="sm">{todo.title}</Text>
                  </Group>
                ))}
              </div>
            )}
          </div>
        </div>
      )}
      {form !== null && <RecordForm store={store} target={form} zone={zone} onClose={() => setForm(null)} />}
      {settingsOpen && (
        <>
          <div className="section-scrim" onClick={() => setSettingsOpen(false)} />
          <aside className="section-panel calendar-settings" aria-label={texts.settings.title}>
            <Group justify="space-between">
              <Text fw={600}>{texts.settings.title}</Text>
              <ActionIcon variant="subtle" aria-label={texts.settings.close} onClick={() => setSettingsOpen(false)}>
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
                label:
                  minutes === 0 ? texts.minutes.zero : texts.minutes.before(minutes >= 60 ? texts.minutes.hour(minutes / 60) : texts.minutes.unit(minutes)),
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
            <Button size="xs" variant="subtle" color="red" disabled={empty} onClick={() => void store.erase().catch(() => undefined)}>
              {texts.settings.erase}
            </Button>
            <Text size="xs" c="dimmed">
              {texts.settings.eraseNote}
            </Text>
          </aside>
        </>
      )}
    </SectionFrame>
  );
}
