// The agent's tool vocabulary: every tool's one engine declaration, in registry order — the definition
// the model is offered (name, description, risk, schema) and the engine's facts of the tool, which the
// core's manifest (served.ts: path arguments, results) does not know. The engine's tables read the facts
// from here: the skill groups' members, the permission gate's classes, the change list's readings, the
// source copies, the checks' produced files, the time limits, the stage labels, where a tool runs, the
// paths of the engine's own tools, the desktop's browser tools, the unread files, the control overlay, the
// loop guard, the payment rule, the resource locks and what counts as the task's bookkeeping. A tool added
// to the core's registry needs one `def` here; definitions.test.ts fails for a manifest tool without one
// or without a fact it must state.
import type { SourceCopyRule } from "../changes/source-copy";
import type { StageKey } from "../execution/stage-labels";
import type { Risk } from "../types";
import type { GroupId } from "./groups";
import {
  anyOf,
  bool,
  documentOperations,
  int,
  list,
  locator,
  nested,
  num,
  objectSchema,
  oneOf,
  pathText,
  pathTexts,
  region,
  spreadsheetOperations,
  str,
  strings,
  wordOperations,
  type ObjectSchema,
  type PropertySchema,
} from "./schema";
import type { PathArgument } from "./served";

/**
 * How the permission gate treats the tool beside its risk:
 * - "file": works on the files of its path arguments; a remembered answer covers the folders its card
 *   showed, the consequence rule allows it when every path has a guard root, and its card says whether
 *   the paths lie in the work folder;
 * - "opening": opens or saves a file at a path; as "file", without the card's work-folder note;
 * - "allowed": the consequence rule allows it (reading, the live Office tools, mail reading and drafting);
 * - "input": drives the mouse or keyboard, so it is asked unless the user's computer-use consent stands;
 * - "consequential": asked in every mode but "full" and never remembered.
 */
export type GateClass = "file" | "opening" | "allowed" | "input" | "consequential";

/**
 * How a successful call shows in the task's list of changes (changes/file-changes.ts reads each one);
 * "none" for a tool that writes paths the list deliberately leaves out.
 */
export type ChangeReading =
  | "written"
  | "output"
  | "edited"
  | "downloaded"
  | "saved"
  | "savedOrPath"
  | "converted"
  | "convertedFiles"
  | "pages"
  | "moved"
  | "renamed"
  | "renamedInBatch"
  | "planMoves"
  | "deleted"
  | "duplicatesRemoved"
  | "folder"
  | "restored"
  | "unpacked"
  | "none";

/** What a produced file is to the planned checks: the tool's `path` argument names it too. */
export type ProducedKind = "created" | "moved" | "unpacked" | "changed";

export interface ToolFacts {
  /** The skill group the tool belongs to; none for the core tools every task has. */
  group?: GroupId;
  /** The feature flag that governs it when not its group's. */
  feature?: string;
  /** The line of the task log, the chat's steps and the panel while a call runs. */
  stage: StageKey;
  gate?: GateClass;
  /** How long a call may run before it is cancelled; 300 s when not given (run_command's follows its arguments). */
  timeoutMs?: number;
  change?: ChangeReading;
  /** A file it writes is not the task's own creation when a later call would write over it. */
  notOwnForCopies?: true;
  /** The rule under which a call writing into the user's existing file writes a copy instead. */
  sourceCopy?: SourceCopyRule;
  produces?: ProducedKind;
  /** The page runs it itself, or over several core calls; the core otherwise (or the engine, for an internal tool). */
  runs?: "page" | "composite";
  /** The path arguments of a tool the engine runs itself; the core's tools have theirs in the manifest. */
  paths?: readonly PathArgument[];
  /** In the desktop environment: never offered ("withheld"), or offered only while the user's own browser is bound ("userBrowser"). */
  desktop?: "withheld" | "userBrowser";
  /** Reads a file's content for the task: a failed call leaves that file unread, and the model is told to say so. */
  readsContent?: true;
  /** A screen tool that only asks where displays and windows are: the control overlay is not raised for it. */
  overlayFree?: true;
  /**
   * How the loop guard watches its calls (advisory/guards.ts): a click at a point (x, y), a read of the
   * screen, an observation (neither reads the screen nor acts, so a run of screen reads goes on across
   * it), or a call that may well repeat with the same arguments. Each is left out of the count of
   * repeated calls; a tool without it is counted.
   */
  loop?: "point" | "screenRead" | "observation" | "repeatable";
  /**
   * The task's own bookkeeping (its title, plan and tool groups), no step of the work: the checker's journal,
   * the planner, the budget's progress, the stop summary's count and the chat's summaries of earlier work leave it out.
   */
  bookkeeping?: true;
  /** What a call holds while it runs, against other tasks (runner/locks.ts): the screen, or the screen and the desktop's input. */
  locks?: "screen" | "input";
  /** What it does to a web page, for the payment rule (advisory/payment.ts): opens the address of its `url`, or acts on the open page. */
  web?: "navigates" | "acts";
}

/**
 * The groups the model may ask `enable_tools` for: its description's catalogue and its schema's choices.
 * They follow from every tool's group, so they are known only once the whole table below is declared;
 * registry.ts builds them from it and finishes the definitions with them (`defineTool`).
 */
export interface GroupOffer {
  catalogue: string;
  ids: readonly GroupId[];
}

/** A declared text, or one made from the groups on offer. */
type Offered<T> = T | ((offer: GroupOffer) => T);

/** A tool as declared: its facts and its definition, whose description and schema may wait for the groups on offer. */
export interface ToolDeclaration extends ToolFacts {
  name: string;
  description: Offered<string>;
  risk: Risk;
  internal?: boolean;
  pathless?: boolean;
  /** Only reads: consecutive calls of such tools run together in a batch. */
  readOnly?: boolean;
  schema: Offered<ObjectSchema>;
}

/** A tool as the engine uses it and the model is offered it (registry.ts `TOOL_DEFINITIONS`). */
export interface ToolDefinition extends ToolDeclaration {
  description: string;
  schema: ObjectSchema;
}

type Flag = "internal" | "pathless" | "readOnly";

function def(
  name: string,
  risk: Risk,
  flags: readonly Flag[],
  facts: ToolFacts,
  description: Offered<string>,
  properties: Offered<Record<string, PropertySchema>> = {},
  required: readonly string[] = [],
): ToolDeclaration {
  const schema: Offered<ObjectSchema> =
    typeof properties === "function" ? (offer: GroupOffer) => objectSchema(properties(offer), required) : objectSchema(properties, required);
  // Keep the documented field order: name, description, risk, internal, pathless, readOnly, the facts, schema.
  return {
    name,
    description,
    risk,
    ...(flags.includes("internal") ? { internal: true } : {}),
    ...(flags.includes("pathless") ? { pathless: true } : {}),
    ...(flags.includes("readOnly") ? { readOnly: true } : {}),
    ...facts,
    schema,
  };
}

/** The definition of a declared tool, its texts made from the groups on offer where they wait for them. */
export function defineTool(declaration: ToolDeclaration, offer: GroupOffer): ToolDefinition {
  const { description, schema } = declaration;
  return {
    ...declaration,
    description: typeof description === "function" ? description(offer) : description,
    schema: typeof schema === "function" ? schema(offer) : schema,
  };
}

const P = ["pathless"] as const;
const R = ["readOnly"] as const;
const PR = ["pathless", "readOnly"] as const;
const path = (what = "Путь к файлу") => pathText(what);
const windowId = () => num("window_id окна из list_windows");
const button = () => oneOf(["left", "right", "middle"], "Кнопка мыши, по умолчанию left");
const tableQueryProperties = (): Record<string, PropertySchema> => ({
  sheet: str("Лист; по умолчанию первый"),
  header_row: num("Номер строки заголовков, с 1"),
  select: strings("Какие колонки вернуть"),
  where: list({ type: "object" }, "Условия {column, op, value}: op — = != > >= < <= contains starts_with empty not_empty"),
  group_by: list({}, "Колонки группировки"),
  aggregate: list({ type: "object" }, "Итоги {column, func: sum|count|avg|min|max, as}"),
  order_by: list({ type: "object" }, "Сортировка {column, desc}"),
  distinct: bool("Только различные строки"),
  duplicates_by: strings("Найти повторы по этим колонкам"),
});

const ASK_OPTION = nested({ label: str("Текст варианта"), description: str("Что означает выбор, кратко") }, ["label"], "Вариант ответа");
const ASK_QUESTION = nested(
  {
    question: str("Полный текст вопроса"),
    header: str("Короткий ярлык до 12 символов, например «Формат»"),
    options: list(ASK_OPTION, "Варианты ответа, 2–4", { minItems: 2, maxItems: 4 }),
    multi_select: bool("true — можно выбрать несколько вариантов"),
  },
  ["question", "options"],
  "Вопрос пользователю",
);

const FINANCE_OPERATION = nested(
  {
    type: oneOf(["expense", "income", "transfer", "balance"], "Вид операции"),
    amount: anyOf("Сумма: число или строка"),
    category: str("Категория"),
    account: str("Счёт"),
    to_account: str("Счёт зачисления для перевода"),
    to_amount: anyOf("Сумма зачисления при переводе между валютами"),
    date: str("Дата YYYY-MM-DD; по умолчанию сегодня"),
    repeat: oneOf(["none", "week", "month", "year"], "Повтор для плана"),
    time: str("Время HH:mm"),
    counterparty: str("Кому или от кого"),
    note: str("Заметка"),
    currency: str("Валюта, по умолчанию RUB"),
  },
  ["type", "amount"],
  "Операция",
);

