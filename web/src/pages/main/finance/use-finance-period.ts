// The period the month view shows: a month (the current one at first) or a custom range, its bounds and its
// label, and how far the picker reaches (from the earliest operation's year to the end of next year).
import { useMemo, useState } from "react";
import { formatDay, lastOfMonth, monthOf } from "../../../lib/finance/dates";
import type { Operation } from "../../../lib/finance/model";
import { periodBounds, type FinancePeriod } from "../../../lib/finance/period";

const rangeDate = (date: string, locale: "ru" | "en") => formatDay(date, locale, { day: "numeric", month: "short", year: "numeric" });

const monthName = (month: string, locale: "ru" | "en") => {
  const text = formatDay(month, locale, { month: "long", year: "numeric" });
  return text.charAt(0).toUpperCase() + text.slice(1).replace(" г.", "");
};

export function useFinancePeriod(today: string, operations: readonly Operation[], locale: "ru" | "en") {
  const [period, setPeriod] = useState<FinancePeriod>({ kind: "month", month: monthOf(today) });
  // The month shown, or null while a custom range is shown.
  const month = period.kind === "month" ? period.month : null;
  const bounds = periodBounds(period);
  const lastAllowed = `${Number(today.slice(0, 4)) + 1}-12`;
  const lastDay = lastOfMonth(lastAllowed);
  const label = period.kind === "month" ? monthName(period.month, locale) : `${rangeDate(period.from, locale)} – ${rangeDate(period.to, locale)}`;
  // The picker's years run from the year of the earliest operation.
  const firstPickable = useMemo(
    () => `${operations.reduce((earliest, operation) => (operation.date < earliest ? operation.date : earliest), today).slice(0, 4)}-01`,
    [operations, today],
  );
  return { period, setPeriod, month, bounds, label, lastAllowed, lastDay, firstPickable };
}

export type FinancePeriodView = ReturnType<typeof useFinancePeriod>;
