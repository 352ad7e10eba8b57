// The finance page: the month (what is due, the balance, the categories, the feed), the plan (the forecast and
// what comes), the operation form and the settings, inside the section frame with its own conversation.
import { useMemo, useState } from "react";
import { Button, Group, Text } from "@mantine/core";
import { addDays, localDate, monthOf } from "../../../lib/finance/dates";
import { displayMoney } from "../../../lib/finance/money";
import { categoryOf, type FinanceState, type Operation } from "../../../lib/finance/model";
import { accountBalances, monthSummary } from "../../../lib/finance/ledger";
import { makeConverter } from "../../../lib/finance/rates";
import type { FinanceVault } from "../../../lib/finance/store";
import { openPath } from "../../../lib/wrappers";
import { currentLanguage } from "../../../lib/i18n/language";
import type { Engine } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { SectionFrame, useSeenSince, useSyncCadence, useVault } from "../personal/SectionFrame";
import { EmptySection } from "../personal/EmptySection";
import { exportWorkbook } from "./export";
import { OperationForm, type FormTarget } from "./OperationForm";
import { FinanceSettings } from "./FinanceSettings";
import { CategoriesPage } from "./CategoriesPage";
import { FinanceHeader, type FinanceTab } from "./FinanceHeader";
import { BalanceCard, CategoriesCard, DueCard } from "./MonthCards";
import { Feed, FeedTools } from "./Feed";
import { FutureMonth } from "./PlanCards";
import { PlanTab } from "./PlanTab";
import { useFeedFilters } from "./use-feed-filters";
import { useFinancePeriod } from "./use-finance-period";
import { useRates } from "./use-rates";
import "./finance.css";

