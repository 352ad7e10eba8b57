// Planned checks: the machine-checkable checks of the brief, read tolerantly, described for the model and run through the core's tools after the final answer.
import { baseName, isInside } from "../paths";
import { canonicalJson } from "../history/compaction";
import { toolFacts, type ProducedKind } from "../registry/definitions";
import type { AgentTask } from "../types";
import { clip } from "./roles";

export type CheckStatus = "pass" | "fail" | "unknown" | "pending";

export interface CheckResult {
  id: string;
  title: string;
  status: CheckStatus;
  detail?: string;
  diagnostic?: string;
  quiet?: boolean;
  blocking?: boolean;
  ask?: string;
  modelText?: { title: string; detail?: string };
}

export interface Condition {
  column: string;
  value: unknown;
  op?: unknown;
}

export type PlannedCheck =
  | { kind: "artifact_exists"; name: string }
  | { kind: "totals_match"; source: string; output: string; column: string; output_column?: string; where?: Condition[]; sheet?: string; output_sheet?: string }
  | { kind: "rows_match"; source: string; output: string; where?: Condition[]; sheet?: string; output_sheet?: string }
  | { kind: "typed"; file: string; column: string; type: "number" | "date"; sheet?: string }
  | { kind: "no_text"; file: string; text: string[] }
  | { kind: "tool_used"; tool: string; args?: Record<string, unknown> }
  | { kind: "answer_mentions"; values: string[] };

const text = (value: unknown): string | undefined => (typeof value === "string" && value.trim() !== "" ? clip(value, 120) : undefined);
const firstText = (record: Record<string, unknown>, ...keys: string[]) => keys.map((key) => text(record[key])).find((value) => value !== undefined);
const texts = (value: unknown): string[] =>
  Array.isArray(value)
    ? value
        .map(text)
        .filter((item): item is string => item !== undefined)
        .slice(0, 6)
    : [];
const optional = <K extends string>(key: K, value: string | undefined) => (value === undefined ? {} : ({ [key]: value } as Record<K, string>));

/** The `where` of a check: undefined when absent, null when malformed (the entry is dropped). */
function readWhere(value: unknown): Condition[] | undefined | null {
  if (value === undefined || value === null) return undefined;
  if (!Array.isArray(value)) return null;
  const conditions: Condition[] = [];
  for (const item of value.slice(0, 6)) {
    if (typeof item !== "object" || item === null) return null;
    const record = item as Record<string, unknown>;
    const column = text(record.column);
    if (column === undefined) return null;
    conditions.push({ column, value: record.value ?? null, ...(record.op !== undefined ? { op: record.op } : {}) });
  }
  return conditions;
}

function readType(value: unknown): "number" | "date" | null {
  const type = typeof value === "string" ? value.trim().toLowerCase() : "";
  if (/^(?:number|numeric|num|int|float|числ)/.test(type)) return "number";
  if (/^(?:date|дат)/.test(type)) return "date";
  return null;
}

function readCheck(record: Record<string, unknown>): PlannedCheck | null {
  switch (record.kind) {
    case "artifact_exists": {
      const name = firstText(record, "name", "file", "path");
      return name === undefined ? null : { kind: "artifact_exists", name };
    }
    case "totals_match":
    case "rows_match": {
      const source = text(record.source);
      const output = text(record.output);
      const column = text(record.column);
      const where = readWhere(record.where);
      if (source === undefined || output === undefined || where === null) return null;
      const common = {
        source,
        output,
        ...(where ? { where } : {}),
        ...optional("sheet", text(record.sheet)),
        ...optional("output_sheet", text(record.output_sheet)),
      };
      if (record.kind === "rows_match") return { kind: "rows_match", ...common };
      if (column === undefined) return null;
      return { kind: "totals_match", column, ...optional("output_column", text(record.output_column)), ...common };
    }
    case "typed": {
      const file = firstText(record, "file", "path");
      const column = text(record.column);
      const type = readType(record.type);
      if (file === undefined || column === undefined || type === null) return null;
      return { kind: "typed", file, column, type, ...optional("sheet", text(record.sheet)) };
    }
    case "no_text": {
      const file = firstText(record, "file", "path");
      const fragments = texts(record.text ?? record.values);
      return file === undefined || fragments.length === 0 ? null : { kind: "no_text", file, text: fragments };
    }
    case "tool_used": {
      const tool = firstText(record, "tool", "name");
      if (tool === undefined) return null;
      const args = record.args;
      const kept = typeof args === "object" && args !== null && !Array.isArray(args) && Object.keys(args).length > 0;
      return { kind: "tool_used", tool, ...(kept ? { args: args as Record<string, unknown> } : {}) };
    }
    case "answer_mentions": {
      const values = texts(record.values ?? record.text);
      return values.length === 0 ? null : { kind: "answer_mentions", values };
    }
    default:
      return null;
  }
}

