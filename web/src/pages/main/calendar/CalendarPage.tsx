// The calendar page: a month grid beside the selected day (with its free windows), overdue, upcoming and undated
// to-dos, the record form, the settings and the zone question, inside the section frame.
import { useMemo, useState } from "react";
import { agenda, overdueTodos, undatedTodos, type AgendaItem } from "../../../lib/calendar/agenda";
import { defaultSettings, type CalendarSettings as Settings } from "../../../lib/calendar/model";
import { setTodoDone } from "../../../lib/calendar/series";
import type { CalendarVault } from "../../../lib/calendar/store";
import { whenText } from "../../../lib/calendar/texts";
import { deviceZone, utcToZoned } from "../../../lib/calendar/zones";
import { monthOf } from "../../../lib/finance/dates";
import { currentLanguage } from "../../../lib/i18n/language";
import type { Engine } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { SectionFrame, useSeenSince, useSyncCadence, useVault } from "../personal/SectionFrame";
import { EmptySection } from "../personal/EmptySection";
import { RecordForm, type RecordTarget } from "./RecordForm";
import { AskCard, ZoneBanner, pendingChoice, useRememberedZone } from "./CalendarAsk";
import { CalendarHeader } from "./CalendarHeader";
import { CalendarSettings } from "./CalendarSettings";
import { CalendarSide } from "./CalendarSide";
import { MonthGrid, monthGrid } from "./MonthGrid";
import "./calendar.css";

export interface CalendarPageProps {
  store: CalendarVault;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** Opens the billing page (the top-up action when credits ran out). */
  openBilling?: () => void;
}

const SEEN_KEY = "nivora-calendar-seen-v1";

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
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [own, setOwn] = useState<Set<string>>(new Set());
  const { remembered: rememberedZone, remember: rememberZone } = useRememberedZone();
  const days = useMemo(() => monthGrid(month, settings.weekStart), [month, settings.weekStart]);
  const byDay = useMemo(() => new Map(agenda(state, { from: days[0], to: days[41], tz: zone }).map((day) => [day.date, day.items])), [state, days, zone]);
  const selectedItems = agenda(state, { from: selected, to: selected, tz: zone })[0]?.items ?? [];
  const fresh = (id: string) => {
    const item = state.byId.get(id);
    return own.has(id) || (item !== undefined && item.source === "agent" && Date.parse(item.createdAt) > seen);
  };
  const writeSettings = async (next: Settings) => {
    await store.putSettings(next);
    void store.sync().catch(() => undefined);
  };
  const pick = (date: string) => {
    setSelected(date);
    setMonth(monthOf(date));
  };

  // The pending single-choice question of the section's task shows as a card; typing answers it too.
  const { chat, question, answer } = pendingChoice(engine, chats);

  const header = (
    <CalendarHeader
      month={month}
      locale={locale}
      onMonth={setMonth}
      onToday={() => pick(today)}
      onNew={() => setForm({ kind: "new", date: selected })}
      onSettings={() => setSettingsOpen(true)}
    />
  );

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
      above={question !== null ? <AskCard question={question} onAnswer={(text) => answer(text)} onSkip={() => chat && tasks.stop(chat.id)} /> : undefined}
    >
      {zoneQuestion && (
        <ZoneBanner
          device={device}
          onMove={() => {
            rememberZone(device);
            void writeSettings({ ...settings, tz: device });
          }}
          onKeep={() => rememberZone(device)}
        />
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
          <MonthGrid month={month} days={days} byDay={byDay} today={today} selected={selected} weekStart={settings.weekStart} fresh={fresh} onPick={pick} />
          <CalendarSide
            state={state}
            today={today}
            zone={zone}
            selected={selected}
            selectedItems={selectedItems}
            overdue={overdue}
            ahead={ahead}
            undated={undated}
            fresh={fresh}
            onOpen={openItem}
            onToggle={(id, done) => void toggleTodo(id, done)}
            onMoveOverdue={(target) => void moveOverdue(target)}
            onAdd={() => setForm({ kind: "new", date: selected })}
          />
        </div>
      )}
      {form !== null && <RecordForm store={store} target={form} zone={zone} onClose={() => setForm(null)} />}
      {settingsOpen && (
        <CalendarSettings
          settings={settings}
          device={device}
          empty={empty}
          writeSettings={writeSettings}
          onErase={() => void store.erase().catch(() => undefined)}
          onClose={() => setSettingsOpen(false)}
        />
      )}
    </SectionFrame>
  );
}
