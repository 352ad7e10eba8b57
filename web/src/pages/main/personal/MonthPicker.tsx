// The month label of a section header that opens a picker: year arrows and the 12 months of the year shown,
// within the years and months the section allows.
import { useState } from "react";
import { ActionIcon, Group, Text, UnstyledButton } from "@mantine/core";
import IconChevronLeft from "@tabler/icons-react/icons/IconChevronLeft";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";

export interface MonthPickerTexts {
  pick: string;
  previousYear: string;
  nextYear: string;
}

export interface MonthPickerProps {
  /** The month shown, "YYYY-MM". */
  month: string;
  label: string;
  locale: "ru" | "en";
  texts: MonthPickerTexts;
  onPick: (month: string) => void;
  /** The first and last months that can be picked ("YYYY-MM"); the year arrows stop at their years. */
  min?: string;
  max?: string;
  className?: string;
}

const MIN_YEAR = 1;
const MAX_YEAR = 9999;

export function MonthPicker({ month, label, locale, texts, onPick, min, max, className }: MonthPickerProps) {
  const [opened, setOpened] = useState(false);
  const [year, setYear] = useState(Number(month.slice(0, 4)));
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
          setYear(Number(month.slice(0, 4)));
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
          </div>
        </>
      )}
    </span>
  );
}