export interface FinancePageProps {
  store: FinanceVault;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** Opens the billing page (the top-up action when credits ran out). */
  openBilling?: () => void;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

const SEEN_KEY = "nivora-finance-seen-v1";

export function FinancePage({ store, engine, tasks, chats, track, openBilling }: FinancePageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.finance;
  const locale = currentLanguage() === "en" ? "en" : "ru";
  useVault(store);
  useSyncCadence(store);
  const state: FinanceState = store.state;
  const rates = useRates();
  const seen = useSeenSince(SEEN_KEY);
  const today = localDate();
  const current = monthOf(today);
  const [tab, setTab] = useState<FinanceTab>("month");
  const view = useFinancePeriod(today, state.operations, locale);
  const { period, month, bounds } = view;
  const [form, setForm] = useState<FormTarget | null>(null);
  const [settings, setSettings] = useState(false);
  const [categoriesOpen, setCategoriesOpen] = useState(false);
  const filters = useFeedFilters(state);
  const [status, setStatus] = useState<{ text: string; path?: string } | null>(null);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [ownTaskRecords, setOwnTaskRecords] = useState<Set<string>>(new Set());
  const money = (kopecks: number, currency = state.mainCurrency, options: { sign?: boolean; whole?: boolean } = {}) =>
    displayMoney(kopecks, currency, locale, options);
  const convert = useMemo(() => makeConverter(rates, state.mainCurrency), [rates, state.mainCurrency]);
  const summary = useMemo(
    () => monthSummary(state, monthOf(bounds.from), { today, convert, ...(period.kind === "range" ? { range: bounds } : {}) }),
    [state, period, today, convert],
  );
  const active = accountBalances(state).filter((item) => !item.account.archived);
  const isFresh = (operation: Operation) => ownTaskRecords.has(operation.id) || (operation.source === "agent" && operation.createdAt > seen);

  const openNew = (date?: string) => {
    if (active.length === 0) {
      setSettings(true);
      return;
    }
    setForm({ kind: "new", ...(date ? { date } : {}) });
  };

  const exportPeriod = async (all: boolean) => {
    const outcome = await exportWorkbook(state, all ? null : bounds, all ? texts.export.allFile : texts.export.monthFile(view.label));
    if (outcome === null) return;
    setStatus("error" in outcome ? { text: `${texts.export.failed} ${outcome.error}` } : { text: texts.export.saved, path: outcome.path });
  };

  const header = (
    <FinanceHeader tab={tab} setTab={setTab} view={view} locale={locale} onExport={() => void exportPeriod(false)} onSettings={() => setSettings(true)} />
  );

  const describe = (id: string) => {
    const record = store.state.byId.get(id);
    if (record === undefined) return null;
    if (record.kind === "operation")
      return {
        id,
        title: record.counterparty ?? categoryOf(store.state, record.categoryId)?.name ?? texts.feed.expense,
        line: money(record.type === "income" ? record.amount : -record.amount, record.currency, { sign: true }),
      };
    if (record.kind === "plan")
      return {
        id,
        title: record.counterparty ?? categoryOf(store.state, record.categoryId)?.name ?? texts.recorded.planned,
        line: `${record.date} · ${money(record.amount, record.currency)}`,
      };
    if (record.kind === "account") return { id, title: record.name };
    return null;
  };

  return (
    <SectionFrame
      section="finance"
      store={store}
      engine={engine}
      tasks={tasks}
      chats={chats}
      texts={{ ...texts.field, manualTitle: texts.field.manualTitle }}
      offline={texts.offline}
      header={header}
      supersededBanner
      onManual={() => openNew()}
      {...(openBilling ? { onTopUp: openBilling } : {})}
      describe={describe}
      onEdit={(id) => {
        const record = store.state.byId.get(id);
        if (record?.kind === "operation") setForm({ kind: "edit", operation: record });
        if (record?.kind === "plan") setForm({ kind: "plan", plan: record });
      }}
      draft={draft}
      onTaskRecords={(ids) => setOwnTaskRecords((known) => new Set([...known, ...ids]))}
    >
      {status !== null && (
        <div className="section-banner" role="status" data-kind="export">
          <Text size="sm">{status.text}</Text>
          <Group gap={4}>
            {status.path && (
              <Button size="xs" variant="light" onClick={() => void openPath(status.path!).catch(() => undefined)}>
                {texts.export.open}
              </Button>
            )}
            <Button size="xs" variant="subtle" onClick={() => setStatus(null)}>
              {texts.export.dismiss}
            </Button>
          </Group>
        </div>
      )}
      {tab === "month" ? (
        state.operations.length === 0 && state.plans.length === 0 ? (
          <EmptySection
            title={texts.empty.title}
            body={texts.empty.body}
            examples={texts.empty.examples}
            onExample={(text) => setDraft({ text, at: Date.now() })}
          >
            <Text size="xs" c="dimmed">
              {texts.empty.price}
            </Text>
          </EmptySection>
        ) : month !== null && month > current ? (
          <FutureMonth state={state} month={month} today={today} convert={convert} money={money} />
        ) : (
          <div className="finance-month">
            {month === current && <DueCard state={state} store={store} today={today} money={money} />}
            <div className="finance-columns">
              <div className="finance-left">
                <BalanceCard state={state} summary={summary} rates={rates} today={today} month={month} money={money} />
                <CategoriesCard
                  state={state}
                  summary={summary}
                  money={money}
                  selected={filters.categoryFilter}
                  onSelect={(id) => filters.setCategoryFilter((now) => (now === id ? null : id))}
                />
              </div>
              <div className="finance-feed section-card">
                <FeedTools state={state} filters={filters} accounts={active.map((item) => ({ value: item.account.id, label: item.account.name }))} />
                <Feed
                  state={state}
                  days={summary.days}
                  today={today}
                  money={money}
                  fresh={isFresh}
                  filter={filters.matches}
                  accountFilter={filters.accountFilter}
                  onOpen={(operation) => setForm({ kind: "edit", operation })}
                />
              </div>
            </div>
          </div>
        )
      ) : (
        <PlanTab
          state={state}
          store={store}
          today={today}
          locale={locale}
          convert={convert}
          money={money}
          onPlan={(occurrence) => setForm({ kind: "plan", plan: occurrence.plan })}
          onAdd={() => setForm({ kind: "new", date: addDays(today, 1) })}
        />
      )}
      {form !== null && <OperationForm state={state} store={store} target={form} locale={locale} onClose={() => setForm(null)} track={track} />}
      {settings && (
        <>
          <div
            className="section-scrim"
            onClick={() => {
              setSettings(false);
              setCategoriesOpen(false);
            }}
          />
          {categoriesOpen ? (
            <aside className="section-panel finance-settings" aria-label={texts.categoriesView.title}>
              <CategoriesPage state={state} store={store} onBack={() => setCategoriesOpen(false)} />
            </aside>
          ) : (
            <FinanceSettings
              state={state}
              store={store}
              locale={locale}
              onClose={() => setSettings(false)}
              onExportAll={() => void exportPeriod(true)}
              onErase={() => store.erase()}
              onAccountCreated={() => {
                setSettings(false);
                setForm({ kind: "new" });
              }}
              onCategories={() => setCategoriesOpen(true)}
            />
          )}
        </>
      )}
    </SectionFrame>
  );
}
