// The calendar page's header: the month with its picker and arrows, the way back to today, a new record and
// the settings.
import { ActionIcon, Button, Group } from "@mantine/core";
import IconChevronLeft from "@tabler/icons-react/icons/IconChevronLeft";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { addMonthsToMonth } from "../../../lib/finance/dates";
import { useDictionary } from "../../common/use-dictionary";
import { MonthPicker } from "../personal/MonthPicker";
import { HeaderAction } from "../personal/HeaderAction";

const monthTitle = (month: string, locale: "ru" | "en") => {
  const text = new Date(`${month}-15T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { month: "long", year: "numeric", timeZone: "UTC" });
  return text.charAt(0).toUpperCase() + text.slice(1).replace(" г.", "");
};

export interface CalendarHeaderProps {
  month: string;
  locale: "ru" | "en";
  onMonth(month: string): void;
  onToday(): void;
  onNew(): void;
  onSettings(): void;
}

export function CalendarHeader({ month, locale, onMonth, onToday, onNew, onSettings }: CalendarHeaderProps) {
  const texts = useDictionary().calendar;
  return (
    <div className="section-header calendar-header">
      <h2>{texts.title}</h2>
      <Group gap={2}>
        <ActionIcon variant="subtle" aria-label={texts.header.prev} onClick={() => onMonth(addMonthsToMonth(month, -1))}>
          <IconChevronLeft size={16} />
        </ActionIcon>
        <MonthPicker
          className="calendar-month-label"
          month={month}
          label={monthTitle(month, locale)}
          locale={locale}
          texts={{ pick: texts.header.pick, previousYear: texts.header.prevYear, nextYear: texts.header.nextYear }}
          onPick={onMonth}
        />
        <ActionIcon variant="subtle" aria-label={texts.header.next} onClick={() => onMonth(addMonthsToMonth(month, 1))}>
          <IconChevronRight size={16} />
        </ActionIcon>
      </Group>
      <Button size="xs" variant="default" onClick={onToday}>
        {texts.header.today}
      </Button>
      <span className="section-header-spacer" />
      <HeaderAction tip={texts.header.newRecordTitle} label={texts.header.newRecord} onClick={onNew} className="calendar-new">
        <IconPlus size={18} />
      </HeaderAction>
      <HeaderAction tip={texts.header.settings} onClick={onSettings}>
        <IconSettings size={18} />
      </HeaderAction>
    </div>
  );
}