const CALENDAR_REPEAT = nested(
  {
    freq: oneOf(["day", "week", "month", "year"], "Частота"),
    interval: int("Каждые N периодов", { minimum: 1, maximum: 99 }),
    byDay: list({ type: "integer", minimum: 1, maximum: 7 }, "Дни недели 1–7 (понедельник — 1)"),
    until: str("До даты YYYY-MM-DD"),
    count: int("Сколько раз", { minimum: 1, maximum: 999 }),
  },
  ["freq"],
  "Повтор",
);
const REMIND = list({ type: "integer", minimum: 0, maximum: 40320 }, "За сколько минут напомнить (до трёх)", { maxItems: 3 });

const BROWSER_OPEN_PROPERTIES = {
  url: str("Адрес страницы"),
  show: bool("Показать страницу человеку"),
  wait_for_idle: bool("Дождаться, пока страница догрузится"),
};

/** The declarations in registry order; built once when the page's scripts load. */
export const TOOL_DECLARATIONS: readonly ToolDeclaration[] = [
  def(
    "set_task_title",
    "safe",
    ["internal"],
    { stage: "title", loop: "observation", bookkeeping: true },
    "Задать короткое человеческое название текущей задачи: 3–6 слов, действие плюс объект. Вызывай в первом ответе вместе с set_plan и полезными tools",
    { title: str("Название задачи, 3–6 слов", { minLength: 3, maxLength: 80 }) },
    ["title"],
  ),
  def(
    "set_plan",
    "safe",
    ["internal"],
    { stage: "plan", loop: "observation", bookkeeping: true },
    "Задать или обновить план задачи: до 8 коротких шагов. Вызывай в первом ответе вместе с set_task_title; active_step — шаг, над которым идёт работа",
    { steps: strings("Шаги плана", { minItems: 1, maxItems: 8 }), active_step: str("Текущий шаг") },
    ["steps"],
  ),
  def(
    "enable_tools",
    "safe",
    ["internal"],
    { stage: "enableTools", loop: "observation", bookkeeping: true },
    (offer) => `Подключить дополнительную группу tools, если нужного инструмента сейчас нет. Группы: ${offer.catalogue}`,
    (offer) => ({ categories: list(oneOf(offer.ids, "Группа"), "Какие группы подключить", { minItems: 1 }), reason: str("Зачем") }),
    ["categories"],
  ),
  def(
    "ask_user",
    "safe",
    ["internal"],
    { stage: "ask", loop: "repeatable" },
    "Задать пользователю 1–4 уточняющих вопроса с вариантами ответа и дождаться выбора. Только для развилок, где решение за пользователем и от ответа зависит дальнейшая работа; не спрашивай то, что можно выяснить tools или разумным дефолтом. Рекомендуемый вариант ставь первым, добавив к label пометку «(рекомендуется)». Вариант «Другое» со свободным вводом добавляется автоматически",
    { questions: list(ASK_QUESTION, "Вопросы, 1–4", { minItems: 1, maxItems: 4 }) },
    ["questions"],
  ),
  def(
    "memory",
    "safe",
    ["internal", "pathless"],
    { stage: "memory", feature: "memory" },
    "Долгая память о человеке: view — показать записи, add — запомнить факт (kind и text), replace — заменить запись id на text, remove — забыть запись id. Записывай только то, что человек просил запомнить или что точно пригодится в следующих задачах",
    {
      command: oneOf(["view", "add", "replace", "remove"], "Действие"),
      kind: oneOf(["about", "preference", "project", "device"], "О чём запись"),
      id: str("id записи для replace и remove"),
      text: str("Текст записи, до 300 символов", { maxLength: 300 }),
    },
    ["command"],
  ),
  def(
    "send_to_phone",
    "safe",
    [],
    { stage: "sendToPhone", timeoutMs: 900_000, runs: "page", paths: [{ key: "paths[]", use: "read" }] },
    "Отправить файлы с компьютера человеку на телефон, в приложение НИВОРЫ: до 10 путей за вызов, до 20 файлов за задачу; папку сначала упакуй в ZIP. Возвращает, что отправлено и что нет",
    { paths: pathTexts("Пути к файлам", { minItems: 1, maxItems: 10 }), caption: str("Подпись к файлам, до 300 символов", { maxLength: 300 }) },
    ["paths"],
  ),
  def(
    "web_search",
    "safe",
    PR,
    { stage: "webSearch", feature: "webSearch" },
    "Найти в интернете факт, программу, сервис или страницу: один вызов возвращает список результатов (заголовок, адрес, фрагмент). Для чтения страницы целиком — браузер",
    { query: str("Поисковый запрос", { minLength: 1, maxLength: 400 }), count: int("Сколько результатов", { minimum: 1, maximum: 10 }) },
    ["query"],
  ),
  def(
    "nivora_help",
    "safe",
    PR,
    { stage: "nivoraHelp", runs: "page" },
    "Справка о самой НИВОРЕ: что она умеет, настройки, тарифы, телефон, данные. Без page — оглавление справки; с page — текст страницы",
    { page: str("Страница справки из оглавления") },
  ),
  def(
    "list_directory",
    "confirm",
    R,
    { stage: "listDirectory", gate: "file", feature: "filesystem" },
    "Показать содержимое папки: имена, тип (файл или папка), размер и дату изменения",
    { path: path("Путь к папке") },
    ["path"],
  ),
  def(
    "search_files",
    "confirm",
    R,
    { stage: "searchFiles", gate: "file", feature: "filesystem" },
    "Найти файлы в папке и её подпапках: по шаблону имени, части имени, расширениям, датам, размеру или тексту внутри (contains читает txt, csv, docx, xlsx, pdf). Возвращает найденные пути",
    {
      path: path("Папка, где искать"),
      pattern: str("Шаблон имени, например *.pdf"),
      name_contains: str("Часть имени файла"),
      contains: str("Текст внутри файла"),
      extensions: strings("Расширения без точки"),
      modified_after: str("Изменён после даты YYYY-MM-DD"),
      modified_before: str("Изменён до даты YYYY-MM-DD"),
      min_size: num("Наименьший размер, байты"),
      max_size: num("Наибольший размер, байты"),
    },
    ["path"],
  ),
  def(
    "file_info",
    "confirm",
    R,
    { group: "files", stage: "fileInfo", gate: "file" },
    "Сведения о файле или папке: размер, даты, тип, число файлов в папке",
    { path: path("Путь к файлу или папке") },
    ["path"],
  ),
  def(
    "find_duplicates",
    "confirm",
    R,
    { group: "files", stage: "searchFiles", gate: "file" },
    "Найти одинаковые файлы в папке: по содержимому (по умолчанию) или по имени. Возвращает группы дублей",
    {
      path: path("Папка"),
      by: oneOf(["content", "name"], "Как сравнивать"),
      min_size: num("Пропускать файлы меньше, байты"),
      recursive: bool("Искать в подпапках"),
    },
    ["path"],
  ),
  def(
    "remove_duplicates",
    "confirm",
    [],
    {
      group: "files",
      stage: "removeDuplicates",
      gate: "file",
      change: "duplicatesRemoved",
      runs: "composite",
      paths: [{ key: "path", use: "write" }],
    },
    "Убрать дубли по содержимому в папке: в каждой группе остаётся один файл, остальные удаляются с резервной копией. Возвращает, что удалено",
    { path: path("Папка"), min_size: num("Пропускать файлы меньше, байты"), recursive: bool("Искать в подпапках") },
    ["path"],
  ),
  def(
    "duplicates_report",
    "confirm",
    [],
    {
      group: "files",
      stage: "duplicatesReport",
      gate: "file",
      change: "output",
      sourceCopy: { pathArg: "output", copyArg: "output", kind: "overwrite" },
      runs: "composite",
      paths: [
        { key: "path", use: "read" },
        { key: "output", use: "write" },
      ],
    },
    "Найти дубли в папке и записать отчёт в таблицу output (xlsx): группы, пути, размеры",
    {
      path: path("Папка"),
      output: path("Путь к отчёту .xlsx"),
      by: oneOf(["content", "name"], "Как сравнивать"),
      min_size: num("Пропускать файлы меньше, байты"),
      recursive: bool("Искать в подпапках"),
    },
    ["path", "output"],
  ),
  def(
    "batch_rename",
    "confirm",
    [],
    { group: "files", stage: "batchRename", gate: "file", change: "renamedInBatch" },
    "Переименовать пачку файлов в папке: find/replace в именах или шаблон template ({n}, {name}, {date}, {ext}). Без apply возвращает план новых имён, с apply=true переименовывает. Конфликты пропускаются",
    {
      path: path("Папка"),
      find: str("Что заменить в имени"),
      replace: str("На что заменить"),
      template: str("Шаблон нового имени"),
      extensions: strings("Только эти расширения"),
      recursive: bool("Включая подпапки"),
      ignore_case: bool("Без учёта регистра"),
      start: num("С какого номера считать {n}"),
      apply: bool("true — выполнить переименование"),
    },
    ["path"],
  ),
  def(
    "apply_file_plan",
    "confirm",
    [],
    {
      group: "files",
      stage: "applyPlan",
      gate: "file",
      change: "planMoves",
      produces: "changed",
      runs: "composite",
      paths: [
        { key: "moves[].from", use: "write" },
        { key: "moves[].to", use: "write" },
      ],
    },
    "Разложить файлы по списку moves [{from, to}]: без apply — показать план, с apply=true — переместить. Файл, который уже есть на месте назначения, заменяется, а прежний сохраняется в резервных копиях",
    { moves: list({ type: "object" }, "Перемещения {from, to}"), apply: bool("true — выполнить") },
    ["moves"],
  ),
  def(
    "read_file",
    "confirm",
    R,
    { stage: "readFile", gate: "file", feature: "filesystem", readsContent: true },
    "Прочитать текстовый файл: offset — с какой строки (с 1), limit — сколько строк. Для PDF, XLSX, DOCX — свои readers",
    { path: path(), offset: int("Первая строка, с 1", { minimum: 1 }), limit: int("Сколько строк", { minimum: 1 }) },
    ["path"],
  ),
  def(
    "write_file",
    "confirm",
    [],
    {
      group: "files",
      stage: "writeFile",
      gate: "file",
      change: "written",
      sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
      produces: "created",
    },
    "Записать текстовый файл целиком: новый файл или замена содержимого (прежняя версия страхуется копией). Для точечной правки — edit_file",
    { path: path(), content: str("Текст файла") },
    ["path", "content"],
  ),
  def(
    "edit_file",
    "confirm",
    [],
    {
      group: "files",
      stage: "editFile",
      gate: "file",
      change: "edited",
      notOwnForCopies: true,
      sourceCopy: { pathArg: "path", copyArg: "output", kind: "edit" },
      produces: "changed",
    },
    "Точечно изменить текстовый файл (код, разметка, текст): edits — список {old, new, replace_all}; old — дословный фрагмент файла с отступами, уникальный в файле (иначе добавь соседние строки или replace_all=true). Все правки применяются вместе или ни одна; прежняя версия страхуется копией. output — записать результат в другой файл. Новый файл — write_file",
    {
      path: path(),
      edits: list(
        nested({ old: str("Дословный фрагмент"), new: str("Новый текст"), replace_all: bool("Заменить все вхождения") }, ["old", "new"], "Правка"),
        "Правки",
        { minItems: 1 },
      ),
      output: path("Куда записать результат"),
    },
    ["path", "edits"],
  ),
  def(
    "copy_file",
    "confirm",
    [],
    { group: "files", stage: "copyFile", gate: "file", change: "written", produces: "created" },
    "Скопировать файл from в to (полный путь копии, не папка); файл, который уже есть в to, заменяется, а прежний сохраняется в резервных копиях",
    { from: path("Откуда"), to: path("Куда") },
    ["from", "to"],
  ),
  def(
    "move_file",
    "confirm",
    [],
    { group: "files", stage: "moveFile", gate: "file", change: "moved", produces: "moved" },
    "Переместить файл или папку from в to (полный новый путь, не папка назначения); файл, который уже есть в to, заменяется, а прежний сохраняется в резервных копиях",
    { from: path("Откуда"), to: path("Куда") },
    ["from", "to"],
  ),
  def(
    "rename_file",
    "confirm",
    [],
    { group: "files", stage: "renameFile", gate: "file", change: "renamed", produces: "moved" },
    "Переименовать файл или папку в той же папке",
    { path: path(), new_name: str("Новое имя с расширением") },
    ["path", "new_name"],
  ),
  def(
    "create_directory",
    "confirm",
    [],
    { group: "files", stage: "createDirectory", gate: "file", change: "folder", produces: "created" },
    "Создать папку (вместе с недостающими родительскими)",
    { path: path("Путь к папке") },
    ["path"],
  ),
  def(
    "delete_file",
    "confirm",
    [],
    { group: "files", stage: "deleteFile", gate: "file", change: "deleted" },
    "Удалить файл или папку. Перед удалением объект автоматически сохраняется в резервную копию и его можно вернуть через restore_file_backup",
    { path: path("Путь к файлу или папке") },
    ["path"],
  ),
  def(
    "list_file_backups",
    "safe",
    R,
    { group: "files", stage: "backups" },
    "Показать резервные копии файлов, сделанные перед изменениями: для пути или все последние",
    {
      path: path("Путь к файлу"),
      limit: num("Сколько записей"),
    },
  ),
  def(
    "restore_file_backup",
    "confirm",
    [],
    { group: "files", stage: "restore", gate: "file", change: "restored" },
    "Вернуть файл из резервной копии backup_id на место path (текущая версия тоже сохранится)",
    { backup_id: str("id копии из list_file_backups"), path: path("Куда вернуть") },
    ["backup_id", "path"],
  ),
  def(
    "extract_archive",
    "confirm",
    [],
    { group: "files", stage: "extractArchive", gate: "file", change: "unpacked", produces: "unpacked" },
    "Распаковать архив ZIP, 7z или RAR в папку destination",
    { path: path("Архив"), destination: path("Папка для распаковки") },
    ["path", "destination"],
  ),
  def(
    "create_archive",
    "confirm",
    [],
    { group: "files", stage: "createArchive", gate: "file", change: "written", produces: "created" },
    "Упаковать файлы и папки paths в ZIP-архив destination",
    { paths: pathTexts("Что упаковать"), destination: path("Путь к архиву .zip") },
    ["paths", "destination"],
  ),
  def(
    "read_pdf",
    "confirm",
    R,
    { group: "pdf", stage: "readPdf", gate: "file", readsContent: true },
    "Прочитать текст PDF по страницам: pages — например 1-3,5; возвращает page_count и признак scanned; ocr=true распознаёт страницы скана (до 10 за вызов)",
    { path: path("PDF-файл"), pages: str("Страницы, например 1-3,5"), max_chars: num("Предел текста"), ocr: bool("Распознать скан") },
    ["path"],
  ),
  def(
    "pdf_pages",
    "confirm",
    [],
    { group: "pdf", stage: "pdfPages", gate: "file", change: "pages", sourceCopy: { pathArg: "path", copyArg: "destination", kind: "edit" } },
    "Страницы PDF: merge — объединить paths в destination; extract — вырезать pages в destination; delete — удалить pages; split — разделить по ranges; rotate — повернуть pages на angle; info — число страниц",
    {
      operation: oneOf(["merge", "extract", "delete", "split", "rotate", "info"], "Операция"),
      path: path("PDF-файл"),
      paths: pathTexts("PDF-файлы для merge"),
      pages: str("Страницы, например 1-3,5"),
      ranges: strings("Диапазоны для split"),
      destination: path("Куда записать результат"),
      angle: num("Угол поворота: 90, 180, 270"),
    },
    ["operation"],
  ),
  def(
    "xlsx_inspect",
    "confirm",
    R,
    { group: "xlsx", stage: "inspectTable", gate: "file", readsContent: true },
    "Структура книги Excel: листы, размеры, заголовки, типы колонок, формулы",
    { path: path("Книга .xlsx") },
    ["path"],
  ),
  def(
    "read_xlsx",
    "confirm",
    R,
    { group: "xlsx", stage: "readTable", gate: "file", readsContent: true },
    "Прочитать лист книги Excel (xlsx, xls, ods) с типами значений: range, limit и offset для больших листов, formulas=true — формулы вместо значений",
    {
      path: path("Книга"),
      sheet: str("Лист"),
      range: str("Диапазон, например A1:F50"),
      limit: num("Сколько строк"),
      offset: num("Сколько строк пропустить"),
      formulas: bool("Показать формулы"),
    },
    ["path"],
  ),
  def(
    "table_query",
    "confirm",
    R,
    { group: "xlsx", stage: "queryTable", gate: "file", readsContent: true },
    "Посчитать по таблице (xlsx, csv): отбор where, группировка group_by, итоги aggregate, сортировка, уникальные строки и повторы. Точный счёт без ошибок округления",
    { path: path("Таблица"), ...tableQueryProperties(), limit: num("Сколько строк вернуть"), offset: num("Сколько пропустить") },
    ["path"],
  ),
  def(
    "xlsx_edit",
    "confirm",
    [],
    {
      group: "xlsx",
      stage: "editTable",
      gate: "file",
      change: "written",
      sourceCopy: { pathArg: "path", copyArg: "output", kind: "edit" },
      produces: "changed",
    },
    "Изменить книгу Excel операциями: значения, формулы, строки, колонки, форматы, листы. output — записать в новый файл (исходник не меняется)",
    { path: path("Книга"), operations: spreadsheetOperations("Операции над книгой"), output: path("Куда записать результат") },
    ["path", "operations"],
  ),
  def(
    "csv_read",
    "confirm",
    R,
    { group: "xlsx", stage: "readTable", gate: "file", readsContent: true },
    "Прочитать CSV с определением разделителя и кодировки (в том числе windows-1251)",
    { path: path("CSV-файл"), delimiter: str("Разделитель"), encoding: str("Кодировка"), limit: num("Сколько строк"), offset: num("Сколько пропустить") },
    ["path"],
  ),
  def(
    "csv_write",
    "confirm",
    [],
    {
      group: "xlsx",
      stage: "writeTable",
      gate: "file",
      change: "written",
      sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
      produces: "created",
    },
    "Записать CSV: rows — строки (массивы значений), headers — заголовки; по умолчанию разделитель «;» и десятичная запятая для русского Excel",
    {
      path: path("CSV-файл"),
      rows: list({ type: "array" }, "Строки"),
      headers: strings("Заголовки колонок"),
      delimiter: str("Разделитель"),
      encoding: str("Кодировка"),
      decimal_comma: bool("Десятичная запятая"),
    },
    ["path", "rows"],
  ),
  def(
    "read_docx",
    "confirm",
    R,
    { group: "docx", stage: "readDocument", gate: "file", readsContent: true },
    "Прочитать документ Word: абзацы со стилями, заголовки, таблицы",
    { path: path("Документ .docx") },
    ["path"],
  ),
  def(
    "docx_edit",
    "confirm",
    [],
    {
      group: "docx",
      stage: "editDocument",
      gate: "file",
      change: "written",
      sourceCopy: { pathArg: "path", copyArg: "output", kind: "edit" },
      produces: "changed",
    },
    "Изменить документ Word операциями: замена текста, заполнение шаблона, новые абзацы, заголовки, таблицы и блоки. output — записать в новый файл (исходник не меняется)",
    { path: path("Документ"), operations: documentOperations("Операции над документом"), output: path("Куда записать результат") },
    ["path", "operations"],
  ),
  def(
    "docx_compare",
    "confirm",
    R,
    { group: "docx", stage: "compareDocuments", gate: "file" },
    "Сравнить две редакции документа Word: что добавлено, удалено, изменено",
    { from: path("Прежняя редакция"), to: path("Новая редакция") },
    ["from", "to"],
  ),
  def(
    "create_xlsx",
    "confirm",
    [],
    {
      group: "xlsx",
      stage: "createTable",
      gate: "file",
      change: "written",
      sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
      produces: "created",
    },
    "Создать книгу Excel: sheets — листы {name, headers, rows, column_widths, number_formats}",
    { path: path("Путь к новой книге .xlsx"), sheets: list({ type: "object" }, "Листы") },
    ["path", "sheets"],
  ),
  def(
    "table_query_to_xlsx",
    "confirm",
    [],
    {
      group: "xlsx",
      stage: "queryTable",
      gate: "file",
      change: "output",
      sourceCopy: { pathArg: "output", copyArg: "output", kind: "overwrite" },
      produces: "created",
      runs: "composite",
      paths: [
        { key: "path", use: "read" },
        { key: "output", use: "write" },
      ],
    },
    "Посчитать по таблице как table_query и сохранить результат в новую книгу output",
    { path: path("Таблица"), output: path("Книга для результата"), sheet_name: str("Имя листа результата"), ...tableQueryProperties() },
    ["path", "output"],
  ),
  def(
    "csv_to_xlsx",
    "confirm",
    [],
    {
      group: "xlsx",
      stage: "csvToXlsx",
      gate: "file",
      change: "output",
      sourceCopy: { pathArg: "output", copyArg: "output", kind: "overwrite" },
      produces: "created",
      runs: "composite",
      paths: [
        { key: "path", use: "read" },
        { key: "output", use: "write" },
      ],
    },
    "Перевести CSV в книгу Excel с типами значений; output по умолчанию рядом с исходником",
    {
      path: path("CSV-файл"),
      output: path("Книга .xlsx"),
      sheet_name: str("Имя листа"),
      delimiter: str("Разделитель"),
      encoding: str("Кодировка"),
      header_row: num("Строка заголовков"),
    },
    ["path"],
  ),
  def(
    "create_docx",
    "confirm",
    [],
    {
      group: "docx",
      stage: "createDocument",
      gate: "file",
      change: "written",
      sourceCopy: { pathArg: "path", copyArg: "path", kind: "overwrite" },
      produces: "created",
    },
    "Создать документ Word: title, paragraphs или blocks (заголовки, абзацы, списки, таблицы), либо source — Markdown-файл",
    {
      path: path("Путь к новому документу .docx"),
      title: str("Заголовок"),
      paragraphs: strings("Абзацы"),
      blocks: list({ type: "object" }, "Блоки документа"),
      source: path("Markdown-файл"),
    },
    ["path"],
  ),
  def(
    "browser_open",
    "safe",
    [],
    { group: "browser", stage: "openSite", timeoutMs: 120_000, web: "navigates" },
    "Открыть страницу во встроенном браузере; show=true — показать её человеку",
    BROWSER_OPEN_PROPERTIES,
    ["url"],
  ),
  def("browser_show", "safe", [], { group: "browser", stage: "browserShow", timeoutMs: 120_000 }, "Показать человеку встроенный браузер с текущей страницей"),
  def(
    "open_url",
    "confirm",
    [],
    { group: "browser", stage: "openSite", web: "navigates" },
    "Открыть ссылку в обычном браузере человека, где он уже вошёл в свои аккаунты",
    { url: str("Адрес") },
    ["url"],
  ),
  def(
    "browser_get_page",
    "safe",
    [],
    { group: "browser", stage: "browserRead", timeoutMs: 120_000, loop: "repeatable" },
    "Прочитать текущую страницу: адрес, заголовок, текст и интерактивные элементы с локаторами",
    {
      max_elements: num("Сколько элементов вернуть"),
    },
  ),
  def(
    "browser_click",
    "safe",
    [],
    { group: "browser", stage: "browserClick", timeoutMs: 120_000, loop: "repeatable", web: "acts" },
    "Нажать на элемент страницы, найденный по локатору",
    locator(),
  ),
  def(
    "browser_type",
    "safe",
    [],
    { group: "browser", stage: "browserType", timeoutMs: 120_000, web: "acts" },
    "Ввести текст в поле страницы; press_enter — нажать Enter, append — дописать к имеющемуся",
    { text: str("Текст"), ...locator(false), press_enter: bool("Нажать Enter"), append: bool("Дописать") },
    ["text"],
  ),
  def(
    "browser_press_key",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, loop: "repeatable", web: "acts" },
    "Нажать клавишу на странице, например Enter, Escape, Tab",
    { key: str("Клавиша"), ...locator() },
    ["key"],
  ),
  def("browser_hover", "safe", [], { group: "browser", stage: "browserClick", timeoutMs: 120_000 }, "Навести указатель на элемент страницы", locator()),
  def("browser_select", "safe", [], { group: "browser", stage: "browser", timeoutMs: 120_000, web: "acts" }, "Выбрать значение в выпадающем списке страницы", {
    ...locator(),
    value: str("Значение"),
    values: strings("Несколько значений"),
    by_label: bool("Выбирать по подписи варианта"),
  }),
  def("browser_scroll", "safe", [], { group: "browser", stage: "browserScroll", timeoutMs: 120_000, loop: "repeatable" }, "Прокрутить страницу", {
    direction: oneOf(["up", "down"], "Направление"),
    to: oneOf(["top", "bottom"], "В начало или конец"),
    amount: num("На сколько пикселей"),
    times: num("Сколько раз"),
  }),
  def(
    "browser_drag",
    "safe",
    [],
    { group: "browser", stage: "browserClick", timeoutMs: 120_000, desktop: "withheld", web: "acts" },
    "Перетащить элемент страницы на другой",
    {
      from_selector: str("Селектор источника"),
      from_text: str("Текст источника"),
      to_selector: str("Селектор цели"),
      to_text: str("Текст цели"),
    },
  ),
  def(
    "browser_wait",
    "safe",
    [],
    { group: "browser", stage: "browserWait", timeoutMs: 120_000, loop: "repeatable" },
    "Дождаться элемента, его исчезновения или адреса страницы",
    {
      ...locator(),
      state: oneOf(["visible", "hidden"], "Чего ждать"),
      url_contains: str("Часть адреса"),
      timeout_ms: num("Предел ожидания, мс"),
    },
  ),
  def("browser_back", "safe", [], { group: "browser", stage: "browser", timeoutMs: 120_000, loop: "repeatable" }, "Вернуться на предыдущую страницу"),
  def("browser_forward", "safe", [], { group: "browser", stage: "browser", timeoutMs: 120_000, loop: "repeatable" }, "Перейти вперёд по истории"),
  def("browser_reload", "safe", [], { group: "browser", stage: "browser", timeoutMs: 120_000, loop: "repeatable" }, "Перезагрузить страницу"),
  def(
    "browser_new_tab",
    "safe",
    [],
    { group: "browser", stage: "openSite", timeoutMs: 120_000, desktop: "userBrowser", web: "navigates" },
    "Открыть новую вкладку",
    { url: str("Адрес") },
  ),
  def(
    "browser_list_tabs",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, desktop: "userBrowser", loop: "repeatable" },
    "Список вкладок: номер, заголовок, адрес, agent=false — вкладка человека",
  ),
  def(
    "browser_switch_tab",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, desktop: "userBrowser" },
    "Перейти на вкладку по номеру или части адреса",
    {
      index: num("Номер вкладки"),
      url_contains: str("Часть адреса"),
    },
  ),
  def("browser_close_tab", "safe", [], { group: "browser", stage: "browser", timeoutMs: 120_000, desktop: "userBrowser" }, "Закрыть вкладку агента по номеру", {
    index: num("Номер вкладки"),
  }),
  def(
    "browser_screenshot",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, desktop: "withheld", loop: "repeatable" },
    "Снимок страницы или элемента",
    {
      ...locator(),
      full_page: bool("Вся страница целиком"),
    },
  ),
  def(
    "browser_extract",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, loop: "repeatable" },
    "Извлечь со страницы текст, HTML, таблицу или атрибут элементов селектора",
    {
      selector: str("CSS-селектор"),
      frame_url: str("Часть адреса фрейма"),
      mode: oneOf(["text", "html", "table", "attribute"], "Что извлечь"),
      attribute: str("Имя атрибута"),
    },
  ),
  def(
    "browser_get_network_summary",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, desktop: "withheld" },
    "Сводка сетевых запросов страницы",
    {
      limit: num("Сколько записей"),
      clear: bool("Очистить журнал"),
    },
  ),
  def(
    "browser_get_cookies_metadata",
    "safe",
    [],
    { group: "browser", stage: "browser", timeoutMs: 120_000, desktop: "userBrowser" },
    "Сведения о cookies страницы без значений",
  ),
  def(
    "browser_download",
    "confirm",
    [],
    { group: "browser", stage: "browser", gate: "opening", timeoutMs: 120_000, change: "downloaded", notOwnForCopies: true, desktop: "withheld", web: "acts" },
    "Скачать файл со страницы, нажав элемент, в destination",
    { destination: path("Куда сохранить"), ...locator() },
    ["destination"],
  ),
  def(
    "browser_upload",
    "dangerous",
    [],
    { group: "browser", stage: "browser", gate: "consequential", timeoutMs: 120_000, web: "acts" },
    "Загрузить файл с компьютера в поле страницы",
    { path: path("Файл"), ...locator() },
    ["path"],
  ),
  def(
    "connect_browser",
    "confirm",
    P,
    { group: "browser", stage: "connectBrowser" },
    "Подключить браузер человека к задаче через расширение НИВОРЫ: вернёт connected или шаги установки",
    {
      browser: oneOf(["yandex", "chrome", "edge", "opera"], "Какой браузер"),
    },
  ),
  def(
    "get_screen_size",
    "safe",
    R,
    { group: "computer", stage: "lookAround", overlayFree: true, loop: "observation", locks: "screen" },
    "Размеры и расположение дисплеев, масштаб",
  ),
  def(
    "list_windows",
    "safe",
    R,
    { group: "computer", stage: "lookAround", overlayFree: true, loop: "observation", locks: "screen" },
    "Список открытых окон: window_id, программа, заголовок, положение",
    {
      app_contains: str("Часть имени программы"),
      include_offscreen: bool("Включая окна за экраном"),
      include_system: bool("Включая системные окна"),
    },
  ),
  def(
    "get_active_window",
    "safe",
    R,
    { group: "computer", stage: "lookAround", overlayFree: true, loop: "observation", locks: "screen" },
    "Окно, которое сейчас в фокусе",
  ),
  def(
    "take_screenshot",
    "safe",
    [],
    { group: "computer", stage: "lookAtScreen", timeoutMs: 45_000, loop: "screenRead", locks: "screen" },
    "Снимок экрана, окна или области в файл (для look_at_image или отчёта)",
    {
      display: num("Номер дисплея"),
      window_id: windowId(),
      region: region(),
      max_width: num("Наибольшая ширина снимка"),
    },
  ),
  def(
    "look_at_screen",
    "confirm",
    [],
    { group: "computer", stage: "lookAtScreen", feature: "vision", loop: "screenRead", locks: "screen" },
    "Посмотреть на экран моделью зрения и ответить на question: что видно, где кнопка, какой текст. window_id или region сужают взгляд",
    { question: str("Что выяснить на экране"), display: num("Номер дисплея"), window_id: windowId(), region: region() },
    ["question"],
  ),
  def(
    "look_at_image",
    "confirm",
    [],
    { group: "files", stage: "lookAtImage", feature: "vision" },
    "Посмотреть на изображение из файла моделью зрения: mode answer — ответ на question, text — распознать текст",
    {
      path: path("Файл изображения"),
      question: str("Что выяснить"),
      mode: oneOf(["answer", "text"], "Режим"),
      region: region(),
      rotate: oneOf([0, 90, 180, 270], "Поворот перед просмотром"),
    },
    ["path", "question"],
  ),
  def(
    "excel_open_books",
    "safe",
    [],
    { group: "excel_app", stage: "excelBooks", gate: "allowed" },
    "Книги, открытые сейчас в Excel: имена, листы, активная ячейка",
  ),
  def("excel_read", "confirm", [], { group: "excel_app", stage: "excelRead", gate: "allowed" }, "Прочитать данные открытой книги Excel", {
    book: str("Книга; по умолчанию активная"),
    sheet: str("Лист"),
    range: str("Диапазон"),
    formulas: bool("Формулы"),
    limit: num("Сколько строк"),
    offset: num("Сколько пропустить"),
  }),
  def(
    "excel_apply",
    "confirm",
    [],
    { group: "excel_app", stage: "excelEdit", gate: "allowed", produces: "changed" },
    "Изменить открытую книгу Excel операциями, прямо на месте",
    { operations: spreadsheetOperations("Операции"), book: str("Книга") },
    ["operations"],
  ),
  def(
    "excel_pivot",
    "confirm",
    [],
    { group: "excel_app", stage: "excelPivot", gate: "allowed" },
    "Построить сводную таблицу в открытой книге Excel",
    {
      values: list(
        nested(
          {
            field: str("Поле"),
            func: oneOf(["sum", "count", "avg", "min", "max", "count_nums", "product"], "Функция"),
            caption: str("Подпись"),
            format: str("Числовой формат"),
          },
          ["field"],
          "Значение",
        ),
        "Поля значений",
        { minItems: 1 },
      ),
      book: str("Книга"),
      sheet: str("Лист с данными"),
      range: str("Диапазон данных"),
      rows: strings("Поля строк"),
      columns: strings("Поля колонок"),
      target_sheet: str("Лист для сводной"),
      name: str("Имя сводной"),
    },
    ["values"],
  ),
  def(
    "excel_chart",
    "confirm",
    [],
    { group: "excel_app", stage: "excelChart", gate: "allowed" },
    "Построить диаграмму по диапазону открытой книги Excel",
    {
      range: str("Диапазон данных"),
      book: str("Книга"),
      sheet: str("Лист"),
      type: oneOf(["column", "column_stacked", "bar", "bar_stacked", "line", "line_markers", "pie", "doughnut", "area", "scatter"], "Тип диаграммы"),
      title: str("Заголовок"),
      series_in: oneOf(["columns", "rows"], "Ряды в колонках или строках"),
      target_sheet: str("Лист для диаграммы"),
      data_labels: bool("Подписи данных"),
      legend: bool("Легенда"),
      name: str("Имя диаграммы"),
      width: num("Ширина"),
      height: num("Высота"),
    },
    ["range"],
  ),
  def(
    "excel_save",
    "confirm",
    [],
    { group: "excel_app", stage: "excelSave", change: "saved", sourceCopy: { pathArg: "book", copyArg: "as_copy", kind: "live" } },
    "Сохранить открытую книгу Excel; output и format — сохранить как xlsx, pdf или csv; as_copy — копией рядом",
    {
      book: str("Книга"),
      output: path("Новый путь"),
      format: oneOf(["xlsx", "pdf", "csv"], "Формат"),
      sheet: str("Лист для csv"),
      as_copy: bool("Сохранить копией"),
    },
  ),
  def("excel_print", "confirm", [], { group: "excel_app", stage: "print" }, "Распечатать книгу, лист или диапазон открытой книги", {
    book: str("Книга"),
    sheet: str("Лист"),
    range: str("Диапазон"),
    copies: num("Экземпляров"),
  }),
  def("excel_close", "confirm", [], { group: "excel_app", stage: "excelClose" }, "Закрыть открытую книгу Excel", { book: str("Книга") }),
  def("word_open_docs", "safe", [], { group: "word_app", stage: "wordDocs", gate: "allowed" }, "Документы, открытые сейчас в Word"),
  def("word_read", "confirm", [], { group: "word_app", stage: "wordRead", gate: "allowed" }, "Прочитать открытый документ Word абзацами или выделение", {
    doc: str("Документ; по умолчанию активный"),
    scope: oneOf(["document", "selection"], "Что читать"),
    limit: num("Сколько абзацев"),
    offset: num("Сколько пропустить"),
  }),
  def(
    "word_edit",
    "confirm",
    [],
    { group: "word_app", stage: "wordEdit", gate: "allowed", produces: "changed" },
    "Изменить открытый документ Word операциями (правки видны исправлениями)",
    { operations: wordOperations("Операции"), doc: str("Документ") },
    ["operations"],
  ),
  def(
    "word_compare",
    "confirm",
    [],
    { group: "word_app", stage: "compareDocuments", change: "savedOrPath" },
    "Сравнить две редакции средствами Word",
    { from: path("Прежняя редакция"), to: path("Новая редакция"), output: path("Куда сохранить сравнение"), keep_open: bool("Оставить открытым") },
    ["from", "to"],
  ),
  def(
    "word_save",
    "confirm",
    [],
    { group: "word_app", stage: "wordSave", change: "savedOrPath", sourceCopy: { pathArg: "doc", copyArg: "as_copy", kind: "live" } },
    "Сохранить открытый документ Word; output и format — сохранить как docx или pdf; as_copy — копией рядом",
    {
      doc: str("Документ"),
      output: path("Новый путь"),
      format: oneOf(["docx", "pdf"], "Формат"),
      as_copy: bool("Сохранить копией"),
    },
  ),
  def("word_print", "confirm", [], { group: "word_app", stage: "print" }, "Распечатать открытый документ Word", {
    doc: str("Документ"),
    pages: str("Страницы"),
    copies: num("Экземпляров"),
  }),
  def(
    "ui_tree",
    "safe",
    [],
    { group: "computer", stage: "inspectWindow", feature: "uiAutomation", loop: "repeatable" },
    "Дерево элементов окна через доступность: element_id, роль, имя, состояние",
    { window_id: windowId(), depth: num("Глубина"), max_elements: num("Сколько элементов"), roles: strings("Только эти роли") },
    ["window_id"],
  ),
  def(
    "ui_find",
    "safe",
    [],
    { group: "computer", stage: "inspectWindow", feature: "uiAutomation", loop: "repeatable" },
    "Найти элементы окна по имени, роли или automation_id",
    { window_id: windowId(), name: str("Имя"), role: str("Роль"), automation_id: str("Идентификатор"), limit: num("Сколько") },
    ["window_id"],
  ),
  def(
    "ui_click",
    "confirm",
    [],
    { group: "computer", stage: "clickInWindow", gate: "input", feature: "uiAutomation", loop: "repeatable" },
    "Нажать элемент окна по element_id без мыши",
    {
      window_id: windowId(),
      element_id: str("element_id из ui_tree или ui_find"),
      label: str("Подпись элемента для человека"),
      action: oneOf(["invoke", "toggle", "select", "expand", "collapse", "focus", "click"], "Действие"),
    },
    ["window_id", "element_id"],
  ),
  def(
    "ui_set_value",
    "confirm",
    [],
    { group: "computer", stage: "fillField", gate: "input", feature: "uiAutomation" },
    "Записать значение в поле окна по element_id",
    { window_id: windowId(), element_id: str("element_id поля"), value: str("Значение"), label: str("Подпись поля для человека") },
    ["window_id", "element_id", "value"],
  ),
  def(
    "ui_read_text",
    "safe",
    [],
    { group: "computer", stage: "readWindow", feature: "uiAutomation", loop: "repeatable" },
    "Прочитать текст окна или элемента без снимка экрана",
    { window_id: windowId(), element_id: str("element_id"), max_chars: num("Предел текста") },
    ["window_id"],
  ),
  def(
    "focus_window",
    "confirm",
    [],
    { group: "computer", stage: "focusWindow", gate: "input", timeoutMs: 45_000, locks: "input" },
    "Вывести окно на передний план по window_id или имени программы",
    { window_id: windowId(), app: str("Имя программы") },
  ),
  def(
    "mouse_move",
    "safe",
    [],
    { group: "computer", stage: "mouse", timeoutMs: 45_000, loop: "point", locks: "input" },
    "Передвинуть указатель мыши в точку экрана",
    { x: num("x, пиксели"), y: num("y, пиксели") },
    ["x", "y"],
  ),
  def(
    "mouse_click",
    "confirm",
    [],
    { group: "computer", stage: "mouse", gate: "input", timeoutMs: 45_000, loop: "point", locks: "input" },
    "Щёлкнуть мышью в точке экрана",
    { x: num("x"), y: num("y"), button: button() },
    ["x", "y"],
  ),
  def(
    "mouse_double_click",
    "confirm",
    [],
    { group: "computer", stage: "mouse", gate: "input", timeoutMs: 45_000, loop: "point", locks: "input" },
    "Дважды щёлкнуть мышью в точке экрана",
    { x: num("x"), y: num("y"), button: button() },
    ["x", "y"],
  ),
  def(
    "mouse_drag",
    "confirm",
    [],
    { group: "computer", stage: "mouse", gate: "input", timeoutMs: 45_000, loop: "repeatable", locks: "input" },
    "Перетащить мышью из одной точки в другую",
    { from_x: num("Начало, x"), from_y: num("Начало, y"), to_x: num("Конец, x"), to_y: num("Конец, y"), button: button() },
    ["from_x", "from_y", "to_x", "to_y"],
  ),
  def(
    "mouse_scroll",
    "safe",
    [],
    { group: "computer", stage: "mouse", timeoutMs: 45_000, loop: "repeatable", locks: "input" },
    "Прокрутить колесом мыши в точке экрана",
    {
      x: num("x"),
      y: num("y"),
      direction: oneOf(["up", "down", "left", "right"], "Направление"),
      amount: num("Шагов"),
    },
  ),
  def(
    "keyboard_type",
    "confirm",
    [],
    { group: "computer", stage: "keyboard", gate: "input", timeoutMs: 45_000, loop: "repeatable", locks: "input" },
    "Напечатать текст в окне, где фокус; press_enter — нажать Enter после",
    { text: str("Текст"), press_enter: bool("Нажать Enter") },
    ["text"],
  ),
  def(
    "keyboard_press",
    "confirm",
    [],
    { group: "computer", stage: "keyboard", gate: "input", timeoutMs: 45_000, loop: "repeatable", locks: "input" },
    "Нажать клавишу с модификаторами, например Enter или Tab",
    { key: str("Клавиша"), modifiers: strings("Модификаторы: ctrl, alt, shift, cmd") },
    ["key"],
  ),
  def(
    "keyboard_hotkey",
    "dangerous",
    [],
    { group: "computer", stage: "keyboard", gate: "input", timeoutMs: 45_000, loop: "repeatable", locks: "input" },
    'Нажать сочетание клавиш, например ["ctrl", "s"]',
    { keys: strings("Клавиши сочетания по порядку") },
    ["keys"],
  ),
  def(
    "open_application",
    "confirm",
    [],
    { group: "desktop", stage: "openApp", gate: "allowed" },
    "Запустить программу по имени, как она подписана в меню, или по пути",
    { application: str("Имя программы или путь") },
    ["application"],
  ),
  def("open_file", "confirm", [], { group: "desktop", stage: "openFile", gate: "opening" }, "Открыть файл в программе по умолчанию", { path: path() }, [
    "path",
  ]),
  def("open_folder", "confirm", [], { group: "desktop", stage: "openFolder", gate: "opening" }, "Открыть папку в файловом менеджере", { path: path("Папка") }, [
    "path",
  ]),
  def("get_running_apps", "safe", R, { group: "desktop", stage: "lookAround" }, "Запущенные программы"),
  def(
    "get_system_info",
    "safe",
    R,
    { stage: "lookAround" },
    "Сведения о системе: ОС, папки пользователя (домашняя, рабочий стол, загрузки, документы), память, диски",
  ),
  def("clipboard_read", "confirm", R, { group: "desktop", stage: "clipboardRead" }, "Прочитать буфер обмена: текст и пути скопированных файлов"),
  def("clipboard_write", "confirm", [], { group: "desktop", stage: "clipboardWrite" }, "Положить текст в буфер обмена", { text: str("Текст") }, ["text"]),
  def(
    "convert_file",
    "confirm",
    [],
    { group: "convert", stage: "convert", gate: "file", timeoutMs: 3_660_000, change: "convertedFiles", feature: "convertFile", readsContent: true },
    "Перевести файл в другой формат внешними программами: документы, PDF, изображения, аудио, видео, книги; action — сжать, вырезать фрагмент, извлечь звук, кадры, склеить, изменить размер. Возвращает пути результатов",
    {
      path: path("Исходный файл или папка"),
      paths: pathTexts("Несколько исходных файлов"),
      format: str("Целевой формат, например pdf, jpg, mp3"),
      action: oneOf(["convert", "compress", "cut", "extract_audio", "frames", "merge", "resize"], "Действие"),
      options: nested(
        {
          target_mb: num("Целевой размер, МБ"),
          start: str("Начало фрагмента"),
          end: str("Конец фрагмента"),
          max_side: num("Наибольшая сторона, пиксели"),
          quality: num("Качество"),
          fps: num("Кадров в секунду"),
          width: num("Ширина"),
          dpi: num("Точек на дюйм"),
        },
        [],
        "Параметры действия",
      ),
      output: path("Куда записать результат"),
      confirm_count: num("Подтверждённое число файлов"),
    },
  ),
  def(
    "install_program",
    "confirm",
    P,
    { group: "convert", stage: "installProgram", gate: "consequential", timeoutMs: 1_260_000, feature: "convertFile" },
    "Установить программу из проверенного списка, если без неё задачу не сделать; reason — зачем, для человека",
    { id: oneOf(["ffmpeg", "poppler", "pandoc", "imagemagick", "7zip", "libreoffice", "calibre", "djvulibre"], "Программа"), reason: str("Зачем она нужна") },
    ["id", "reason"],
  ),
  def("installed_apps", "safe", R, { group: "desktop", stage: "lookAround" }, "Установленные программы: офис, 1С, Telegram, LibreOffice и другие"),
  def(
    "default_app_for",
    "safe",
    R,
    { group: "desktop", stage: "lookAround" },
    "Чем открывается расширение по умолчанию",
    { extension: str("Расширение, например pdf") },
    ["extension"],
  ),
  def("print_file", "confirm", [], { group: "desktop", stage: "print" }, "Распечатать файл на принтере по умолчанию", { path: path() }, ["path"]),
  def(
    "convert_document",
    "confirm",
    [],
    { group: "convert", stage: "convertDocument", gate: "file", change: "converted", feature: "convertDocuments", readsContent: true },
    "Перевести офисный документ в другой формат через Office или LibreOffice",
    {
      path: path("Документ"),
      format: oneOf(["pdf", "docx", "doc", "rtf", "odt", "txt", "html", "xlsx", "xls", "csv", "ods", "pptx", "odp"], "Целевой формат"),
      output: path("Куда записать"),
    },
    ["path", "format"],
  ),
  def("email_accounts", "safe", PR, { group: "email", stage: "mailbox", gate: "allowed" }, "Подключённые почтовые ящики и ящик по умолчанию"),
  def(
    "email_connect",
    "safe",
    ["internal", "pathless"],
    { group: "email", stage: "mailConnect" },
    "Попросить человека подключить почтовый ящик: покажет карточку подключения и дождётся её",
    {
      provider: oneOf(["yandex", "mailru", "imap"], "Почтовый сервис"),
    },
  ),
  def("email_folders", "confirm", PR, { group: "email", stage: "mailbox", gate: "allowed" }, "Папки почтового ящика", {
    account: str("Ящик; по умолчанию основной"),
  }),
  def(
    "email_search",
    "confirm",
    PR,
    { group: "email", stage: "mailSearch", gate: "allowed" },
    "Найти письма: отправитель, получатель, тема, текст, даты, непрочитанные, отмеченные, с вложениями",
    {
      account: str("Ящик"),
      folder: str("Папка, по умолчанию Входящие"),
      sender: str("Отправитель"),
      recipient: str("Получатель"),
      subject: str("Тема"),
      text: str("Текст"),
      since: str("С даты YYYY-MM-DD"),
      before: str("До даты YYYY-MM-DD"),
      unread: bool("Только непрочитанные"),
      flagged: bool("Только отмеченные"),
      has_attachments: bool("Только с вложениями"),
      limit: num("Сколько писем"),
      offset: num("Сколько пропустить"),
    },
  ),
  def(
    "email_read",
    "confirm",
    PR,
    { group: "email", stage: "mailRead", gate: "allowed" },
    "Прочитать письмо: заголовки, текст, список вложений",
    { id: str("id письма"), account: str("Ящик"), folder: str("Папка") },
    ["id"],
  ),
  def(
    "email_get_attachment",
    "confirm",
    [],
    { group: "email", stage: "mailAttachment", gate: "opening", change: "downloaded" },
    "Сохранить вложение письма в папку destination (по умолчанию «Почта/<дата>»)",
    { id: str("id письма"), index: num("Номер вложения"), account: str("Ящик"), folder: str("Папка"), destination: path("Папка для вложения") },
    ["id", "index"],
  ),
  def(
    "email_draft",
    "confirm",
    [],
    { group: "email", stage: "mailDraft", gate: "allowed" },
    "Сохранить черновик письма (ничего не отправляет): адресаты, тема, текст, вложения, ответ на письмо",
    {
      body: str("Текст письма"),
      account: str("Ящик"),
      recipients: strings("Кому"),
      cc: strings("Копия"),
      bcc: strings("Скрытая копия"),
      subject: str("Тема"),
      attachments: pathTexts("Пути к вложениям"),
      reply_to: str("id письма, на которое ответ"),
      reply_all: bool("Ответить всем"),
      folder: str("Папка письма для ответа"),
    },
    ["body"],
  ),
  def(
    "email_send",
    "confirm",
    [],
    { group: "email", stage: "mailSend", gate: "consequential" },
    "Отправить письмо: draft_id — готовый черновик из email_draft, либо те же поля, что у него. Только после явного «отправляй» от пользователя — карточку подтверждения человек увидит в любом режиме. Отправленное не вернуть: сверь адресатов и тему до вызова",
    {
      account: str("Ящик"),
      draft_id: num("id черновика"),
      recipients: strings("Кому"),
      cc: strings("Копия"),
      bcc: strings("Скрытая копия"),
      subject: str("Тема"),
      body: str("Текст"),
      attachments: pathTexts("Пути к вложениям"),
    },
  ),
  def(
    "email_move",
    "confirm",
    P,
    { group: "email", stage: "mailMove" },
    "Переложить письма в другую папку",
    { ids: strings("id писем"), folder: str("Папка назначения"), account: str("Ящик"), from_folder: str("Папка писем") },
    ["ids", "folder"],
  ),
  def(
    "email_flag",
    "confirm",
    P,
    { group: "email", stage: "mailFlag", gate: "allowed" },
    "Отметить письма прочитанными или важными",
    { ids: strings("id писем"), account: str("Ящик"), folder: str("Папка"), seen: bool("Прочитано"), flagged: bool("Важное") },
    ["ids"],
  ),
  def(
    "validate_ids",
    "safe",
    PR,
    { group: "ru_office", stage: "calc" },
    "Проверить реквизиты по контрольным суммам: ИНН, КПП, ОГРН, ОГРНИП, СНИЛС, БИК, расчётный счёт (с bik)",
    {
      value: str("Значение"),
      values: strings("Несколько значений"),
      kind: oneOf(["auto", "inn", "kpp", "ogrn", "ogrnip", "snils", "bik", "account"], "Вид реквизита"),
      bik: str("БИК для проверки счёта"),
    },
  ),
  def(
    "calc",
    "safe",
    P,
    { stage: "calc" },
    "Точный счёт по выражению: сложение, вычитание, умножение, деление, скобки, проценты («1000 * 20%»). Понимает русскую запись чисел («12 500», «1 234,56»). Считает шестью знаками после запятой без потерь двоичной дроби. Возвращает value (число) и exact (строка без потерь)",
    { expression: str("Выражение") },
    ["expression"],
  ),
  def(
    "amount_in_words",
    "safe",
    PR,
    { group: "ru_office", stage: "calc" },
    "Сумма прописью по-русски, с валютой и копейками",
    { amount: anyOf("Сумма: число или строка"), currency: str("Валюта, по умолчанию RUB"), fraction_in_words: bool("Копейки тоже прописью") },
    ["amount"],
  ),
  def(
    "finance_query",
    "safe",
    PR,
    { group: "finance", stage: "financeQuery", runs: "page" },
    "Итоги и операции учёта финансов человека за период с группировкой; счета, планы и свободные деньги",
    {
      from: str("С даты YYYY-MM-DD"),
      to: str("По дату YYYY-MM-DD"),
      type: oneOf(["expense", "income", "all"], "Вид операций"),
      group_by: oneOf(["category", "month", "day", "counterparty", "account", "none"], "Группировка"),
      categories: strings("Категории"),
      accounts: strings("Счета"),
      text: str("Текст в заметке или контрагенте"),
      currency: str("Валюта"),
      operations: bool("Вернуть операции"),
      lists: bool("Вернуть списки категорий и счетов"),
      plans: bool("Вернуть планы"),
      free: bool("Свободные деньги до конца месяца"),
    },
  ),
  def(
    "finance_add",
    "safe",
    P,
    { group: "finance", stage: "financeAdd", runs: "page" },
    "Записать операции в учёт финансов: расход, доход, перевод, остаток; repeat — план",
    { operations: list(FINANCE_OPERATION, "Операции"), confirmed: bool("Человек подтвердил запись"), receipts: oneOf(["always"], "Чеки") },
    ["operations"],
  ),
  def(
    "finance_edit",
    "safe",
    P,
    { group: "finance", stage: "financeEdit", produces: "changed", runs: "page" },
    "Изменить или удалить операцию или план учёта финансов по id",
    {
      id: str("id записи"),
      delete: bool("Удалить"),
      type: oneOf(["expense", "income"], "Вид"),
      amount: anyOf("Сумма"),
      category: str("Категория"),
      account: str("Счёт"),
      to_account: str("Счёт зачисления"),
      to_amount: anyOf("Сумма зачисления"),
      date: str("Дата"),
      time: str("Время"),
      counterparty: str("Контрагент"),
      note: str("Заметка"),
      repeat: oneOf(["none", "week", "month", "year"], "Повтор"),
      skip: strings("Пропустить даты плана"),
      until: str("План до даты"),
      confirmed: bool("Человек подтвердил"),
    },
    ["id"],
  ),
  def(
    "finance_account",
    "safe",
    P,
    { group: "finance", stage: "financeAccount", runs: "page" },
    "Создать, изменить, архивировать или вернуть счёт учёта финансов",
    {
      action: oneOf(["create", "update", "archive", "restore"], "Действие"),
      name: str("Имя счёта"),
      new_name: str("Новое имя"),
      type: oneOf(["card", "cash", "deposit", "other"], "Вид счёта"),
      currency: str("Валюта"),
      balance: anyOf("Остаток"),
      confirmed: bool("Человек подтвердил"),
    },
    ["action", "name"],
  ),
  def("notes_query", "safe", PR, { group: "notes", stage: "notesQuery", runs: "page" }, "Найти заметки человека по тексту или открыть заметку по id", {
    text: str("Что искать"),
    id: str("id заметки"),
    offset: int("Сколько пропустить", { minimum: 0 }),
    pinned: bool("Только закреплённые"),
    trashed: bool("В корзине"),
    limit: int("Сколько заметок", { minimum: 1, maximum: 10 }),
  }),
  def(
    "notes_add",
    "safe",
    P,
    { group: "notes", stage: "notesWrite", runs: "page" },
    "Записать новую заметку",
    { text: str("Текст заметки", { maxLength: 20000 }), title: str("Заголовок", { maxLength: 200 }), pinned: bool("Закрепить") },
    ["text"],
  ),
  def(
    "notes_edit",
    "safe",
    P,
    { group: "notes", stage: "notesWrite", produces: "changed", runs: "page" },
    "Изменить заметку: дописать, заменить фрагмент, отметить пункт списка, убрать в корзину или вернуть",
    {
      id: str("id заметки"),
      append: str("Дописать в конец"),
      replace: nested({ find: str("Фрагмент"), with: str("Замена") }, ["find", "with"], "Замена фрагмента"),
      text: str("Новый текст целиком", { maxLength: 20000 }),
      title: str("Новый заголовок", { maxLength: 200 }),
      pinned: bool("Закрепить"),
      check: nested({ item: str("Пункт списка"), done: bool("Отмечен") }, ["item", "done"], "Отметка пункта"),
      trash: bool("В корзину"),
      restore: bool("Вернуть из корзины"),
    },
    ["id"],
  ),
  def(
    "calendar_query",
    "safe",
    PR,
    { group: "calendar", stage: "calendarQuery", runs: "page" },
    "Встречи и дела человека за период, поиск по тексту, свободное время",
    {
      from: str("С даты YYYY-MM-DD"),
      to: str("По дату YYYY-MM-DD"),
      text: str("Что искать"),
      kinds: list(oneOf(["event", "todo"], "Вид"), "Виды записей"),
      undated: bool("Дела без даты"),
      free: nested(
        { minutes: int("Сколько минут нужно", { minimum: 5, maximum: 1440 }), from_time: str("С HH:mm"), to_time: str("До HH:mm") },
        ["minutes"],
        "Поиск свободного времени",
      ),
    },
  ),
  def(
    "calendar_add",
    "safe",
    P,
    { group: "calendar", stage: "calendarWrite", runs: "page" },
    "Записать встречи или дела в календарь человека с напоминаниями и повтором",
    {
      items: list(
        nested(
          {
            kind: oneOf(["event", "todo"], "Встреча или дело"),
            title: str("Название", { maxLength: 200 }),
            date: str("Дата YYYY-MM-DD"),
            weekday: str("День недели"),
            time: str("Время HH:mm"),
            end_time: str("Конец HH:mm"),
            end_date: str("Дата конца"),
            minutes: int("Длительность, минуты", { minimum: 1 }),
            in_minutes: int("Через сколько минут от сейчас", { minimum: 1 }),
            all_day: bool("Весь день"),
            repeat: CALENDAR_REPEAT,
            remind: REMIND,
            place: str("Место", { maxLength: 200 }),
            note: str("Заметка", { maxLength: 2000 }),
          },
          ["kind", "title"],
          "Запись",
        ),
        "Записи, 1–20",
        { minItems: 1, maxItems: 20 },
      ),
      confirmed: bool("Человек подтвердил"),
    },
    ["items"],
  ),
  def(
    "calendar_edit",
    "safe",
    P,
    { group: "calendar", stage: "calendarWrite", produces: "changed", runs: "page" },
    "Изменить, перенести, отметить сделанным или удалить запись календаря по id",
    {
      id: str("id записи"),
      date: anyOf("Новая дата YYYY-MM-DD или null — без даты"),
      weekday: str("День недели"),
      time: str("Время"),
      end_time: str("Конец"),
      end_date: str("Дата конца"),
      minutes: int("Длительность", { minimum: 1 }),
      in_minutes: int("Через сколько минут", { minimum: 1 }),
      shift_minutes: int("Сдвиг, минуты"),
      all_day: bool("Весь день"),
      title: str("Название", { maxLength: 200 }),
      place: str("Место", { maxLength: 200 }),
      note: str("Заметка", { maxLength: 2000 }),
      remind: REMIND,
      repeat: anyOf("Повтор (объект) или null — без повтора"),
      done: bool("Сделано"),
      skip: strings("Пропустить даты серии"),
      delete: bool("Удалить"),
      scope: oneOf(["one", "following", "all"], "Какие повторы серии"),
      occurrence: str("Дата повтора серии"),
      confirmed: bool("Человек подтвердил"),
    },
    ["id"],
  ),
  def(
    "vat_calc",
    "safe",
    PR,
    { group: "ru_office", stage: "calc" },
    "Посчитать НДС: выделить из суммы (included) или начислить сверху (on_top)",
    { amount: anyOf("Сумма: число или строка"), rate: anyOf("Ставка, %: число или строка"), mode: oneOf(["included", "on_top"], "Режим") },
    ["amount", "rate"],
  ),
  def(
    "business_days",
    "safe",
    PR,
    { group: "ru_office", stage: "calc" },
    "Производственный календарь РФ: рабочие дни между датами, дата через N рабочих дней, выходной ли день",
    {
      from: str("С даты"),
      to: str("По дату"),
      add_days: num("Прибавить рабочих дней"),
      vacation_days: num("Дней отпуска"),
      date: str("Дата для проверки"),
    },
  ),
  def(
    "vacation_period",
    "safe",
    PR,
    { group: "ru_office", stage: "vacation" },
    "Период отпуска в календарных днях с учётом праздников: дата окончания и выхода на работу",
    { from: str("Первый день отпуска"), days: int("Календарных дней", { minimum: 1, maximum: 366 }) },
    ["from", "days"],
  ),
  def(
    "format_ru",
    "safe",
    PR,
    { group: "ru_office", stage: "calc" },
    "Русские форматы: даты словами, числа, деньги, инициалы",
    {
      kind: oneOf(["date", "number", "money", "initials"], "Что форматировать"),
      value: anyOf("Дата, число или ФИО"),
      style: oneOf(["long", "short", "iso"], "Стиль даты"),
      decimals: num("Знаков после запятой"),
      currency: str("Валюта"),
      order: oneOf(["surname_first", "initials_first"], "Порядок инициалов"),
      nbsp: bool("Неразрывные пробелы"),
    },
    ["kind", "value"],
  ),
  def("video_status", "safe", PR, { group: "video", stage: "videoStatus" }, "Готов ли видеоредактор: установлен ли компонент, версия, место"),
  def(
    "video_setup",
    "confirm",
    P,
    { group: "video", stage: "videoSetup", gate: "consequential" },
    "Скачать и установить видеоредактор (около 200 МБ) — только с согласия человека",
  ),
  // The video project and its preview are the video tools' own files, not changes of the user's to undo.
  def(
    "video_project",
    "confirm",
    [],
    { group: "video", stage: "videoProject", gate: "file", change: "none" },
    "Создать видеопроект в папке path: размер кадра, частота, длительность",
    {
      path: path("Папка проекта"),
      width: int("Ширина", { minimum: 16 }),
      height: int("Высота", { minimum: 16 }),
      fps: int("Кадров в секунду", { minimum: 1, maximum: 120 }),
      seconds: num("Длительность, с", { exclusiveMinimum: 0 }),
    },
    ["path"],
  ),
  def(
    "video_preview",
    "confirm",
    [],
    { group: "video", stage: "videoPreview", gate: "file", change: "none" },
    "Снять кадры превью видеопроекта в указанные секунды или номера кадров",
    {
      path: path("Папка проекта"),
      composition: str("Композиция"),
      seconds: list({ type: "number", minimum: 0 }, "Секунды", { maxItems: 12 }),
      frames: list({ type: "integer", minimum: 0 }, "Номера кадров", { maxItems: 12 }),
    },
    ["path"],
  ),
  def(
    "video_render",
    "confirm",
    [],
    { group: "video", stage: "videoRender", gate: "file", change: "output", notOwnForCopies: true },
    "Собрать видео проекта в файл",
    { path: path("Папка проекта"), composition: str("Композиция"), output: path("Файл видео") },
    ["path"],
  ),
  def(
    "run_command",
    "dangerous",
    [],
    { group: "shell", stage: "command" },
    'Запустить shell-команду. Использовать только когда нет структурированного tool. Сервер, watch и REPL запускай в фоне (Windows: start "" /b <команда>; macOS и Linux: <команда> &) — на переднем плане они упрутся в таймаут. timeout_seconds задавай, если команда заведомо долгая: по умолчанию 120 с, максимум 1800',
    { command: str("Команда"), cwd: path("Рабочая папка команды"), timeout_seconds: num("Предел времени, секунды") },
    ["command"],
  ),
];

