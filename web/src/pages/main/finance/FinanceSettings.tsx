// The finance settings panel: accounts with their balances (adjusted, renamed, archived, deleted), the accounting
// switches, the way to the categories page, the rules, and the data (export everything, erase everything).
import { useState } from "react";
import { ActionIcon, Button, Group, Menu, Select, Stack, Switch, Text, TextInput, UnstyledButton } from "@mantine/core";
import IconDots from "@tabler/icons-react/icons/IconDots";
import IconTrash from "@tabler/icons-react/icons/IconTrash";
import IconX from "@tabler/icons-react/icons/IconX";
import { newId } from "../../../lib/ids";
import { localDate } from "../../../lib/finance/dates";
import { CURRENCIES, amountInputText, displayMoney, parseAmountInput } from "../../../lib/finance/money";
import { accountBalances, accountUsage, currencyTotals } from "../../../lib/finance/ledger";
import { SETTINGS_ID, type Account, type AccountType, type FinanceState } from "../../../lib/finance/model";
import type { FinanceVault } from "../../../lib/finance/store";
import { useDictionary } from "../../common/use-dictionary";
import { ConfirmBlock } from "../personal/ConfirmBlock";

export interface FinanceSettingsProps {
  state: FinanceState;
  store: FinanceVault;
  locale: "ru" | "en";
  onClose: () => void;
  onExportAll: () => void;
  onErase: () => Promise<void>;
  /** Opens the form again after an account was created for it. */
  onAccountCreated?: () => void;
  /** Opens the categories page. */
  onCategories: () => void;
}

const TYPES: AccountType[] = ["card", "cash", "deposit", "other"];

