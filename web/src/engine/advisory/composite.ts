// The composite tools: rows, numbers and file lists pass from one core tool to the next inside the page, not through the model.
import { baseName } from "../paths";
import type { Artifact, ToolResult } from "../types";

export type CoreExec = (tool: string, args: Record<string, unknown>) => Promise<{ ok: boolean; data?: unknown; error?: string; errorCode?: string }>;

export const COMPOSITE_NAMES = ["table_query_to_xlsx", "duplicates_report", "csv_to_xlsx", "remove_duplicates", "apply_file_plan"] as const;
export const isCompositeTool = (name: string) => (COMPOSITE_NAMES as readonly string[]).includes(name);

type Row = unknown[];
const given = (value: unknown): value is string => typeof value === "string" && value.trim() !== "";
const fail = (error: string): ToolResult => ({ ok: false, error });
const workbook = (path: string): Artifact => ({
  name: baseName(path),
  path,
  kind: /\.xlsx$/i.test(path) ? "xlsx" : /\.docx$/i.test(path) ? "docx" : /\.pdf$/i.test(path) ? "pdf" : "file",
});
const without = (args: Record<string, unknown>, ...keys: string[]) => Object.fromEntries(Object.entries(args).filter(([key]) => !keys.includes(key)));
const record = (value: unknown): Record<string, unknown> => (typeof value === "object" && value !== null ? (value as Record<string, unknown>) : {});

const PAGE = 5000;
// Enough pages for the row limit even when the core answers 2000 rows a page.
const PAGES = 100;
const ROW_LIMIT = 200_000;

/**
 * Reads a table page by page, 5000 rows asked a page, at most 200 000 rows. The next page starts after
 * the rows actually received: the core may give fewer rows a page than asked, and none may be skipped.
 */
export async function readPaged(
  exec: CoreExec,
  tool: string,
  args: Record<string, unknown>,
): Promise<{ ok: true; first: Record<string, unknown>; rows: Row[] } | { ok: false; error: string }> {
  let first: Record<string, unknown> | null = null;
  const rows: Row[] = [];
  for (let page = 0; page < PAGES && rows.length < ROW_LIMIT; page += 1) {
    const reply = await exec(tool, { ...args, limit: PAGE, offset: rows.length });
    if (!reply.ok) return { ok: false, error: reply.error || `${tool} не удался` };
    const data = record(reply.data);
    first ??= data;
    const pageRows = Array.isArray(data.rows) ? (data.rows as unknown[]).map((row) => (Array.isArray(row) ? row : Object.values(record(row)))) : [];
    rows.push(...pageRows.slice(0, ROW_LIMIT - rows.length));
    if (data.truncated !== true || pageRows.length === 0) break;
  }
  return { ok: true, first: first ?? {}, rows };
}

const round2 = (value: number) => Math.round(value * 100) / 100;
const nonEmpty = (cell: unknown) => cell !== undefined && cell !== null && cell !== "";

/** Display names of columns: group labels from the row above for repeated headers, then " (2)", " (3)". */
export function displayNames(headers: readonly string[], above?: Row): string[] {
  const labels: (string | null)[] = [];
  const useAbove = above !== undefined && above.filter(nonEmpty).length >= 2;
  let last: string | null = null;
  headers.forEach((_, index) => {
    if (useAbove && nonEmpty(above[index])) last = String(above[index]).trim();
    labels.push(useAbove ? last : null);
  });
  const count = (name: string) => headers.filter((header) => header === name).length;
  const names = headers.map((header, index) => (count(header) > 1 && labels[index] && labels[index] !== header ? `${labels[index]}: ${header}` : header));
  const seen = new Map<string, number>();
  return names.map((name) => {
    const n = (seen.get(name) ?? 0) + 1;
    seen.set(name, n);
    return n === 1 ? name : `${name} (${n})`;
  });
}

/** Column totals: a column with numbers in at least half of its non-empty cells, rounded to two decimals. */
export function columnTotals(rows: readonly Row[], names: readonly string[]): Record<string, number> {
  const totals: Record<string, number> = {};
  names.forEach((name, index) => {
    let filled = 0;
    let numbers = 0;
    let sum = 0;
    for (const row of rows) {
      const cell = row[index];
      if (!nonEmpty(cell)) continue;
      filled += 1;
      if (typeof cell === "number" && Number.isFinite(cell)) {
        numbers += 1;
        sum += cell;
      }
    }
    if (numbers > 0 && numbers * 2 >= filled) totals[name] = round2(sum);
  });
  return totals;
}

