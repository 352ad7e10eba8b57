// The plan tab: the balance from the month's start through the forecast as a chart that works as a slider,
// the bars by month, and what comes (plans to record, regular payments to make plans of).
import { useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Button, Group, SegmentedControl, Text } from "@mantine/core";
import { addDays, addMonthsToMonth, firstOfMonth, lastOfMonth, monthOf } from "../../../lib/finance/dates";
import { categoryOf, type FinanceState } from "../../../lib/finance/model";
import { balanceForecast, balanceHistory, planOccurrences, type PlanOccurrence } from "../../../lib/finance/ledger";
import type { makeConverter } from "../../../lib/finance/rates";
import type { FinanceVault } from "../../../lib/finance/store";
import { useDictionary } from "../../common/use-dictionary";
import type { Money } from "./money-view";
import { BarsCard, Suggestions } from "./PlanCards";

const CHART = { width: 640, height: 180, pad: 24 };

/** The chart's day after a key: Left and Right step from the selected day (or from the first forecast day),
 * Home and End jump to the ends, Escape clears (null); undefined for a key the chart does not take. */
export function chartKey(key: string, selected: number | null, firstForecast: number, last: number): number | null | undefined {
  const from = selected ?? firstForecast;
  if (key === "ArrowLeft") return Math.max(0, from - 1);
  if (key === "ArrowRight") return Math.min(last, from + 1);
  if (key === "Home") return 0;
  if (key === "End") return last;
  if (key === "Escape") return null;
  return undefined;
}

/** A round step near a third of the range (1, 2, 5 or 10 times a power of ten). */
export function chartStep(min: number, max: number): number {
  const span = Math.max(max - min, Math.abs(max) * 0.2, 10_000) / 3;
  const power = 10 ** Math.floor(Math.log10(span));
  return [1, 2, 5, 10].map((factor) => factor * power).reduce((best, step) => (Math.abs(step - span) < Math.abs(best - span) ? step : best));
}