/** The valid planned checks of a list, at most six; refused entries are dropped silently. */
export function parsePlannedChecks(value: unknown): PlannedCheck[] {
  if (!Array.isArray(value)) return [];
  const checks: PlannedCheck[] = [];
  for (const item of value) {
    if (checks.length === 6) break;
    if (typeof item !== "object" || item === null || !("kind" in item)) continue;
    const check = readCheck(item as Record<string, unknown>);
    if (check !== null) checks.push(check);
  }
  return checks;
}

const q = (value: string) => `«${value}»`;
const fileName = (path: string) => q(baseName(path));

/** A one-line Russian description of a check for the brief. */
export function describeCheckForModel(check: PlannedCheck): string {
  switch (check.kind) {
    case "artifact_exists":
      return `создан файл ${q(check.name)}`;
    case "totals_match":
      return `сумма ${q(check.column)} в ${fileName(check.output)} равна сумме в ${fileName(check.source)}${check.where ? " по отобранным строкам" : ""}`;
    case "rows_match":
      return `строк в ${fileName(check.output)} столько же, сколько ${check.where ? "отобрано" : "строк"} в ${fileName(check.source)}`;
    case "typed":
      return `колонка ${q(check.column)} в ${fileName(check.file)} — ${check.type === "date" ? "даты" : "числа"}`;
    case "no_text":
      return `в ${fileName(check.file)} не осталось: ${check.text.join(", ")}`;
    case "tool_used":
      return `вызван инструмент ${check.tool}${
        check.args
          ? ` с ${Object.entries(check.args)
              .map(([key, value]) => `${key}=${typeof value === "string" ? value : JSON.stringify(value)}`)
              .join(", ")}`
          : ""
      }`;
    case "answer_mentions":
      return `итог называет: ${check.values.join(", ")}`;
  }
}

// ---- Running planned checks -------------------------------------------------------------------------------

export type Exec = (tool: string, args: Record<string, unknown>) => Promise<{ ok: boolean; data?: unknown; error?: string; errorCode?: string }>;

export interface PlannedContext {
  task: AgentTask;
  finalText: string;
  workspacePath?: string;
  /** Paths a check may read besides the work folder and the task's produced files (the attached ones). */
  attachedPaths: readonly string[];
  exec: Exec;
}

/** A name against the work folder: absolute names and every name without a folder stay as they are. */
export function resolveCheckPath(name: string, folder: string | undefined): string {
  if (!folder || /^[A-Za-z]:[\\/]/.test(name) || name.startsWith("\\\\") || name.startsWith("/")) return name;
  const separator = folder.includes("/") && !folder.includes("\\") ? "/" : "\\";
  return `${folder.replace(/[\\/]+$/, "")}${separator}${name}`;
}

/** The files the task produced or changed: its artifacts and the targets of its successful writing calls. */
export function producedFiles(task: AgentTask): { path: string; kind: ProducedKind }[] {
  const found = new Map<string, ProducedKind>();
  for (const record of task.toolCalls) {
    if (!record.result.ok) continue;
    // A tool whose facts say what it produces names the file in its `path` argument too.
    const produces = toolFacts(record.call.name)?.produces;
    const kind = produces ?? "changed";
    const args = record.call.args;
    const target = [args.output, args.destination, args.new_path, args.to, produces !== undefined ? args.path : undefined].find(
      (value): value is string => typeof value === "string" && value !== "",
    );
    if (target !== undefined && !found.has(target)) found.set(target, kind);
    for (const artifact of record.result.artifacts ?? []) if (!found.has(artifact.path)) found.set(artifact.path, kind);
  }
  for (const artifact of task.artifacts) if (!found.has(artifact.path)) found.set(artifact.path, "created");
  return [...found].map(([path, kind]) => ({ path, kind }));
}

