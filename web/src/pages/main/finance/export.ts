// The finance export: operations and accounts as two sheets of a workbook written by the core's `create_xlsx`.
import { newId } from "../../../lib/ids";
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { executeTool, selectSaveFile } from "../../../lib/wrappers";
import { accountBalances } from "../../../lib/finance/ledger";
import { categoryOf, type FinanceState, type Operation } from "../../../lib/finance/model";

/** A text cell that starts with "=" gets a leading space: a spreadsheet must not read it as a formula. */
const cell = (text: string) => (text.startsWith("=") ? ` ${text}` : text);
const units = (kopecks: number) => Math.round(kopecks) / 100;

export interface ExportRange {
  from: string;
  to: string;
}

export function exportSheets(state: FinanceState, range: ExportRange | null) {
  const texts = currentDictionary().finance.export;
  const accountName = (id: string | undefined) => state.accounts.find((account) => account.id === id)?.name ?? "";
  const operations = state.operations
    .filter((operation) => range === null || (operation.date >= range.from && operation.date <= range.to))
    .sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : a.createdAt - b.createdAt));
  const signed = (operation: Operation) =>
    operation.type === "adjust" ? (operation.delta ?? 0) : operation.type === "income" ? operation.amount : -operation.amount;
  const rows = operations.map((operation) => {
    const target = state.accounts.find((account) => account.id === operation.toAccountId);
    const cross = operation.type === "transfer" && target !== undefined && target.currency !== operation.currency;
    return [
      operation.date,
      texts.types[operation.type],
      units(signed(operation)),
      operation.currency,
      cell(categoryOf(state, operation.categoryId)?.name ?? ""),
      cell(operation.type === "transfer" ? `${accountName(operation.accountId)} → ${accountName(operation.toAccountId)}` : accountName(operation.accountId)),
      cell(operation.counterparty ?? ""),
      cell(operation.note ?? ""),
      ...(cross ? [units(operation.toAmount ?? 0), target.currency] : []),
    ];
  });
  const accounts = accountBalances(state, { includeArchived: true }).map(({ account, balance }) => [
    cell(account.name),
    currentDictionary().finance.settings.accountTypes[account.type],
    account.currency,
    units(balance),
    account.archived ? texts.archived : "",
  ]);
  return [
    { name: texts.operations, headers: texts.operationHeaders, rows },
    { name: texts.accounts, headers: texts.accountHeaders, rows: accounts },
  ];
}

/** Asks for the path and writes the workbook; the path written, or null when the user cancelled. */
export async function exportWorkbook(state: FinanceState, range: ExportRange | null, name: string): Promise<{ path: string } | { error: string } | null> {
  try {
    const path = await selectSaveFile(`${name}.xlsx`, "xlsx");
    if (path === null) return null;
    const reply = await executeTool({ id: `finance-export-${newId()}`, name: "create_xlsx", args: { path, sheets: exportSheets(state, range) } });
    if (!reply.ok) return { error: reply.error ?? "" };
    return { path };
  } catch (error) {
    return { error: error instanceof Error ? error.message : String(error) };
  }
}