export function FinanceSettings({ state, store, locale, onClose, onExportAll, onErase, onAccountCreated, onCategories }: FinanceSettingsProps) {
  const dictionary = useDictionary();
  const texts = dictionary.finance.settings;
  const [adding, setAdding] = useState(state.accounts.filter((account) => !account.archived).length === 0);
  const [name, setName] = useState("");
  const [type, setType] = useState<AccountType>("card");
  const [currency, setCurrency] = useState(state.mainCurrency);
  const [opening, setOpening] = useState("0");
  const [editingBalance, setEditingBalance] = useState<string | null>(null);
  const [balanceText, setBalanceText] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [renameText, setRenameText] = useState("");
  const [deleting, setDeleting] = useState<Account | null>(null);
  const [erasing, setErasing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [cushion, setCushion] = useState(state.cushion > 0 ? amountInputText(state.cushion, locale) : "");
  const balances = accountBalances(state, { includeArchived: true });
  const active = balances.filter((item) => !item.account.archived);
  const archived = balances.filter((item) => item.account.archived);
  const sync = () => void store.sync().catch(() => undefined);
  const money = (kopecks: number, code: string) => displayMoney(kopecks, code, locale);

  const saveSettings = async (fields: Partial<{ mainCurrency: string; receiptAutoRecord: boolean; cushion: number }>) => {
    const current = state.settings ?? { kind: "settings" as const, id: SETTINGS_ID, updatedAt: 0, mainCurrency: state.mainCurrency };
    const next = { ...current, ...fields };
    if (next.cushion === 0) delete next.cushion;
    if (next.receiptAutoRecord === false) delete next.receiptAutoRecord;
    await store.put(next);
    sync();
  };

  const addAccount = async () => {
    const balance = parseAmountInput(opening || "0", true);
    if (name.trim() === "" || balance === null) return setError(dictionary.finance.form.errors.save);
    await store.put({ kind: "account", id: newId(), updatedAt: 0, name: name.trim().slice(0, 80), type, currency, openingBalance: balance, source: "manual" });
    sync();
    setAdding(false);
    setName("");
    setOpening("0");
    onAccountCreated?.();
  };

  const adjust = async (account: Account, current: number) => {
    const target = parseAmountInput(balanceText, true);
    if (target === null) return setError(dictionary.finance.form.errors.amount);
    const delta = target - current;
    if (delta !== 0) {
      const now = Date.now();
      await store.put({
        kind: "operation",
        id: newId(),
        updatedAt: now,
        type: "adjust",
        accountId: account.id,
        date: localDate(),
        amount: Math.abs(delta),
        delta,
        currency: account.currency,
        source: "form",
        createdAt: now,
      });
      sync();
    }
    setEditingBalance(null);
  };

  const deleteAccount = async (account: Account) => {
    const usage = accountUsage(state, account.id);
    await store
      .writeThrough(async () => {
        for (const record of [...usage.operations, ...usage.plans]) await store.remove(record.id, record.kind);
        await store.remove(account.id, "account");
      })
      .catch(() => setError(dictionary.finance.form.errors.save));
    setDeleting(null);
  };

  return (
    <aside className="section-panel finance-settings" aria-label={texts.title}>
      <Group justify="space-between">
        <Text fw={600}>{texts.title}</Text>
        <ActionIcon variant="subtle" aria-label={texts.close} onClick={onClose}>
          <IconX size={16} />
        </ActionIcon>
      </Group>
      <div>
        <Text size="xs" c="dimmed">
          {texts.total}
        </Text>
        {currencyTotals(active, state.mainCurrency).map((item) => (
          <Text key={item.currency} fw={600}>
            {money(item.balance, item.currency)}
          </Text>
        ))}
      </div>
      <Stack gap={6}>
        <Text fw={600} size="sm">
          {texts.accounts}
        </Text>
        {active.map(({ account, balance }) => (
          <div key={account.id} className="finance-account-row">
            {renaming === account.id ? (
              <TextInput
                size="xs"
                value={renameText}
                maxLength={80}
                onChange={(event) => setRenameText(event.currentTarget.value.slice(0, 80))}
                onKeyDown={(event) => {
                  if (event.key === "Enter")
                    void store.put({ ...account, name: renameText.trim().slice(0, 80) || account.name }).then(() => (setRenaming(null), sync()));
                  if (event.key === "Escape") setRenaming(null);
                }}
              />
            ) : (
              <Text size="sm">
                {account.name}
                {account.last4 ? ` *${account.last4}` : ""} · {texts.accountTypes[account.type]}
              </Text>
            )}
            {editingBalance === account.id ? (
              <Group gap={4}>
                <TextInput size="xs" aria-label={texts.balanceNow} value={balanceText} onChange={(event) => setBalanceText(event.currentTarget.value)} />
                <Button size="compact-xs" onClick={() => void adjust(account, balance)}>
                  {texts.save}
                </Button>
                <Text size="xs" c="dimmed">
                  {parseAmountInput(balanceText, true) === balance ? texts.adjustSame : texts.adjustHint}
                </Text>
              </Group>
            ) : (
              <Button
                size="compact-sm"
                variant="subtle"
                onClick={() => {
                  setEditingBalance(account.id);
                  setBalanceText(amountInputText(balance, locale));
                }}
              >
                {money(balance, account.currency)}
              </Button>
            )}
            <Menu position="bottom-end">
              <Menu.Target>
                <ActionIcon variant="subtle" aria-label={texts.more}>
                  <IconDots size={16} />
                </ActionIcon>
              </Menu.Target>
              <Menu.Dropdown>
                <Menu.Item
                  onClick={() => {
                    setRenaming(account.id);
                    setRenameText(account.name);
                  }}
                >
                  {texts.rename}
                </Menu.Item>
                <Menu.Item onClick={() => void store.put({ ...account, archived: true }).then(sync)}>{texts.archive}</Menu.Item>
                <Menu.Item color="red" onClick={() => setDeleting(account)}>
                  {texts.deleteAccount}
                </Menu.Item>
              </Menu.Dropdown>
            </Menu>
          </div>
        ))}
        {archived.length > 0 && (
          <>
            <Text size="xs" c="dimmed">
              {texts.archived}
            </Text>
            {archived.map(({ account, balance }) => (
              <Group key={account.id} justify="space-between">
                <Text size="sm">
                  {account.name} · {money(balance, account.currency)}
                </Text>
                <Group gap={4}>
                  <Button
                    size="compact-xs"
                    variant="subtle"
                    onClick={() => {
                      const restored = { ...account };
                      delete restored.archived;
                      void store.put(restored).then(sync);
                    }}
                  >
                    {texts.restore}
                  </Button>
                  <ActionIcon variant="subtle" color="red" aria-label={texts.deleteAccountLabel(account.name)} onClick={() => setDeleting(account)}>
                    <IconTrash size={14} />
                  </ActionIcon>
                </Group>
              </Group>
            ))}
          </>
        )}
        {deleting !== null && (
          <ConfirmBlock
            className="finance-confirm"
            title={texts.deleteAccountTitle}
            message={texts.deleteAccountMessage}
            confirm={texts.deleteAccountConfirm}
            cancel={texts.cancel}
            onConfirm={() => void deleteAccount(deleting)}
            onCancel={() => setDeleting(null)}
          >
            {accountUsage(state, deleting.id).records > 0 && <Text size="sm">{texts.deleteAccountWith(accountUsage(state, deleting.id).records)}</Text>}
            {accountUsage(state, deleting.id).transfers > 0 && <Text size="sm">{texts.deleteAccountTransfers}</Text>}
          </ConfirmBlock>
        )}
        {adding ? (
          <Stack gap={6} className="finance-new-account">
            <TextInput
              label={texts.newAccount.name}
              placeholder={texts.newAccount.namePlaceholder}
              value={name}
              onChange={(event) => setName(event.currentTarget.value.slice(0, 80))}
            />
            <Select
              label={texts.newAccount.type}
              value={type}
              onChange={(value) => setType((value ?? "card") as AccountType)}
              data={TYPES.map((value) => ({ value, label: texts.accountTypes[value] }))}
              allowDeselect={false}
            />
            <Select
              label={texts.newAccount.currency}
              value={currency}
              onChange={(value) => setCurrency(value ?? state.mainCurrency)}
              data={CURRENCIES.map((code) => ({ value: code, label: `${code} · ${dictionary.finance.currencies[code]}` }))}
              allowDeselect={false}
            />
            <TextInput label={texts.newAccount.opening} value={opening} onChange={(event) => setOpening(event.currentTarget.value)} />
            <Button onClick={() => void addAccount()} className="finance-create-account">
              {texts.newAccount.create}
            </Button>
          </Stack>
        ) : (
          <Button variant="light" size="xs" onClick={() => setAdding(true)}>
            {texts.addAccount}
          </Button>
        )}
      </Stack>
      <Stack gap={6}>
        <Text fw={600} size="sm">
          {texts.accounting}
        </Text>
        <Select
          label={texts.mainCurrency}
          description={texts.mainCurrencyHint}
          value={state.mainCurrency}
          onChange={(value) => value && void saveSettings({ mainCurrency: value })}
          data={CURRENCIES.map((code) => ({ value: code, label: `${code} · ${dictionary.finance.currencies[code]}` }))}
          allowDeselect={false}
        />
        <Switch
          label={texts.receipts}
          description={texts.receiptsHint}
          checked={state.receiptAutoRecord}
          onChange={(event) => void saveSettings({ receiptAutoRecord: event.currentTarget.checked })}
        />
        <TextInput
          label={texts.cushion}
          description={texts.cushionHint}
          value={cushion}
          onChange={(event) => setCushion(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              const value = cushion.trim() === "" ? 0 : parseAmountInput(cushion);
              if (value !== null && value >= 0 && value <= 1e14) void saveSettings({ cushion: value });
            }
            if (event.key === "Escape") setCushion(state.cushion > 0 ? amountInputText(state.cushion, locale) : "");
          }}
        />
      </Stack>
      <UnstyledButton onClick={onCategories} className="finance-open-categories">
        <Text fw={600} size="sm">
          {texts.categories} · {texts.categoriesCount(state.categories.filter((category) => !category.hidden).length)} ›
        </Text>
      </UnstyledButton>
      <Stack gap={4}>
        <Text fw={600} size="sm">
          {texts.rules}
        </Text>
        {state.rules.length === 0 && (
          <Text size="sm" c="dimmed">
            {texts.noRules}
          </Text>
        )}
        {state.rules.map((rule) => (
          <Group key={rule.id} justify="space-between">
            <Text size="sm">{texts.rule(rule.counterpartyContains, state.categories.find((category) => category.id === rule.categoryId)?.name ?? "—")}</Text>
            <ActionIcon variant="subtle" aria-label={texts.deleteRule} onClick={() => void store.remove(rule.id, "rule").then(sync)}>
              <IconTrash size={14} />
            </ActionIcon>
          </Group>
        ))}
      </Stack>
      <Stack gap={6}>
        <Text fw={600} size="sm">
          {texts.data}
        </Text>
        <Button variant="light" size="xs" onClick={onExportAll}>
          {texts.exportAll}
        </Button>
        {erasing ? (
          <ConfirmBlock
            className="finance-confirm"
            title={texts.eraseTitle}
            message={texts.eraseMessage}
            confirm={texts.eraseConfirm}
            cancel={texts.cancel}
            onConfirm={() =>
              void onErase()
                .then(() => setErasing(false))
                .catch(() => setError(texts.eraseFailed))
            }
            onCancel={() => setErasing(false)}
          />
        ) : (
          <Button
            variant="subtle"
            color="red"
            size="xs"
            onClick={() => setErasing(true)}
            disabled={state.operations.length === 0 && state.plans.length === 0 && state.accounts.length === 0}
          >
            {texts.eraseAll}
          </Button>
        )}
        <Text size="xs" c="dimmed">
          {texts.eraseHint}
        </Text>
      </Stack>
      {error !== null && (
        <Text size="sm" c="red" role="alert">
          {error}
        </Text>
      )}
    </aside>
  );
}