const segments = (path: string) => path.split(/[\\/]+/).filter((part) => part !== "");
const segmentMatches = (pattern: string, segment: string) =>
  new RegExp(
    `^${pattern
      .split("*")
      .map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"))
      .join(".*")}$`,
    "iu",
  ).test(segment);

/** Where a name's segments match the path's trailing segments: the index of the last matched segment, or -1. */
export function matchTrailing(name: string, path: string): number {
  const wanted = segments(name);
  const parts = segments(path);
  if (wanted.length === 0) return -1;
  for (let end = parts.length; end >= wanted.length; end -= 1) {
    const window = parts.slice(end - wanted.length, end);
    if (window.every((segment, index) => segmentMatches(wanted[index], segment))) return end - 1;
  }
  return -1;
}

/** A number from a table result: the first cell of the first row, a finite number or a numeric string. */
export function firstNumber(data: unknown): number | null {
  const rows = (data as { rows?: unknown } | null | undefined)?.rows;
  if (!Array.isArray(rows) || rows.length === 0) return null;
  const row = rows[0];
  const cell = Array.isArray(row) ? row[0] : typeof row === "object" && row !== null ? Object.values(row)[0] : row;
  if (typeof cell === "number") return Number.isFinite(cell) ? cell : null;
  if (typeof cell !== "string") return null;
  const cleaned = cell.replace(/[\s\u00a0\u202f]/g, "").replace(",", ".");
  if (cleaned === "") return null;
  const value = Number(cleaned);
  return Number.isFinite(value) ? value : null;
}

const sum = (value: number) => value.toLocaleString("ru-RU", { maximumFractionDigits: 2 });
const capitalise = (value: string) => value.charAt(0).toUpperCase() + value.slice(1);

/** The error's wording for a detail: no final full stop, a lower-case first letter after a capital. */
export function errorDetail(errors: readonly (string | undefined)[]): string {
  return errors
    .filter((error): error is string => typeof error === "string" && error !== "")
    .map((error) => {
      const trimmed = error.trim().replace(/\.$/, "");
      return /^\p{Lu}\p{Ll}/u.test(trimmed) ? trimmed.charAt(0).toLowerCase() + trimmed.slice(1) : trimmed;
    })
    .join("; ");
}

const normaliseMention = (value: string) =>
  value
    .toLowerCase()
    .replace(/[\s\u00a0\u202f]/g, "")
    .replace(/,/g, ".");

function argsContain(actual: Record<string, unknown>, wanted: Record<string, unknown>): boolean {
  return Object.entries(wanted).every(([key, value]) => {
    if (!(key in actual)) return false;
    const got = actual[key];
    if (typeof value === "string" && typeof got === "string") return value.trim().toLowerCase() === got.trim().toLowerCase();
    return canonicalJson(value) === canonicalJson(got);
  });
}

const READERS: Record<string, string> = { docx: "read_docx", xlsx: "read_xlsx", xlsm: "read_xlsx", pdf: "read_pdf" };

class OutsideError extends Error {}

