// The checks every result gets after the final answer: sources, named files, numbers, placeholders, method tools and unread sources.
import { baseName } from "../paths";
import { toolFacts } from "../registry/definitions";
import type { AgentTask, ToolCallRecord } from "../types";
import { producedFiles, type CheckResult, type Exec } from "./checks";

export interface FinalContext {
  task: AgentTask;
  request: string;
  finalText: string;
  /** Whether the person allowed editing source files in place. */
  inPlaceAllowed?: boolean;
  exec: Exec;
}

const EXCLUDED_CHANGES = new Set(["edit_file", "browser_download", "video_render"]);
const DELETE_WORDS =
  /удал|убер|убра|очист|снес|стер|стёр|почист|избав|\b(?:delet|remov|eras|purg|wip)(?:e|ed|es|ing)?\b|clean(?:ed|ing)? up|clear(?:ed|ing)? out|get rid/i;
const MOVE_WORDS =
  /разлож|перемест|перенес|переимен|рассортир|раскид|сложи|перелож|убери в|убрать в|в архив|по папкам|\b(?:mov|sort|organis|organiz|renam|archiv)(?:e|ed|es|ing)?\b|into folders|by folders?/i;

/** The first four base names and "и ещё N". */
export function fileList(paths: readonly string[]): string {
  const names = paths.map(baseName);
  return names.length > 4 ? `${names.slice(0, 4).join(", ")} и ещё ${names.length - 4}` : names.join(", ");
}

interface SourceTouches {
  changed: string[];
  deleted: string[];
  moved: string[];
}

/** Source files the task changed in place, deleted or moved (its own new files are not sources). */
function sourceTouches(task: AgentTask): SourceTouches {
  const created = new Set(
    producedFiles(task)
      .filter((file) => file.kind === "created")
      .map((file) => file.path),
  );
  const touches: SourceTouches = { changed: [], deleted: [], moved: [] };
  for (const { call, result } of task.toolCalls) {
    if (!result.ok || EXCLUDED_CHANGES.has(call.name)) continue;
    const path = typeof call.args.path === "string" ? call.args.path : null;
    if (path === null || created.has(path)) continue;
    if (call.name === "delete_file") touches.deleted.push(path);
    else if (call.name === "move_file" || call.name === "rename_file") touches.moved.push(path);
    else if (/_edit$|_apply$/.test(call.name) && call.args.output === undefined) touches.changed.push(path);
  }
  return touches;
}

function sourcesCheck(task: AgentTask, request: string, inPlaceAllowed: boolean): CheckResult {
  const { changed, deleted, moved } = sourceTouches(task);
  if (changed.length + deleted.length + moved.length === 0) return { id: "sources", title: "Исходные файлы не изменены", status: "pass", quiet: true };
  if (deleted.length === 0 && moved.length === 0) {
    return inPlaceAllowed
      ? { id: "sources", title: `Изменены исходные файлы по просьбе: ${fileList(changed)}`, status: "pass", detail: "прежние версии в резервных копиях" }
      : {
          id: "sources",
          title: `Изменены исходные файлы: ${fileList(changed)}`,
          status: "fail",
          detail: "правки на месте не просили; прежние версии в резервных копиях",
        };
  }
  const parts: string[] = [];
  let unasked = false;
  const part = (word: string, files: string[], asked: boolean, counted: boolean) => {
    if (files.length === 0) return;
    unasked ||= !asked;
    parts.push(`${word} ${asked ? "по просьбе" : "без просьбы"}: ${counted ? `${files.length} (${fileList(files)})` : fileList(files)}`);
  };
  part("изменены", changed, inPlaceAllowed, false);
  part("удалено", deleted, DELETE_WORDS.test(request), true);
  part("перемещено", moved, MOVE_WORDS.test(request), true);
  return {
    id: "sources",
    title: `Исходные файлы: ${parts.join("; ")}`,
    status: unasked ? "fail" : "pass",
    detail: "удалённое и прежние версии — в резервных копиях, их можно вернуть",
  };
}

