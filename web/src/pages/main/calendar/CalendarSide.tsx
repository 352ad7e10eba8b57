// The column beside the month: overdue to-dos (moved to today or tomorrow at once), the selected day with its
// records and free windows, the to-dos ahead and those without a date.
import { useState } from "react";
import { ActionIcon, Button, Checkbox, Group, Text } from "@mantine/core";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconRepeat from "@tabler/icons-react/icons/IconRepeat";
import { freeSlots, type AgendaItem } from "../../../lib/calendar/agenda";
import type { CalendarState, CalendarTodo } from "../../../lib/calendar/model";
import { dayLabel, hourMinute, remindPhrase, repeatPhrase } from "../../../lib/calendar/texts";
import { zoneQualifier } from "../../../lib/calendar/zone-labels";
import { utcToZoned } from "../../../lib/calendar/zones";
import { addDays } from "../../../lib/finance/dates";
import { useDictionary } from "../../common/use-dictionary";

/** Free windows of an hour or more on the selected day (none before today), after the earliest end among its timed events. */
export function freeWindows(state: CalendarState, selected: string, today: string, items: readonly AgendaItem[], zone: string) {
  if (selected < today) return [];
  const timed = items.filter((item) => item.kind === "event" && !item.allDay && item.endDate === undefined);
  if (timed.length === 0) return [];
  const earliestEnd = Math.min(...timed.map((item) => item.endMs ?? Number.POSITIVE_INFINITY));
  return freeSlots(state, { date: selected, minutes: 60, tz: zone, ...(selected === today ? { now: Date.now() } : {}) }).filter(
    (slot) => utcToZoned(earliestEnd, zone).slice(11) <= slot.from,
  );
}

interface RowProps {
  item: AgendaItem;
  state: CalendarState;
  today: string;
  zone: string;
  fresh(id: string): boolean;
  onOpen(item: AgendaItem): void;
  onToggle(id: string, done: boolean): void;
}

/** A record of the day: a to-do's box, the time, the title and what else is known of it. */
function AgendaRow({ item, state, today, zone, fresh, onOpen, onToggle }: RowProps) {
  const texts = useDictionary().calendar;
  const record = state.byId.get(item.id);
  const line = [
    item.endDate && item.allDay ? `${dayLabel(item.date, today)} – ${dayLabel(item.endDate, today)}` : null,
    record?.kind === "event" && record.tz !== zone && !record.allDay ? `${hourMinute(record.start.slice(11))} ${zoneQualifier(record.tz)}` : null,
    record?.kind === "event" ? (record.place ?? null) : null,
    repeatPhrase(record?.repeat),
    remindPhrase(record?.remind, item.start ? hourMinute(item.start) : undefined),
  ].filter(Boolean);
  return (
    <div className={`calendar-row${item.done ? " done" : ""}`} data-item-id={item.id}>
      {item.kind === "todo" && (
        <Checkbox
          aria-label={item.done ? texts.todos.uncheck : texts.todos.check}
          checked={item.done}
          onChange={(event) => onToggle(item.id, event.currentTarget.checked)}
        />
      )}
      <button type="button" className="calendar-row-open" onClick={() => onOpen(item)}>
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
}

export interface CalendarSideProps {
  state: CalendarState;
  today: string;
  zone: string;
  selected: string;
  selectedItems: readonly AgendaItem[];
  overdue: readonly CalendarTodo[];
  ahead: readonly CalendarTodo[];
  undated: readonly CalendarTodo[];
  fresh(id: string): boolean;
  onOpen(item: AgendaItem): void;
  onToggle(id: string, done: boolean): void;
  onMoveOverdue(target: string): void;
  onAdd(): void;
}

export function CalendarSide(props: CalendarSideProps) {
  const { state, today, zone, selected, selectedItems, overdue, ahead, undated, fresh, onOpen, onToggle, onMoveOverdue, onAdd } = props;
  const texts = useDictionary().calendar;
  const [showAllAhead, setShowAllAhead] = useState(false);
  const windows = freeWindows(state, selected, today, selectedItems, zone);
  return (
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
            <Button size="compact-xs" variant="light" onClick={() => onMoveOverdue(today)}>
              {texts.overdue.allToday}
            </Button>
            <Button size="compact-xs" variant="subtle" onClick={() => onMoveOverdue(addDays(today, 1))}>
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
          <ActionIcon variant="subtle" aria-label={texts.days.add} onClick={onAdd}>
            <IconPlus size={14} />
          </ActionIcon>
        </Group>
        {selectedItems.length === 0 && (
          <Text size="sm" c="dimmed">
            {texts.days.nothing}
          </Text>
        )}
        {selectedItems.map((item) => (
          <AgendaRow key={`${item.id}:${item.date}`} item={item} state={state} today={today} zone={zone} fresh={fresh} onOpen={onOpen} onToggle={onToggle} />
        ))}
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
              <Checkbox aria-label={texts.todos.check} checked={false} onChange={() => onToggle(todo.id, true)} />
              <Text size="sm">{todo.title}</Text>
            </Group>
          ))}
        </div>
      )}
    </div>
  );
}