/** Runs the checks one after another; ids "plan:<kind>:<position>". */
export async function runPlannedChecks(checks: readonly PlannedCheck[], context: PlannedContext): Promise<CheckResult[]> {
  const results: CheckResult[] = [];
  const produced = producedFiles(context.task);
  const readable = (name: string): string => {
    const path = resolveCheckPath(name, context.workspacePath);
    const allowed =
      (context.workspacePath !== undefined && isInside(path, context.workspacePath)) ||
      produced.some((file) => file.path === path) ||
      context.attachedPaths.some((attached) => isInside(path, attached));
    if (!allowed) throw new OutsideError(`путь вне рабочей папки и файлов задачи: ${path}`);
    return path;
  };
  for (const [index, check] of checks.entries()) {
    const id = `plan:${check.kind}:${index + 1}`;
    let result: Omit<CheckResult, "id">;
    try {
      result = await runOne(check, context, produced, readable);
    } catch (error) {
      const message = error instanceof Error ? error.message : String(error);
      result = {
        status: "unknown",
        title: `${capitalise(describeCheckForModel(check))} — проверить не удалось`,
        detail: errorDetail([message]),
        diagnostic: message,
      };
    }
    results.push({ id, ...result, modelText: { title: result.title, ...(result.detail ? { detail: result.detail } : {}) } });
  }
  return results;
}