const WINDOWS_PATH = /[A-Za-z]:\\(?:[^\\/:*?"<>|\r\n]+\\)*[^\\/:*?"<>|\r\n]+?\.(?:xlsx|xlsm|docx|pdf|csv|txt|zip|pptx|png|jpg|jpeg|json|md)\b/gi;
const pathKeyOf = (path: string) => path.replace(/\//g, "\\").replace(/\\+$/, "").toLowerCase();

/** Absolute paths named in a final text: drive paths and POSIX paths with a known extension. */
export function namedPaths(text: string): string[] {
  const posix = /(?<![\w.])\/(?:[^\s/"'«»<>|*?]+\/)*[^\s/"'«»<>|*?]+?\.(?:xlsx|xlsm|docx|pdf|csv|txt|zip|pptx|png|jpg|jpeg|json|md)\b/gi;
  const found = [...(text.match(WINDOWS_PATH) ?? []), ...(text.match(posix) ?? [])].map((path) => path.replace(/[).,;:!?»]+$/, ""));
  return [...new Set(found)];
}

async function filesCheck(task: AgentTask, finalText: string, exec: Exec): Promise<CheckResult | null> {
  const known = new Set(producedFiles(task).map((file) => pathKeyOf(file.path)));
  const paths = namedPaths(finalText);
  if (paths.length === 0) {
    const created = producedFiles(task)
      .filter((file) => file.kind === "created")
      .map((file) => file.path);
    return created.length > 0 ? { id: "files", title: `Создано файлов: ${created.length} (${fileList(created)})`, status: "pass" } : null;
  }
  const missing: string[] = [];
  let undecided = false;
  for (const path of paths.slice(0, 8)) {
    if (known.has(pathKeyOf(path))) continue;
    const reply = await exec("file_info", { path });
    if (reply.ok) continue;
    if (reply.errorCode === "not_found") missing.push(path);
    else undecided = true;
  }
  if (missing.length > 0) return { id: "files", title: `Названные в итоге файлы не найдены: ${fileList(missing)}`, status: "fail" };
  if (undecided) return { id: "files", title: "Названные в итоге файлы: проверить не удалось", status: "unknown" };
  return { id: "files", title: `Названные в итоге файлы на месте: ${paths.length}`, status: "pass" };
}

const NUMBER = /\d{1,3}(?:[ \u00a0\u202f]\d{3})+(?:[.,]\d+)?|\d{4,}(?:[.,]\d+)?|\d+[.,]\d{2}(?!\d)/g;

/** The key of a number: spaces gone, a decimal point, no trailing fraction zeros, no leading zeros. */
export function numberKey(text: string): string {
  let key = text.replace(/[ \u00a0\u202f]/g, "").replace(",", ".");
  if (key.includes(".")) key = key.replace(/0+$/, "").replace(/\.$/, "");
  return key.replace(/^0+(?=\d)/, "");
}

/** The numbers of a text that count for grounding: four digits or more, years 1900–2099 and dates left out. */
export function countedNumbers(text: string): { shown: string; key: string }[] {
  const found: { shown: string; key: string }[] = [];
  for (const match of text.matchAll(NUMBER)) {
    const shown = match[0];
    const after = text.slice((match.index ?? 0) + shown.length);
    if (/^\d{1,2}\.(?:0[1-9]|1[0-2])$/.test(shown) || /^\.\d{2,4}/.test(after)) continue;
    const key = numberKey(shown);
    if (key.replace(/\D/g, "").length < 4) continue;
    if (/^(?:19|20)\d{2}$/.test(key)) continue;
    found.push({ shown, key });
  }
  return found;
}

function numbersCheck(task: AgentTask, request: string, finalText: string): CheckResult | null {
  const numbers = countedNumbers(finalText);
  if (numbers.length === 0) return null;
  const grounded = new Set<string>();
  const add = (text: string) => {
    for (const match of text.matchAll(/\d[\d \u00a0\u202f]*(?:[.,]\d+)?/g)) {
      grounded.add(numberKey(match[0].trim()));
      for (const part of match[0].trim().split(/[ \u00a0\u202f]+/)) grounded.add(numberKey(part));
    }
  };
  add(request);
  for (const record of task.toolCalls) {
    add(JSON.stringify(record.result.data ?? null));
    add(JSON.stringify(record.call.args));
  }
  const loose = numbers.filter((number) => !grounded.has(number.key));
  if (loose.length === 0) return { id: "numbers", title: `Числа итога взяты из результатов инструментов: ${numbers.length}`, status: "pass", quiet: true };
  return {
    id: "numbers",
    title: `Числа итога не найдены в результатах инструментов: ${loose
      .slice(0, 5)
      .map((number) => number.shown)
      .join("; ")}`,
    status: "unknown",
    detail: "посчитаны не инструментом или приведены иначе",
  };
}

const PLACEHOLDER = /\{\{[^}]{0,40}\}\}|\[(?:уточнить|проверьте|проверить|заполнить)[^\]]{0,80}\]/giu;
const BLANK = /_{6,}/g;

async function placeholderChecks(task: AgentTask, exec: Exec): Promise<CheckResult[]> {
  const documents = producedFiles(task)
    .filter((file) => /\.docx$/i.test(file.path))
    .slice(0, 4);
  const results: CheckResult[] = [];
  for (const { path } of documents) {
    const reply = await exec("read_docx", { path });
    if (!reply.ok) continue;
    const text = JSON.stringify(reply.data ?? null);
    const name = baseName(path);
    const placeholders = [...new Set(text.match(PLACEHOLDER) ?? [])];
    const blanks = [...new Set(text.match(BLANK) ?? [])];
    const filled = task.toolCalls.some(
      (record) =>
        record.result.ok &&
        record.call.name === "docx_edit" &&
        [record.call.args.output, record.call.args.path, (record.result.data as { path?: unknown } | undefined)?.path].includes(path) &&
        JSON.stringify(record.call.args).includes('"fill"'),
    );
    const id = `placeholders:${name}`;
    if (placeholders.length > 0 || (blanks.length > 0 && filled)) {
      const found = [...placeholders, ...blanks].slice(0, 3).join(", ");
      results.push({
        id,
        title: `В ${name} остались незаполненные места: ${found}`,
        status: "fail",
        blocking: true,
        ask: `данные для незаполненных мест в ${name}: ${found}`,
      });
    } else if (blanks.length > 0) {
      results.push({
        id,
        title: `В ${name} есть пустые линии: ${blanks.slice(0, 2).join(", ")}`,
        status: "unknown",
        detail: "возможно, места для подписей — задача этот шаблон не заполняла",
      });
    } else results.push({ id, title: `${name}: незаполненных мест нет`, status: "pass" });
  }
  return results;
}

interface MethodHint {
  id: string;
  method: string;
  tools: string[];
  matches(request: string): boolean;
}

const METHOD_HINTS: readonly MethodHint[] = [
  {
    id: "vacation_tool",
    method: "Расчёт отпуска",
    tools: ["vacation_period"],
    matches: (request) =>
      /отпуск|\bvacation|annual leave|paid leave|time off/i.test(request) &&
      /посчита|рассчита|расч[её]т|сколько|\d+\s*дн(?:ей|я)|(?:^|\s)(?:с|по)\s+\d{1,2}(?!\d)|когда выходить|выход\S*\s+на работу|окончани|дат[аыу]|табличк|таблиц|график|calculat|count|how many|(?:returning|back) to work|back at work|end date|\bdates?\b|\btables?\b|schedule|spreadsheet|\d+\s*days?\b|\b(?:from|to|until|till)\s+\d{1,2}\b/i.test(
        request,
      ),
  },
  {
    id: "duplicates_tool",
    method: "Поиск дублей",
    tools: ["find_duplicates", "duplicates_report", "remove_duplicates"],
    matches: (request) => /дубл|одинаков\S*\s+файл|копи[яи]\s+файл|duplicat|identical files|same files|copies of (?:the |my )?files/i.test(request),
  },
  {
    id: "compare_tool",
    method: "Сравнение редакций",
    tools: ["docx_compare", "word_compare"],
    matches: (request) =>
      /сравн\S*\s+(?:\S+\s+)?(?:редакц|верси|договор|два|две|файл)|(?:редакц|верси)\S*\s+(?:\S+\s+)?сравн|что (?:поменя|измени)|\bcompar\S*\s+(?:(?:the|two|both|these)\s+)*(?:versions|revisions|drafts|contracts|files|documents|editions)|what(?:'s| has| have)? changed|differences? between/i.test(
        request,
      ),
  },
];

/** The method hints the request calls for, with whether their tool was called (or is still awaited). */
export function methodHintChecks(calls: readonly ToolCallRecord[], request: string, pending: boolean): CheckResult[] {
  return METHOD_HINTS.filter((hint) => hint.matches(request)).map((hint) => {
    const used = hint.tools.find((tool) => calls.some((record) => record.result.ok && record.call.name === tool));
    if (used) return { id: hint.id, title: `${hint.method} — инструментом ${used}`, status: "pass" };
    if (pending) return { id: hint.id, title: `${hint.method} — ждёт вызова инструмента`, status: "pending" };
    const title =
      hint.tools.length === 1
        ? `${hint.method} — инструмент ${hint.tools[0]} не вызван`
        : `${hint.method} — ни один из инструментов ${hint.tools.join(", ")} не вызван`;
    return { id: hint.id, title, status: "fail" };
  });
}

const FAILURE_WORDS =
  /не удалось|не смог|не получилось|не читается|не открыва|не прочит|не распозн|нечитаем|поврежд[её]н|повреждени|ошибк|пуст(?:ой|ая|ое) файл|без текстового слоя|бит(?:ый|ая|ое|ые)|couldn't|could not|can't|cannot|unable to|failed to|unreadable|corrupt|damaged|\berrors?\b|empty file|no text layer|broken/i;

function unreadCheck(task: AgentTask, finalText: string): CheckResult | null {
  const last = new Map<string, { path: string; ok: boolean }>();
  for (const { call, result } of task.toolCalls) {
    // The reads a failure leaves a file unread after: a fact of their tools (`readsContent`), as the batch tells the model.
    if (toolFacts(call.name)?.readsContent !== true || typeof call.args.path !== "string") continue;
    last.set(call.args.path.toLowerCase(), { path: call.args.path, ok: result.ok });
  }
  const unread = [...last.values()].filter((entry) => !entry.ok).map((entry) => entry.path);
  if (unread.length === 0) return null;
  const lower = finalText.toLowerCase();
  const silent = unread.filter((path) => {
    const name = baseName(path).toLowerCase();
    const stem = name.replace(/\.[^.]+$/, "");
    return !lower.includes(name) && !(stem.length >= 4 && lower.includes(stem));
  });
  if (silent.length > 0 && !FAILURE_WORDS.test(finalText)) {
    const files = fileList(silent);
    return {
      id: "unread",
      title: `Не прочитаны, и в итоге об этом ни слова: ${files}`,
      status: "fail",
      blocking: true,
      ask: `${files}: прочитать не удалось — пришлите читаемую версию или скажите, как быть без неё`,
    };
  }
  return { id: "unread", title: `Непрочитанные файлы названы в итоге: ${fileList(unread)}`, status: "pass" };
}

/** The universal checks after the final answer, in their order. */
export async function finalChecks(context: FinalContext): Promise<CheckResult[]> {
  const { task, request, finalText, exec } = context;
  const results: (CheckResult | null)[] = [
    sourcesCheck(task, request, context.inPlaceAllowed === true),
    await filesCheck(task, finalText, exec),
    numbersCheck(task, request, finalText),
    ...(await placeholderChecks(task, exec)),
    ...methodHintChecks(task.toolCalls, request, false),
    unreadCheck(task, finalText),
  ];
  return results.filter((result): result is CheckResult => result !== null);
}

/** The summary of a task that needs the person. */
export function unfinishedSummary(finalText: string, blocking: readonly CheckResult[]): string {
  return `Не закончено. Нужно от вас:\n${blocking.map((result) => `- ${result.ask ?? result.title}`).join("\n")}\n\n${finalText}`;
}