export function PlanTab({
  state,
  store,
  today,
  locale,
  convert,
  money,
  onPlan,
  onAdd,
}: {
  state: FinanceState;
  store: FinanceVault;
  today: string;
  locale: "ru" | "en";
  convert: ReturnType<typeof makeConverter>;
  money: Money;
  onPlan: (occurrence: PlanOccurrence) => void;
  onAdd: () => void;
}) {
  const texts = useDictionary().finance.plan;
  const [period, setPeriod] = useState<"month" | "quarter" | "year">("quarter");
  const months = period === "month" ? 0 : period === "quarter" ? 2 : 11;
  const from = firstOfMonth(monthOf(today));
  const until = lastOfMonth(addMonthsToMonth(monthOf(today), months));
  const forecast = balanceForecast(state, { today, until, currency: state.mainCurrency, convert });
  const history = balanceHistory(state, { from, today, currency: state.mainCurrency, convert });
  const points = [...history, ...forecast.points.slice(1)];
  const values = points.map((point) => point.balance);
  const min = Math.min(...values, 0);
  const max = Math.max(...values, 0);
  const step = chartStep(min, max);
  const low = Math.floor(min / step) * step - (min % step === 0 ? step / 2 : 0);
  const high = Math.ceil(max / step) * step + (max % step === 0 ? step / 2 : 0);
  const x = (index: number) => CHART.pad + (index / Math.max(1, points.length - 1)) * (CHART.width - 2 * CHART.pad);
  const y = (value: number) => CHART.height - CHART.pad - ((value - low) / Math.max(1, high - low)) * (CHART.height - 2 * CHART.pad);
  const path = (list: { balance: number }[], offset: number) =>
    list.map((point, index) => `${index === 0 ? "M" : "L"}${x(index + offset).toFixed(1)},${y(point.balance).toFixed(1)}`).join(" ");
  const upcoming = planOccurrences(state, { from: addDays(today, -30), to: until, today });
  // The day the chart's slider shows: hovered with a mouse, dragged with a finger or pen, or chosen with keys.
  const [selected, setSelected] = useState<number | null>(null);
  const dragging = useRef(false);
  const todayIndex = Math.max(0, history.length - 1);
  const last = points.length - 1;
  const shown = selected === null || selected > last ? null : selected;
  const eventsOf = (index: number) => (index >= todayIndex ? (forecast.points[index - todayIndex]?.events ?? []) : []);
  const pointAt = (event: ReactPointerEvent<SVGSVGElement>) => {
    const box = event.currentTarget.getBoundingClientRect();
    const viewX = box.width === 0 ? 0 : ((event.clientX - box.left) / box.width) * CHART.width;
    const fraction = (viewX - CHART.pad) / (CHART.width - 2 * CHART.pad);
    return Math.min(last, Math.max(0, Math.round(fraction * last)));
  };
  const dayLabel = (date: string) => {
    const text = new Date(`${date}T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { day: "numeric", month: "long", timeZone: "UTC" });
    return date === today ? texts.todayOn(text) : text;
  };
  const shownEvents = shown === null ? [] : eventsOf(shown);
  const shownText =
    shown === null ? null : `${dayLabel(points[shown].date)}: ${money(points[shown].balance, state.mainCurrency, { whole: shown > todayIndex })}`;
  const activeIds = new Set(state.accounts.filter((account) => !account.archived).map((account) => account.id));
  const axis = new Intl.NumberFormat(locale === "en" ? "en-US" : "ru-RU", { notation: "compact", maximumFractionDigits: 1 });
  const grid = Array.from({ length: Math.floor((high - low) / step) + 1 }, (_, index) => Math.ceil(low / step) * step + index * step).filter(
    (value) => value <= high,
  );
  // A month line at each first day after the chart's start.
  const monthStarts = points.flatMap((point, index) => (index > 0 && point.date.endsWith("-01") ? [index] : []));
  // The forecast's lowest point; a forecast that never drops below today has none to mark.
  const lowestOffset = forecast.points.findIndex((point) => point.date === forecast.lowest.date);
  const lowestIndex = lowestOffset > 0 ? todayIndex + lowestOffset : null;
  const caption = texts.caption(forecast.days > 0 ? money(forecast.daily, state.mainCurrency, { whole: true }) : null, forecast.days);
  return (
    <div className="finance-plan">
      <SegmentedControl
        size="xs"
        value={period}
        onChange={(value) => setPeriod(value as "month" | "quarter" | "year")}
        data={(["month", "quarter", "year"] as const).map((value) => ({ value, label: texts.periods[value] }))}
        aria-label={texts.period}
      />
      <div className="section-card">
        <Text size="xs" c="dimmed">
          {texts.now}
        </Text>
        <Text fw={700}>{money(forecast.start)}</Text>
        <Text size="sm">≈ {money(forecast.end, state.mainCurrency, { whole: true })}</Text>
        {forecast.lowest.balance < forecast.end && (
          <Text size="sm" c={forecast.lowest.balance < 0 ? "red" : undefined}>
            {texts.lowest}: {money(forecast.lowest.balance, state.mainCurrency, { whole: true })} · {forecast.lowest.date}
          </Text>
        )}
        <svg
          className="finance-chart"
          viewBox={`0 0 ${CHART.width} ${CHART.height}`}
          role="slider"
          tabIndex={0}
          aria-label={texts.chartLabel}
          aria-valuemin={0}
          aria-valuemax={last}
          aria-valuenow={shown ?? todayIndex}
          aria-valuetext={shownText ?? texts.scrubHint}
          onKeyDown={(event) => {
            const next = chartKey(event.key, shown, todayIndex, last);
            if (next === undefined) return;
            event.preventDefault();
            setSelected(next);
          }}
          onPointerDown={(event) => {
            if (event.pointerType === "mouse") return;
            dragging.current = true;
            event.currentTarget.setPointerCapture?.(event.pointerId);
            setSelected(pointAt(event));
          }}
          onPointerMove={(event) => {
            if (event.pointerType === "mouse" || dragging.current) setSelected(pointAt(event));
          }}
          onPointerUp={() => (dragging.current = false)}
          onPointerCancel={() => (dragging.current = false)}
          onPointerLeave={(event) => event.pointerType === "mouse" && setSelected(null)}
        >
          {grid.map((value) => (
            <g key={value} className="finance-chart-grid">
              <line x1={CHART.pad} x2={CHART.width - CHART.pad} y1={y(value)} y2={y(value)} />
              <text x={CHART.pad + 2} y={y(value) - 2}>
                {axis.format(value / 100)}
              </text>
            </g>
          ))}
          {monthStarts.map((index) => (
            <line
              key={points[index].date}
              data-month={points[index].date.slice(0, 7)}
              x1={x(index)}
              x2={x(index)}
              y1={CHART.pad}
              y2={CHART.height - CHART.pad}
              className="finance-chart-month"
            />
          ))}
          <line x1={CHART.pad} x2={CHART.width - CHART.pad} y1={y(0)} y2={y(0)} className="finance-chart-zero" />
          {history.length > 0 && (
            <path
              d={`${path(history, 0)} L${x(history.length - 1).toFixed(1)},${y(low).toFixed(1)} L${x(0).toFixed(1)},${y(low).toFixed(1)} Z`}
              className="finance-chart-area"
            />
          )}
          <path d={path(history, 0)} className="finance-chart-past" />
          <path d={path(forecast.points, Math.max(0, history.length - 1))} className="finance-chart-forecast" />
          <line x1={x(history.length - 1)} x2={x(history.length - 1)} y1={CHART.pad} y2={CHART.height - CHART.pad} className="finance-chart-today" />
          {forecast.points.flatMap((point, offset) =>
            point.events.map((occurrence, order) => {
              const cx = x(todayIndex + offset);
              // Several payments on one day stack upwards from the day's balance so each stays visible.
              const cy = y(point.balance) - order * 9;
              const key = `${occurrence.plan.id}:${occurrence.date}`;
              return occurrence.plan.type === "income" ? (
                <circle key={key} data-plan={occurrence.plan.id} cx={cx} cy={cy} r={3.5} className="finance-chart-event income" />
              ) : (
                <rect key={key} data-plan={occurrence.plan.id} x={cx - 3.5} y={cy - 3.5} width={7} height={7} className="finance-chart-event expense" />
              );
            }),
          )}
          {lowestIndex !== null && (
            <g className="finance-chart-lowest" data-date={forecast.lowest.date}>
              <circle cx={x(lowestIndex)} cy={y(forecast.lowest.balance)} r={5} />
              <text x={x(lowestIndex)} y={Math.min(CHART.height - 4, y(forecast.lowest.balance) + 16)} textAnchor="middle">
                {texts.lowest}
              </text>
            </g>
          )}
          {shown !== null && (
            <g className="finance-chart-selected">
              <line x1={x(shown)} x2={x(shown)} y1={CHART.pad} y2={CHART.height - CHART.pad} />
              <circle cx={x(shown)} cy={y(points[shown].balance)} r={4} />
            </g>
          )}
        </svg>
        <Text size="xs" className="finance-chart-readout" aria-live="polite">
          {shownText ?? texts.scrubHint}
          {shownEvents.length > 0 &&
            ` · ${shownEvents[0].plan.counterparty ?? categoryOf(state, shownEvents[0].plan.categoryId)?.name ?? ""} ${money(shownEvents[0].plan.type === "income" ? shownEvents[0].plan.amount : -shownEvents[0].plan.amount, shownEvents[0].plan.currency, { sign: true })}`}
          {shownEvents.length > 1 && ` ${texts.moreEvents(shownEvents.length - 1)}`}
        </Text>
        <Text size="xs" c="dimmed">
          {caption}
        </Text>
      </div>
      <BarsCard state={state} today={today} period={period} locale={locale} convert={convert} />
      <div className="section-card">
        <Group justify="space-between">
          <Text fw={600} size="sm">
            {texts.upcoming}
          </Text>
          <Button size="compact-xs" variant="light" onClick={onAdd}>
            {texts.add}
          </Button>
        </Group>
        {upcoming.length === 0 && (
          <Text size="sm" c="dimmed">
            {texts.empty}
          </Text>
        )}
        {upcoming.map((occurrence) => (
          <button key={`${occurrence.plan.id}:${occurrence.date}`} type="button" className="finance-operation" onClick={() => onPlan(occurrence)}>
            <span className="finance-operation-text">
              <span className="finance-operation-title">{occurrence.plan.counterparty ?? categoryOf(state, occurrence.plan.categoryId)?.name}</span>
              <span className="finance-operation-meta">
                {occurrence.date} · {texts.repeats[occurrence.plan.repeat]}
                {occurrence.overdue ? ` · ${texts.notRecorded}` : ""}
                {activeIds.has(occurrence.plan.accountId) ? "" : ` · ${texts.archived}`}
              </span>
            </span>
            <span className="finance-operation-amount">
              {money(occurrence.plan.type === "income" ? occurrence.plan.amount : -occurrence.plan.amount, occurrence.plan.currency, { sign: true })}
            </span>
          </button>
        ))}
        <Suggestions state={state} store={store} today={today} locale={locale} money={money} />
      </div>
    </div>
  );
}
