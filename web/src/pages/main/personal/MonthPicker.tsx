// The month label of a section header that opens a picker: year arrows and the 12 months of the year shown,
// within the years and months the section allows; optionally a custom period with from and to dates.
import { useState } from "react";
import { ActionIcon, Button, Group, Text, TextInput, UnstyledButton } from "@mantine/core";
import IconChevronLeft from "@tabler/icons-react/icons/IconChevronLeft";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";

export interface MonthPickerTexts {
  pick: string;
  previousYear: string;
  nextYear: string;
}

export interface CustomRange {
  texts: { title: string; from: string; to: string; show: string };
  /** The range shown (or the shown month's first and last days), the picker's starting dates. */
  from: string;
  to: string;
  /** The latest date either end may take ("YYYY-MM-DD"). */
  max: string;
  /** Takes the chosen dates; returns false when they do not make a period (the picker stays open). */
  onRange: (from: string, to: string) => boolean;
}

export interface MonthPickerProps {
  /** The month shown, "YYYY-MM"; null while a custom range is shown (no month is marked). */
  month: string | null;
  /** The year the picker opens on when no month is shown. */
  year?: number;
  label: string;
  locale: "ru" | "en";
  texts: MonthPickerTexts;
  onPick: (month: string) => void;
  /** The first and last months that can be picked ("YYYY-MM"); the year arrows stop at their years. */
  min?: string;
  max?: string;
  className?: string;
  custom?: CustomRange;
}

const MIN_YEAR = 1;
const MAX_YEAR = 9999;

function RangeFields({ custom, close }: { custom: CustomRange; close: () => void }) {
  const [from, setFrom] = useState(custom.from);
  const [to, setTo] = useState(custom.to);
  const valid = from !== "" && to !== "" && from <= to && to <= custom.max;
  const show = () => {
    if (valid && custom.onRange(from, to)) close();
  };
  return (
    <div className="month-picker-range">
      <Text size="xs" fw={600}>
        {custom.texts.title}
      </Text>
      <Group gap={6} wrap="nowrap" align="end">
        <TextInput
          size="xs"
          type="date"
          label={custom.texts.from}
          value={from}
          max={to || custom.max}
          onChange={(event) => setFrom(event.currentTarget.value)}
          onKeyDown={(event) => event.key === "Enter" && show()}
          className="month-picker-from"
        />
        <TextInput
          size="xs"
          type="date"
          label={custom.texts.to}
          value={to}
          min={from}
          max={custom.max}
          onChange={(event) => setTo(event.currentTarget.value)}
          onKeyDown={(event) => event.key === "Enter" && show()}
          className="month-picker-to"
        />
      </Group>
      <Button size="compact-xs" mt={6} disabled={!valid} onClick={show} className="month-picker-show">
        {custom.texts.show}
      </Button>
    </div>
  );
}

export function MonthPicker({ month, year: openYear, label, locale, texts, onPick, min, max, className, custom }: MonthPickerProps) {
  const [opened, setOpened] = useState(false);
  const startYear = () => (month === null ? (openYear ?? new Date().getFullYear()) : Number(month.slice(0, 4)));
  const [year, setYear] = useState(startYear);
  const firstYear = min === undefined ? MIN_YEAR : Number(min.slice(0, 4));
  const lastYear = max === undefined ? MAX_YEAR : Number(max.slice(0, 4));
  const names = Array.from({ length: 12 }, (_, index) =>
    new Date(Date.UTC(2000, index, 15)).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { month: "short", timeZone: "UTC" }).replace(".", ""),
  );
  const key = (index: number) => `${String(year).padStart(4, "0")}-${String(index + 1).padStart(2, "0")}`;
  const close = () => setOpened(false);
  return (
    <span className="month-picker" onKeyDown={(event) => event.key === "Escape" && close()}>
      <UnstyledButton
        className={className}
        aria-label={`${texts.pick}: ${label}`}
        aria-haspopup="dialog"
        aria-expanded={opened}
        onClick={() => {
          setYear(startYear());
          setOpened((open) => !open);
        }}
      >
        <Text fw={500}>{label}</Text>
      </UnstyledButton>
      {opened && (
        <>
          <div className="month-picker-scrim" onClick={close} />
          <div className="month-picker-dropdown" role="dialog" aria-label={texts.pick}>
            <Group justify="space-between" mb={6}>
              <ActionIcon variant="subtle" size="sm" aria-label={texts.previousYear} disabled={year <= firstYear} onClick={() => setYear((value) => value - 1)}>
                <IconChevronLeft size={14} />
              </ActionIcon>
              <Text fw={600} size="sm" className="month-picker-year">
                {year}
              </Text>
              <ActionIcon variant="subtle" size="sm" aria-label={texts.nextYear} disabled={year >= lastYear} onClick={() => setYear((value) => value + 1)}>
                <IconChevronRight size={14} />
              </ActionIcon>
            </Group>
            <div className="month-picker-grid">
              {names.map((name, index) => {
                const value = key(index);
                const outside = (min !== undefined && value < min) || (max !== undefined && value > max);
                return (
                  <UnstyledButton
                    key={value}
                    className={`month-picker-month${value === month ? " selected" : ""}`}
                    disabled={outside}
                    aria-pressed={value === month}
                    data-month={value}
                    onClick={() => {
                      onPick(value);
                      close();
                    }}
                  >
                    {name}
                  </UnstyledButton>
                );
              })}
            </div>
            {custom && <RangeFields custom={custom} close={close} />}
          </div>
        </>
      )}
    </span>
  );
}
