// The month's grid: six weeks from the week start of the week that holds the 1st, each day with up to three
// of its records (two and a count where there are more; done to-dos left out).
import type { AgendaItem } from "../../../lib/calendar/agenda";
import { hourMinute } from "../../../lib/calendar/texts";
import { addDays, dayNumber, isoWeekday, monthOf } from "../../../lib/finance/dates";
import { useDictionary } from "../../common/use-dictionary";

/** The 42 days of a month's grid, from the week start of the week that holds the 1st. */
export function monthGrid(month: string, weekStart: 1 | 7): string[] {
  const first = `${month}-01`;
  const weekday = isoWeekday(dayNumber(first)!);
  const back = weekStart === 7 ? weekday % 7 : weekday - 1;
  const start = addDays(first, -back);
  return Array.from({ length: 42 }, (_, index) => addDays(start, index));
}

export interface MonthGridProps {
  month: string;
  days: readonly string[];
  byDay: ReadonlyMap<string, AgendaItem[]>;
  today: string;
  selected: string;
  weekStart: 1 | 7;
  fresh(id: string): boolean;
  onPick(date: string): void;
}

export function MonthGrid({ month, days, byDay, today, selected, weekStart, fresh, onPick }: MonthGridProps) {
  const texts = useDictionary().calendar;
  const weekdays = (weekStart === 7 ? [7, 1, 2, 3, 4, 5, 6] : [1, 2, 3, 4, 5, 6, 7]).map((day) => texts.month.weekdays[day - 1]);
  return (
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
            onClick={() => onPick(date)}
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
  );
}
