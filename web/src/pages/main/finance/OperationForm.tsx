// The operation form: a new or edited expense, income, transfer or adjustment, and planned payments (a date after
// today makes a plan); amounts typed as the person writes them, categories as chips, the counterparty's rule.
import { useMemo, useState } from "react";
import { Button, Checkbox, Chip, Group, Modal, SegmentedControl, Select, Stack, Text, TextInput } from "@mantine/core";
import { newId } from "../../../lib/ids";
import { addDays, localDate } from "../../../lib/finance/dates";
import { amountInputText, displayMoney, normalizeText, parseAmountInput } from "../../../lib/finance/money";
import {
  activeAccounts,
  visibleCategories,
  type Account,
  type Direction,
  type FinanceState,
  type Operation,
  type Plan,
  type PlanRepeat,
  type Rule,
} from "../../../lib/finance/model";
import { defaultAccount } from "../../../lib/finance/ledger";
import type { FinanceVault } from "../../../lib/finance/store";
import { useDictionary } from "../../common/use-dictionary";
import { CategoryIcon } from "./icons";
import { ConfirmBlock } from "../personal/ConfirmBlock";
import { FormFooter } from "../personal/FormFooter";

export type FormTarget = { kind: "new"; date?: string; plan?: boolean } | { kind: "edit"; operation: Operation } | { kind: "plan"; plan: Plan };

type Kind = "expense" | "income" | "transfer" | "adjust";
const BIG = 100_000_000;
const CHIPS = 7;