const BY_NAME = new Map<string, ToolDeclaration>(TOOL_DECLARATIONS.map((declaration) => [declaration.name, declaration]));

/** The facts of a tool (its declaration), or undefined for a name the engine does not declare. */
export const toolFacts = (name: string): ToolFacts | undefined => BY_NAME.get(name);

/** Whether a call's tool is the task's bookkeeping (its facts' `bookkeeping`), not a step of the work. */
export const isBookkeeping = (name: string): boolean => BY_NAME.get(name)?.bookkeeping === true;

const BROWSER_OPEN = BY_NAME.get("browser_open") as ToolDefinition;

/** The definition of `browser_open` while the user's own browser is bound to the task: its facts are the tool's. */
export const BROWSER_OPEN_USER_VARIANT: ToolDefinition = {
  ...BROWSER_OPEN,
  description:
    'Открыть страницу. where="user" — отдельной вкладкой в фоне в браузере человека, под его входами; следующие browser_* этой задачи работают в той вкладке, пока страница снова не открыта без where. Без where или where="builtin" — во встроенном браузере',
  schema: objectSchema({ ...BROWSER_OPEN_PROPERTIES, where: oneOf(["builtin", "user"], "Где открыть") }, ["url"]),
};

const runningIn = (where: "page" | "composite"): ReadonlySet<string> =>
  new Set(TOOL_DECLARATIONS.filter((declaration) => declaration.runs === where).map((declaration) => declaration.name));

/** Tools the page runs itself, without `execute_tool` (their facts' `runs`). */
export const PAGE_TOOLS: ReadonlySet<string> = runningIn("page");

/** Tools the page performs through several `execute_tool` calls. */
export const COMPOSITE_TOOLS: ReadonlySet<string> = runningIn("composite");

export type RunsIn = "engine" | "page" | "composite" | "core";

/** Where a tool runs: in the engine itself, a page handler, page code over several calls, or the core. */
export function runsIn(definition: ToolDeclaration): RunsIn {
  if (definition.internal) return "engine";
  if (PAGE_TOOLS.has(definition.name)) return "page";
  if (COMPOSITE_TOOLS.has(definition.name)) return "composite";
  return "core";
}