async function runOne(
  check: PlannedCheck,
  context: PlannedContext,
  produced: ReturnType<typeof producedFiles>,
  readable: (name: string) => string,
): Promise<Omit<CheckResult, "id">> {
  const { exec } = context;
  switch (check.kind) {
    case "artifact_exists": {
      for (const file of produced) {
        const at = matchTrailing(check.name, file.path);
        if (at < 0) continue;
        const parts = segments(file.path);
        const segment = parts[at];
        if (at < parts.length - 1) return { status: "pass", title: `Папка ${q(segment)} на месте` };
        const verb =
          file.kind === "created" ? "Создан файл" : file.kind === "moved" ? "Перенесён файл" : file.kind === "unpacked" ? "Распаковано в" : "Изменён файл";
        return { status: "pass", title: `${verb} ${q(segment)}` };
      }
      const reply = await exec("file_info", { path: readable(check.name) });
      const data = reply.data as { type?: unknown; size?: unknown } | undefined;
      if (reply.ok && data?.type === "directory") return { status: "pass", title: `Папка ${q(check.name)} на месте` };
      if (reply.ok && typeof data?.size === "number") return { status: "pass", title: `Файл ${q(check.name)} на месте` };
      return { status: "fail", title: `Файл ${q(check.name)} не создан` };
    }
    case "totals_match": {
      const where = check.where ? { where: check.where } : {};
      const source = await exec("table_query", {
        path: readable(check.source),
        ...optional("sheet", check.sheet),
        ...where,
        aggregate: [{ column: check.column, fn: "sum" }],
      });
      const output = await exec("table_query", {
        path: readable(check.output),
        ...optional("sheet", check.output_sheet),
        aggregate: [{ column: check.output_column ?? check.column, fn: "sum" }],
      });
      const detail = `источник ${q(check.source)}, результат ${q(check.output)}`;
      const a = source.ok ? firstNumber(source.data) : null;
      const b = output.ok ? firstNumber(output.data) : null;
      if (a === null || b === null) {
        const errors = errorDetail([source.ok ? undefined : source.error, output.ok ? undefined : output.error]);
        return { status: "unknown", title: `Итог по ${q(check.column)}: сверить не удалось`, detail: errors || "в ответе нет числа для сверки" };
      }
      if (Math.abs(a - b) <= 0.005) return { status: "pass", title: `Итог по ${q(check.column)} сходится: ${sum(b)}`, detail };
      return { status: "fail", title: `Итог по ${q(check.column)} не сходится: в источнике ${sum(a)}, в результате ${sum(b)}`, detail };
    }
    case "rows_match": {
      const source = await exec("table_query", {
        path: readable(check.source),
        ...optional("sheet", check.sheet),
        ...(check.where ? { where: check.where } : {}),
        limit: 1,
      });
      const output = await exec("table_query", { path: readable(check.output), ...optional("sheet", check.output_sheet), limit: 1 });
      const count = (reply: { ok: boolean; data?: unknown }) => {
        const matched = (reply.data as { matched?: unknown } | undefined)?.matched;
        return reply.ok && typeof matched === "number" ? matched : null;
      };
      const a = count(source);
      const b = count(output);
      if (a === null || b === null) {
        const errors = errorDetail([source.ok ? undefined : source.error, output.ok ? undefined : output.error]);
        return { status: "unknown", title: `Число строк в ${q(check.output)}: сверить не удалось`, detail: errors || "в ответе нет числа строк" };
      }
      if (a === b) return { status: "pass", title: `Строк в ${q(check.output)} столько же, сколько отобрано в источнике: ${b}` };
      return { status: "fail", title: `Строк в ${q(check.output)} ${b}, а отобрано в источнике ${a}` };
    }
    case "typed": {
      const reply = await exec("xlsx_inspect", { path: readable(check.file) });
      const sheets = (reply.data as { sheets?: unknown } | undefined)?.sheets;
      const where = `${q(check.column)} в ${q(check.file)}`;
      if (!reply.ok || !Array.isArray(sheets) || sheets.length === 0) {
        return { status: "unknown", title: `Тип колонки ${where}: проверить не удалось`, ...(reply.error ? { detail: errorDetail([reply.error]) } : {}) };
      }
      const list = sheets as Record<string, unknown>[];
      const sheet = list.find((item) => check.sheet !== undefined && (item.name === check.sheet || item.sheet === check.sheet)) ?? list[0];
      const wanted = check.column.trim().toLowerCase();
      const columns = Array.isArray(sheet.column_info) ? (sheet.column_info as Record<string, unknown>[]) : [];
      const column = columns.find(
        (item) =>
          (typeof item.header === "string" && item.header.trim().toLowerCase() === wanted) ||
          (typeof item.letter === "string" && item.letter.toLowerCase() === wanted),
      );
      if (column === undefined) return { status: "fail", title: `Колонки ${where} нет` };
      const noun = check.type === "date" ? "даты" : "числа";
      if (column.type === check.type) return { status: "pass", title: `Колонка ${where} — ${noun}` };
      return { status: "fail", title: `Колонка ${where} — не ${noun}: тип ${typeof column.type === "string" ? column.type : "неизвестен"}` };
    }
    case "no_text": {
      const path = readable(check.file);
      const extension = path.split(".").pop()?.toLowerCase() ?? "";
      const reply = await exec(READERS[extension] ?? "read_file", { path });
      if (!reply.ok)
        return {
          status: "unknown",
          title: `${q(check.file)}: проверить остатки текста не удалось`,
          ...(reply.error ? { detail: errorDetail([reply.error]) } : {}),
        };
      const body = JSON.stringify(reply.data ?? null).toLowerCase();
      const left = check.text.filter((fragment) => body.includes(fragment.toLowerCase()));
      if (left.length === 0) return { status: "pass", title: `В ${q(check.file)} нет: ${check.text.join(", ")}` };
      return { status: "fail", title: `В ${q(check.file)} осталось: ${left.join(", ")}` };
    }
    case "tool_used": {
      const used = context.task.toolCalls.some(
        (record) => record.result.ok && record.call.name === check.tool && argsContain(record.call.args, check.args ?? {}),
      );
      return used ? { status: "pass", title: `Инструмент ${check.tool} вызван` } : { status: "fail", title: `Инструмент ${check.tool} не вызван` };
    }
    case "answer_mentions": {
      const final = normaliseMention(context.finalText);
      const missing = check.values.filter((value) => !final.includes(normaliseMention(value)));
      if (missing.length === 0) return { status: "pass", title: `Итог называет: ${check.values.join(", ")}` };
      return { status: "fail", title: `В итоге нет: ${missing.join(", ")}` };
    }
  }
}

/** The message back to the executor when planned checks failed. */
export function plannedReworkMessage(failed: readonly CheckResult[]): string {
  return [
    "Проверки постановки после итога не пройдены:",
    ...failed.map((result) => {
      const model = result.modelText ?? { title: result.title, detail: result.detail };
      return `- ${model.title}${model.detail ? ` (${model.detail})` : ""}`;
    }),
    "Исправь инструментами то, что можно исправить, и дай новый итог. Что исправить нельзя — назови прямо, не заявляй сделанным.",
    "Если проверка не подходит задаче — просили не файл, результат уже на месте, действие невозможно, — скажи это в итоге словами. Файлы ради проверки не создавай, вызовы не выдумывай.",
  ].join("\n");
}