export interface OperationFormProps {
  state: FinanceState;
  store: FinanceVault;
  target: FormTarget;
  locale: "ru" | "en";
  onClose: () => void;
  onSaved?: () => void;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

export function OperationForm({ state, store, target, locale, onClose, onSaved, track }: OperationFormProps) {
  const dictionary = useDictionary();
  const texts = dictionary.finance.form;
  const today = localDate();
  const editing = target.kind === "edit" ? target.operation : null;
  const editingPlan = target.kind === "plan" ? target.plan : null;
  const accounts = activeAccounts(state);
  const initialAccount = editing?.accountId ?? editingPlan?.accountId ?? defaultAccount(state)?.id ?? "";
  const [kind, setKind] = useState<Kind>(editing?.type ?? editingPlan?.type ?? "expense");
  const [amount, setAmount] = useState(() => {
    const value = editing ? (editing.type === "adjust" ? (editing.delta ?? 0) : editing.amount) : (editingPlan?.amount ?? null);
    return value === null ? "" : amountInputText(value, locale);
  });
  const [categoryId, setCategoryId] = useState<string | undefined>(editing?.categoryId ?? editingPlan?.categoryId);
  const [allCategories, setAllCategories] = useState(false);
  const [date, setDate] = useState(editing?.date ?? editingPlan?.date ?? (target.kind === "new" ? (target.date ?? today) : today));
  const [repeat, setRepeat] = useState<PlanRepeat>(editingPlan?.repeat ?? "none");
  const [accountId, setAccountId] = useState(initialAccount);
  const [toAccountId, setToAccountId] = useState(editing?.toAccountId ?? "");
  const [toAmount, setToAmount] = useState(editing?.toAmount !== undefined ? amountInputText(editing.toAmount, locale) : "");
  const [counterparty, setCounterparty] = useState(editing?.counterparty ?? editingPlan?.counterparty ?? "");
  const [note, setNote] = useState(editing?.note ?? editingPlan?.note ?? "");
  const [makeRule, setMakeRule] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [askBig, setAskBig] = useState(false);
  const [askDelete, setAskDelete] = useState(false);

  const account = accounts.find((item) => item.id === accountId) ?? state.accounts.find((item) => item.id === accountId);
  const target2 = accounts.find((item) => item.id === toAccountId);
  const isPlan = editingPlan !== null || (editing === null && date > today);
  const direction: Direction = kind === "income" ? "income" : "expense";
  const categories = useMemo(() => {
    const list = visibleCategories(state, direction);
    const current = state.categories.find((item) => item.id === categoryId);
    return current !== undefined && !list.includes(current) ? [...list, current] : list;
  }, [state, direction, categoryId]);
  const shown = allCategories ? categories : categories.slice(0, CHIPS);
  const maxDate = editing ? addDays(today, 1) : addDays(today, 366);
  const signed = kind === "adjust";

  const ruleFor = (name: string): Rule | undefined => {
    const text = normalizeText(name);
    return state.rules
      .filter((rule) => text.includes(normalizeText(rule.counterpartyContains)))
      .sort((a, b) => b.counterpartyContains.length - a.counterpartyContains.length)[0];
  };
  const onCounterparty = (value: string) => {
    setCounterparty(value);
    if (editing !== null || editingPlan !== null) return;
    const rule = ruleFor(value);
    const category = rule === undefined ? undefined : state.categories.find((item) => item.id === rule.categoryId);
    if (category !== undefined && category.direction === direction) setCategoryId(category.id);
  };
  const ruleOffered =
    !isPlan &&
    (kind === "expense" || kind === "income") &&
    counterparty.trim() !== "" &&
    categoryId !== undefined &&
    (editing === null || editing.categoryId !== categoryId || editing.counterparty !== counterparty);

  const save = async (confirmedBig = false) => {
    setError(null);
    const kopecks = parseAmountInput(amount, signed);
    if (kopecks === null || (!signed && kopecks <= 0)) return setError(texts.errors.amount);
    if (date === "" || date > maxDate) return setError(texts.errors.date);
    if (account === undefined) return setError(texts.errors.account);
    const changedAmount = editing === null ? true : Math.abs(kopecks) !== editing.amount;
    if (!confirmedBig && changedAmount && Math.abs(kopecks) > BIG) return setAskBig(true);
    const now = Date.now();
    let toAmountValue: number | undefined;
    if (kind === "transfer") {
      if (target2 === undefined) return setError(texts.errors.account);
      if (target2.id === account.id) return setError(texts.errors.sameAccount);
      if (target2.currency !== account.currency) {
        const value = parseAmountInput(toAmount);
        if (value === null || value <= 0) return setError(texts.errors.toAmount);
        toAmountValue = value;
      }
    }
    const common = {
      ...(counterparty.trim() ? { counterparty: counterparty.trim().slice(0, 200) } : {}),
      ...(note.trim() ? { note: note.trim().slice(0, 1000) } : {}),
    };
    try {
      if (isPlan && kind !== "adjust") {
        const planKind: Direction = kind === "income" ? "income" : "expense";
        const plan: Plan = {
          kind: "plan",
          id: editingPlan?.id ?? newId(),
          updatedAt: now,
          type: planKind,
          accountId: account.id,
          amount: Math.abs(kopecks),
          currency: account.currency,
          ...(categoryId ? { categoryId } : {}),
          ...common,
          date,
          repeat,
          ...(editingPlan?.until ? { until: editingPlan.until } : {}),
          ...(editingPlan?.skipped ? { skipped: editingPlan.skipped } : {}),
          source: editingPlan?.source ?? "form",
          createdAt: editingPlan?.createdAt ?? now,
        };
        await store.put(plan);
      } else {
        const base = {
          kind: "operation" as const,
          id: editing?.id ?? newId(),
          updatedAt: now,
          accountId: account.id,
          date,
          ...(editing?.time && editing.date === date ? { time: editing.time } : {}),
          currency: account.currency,
          ...common,
          source: editing?.source ?? "form",
          ...(editing?.transferPairId ? { transferPairId: editing.transferPairId } : {}),
          createdAt: editing?.createdAt ?? now,
        };
        const operation: Operation =
          kind === "adjust"
            ? {
                ...base,
                type: "adjust",
                amount: Math.abs(kopecks),
                delta: editing?.type === "adjust" ? Math.sign(editing.delta ?? 1) * Math.abs(kopecks) : kopecks,
              }
            : kind === "transfer"
              ? { ...base, type: "transfer", amount: kopecks, toAccountId: target2!.id, ...(toAmountValue !== undefined ? { toAmount: toAmountValue } : {}) }
              : { ...base, type: kind, amount: kopecks, ...(categoryId ? { categoryId } : {}) };
        await store.put(operation);
        if (editing === null) track?.("finance_entry", { source: "form" });
        if (makeRule && ruleOffered && categoryId) {
          const contains = normalizeText(counterparty);
          const equal = state.rules.find((rule) => normalizeText(rule.counterpartyContains) === contains);
          if (equal === undefined || equal.categoryId !== categoryId) {
            await store.put({ kind: "rule", id: equal?.id ?? newId(), updatedAt: now, counterpartyContains: contains, categoryId, origin: "edit" });
          }
        }
      }
      void store.sync().catch(() => undefined);
      onSaved?.();
      onClose();
    } catch {
      setError(texts.errors.save);
    }
  };

  const remove = async () => {
    const record = editing ?? editingPlan;
    if (record === null) return;
    try {
      await store.remove(record.id, record.kind);
      void store.sync().catch(() => undefined);
      onClose();
    } catch {
      setError(texts.errors.save);
    }
  };

  const accountLabel = (item: Account) => `${item.name}${item.last4 ? ` *${item.last4}` : ""} · ${item.currency}`;
  const kinds = (isPlan ? ["expense", "income"] : ["expense", "income", "transfer"]) as Kind[];
  const title = editingPlan !== null ? texts.planTitle : editing !== null ? texts.editTitle : isPlan ? texts.planTitle : texts.newTitle;
  const sign = kind === "adjust" ? "" : kind === "income" ? "+" : kind === "expense" ? "−" : "";

  return (
    <Modal opened onClose={onClose} title={title} size="md" className="finance-form">
      <Stack gap="sm">
        {kind !== "adjust" && (
          <SegmentedControl
            aria-label={texts.kind}
            value={kind}
            onChange={(value) => setKind(value as Kind)}
            data={kinds.map((value) => ({ value, label: texts.kinds[value as "expense" | "income" | "transfer"] }))}
          />
        )}
        <TextInput
          label={kind === "adjust" ? texts.adjust : texts.amount}
          className="finance-amount"
          leftSection={<Text size="sm">{sign}</Text>}
          rightSection={<Text size="sm">{account ? displayMoney(0, account.currency, locale).replace(/[\d\s.,−-]/g, "") : "₽"}</Text>}
          inputMode="decimal"
          value={amount}
          data-autofocus
          onChange={(event) => setAmount(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") void save();
          }}
        />
        {(kind === "expense" || kind === "income") && (
          <div>
            <Text size="sm" fw={500} mb={4}>
              {texts.category}
            </Text>
            <Chip.Group value={categoryId ?? ""} onChange={(value) => setCategoryId(typeof value === "string" && value !== "" ? value : undefined)}>
              <Group gap={6}>
                {shown.map((category) => (
                  <Chip key={category.id} value={category.id} size="xs" icon={<CategoryIcon name={category.icon} size={12} />}>
                    {category.name}
                  </Chip>
                ))}
              </Group>
            </Chip.Group>
            {categories.length > CHIPS && (
              <Button size="compact-xs" variant="subtle" mt={4} onClick={() => setAllCategories((all) => !all)}>
                {allCategories ? texts.fewerCategories : texts.allCategories}
              </Button>
            )}
          </div>
        )}
        <TextInput
          label={texts.date}
          type="date"
          value={date}
          max={maxDate}
          className="finance-date"
          onChange={(event) => {
            const value = event.currentTarget.value;
            setDate(value);
            // A new transfer moved into the future becomes a planned expense: plans have no transfers.
            if (editing === null && value > today && kind === "transfer") setKind("expense");
          }}
        />
        {isPlan && (
          <Select
            label={texts.repeat}
            value={repeat}
            onChange={(value) => setRepeat((value ?? "none") as PlanRepeat)}
            data={(["none", "week", "month", "year"] as const).map((value) => ({ value, label: texts.repeats[value] }))}
            allowDeselect={false}
          />
        )}
        <Select
          label={kind === "transfer" ? texts.fromAccount : texts.account}
          value={accountId}
          onChange={(value) => setAccountId(value ?? "")}
          data={accounts.map((item) => ({ value: item.id, label: accountLabel(item) }))}
          allowDeselect={false}
        />
        {kind === "transfer" && (
          <>
            <Select
              label={texts.toAccount}
              value={toAccountId}
              onChange={(value) => setToAccountId(value ?? "")}
              data={accounts.filter((item) => item.id !== accountId).map((item) => ({ value: item.id, label: accountLabel(item) }))}
            />
            {target2 !== undefined && account !== undefined && target2.currency !== account.currency && (
              <TextInput
                label={`${texts.received}, ${target2.currency}`}
                value={toAmount}
                inputMode="decimal"
                onChange={(event) => setToAmount(event.currentTarget.value)}
              />
            )}
          </>
        )}
        {kind !== "transfer" && (
          <TextInput
            label={texts.where}
            placeholder={texts.wherePlaceholder}
            value={counterparty}
            onChange={(event) => onCounterparty(event.currentTarget.value)}
            className="finance-counterparty"
          />
        )}
        <TextInput label={texts.note} placeholder={texts.optional} value={note} onChange={(event) => setNote(event.currentTarget.value)} />
        {ruleOffered && (
          <Checkbox label={texts.rule} description={texts.ruleHint} checked={makeRule} onChange={(event) => setMakeRule(event.currentTarget.checked)} />
        )}
        {isPlan && (
          <Text size="xs" c="dimmed">
            {texts.planNote}
          </Text>
        )}
        {error !== null && (
          <Text size="sm" c="red" role="alert">
            {error}
          </Text>
        )}
        {askBig && (
          <div className="finance-confirm" role="alertdialog">
            <Text size="sm" fw={600}>
              {texts.bigTitle}
            </Text>
            <Text size="sm">{texts.bigMessage(displayMoney(Math.abs(parseAmountInput(amount, signed) ?? 0), account?.currency ?? "RUB", locale))}</Text>
            <Group gap={6} mt={6}>
              <Button size="xs" onClick={() => void save(true)}>
                {texts.bigConfirm}
              </Button>
              <Button size="xs" variant="default" onClick={() => setAskBig(false)}>
                {texts.cancel}
              </Button>
            </Group>
          </div>
        )}
        {askDelete && (
          <ConfirmBlock
            className="finance-confirm"
            title={editingPlan ? texts.deletePlanTitle : texts.deleteTitle}
            message={editingPlan ? texts.deletePlanMessage : texts.deleteMessage}
            confirm={texts.deleteConfirm}
            cancel={texts.cancel}
            onConfirm={() => void remove()}
            onCancel={() => setAskDelete(false)}
          />
        )}
        <FormFooter
          deleteLabel={editing !== null || editingPlan !== null ? (editingPlan ? texts.deletePlan : texts.delete) : null}
          onDelete={() => setAskDelete(true)}
          cancel={texts.cancel}
          onCancel={onClose}
          save={editing !== null || editingPlan !== null ? texts.save : texts.record}
          onSave={() => void save()}
          saveClassName="finance-save"
        />
      </Stack>
    </Modal>
  );
}
