// The period the finance month tab shows: a calendar month or a range of days chosen by the user.
import { addDays, addMonthsToMonth, daysBetween, firstOfMonth, isDate, lastOfMonth, monthOf } from "./dates";

export type FinancePeriod = { kind: "month"; month: string } | { kind: "range"; from: string; to: string };

/** A range of days, or null when a date is not a date or the end comes before the start. A range that
 * covers exactly one calendar month becomes that month, so it is labelled, moved and exported as one. */
export function periodOfRange(from: string, to: string): FinancePeriod | null {
  if (!isDate(from) || !isDate(to) || to < from) return null;
  const month = monthOf(from);
  if (from === firstOfMonth(month) && to === lastOfMonth(month)) return { kind: "month", month };
  return { kind: "range", from, to };
}

export function periodBounds(period: FinancePeriod): { from: string; to: string } {
  return period.kind === "month" ? { from: firstOfMonth(period.month), to: lastOfMonth(period.month) } : { from: period.from, to: period.to };
}

/** The period one step forward (1) or back (-1): a month by one month, a range by its own length in days. */
export function shiftPeriod(period: FinancePeriod, step: 1 | -1): FinancePeriod {
  if (period.kind === "month") return { kind: "month", month: addMonthsToMonth(period.month, step) };
  const length = daysBetween(period.from, period.to) + 1;
  return periodOfRange(addDays(period.from, step * length), addDays(period.to, step * length))!;
}
