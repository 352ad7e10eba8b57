// The finance page's header: the month and plan tabs, the period with its picker (month view only), the
// export of the period and the settings.
import { ActionIcon, Group, SegmentedControl } from "@mantine/core";
import IconChevronLeft from "@tabler/icons-react/icons/IconChevronLeft";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import IconDownload from "@tabler/icons-react/icons/IconDownload";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { periodBounds, periodOfRange, shiftPeriod } from "../../../lib/finance/period";
import { useDictionary } from "../../common/use-dictionary";
import { MonthPicker } from "../personal/MonthPicker";
import { HeaderAction } from "../personal/HeaderAction";
import type { FinancePeriodView } from "./use-finance-period";

export type FinanceTab = "month" | "plan";

export interface FinanceHeaderProps {
  tab: FinanceTab;
  setTab(tab: FinanceTab): void;
  view: FinancePeriodView;
  locale: "ru" | "en";
  onExport(): void;
  onSettings(): void;
}

export function FinanceHeader({ tab, setTab, view, locale, onExport, onSettings }: FinanceHeaderProps) {
  const texts = useDictionary().finance;
  const { period, setPeriod, month, bounds, label: periodLabel, firstPickable, lastAllowed, lastDay } = view;
  return (
    <div className="section-header finance-header">
      <h2>{texts.title}</h2>
      <SegmentedControl
        size="xs"
        value={tab}
        onChange={(value) => setTab(value as FinanceTab)}
        data={[
          { value: "month", label: <span className="finance-tab-month">{texts.plan.monthTab}</span> },
          { value: "plan", label: <span className="finance-tab-plan">{texts.plan.planTab}</span> },
        ]}
        aria-label={texts.plan.viewTabs}
      />
      {tab === "month" && (
        <Group gap={2}>
          <ActionIcon
            variant="subtle"
            aria-label={month === null ? texts.header.previousPeriod : texts.header.previousMonth}
            onClick={() => setPeriod(shiftPeriod(period, -1))}
          >
            <IconChevronLeft size={16} />
          </ActionIcon>
          <MonthPicker
            className="finance-period"
            month={month}
            year={Number(bounds.from.slice(0, 4))}
            label={periodLabel}
            locale={locale}
            texts={{ pick: texts.header.pickPeriod, previousYear: texts.header.previousYear, nextYear: texts.header.nextYear }}
            onPick={(picked) => setPeriod({ kind: "month", month: picked })}
            min={firstPickable}
            max={lastAllowed}
            custom={{
              texts: { title: texts.header.customPeriod, from: texts.header.from, to: texts.header.to, show: texts.header.show },
              ...bounds,
              max: lastDay,
              onRange: (from, to) => {
                const picked = to <= lastDay ? periodOfRange(from, to) : null;
                if (picked !== null) setPeriod(picked);
                return picked !== null;
              },
            }}
          />
          <ActionIcon
            variant="subtle"
            aria-label={month === null ? texts.header.nextPeriod : texts.header.nextMonth}
            disabled={periodBounds(shiftPeriod(period, 1)).to > lastDay}
            onClick={() => setPeriod(shiftPeriod(period, 1))}
          >
            <IconChevronRight size={16} />
          </ActionIcon>
        </Group>
      )}
      <span className="section-header-spacer" />
      <HeaderAction tip={texts.header.export} onClick={onExport} className="finance-export">
        <IconDownload size={18} />
      </HeaderAction>
      <HeaderAction tip={texts.header.settings} onClick={onSettings} className="finance-settings-button">
        <IconSettings size={18} />
      </HeaderAction>
    </div>
  );
}