const firstCell = (row: Row): string | null => {
  const cell = row.find(nonEmpty);
  return cell === undefined ? null : String(cell).trim();
};
const TOTAL_ROW = /^(?:итог|итого|итоги|итога|всего|сальдо|оборот|обороты|оборота)(?:$|[\s:.,(])/;
const FILE_TOTAL = /^(?:итог|итого|итоги|итога|всего)(?:$|[\s:.,(])/;
const ACCOUNT = /^\d{2,3}(?:\.[0-9a-zа-яё]{1,3})*$/i;
const lowered = (text: string) => text.toLowerCase().replace(/ё/g, "е");

/** The rows that count for totals: no total rows; in account reports only top-level accounts. */
export function rowsForTotals(rows: readonly Row[], accountReport: boolean): Row[] {
  const kept = rows.filter((row) => !TOTAL_ROW.test(lowered(firstCell(row) ?? "")));
  if (!accountReport) return kept;
  const codeOf = (row: Row) => {
    const cell = firstCell(row);
    return cell !== null && ACCOUNT.test(cell) ? cell : null;
  };
  const codes = new Set(kept.map(codeOf).filter((code): code is string => code !== null));
  if (codes.size === 0) return kept;
  return kept.filter((row) => {
    const code = codeOf(row);
    if (code === null) return false;
    const groups = code.split(".");
    for (let length = 1; length < groups.length; length += 1) if (codes.has(groups.slice(0, length).join("."))) return false;
    return true;
  });
}

// ---- table_query_to_xlsx ----------------------------------------------------------------------------------

async function tableQueryToXlsx(args: Record<string, unknown>, exec: CoreExec): Promise<ToolResult> {
  if (!given(args.output)) return fail("Нужен output — путь новой книги Excel");
  const read = await readPaged(exec, "table_query", without(args, "output", "sheet_name"));
  if (!read.ok) return fail(read.error);
  const columns = Array.isArray(read.first.columns) ? (read.first.columns as unknown[]).map(String) : [];
  if (columns.length === 0) return fail("table_query не вернул колонок: проверь путь, лист и header_row");
  const sheet = given(args.sheet_name) ? args.sheet_name.trim().slice(0, 31) : "Итог";
  const created = await exec("create_xlsx", { path: args.output, sheets: [{ name: sheet, headers: columns, rows: read.rows }] });
  if (!created.ok) return fail(created.error || "create_xlsx не удался");
  const meta = (key: string) => read.first[key] ?? null;
  return {
    ok: true,
    data: {
      output: args.output,
      sheet,
      columns,
      rows_written: read.rows.length,
      mode: meta("mode"),
      groups: meta("groups"),
      header_row: meta("header_row"),
      matched: meta("matched"),
      column_totals: columnTotals(rowsForTotals(read.rows, false), displayNames(columns)),
      sample: read.rows.slice(0, 5),
      note: "Значения перенесены движком из результата table_query без участия модели",
    },
    artifacts: [workbook(args.output)],
  };
}

// ---- Duplicates -----------------------------------------------------------------------------------------------

interface DuplicateGroup {
  size: unknown;
  files: { path: string; modified: string }[];
}

function duplicateGroups(data: unknown): DuplicateGroup[] {
  const groups = Array.isArray(record(data).groups) ? (record(data).groups as unknown[]) : [];
  return groups.map((group) => {
    const value = record(group);
    const files = (Array.isArray(value.files) ? value.files : []).map((file) =>
      typeof file === "string"
        ? { path: file, modified: "" }
        : { path: String(record(file).path ?? ""), modified: typeof record(file).modified === "string" ? String(record(file).modified) : "" },
    );
    return { size: value.size, files };
  });
}

async function duplicatesReport(args: Record<string, unknown>, exec: CoreExec): Promise<ToolResult> {
  if (!given(args.output)) return fail("Нужен output — путь новой книги Excel");
  const found = await exec("find_duplicates", without(args, "output"));
  if (!found.ok) return fail(found.error || "find_duplicates не удался");
  const data = record(found.data);
  const groups = duplicateGroups(found.data);
  const rows: Row[] = [];
  groups.forEach((group, index) => {
    for (const file of group.files) {
      const parts = file.path.split(/[\\/]/).filter((part) => part !== "");
      rows.push([index + 1, parts[parts.length - 1] ?? "", parts.slice(0, -1).join("\\"), typeof group.size === "number" ? group.size : "", file.modified]);
    }
  });
  const summary: Row[] = [
    ["Групп одинаковых файлов", groups.length],
    ["Лишних копий", data.duplicate_files ?? null],
    ["Занято лишними копиями, байт", data.wasted_bytes ?? null],
    ["Поиск обрезан по времени", data.truncated === true ? "да" : "нет"],
  ];
  const created = await exec("create_xlsx", {
    path: args.output,
    sheets: [
      { name: "Дубли", headers: ["Группа", "Файл", "Папка", "Размер, байт", "Изменён"], rows },
      { name: "Сводка", headers: ["Показатель", "Значение"], rows: summary },
    ],
  });
  if (!created.ok) return fail(created.error || "create_xlsx не удался");
  return {
    ok: true,
    data: {
      output: args.output,
      groups: groups.length,
      duplicate_files: data.duplicate_files ?? null,
      wasted_bytes: data.wasted_bytes ?? null,
      truncated: data.truncated === true,
      rows_written: rows.length,
      note: "Список групп перенесён из find_duplicates без участия модели; удаление — только по решению пользователя",
    },
    artifacts: [workbook(args.output)],
  };
}

const COPY_MARK = /\(\d+\)|копия|copy/i;

/** The file a duplicate group keeps: no copy mark, a known time, the earlier time, the shorter name. */
export function fileToKeep(files: readonly { path: string; modified: string }[]): { path: string; modified: string } {
  return [...files].sort((a, b) => {
    const nameA = baseName(a.path);
    const nameB = baseName(b.path);
    const markA = COPY_MARK.test(nameA) ? 1 : 0;
    const markB = COPY_MARK.test(nameB) ? 1 : 0;
    if (markA !== markB) return markA - markB;
    if ((a.modified === "") !== (b.modified === "")) return a.modified === "" ? 1 : -1;
    if (a.modified !== b.modified) return a.modified < b.modified ? -1 : 1;
    return nameA.length - nameB.length;
  })[0];
}

async function removeDuplicates(args: Record<string, unknown>, exec: CoreExec): Promise<ToolResult> {
  if (!given(args.path)) return fail("Нужен path — папка, в которой искать одинаковые файлы");
  const found = await exec("find_duplicates", { ...without(args, "by", "keep"), by: "content" });
  if (!found.ok) return fail(found.error || "find_duplicates не удался");
  const data = record(found.data);
  const groups = duplicateGroups(found.data);
  if (groups.length === 0) {
    return {
      ok: true,
      data: {
        groups: 0,
        deleted: 0,
        freed_bytes: 0,
        scanned: data.scanned ?? null,
        note: "Одинаковых по содержимому файлов нет — удалять нечего. Файлы с «(1)» или «копия» в имени при разном содержимом дублями не являются.",
      },
    };
  }
  const failed: string[] = [];
  const deletedFiles: { path: string; backup_id: string | null }[] = [];
  const kept: string[] = [];
  let freed = 0;
  for (const group of groups) {
    const files = group.files.filter((file) => file.path.trim() !== "");
    if (files.length < 2) continue;
    const keep = fileToKeep(files);
    kept.push(keep.path);
    for (const file of files) {
      if (file === keep) continue;
      const reply = await exec("delete_file", { path: file.path });
      if (!reply.ok) failed.push(file.path);
      else {
        const backup = record(reply.data).backup_id;
        deletedFiles.push({ path: file.path, backup_id: typeof backup === "string" ? backup : null });
        if (typeof group.size === "number") freed += group.size;
      }
    }
  }
  if (deletedFiles.length === 0 && failed.length > 0) return fail(`Не удалось удалить ни одну копию: ${failed.slice(0, 3).join(", ")}`);
  return {
    ok: true,
    data: {
      groups: groups.length,
      deleted: deletedFiles.length,
      freed_bytes: freed,
      kept_sample: kept.slice(0, 5),
      failed,
      deleted_files: deletedFiles,
      truncated: data.truncated === true,
      note: "Удалены только файлы, совпадающие по содержимому; в каждой группе оставлен один; удалённое лежит в резервных копиях (restore_file_backup).",
    },
  };
}

// ---- apply_file_plan ----------------------------------------------------------------------------------------

async function applyFilePlan(args: Record<string, unknown>, exec: CoreExec): Promise<ToolResult> {
  const malformed = fail("Нужен moves — список объектов {from, to} с полными путями");
  if (!Array.isArray(args.moves)) return malformed;
  const moves: { from: string; to: string }[] = [];
  for (const entry of args.moves.slice(0, 500)) {
    const value = record(entry);
    if (!given(value.from) || !given(value.to)) return malformed;
    moves.push({ from: value.from.trim(), to: value.to.trim() });
  }
  if (moves.length === 0) return fail("План пуст — перемещать нечего");
  if (args.apply !== true) {
    return {
      ok: true,
      data: {
        applied: false,
        planned: moves.length,
        moves,
        note: "Это план, файлы не тронуты: покажи его человеку через ask_user одним вопросом и после согласия повтори вызов с apply=true и тем же списком.",
      },
    };
  }
  const failed: { from: string; to: string; error: string }[] = [];
  const moved: { from: string; to: string; backup_id: unknown }[] = [];
  for (const move of moves) {
    const reply = await exec("move_file", { from: move.from, to: move.to });
    if (!reply.ok) failed.push({ ...move, error: reply.error || "move_file не удался" });
    else {
      const data = record(reply.data);
      moved.push({ from: move.from, to: typeof data.path === "string" ? data.path : move.to, backup_id: data.backup_id ?? null });
    }
  }
  if (moved.length === 0)
    return fail(
      `Ни один файл не перемещён: ${failed
        .slice(0, 3)
        .map((item) => `${baseName(item.from)} — ${item.error}`)
        .join("; ")}`,
    );
  return {
    ok: true,
    data: {
      applied: true,
      moved: moved.length,
      failed,
      moved_files: moved,
      note: "Перемещено ровно то, что было в плане; ничего сверх плана не тронуто. Вытесненные файлы — в резервных копиях.",
    },
  };
}

// ---- csv_to_xlsx -------------------------------------------------------------------------------------------

const CODE_WORDS = new Set([
  "счет",
  "счета",
  "счету",
  "счетом",
  "счете",
  "счетов",
  "субсчет",
  "субсчета",
  "субсчету",
  "субсчетом",
  "субсчете",
  "субсчетов",
  "корсчет",
  "корсчета",
  "корсчету",
  "корсчетом",
  "корсчете",
  "корсчетов",
  "код",
  "кода",
  "коды",
  "инн",
  "кпп",
  "бик",
  "огрн",
  "огрнип",
  "окпо",
  "октмо",
  "оквэд",
  "снилс",
  "телефон",
  "артикул",
  "штрихкод",
  "р/с",
  "к/с",
  "л/с",
]);
const AMOUNT_WORDS = /^(?:сумм|сальдо|оборот|остат|итог|кол|цен|стоимост|ндс)/;
const REPORT_MARKS = ["оборотно-сальдовая ведомость", "карточка счета", "анализ счета", "обороты счета", "отчет по проводкам"];
const TOP_LEVEL_MARKS = ["оборотно-сальдовая ведомость", "анализ счета", "обороты счета"];
const NUMBER_TEXT = /^-?(?:\d{1,3}(?:[ \u00a0\u202f]\d{3})+|\d+)(?:[.,]\d+)?$/;
const PLAIN_NUMBER = /^-?\d+(?:\.\d+)?$/;

function isDate(text: string): string | null {
  const dmy = /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(text);
  const ymd = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  const [year, month, day] = dmy ? [+dmy[3], +dmy[2], +dmy[1]] : ymd ? [+ymd[1], +ymd[2], +ymd[3]] : [0, 0, 0];
  if (year < 1900 || year > 2200) return null;
  const date = new Date(Date.UTC(year, month - 1, day));
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return `${String(year).padStart(4, "0")}-${String(month).padStart(2, "0")}-${String(day).padStart(2, "0")}`;
}

const looksLikeCode = (text: string) => isDate(text) === null && (/^0\d[\d.]*$/.test(text) || /^\d{12,}$/.test(text));
const isAccountWithLetter = (text: string) => ACCOUNT.test(text) && /\.[a-zа-яё]/i.test(text);

/** A CSV cell as a typed value: number, date text, code text or text. */
export function typeCell(cell: unknown): { value: unknown; kind: "number" | "date" | "text" | "code" | "empty" } {
  if (cell === undefined || cell === null || (typeof cell === "string" && cell.trim() === "")) return { value: "", kind: "empty" };
  if (typeof cell === "number") return { value: cell, kind: "number" };
  const text = String(cell);
  const trimmed = text.trim();
  if (looksLikeCode(trimmed)) return { value: trimmed, kind: "code" };
  if (NUMBER_TEXT.test(trimmed)) return { value: Number(trimmed.replace(/[ \u00a0\u202f]/g, "").replace(",", ".")), kind: "number" };
  const date = isDate(trimmed);
  if (date !== null) return { value: date, kind: "date" };
  return { value: text, kind: "text" };
}

/** The columns kept as text: by header words, by values, and the account column of 1C reports. */
export function codeColumns(headers: readonly string[], rows: readonly Row[], report: boolean): Set<number> {
  const codes = new Set<number>();
  headers.forEach((header, index) => {
    const words = lowered(header)
      .split(/[^a-zа-я0-9/]+/)
      .filter(Boolean);
    if (words.some((word) => CODE_WORDS.has(word)) && !words.some((word) => AMOUNT_WORDS.test(word))) codes.add(index);
  });
  headers.forEach((_, index) => {
    if (codes.has(index)) return;
    const values = rows
      .map((row) => row[index])
      .filter((cell) => nonEmpty(cell))
      .map((cell) => String(cell).trim());
    const coded = values.some((value) => looksLikeCode(value) || isAccountWithLetter(value));
    const formatted = values.some((value) => NUMBER_TEXT.test(value) && !PLAIN_NUMBER.test(value));
    if (coded && !formatted) codes.add(index);
  });
  if (report) {
    headers.forEach((_, index) => {
      if (codes.has(index)) return;
      const hits = rows.filter((row) => {
        const at = row.findIndex(nonEmpty);
        return at === index && ACCOUNT.test(String(row[at]).trim());
      }).length;
      if (hits >= 2) codes.add(index);
    });
  }
  return codes;
}

async function csvToXlsx(args: Record<string, unknown>, exec: CoreExec): Promise<ToolResult> {
  if (!given(args.path)) return fail("Нужен path — CSV-файл");
  const output = await freeWorkbookName(args, exec);
  if ("error" in output) return fail(output.error);
  const read = await readPaged(exec, "csv_read", {
    path: args.path,
    ...(given(args.delimiter) ? { delimiter: args.delimiter } : {}),
    ...(given(args.encoding) ? { encoding: args.encoding } : {}),
  });
  if (!read.ok) return fail(read.error);
  const headerRow = typeof args.header_row === "number" && args.header_row >= 1 ? Math.floor(args.header_row) : 1;
  const all = read.rows;
  if (all.length < headerRow) return fail(`В CSV нет строки заголовков № ${headerRow}`);
  const headerCells = all[headerRow - 1];
  const data = all.slice(headerRow);
  const width = Math.max(headerCells.length, ...data.map((row) => row.length));
  const headers = Array.from({ length: width }, (_, index) => {
    const cell = headerCells[index];
    return nonEmpty(cell) && String(cell).trim() !== "" ? String(cell).trim() : `Колонка ${index + 1}`;
  });
  const head = lowered(
    all
      .slice(0, 12)
      .flat()
      .map((cell) => String(cell ?? ""))
      .join(" "),
  );
  const report = REPORT_MARKS.some((mark) => head.includes(mark));
  const codes = codeColumns(headers, data, report);
  const typed = { numbers: 0, dates: 0, text: 0, codes: 0, empty: 0 };
  const rows = data.map((row) =>
    headers.map((_, index) => {
      const cell = row[index];
      if (codes.has(index)) {
        if (!nonEmpty(cell) || String(cell).trim() === "") {
          typed.empty += 1;
          return "";
        }
        typed.codes += 1;
        return String(cell).trim();
      }
      const { value, kind } = typeCell(cell);
      typed[kind === "number" ? "numbers" : kind === "date" ? "dates" : kind === "code" ? "codes" : kind === "empty" ? "empty" : "text"] += 1;
      return value;
    }),
  );
  const sheet = given(args.sheet_name) ? args.sheet_name.trim().slice(0, 31) : "Данные";
  const created = await exec("create_xlsx", { path: output.path, sheets: [{ name: sheet, headers, rows }] });
  if (!created.ok) return fail(created.error || "create_xlsx не удался");
  const names = displayNames(headers, headerRow > 1 ? all[headerRow - 2] : undefined);
  const summed = rowsForTotals(
    rows,
    TOP_LEVEL_MARKS.some((mark) => head.includes(mark)),
  );
  const totals = columnTotals(summed, names);
  const totalRows = rows.filter((row) => FILE_TOTAL.test(lowered(firstCell(row) ?? "")));
  let totalsRow: Record<string, unknown> | undefined;
  if (totalRows.length === 1) {
    const differences: Record<string, { rows: number; file: number }> = {};
    let compared = 0;
    names.forEach((name, index) => {
      const value = totalRows[0][index];
      if (totals[name] === undefined || typeof value !== "number") return;
      compared += 1;
      if (Math.abs(round2(value) - totals[name]) > 0.001) differences[name] = { rows: totals[name], file: round2(value) };
    });
    if (compared > 0) {
      const matches = Object.keys(differences).length === 0;
      totalsRow = { label: firstCell(totalRows[0]), matches, ...(matches ? {} : { differences }) };
    }
  }
  const first = read.first;
  return {
    ok: true,
    data: {
      output: output.path,
      sheet,
      columns: headers,
      rows_written: rows.length,
      typed,
      ...(codes.size > 0 ? { code_columns: headers.filter((_, index) => codes.has(index)) } : {}),
      encoding: first.encoding ?? null,
      delimiter: first.delimiter ?? null,
      column_totals: totals,
      ...(summed.length !== rows.length ? { totals_from_rows: summed.length } : {}),
      ...(totalsRow ? { totals_row: totalsRow } : {}),
      sample: rows.slice(0, 5),
      note: "Числа записаны числами, даты дд.мм.гггг — датами Excel; коды и реквизиты (счета, ИНН, БИК, значения с ведущим нулём или из 12+ цифр) — текстом, как в CSV; строки перенесены движком без участия модели. column_totals — сумма строк без строк итогов файла («Итого», «Всего», сальдо, обороты), в ОСВ и анализе счёта 1С — только счета верхнего уровня, без субсчетов и строк аналитики под ними (totals_from_rows — сколько строк сложено); totals_row — сверка с «Итого» файла",
    },
    artifacts: [workbook(output.path)],
  };
}

/** Whether a reply says the path does not exist; another failure (no access) is no answer. */
export const notFound = (reply: { ok: boolean; errorCode?: string }): boolean => !reply.ok && reply.errorCode === "not_found";

/**
 * The workbook a CSV goes to. Only a name the core reports as not found is free: a name that cannot be
 * looked at is not taken, and an existing workbook is never written over.
 */
async function freeWorkbookName(args: Record<string, unknown>, exec: CoreExec): Promise<{ path: string } | { error: string }> {
  const free = async (path: string) => {
    const reply = await exec("file_info", { path });
    return !reply.ok && notFound(reply);
  };
  if (given(args.output)) {
    return (await free(args.output)) ? { path: args.output } : { error: `Книга ${args.output} уже есть или недоступна — выбери другое имя для output` };
  }
  const stem = (args.path as string).replace(/\.[^.\\/]*$/, "");
  for (let n = 1; n <= 99; n += 1) {
    const candidate = n === 1 ? `${stem}.xlsx` : `${stem} (${n}).xlsx`;
    if (await free(candidate)) return { path: candidate };
  }
  return { path: `${stem} (${Date.now()}).xlsx` };
}

/** Runs one composite tool over the core's tools. */
export async function runCompositeTool(call: { name: string; args: Record<string, unknown> }, exec: CoreExec): Promise<ToolResult> {
  try {
    switch (call.name) {
      case "table_query_to_xlsx":
        return await tableQueryToXlsx(call.args, exec);
      case "duplicates_report":
        return await duplicatesReport(call.args, exec);
      case "remove_duplicates":
        return await removeDuplicates(call.args, exec);
      case "apply_file_plan":
        return await applyFilePlan(call.args, exec);
      case "csv_to_xlsx":
        return await csvToXlsx(call.args, exec);
      default:
        return fail(`Неизвестный составной инструмент: ${call.name}`);
    }
  } catch (error) {
    return fail(error instanceof Error ? error.message : String(error));
  }
}
