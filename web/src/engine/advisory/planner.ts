// The planning role: a task brief before the work (criteria, method, traps, extra groups, questions, planned checks).
import type { ToolDefinition } from "../registry/definitions";
import { catalogueLines, groupById } from "../registry/groups";
import { toolsForGroups } from "../registry/registry";
import type { Question } from "../types";
import { describeCheckForModel, parsePlannedChecks, type PlannedCheck } from "./checks";
import { clip, contextLine, dialogueTail, extractJsonObject, stringList, workspaceLine, type RoleSpec } from "./roles";
import { knownGroups, type TriageInput } from "./triage";

export interface Plan {
  ask: Question[] | null;
  acceptance: string[];
  method: string[];
  traps: string[];
  toolGroups: string[];
  needsScreen: boolean | null;
  checks: PlannedCheck[];
}

export interface PlannerInput extends Omit<TriageInput, "chatSkills" | "previousWork"> {
  toolGroups: readonly string[];
  needsScreen: boolean;
  now: Date;
}

export const PLANNER_ROLE = { suffix: "-plan", model: "auto:planner", maxTokens: 1500, timeoutMs: 45_000 } as const;

export const PLANNER_SYSTEM = [
  "Ты — постановщик задач НИВОРЫ, локальной ИИ-помощницы на компьютере пользователя (Windows или macOS). Задачу выполняет другая, быстрая модель с инструментами; ты не работаешь и инструменты не вызываешь. Твоя постановка — то, что удерживает исполнителя от типичных промахов: он теряет требования формулировки, считает в уме вместо инструмента, выбирает не тот режим расчёта, охватывает не те строки, пропускает изменившийся итог и объявляет сделанным то, что не проверил.",
  "Ответь одним JSON-объектом, без markdown и без пояснений:",
  '{"ask":null,"acceptance":["…"],"method":["…"],"traps":["…"],"tool_groups":[],"needs_screen":false,"checks":[]}',
  "acceptance: критерии готовности, 2–6 коротких пунктов, каждый проверяется результатом инструмента или созданным файлом, а не словами исполнителя: что должно быть в результате, какие числа с какими сходятся, что должно остаться нетронутым (исходный файл, контрольная сумма, другие строки и колонки). Все требования формулировки пользователя, включая легко теряемые («по каждому», «за август», «в отдельной колонке», «внизу итого», «по порядку номеров», «остальное не трогай»).",
  "method: как сделать, 1–5 пунктов: какой инструмент и режим для какого числа или действия (структура таблицы — xlsx_inspect; итоги и группировки — table_query, а не счёт в уме; арифметика — calc; НДС — vat_calc; дни отпуска — business_days с vacation_days, праздники в отпуск не входят; документы Word и PDF — read_docx, read_pdf, docx_edit, а не read_file); порядок, когда он важен; куда сохранить (новый файл рядом с исходником, исходник не переписывать); чего не делать без подтверждения пользователя (удалить, перезаписать, отправить).",
  "traps: 0–4 ловушки этой формулировки, которые исполнитель прочтёт неверно (заголовок не в первой строке, строки «Итого» внутри данных, суммы прописью, праздники внутри отпуска, НДС «в том числе» против «сверху», дата в тексте документа против даты файла, «дубли» по содержимому, а не по имени).",
  "tool_groups: группы из каталога, которых не хватает среди выбранных; пустой список, когда хватает.",
  "checks: проверки, которые рантайм сам выполнит после итога исполнителя, 0–6 объектов строго из этого словаря (имена файлов — относительно рабочей папки или полные пути; результата может ещё не быть):",
  '- {"kind":"totals_match","source":"Продажи.xlsx","output":"Сводка.xlsx","column":"Сумма","where":[{"column":"Менеджер","op":"eq","value":"Иванов"}]} — сумма колонки в результате равна сумме в источнике; where отбирает строки источника (op: eq, gt, lt, contains); output_column — когда в результате колонка называется иначе;',
  '- {"kind":"rows_match","source":"Продажи.xlsx","output":"Сводка.xlsx","where":[…]} — в результате столько строк, сколько отобрано в источнике;',
  '- {"kind":"typed","file":"Сводка.xlsx","column":"Дата","type":"date"} — колонка типизирована (date или number), а не текст;',
  '- {"kind":"no_text","file":"Договор.docx","text":["{{","[уточнить"]} — ни одного из этих фрагментов в файле не осталось;',
  '- {"kind":"tool_used","tool":"vacation_period"} — инструмент вызван (args — подмножество его аргументов);',
  '- {"kind":"answer_mentions","values":["20 595 981"]} — итог называет эти значения;',
  '- {"kind":"artifact_exists","name":"Сводка.xlsx"} — файл или папка есть в результате: создан, перенесён или изменён (допустима маска *, путь — от рабочей папки); только когда пользователь просил файл, папку или документ; для ответа в чате, поиска, печати или веб-форм — answer_mentions или tool_used.',
  "Проверка отвечает на вопрос «сделано ли то, что просили»; универсальные проверки (исходники целы, названные файлы есть, числа из результатов) рантайм делает сам — не дублируй их.",
  "needs_screen: true, только когда объект задачи виден лишь на экране в окне рабочего контекста и исполнитель должен начать с look_at_screen; иначе false.",
  'ask: вопросы пользователю ДО работы — только когда задачу нельзя сделать правильно без решения пользователя и инструменты ответа не дадут (неясно, что именно сделать; развилка, где выбор за человеком: какой формат, что удалить, чьи данные взять). Никогда — о том, что исполнитель выяснит сам, открыв файл, посмотрев на экран или поискав в папке. 1–2 вопроса, у каждого 2–4 варианта с короткими описаниями, в виде [{"question":"…","header":"до 12 знаков","options":[{"label":"…","description":"…"}]}]. Рекомендуемый вариант — первым, с пометкой «(рекомендуется)», и никогда не необратимый (удалить, перезаписать, отправить). Ясная задача — ask=null. Названный, но не приложенный файл — тоже не вопрос постановки: его попросит исполнитель. Вопрос — не отказ и не поручение пользователю: слов «не могу», «пришлите», «скачайте» в нём быть не может — исполнитель сам смотрит на экран и открывает файлы и ссылки.',
].join("\n");

// The planner is not shown the task's bookkeeping, nor ask_user: its questions before the work are its own `ask`.
const shownToPlanner = (tool: ToolDefinition) => tool.bookkeeping !== true && tool.name !== "ask_user";

/** The planning role's user message. */
export function plannerMessage(input: PlannerInput): string {
  const withCompanions = new Set<string>(input.toolGroups);
  for (const id of input.toolGroups) for (const companion of groupById(id)?.with ?? []) withCompanions.add(companion);
  const tools = toolsForGroups(withCompanions).filter(shownToPlanner);
  const date = input.now.toLocaleDateString("ru-RU", { day: "2-digit", month: "2-digit", year: "numeric" });
  const parts = [
    `Задача пользователя:\n${input.request.trim()}`,
    dialogueTail(input.conversation),
    contextLine(input.desktopContext),
    workspaceLine(input.workspacePath, input.workspaceAutoCreated),
    `Триаж выбрал группы инструментов: ${input.toolGroups.length > 0 ? input.toolGroups.join(", ") : "только базовые"}${input.needsScreen ? "; задача про экран, исполнитель начнёт с look_at_screen" : ""}.`,
    `Каталог навыков (групп инструментов):\n${catalogueLines(input.features)
      .map((line) => `- ${line}`)
      .join("\n")}`,
    `Инструменты исполнителя в выбранных группах (имя — что делает):\n${tools.map((tool) => `- ${tool.name} — ${clip(tool.description, 400)}`).join("\n")}`,
    `Текущая дата: ${date}`,
  ];
  return parts.filter((part): part is string => part !== null).join("\n\n");
}

/** Questions read tolerantly: 2–4 unique trimmed options each, a header of at most 12 characters. */
export function parseQuestions(value: unknown): Question[] {
  if (!Array.isArray(value)) return [];
  const questions: Question[] = [];
  for (const item of value.slice(0, 4)) {
    if (typeof item !== "object" || item === null) continue;
    const record = item as Record<string, unknown>;
    const text = typeof record.question === "string" ? record.question.trim() : "";
    if (text === "") continue;
    const options: Question["options"] = [];
    for (const option of Array.isArray(record.options) ? record.options : []) {
      const raw = typeof option === "string" ? option : typeof option === "object" && option !== null ? (option as Record<string, unknown>).label : undefined;
      const label = typeof raw === "string" ? raw.trim() : "";
      if (label === "" || options.some((known) => known.label === label)) continue;
      const description = typeof option === "object" && option !== null ? (option as Record<string, unknown>).description : undefined;
      options.push({ label, ...(typeof description === "string" ? { description } : {}) });
      if (options.length === 4) break;
    }
    if (options.length < 2) continue;
    const header = typeof record.header === "string" ? record.header.trim().slice(0, 12) : "";
    questions.push({ question: text, ...(header !== "" ? { header } : {}), options, multiSelect: record.multi_select === true });
  }
  return questions;
}

/** Reads the planning role's reply; null when it has neither a criterion nor a question. */
export function parsePlan(text: string): Plan | null {
  const json = extractJsonObject(text);
  if (json === null) return null;
  const acceptance = stringList(json.acceptance, 8, 300);
  const method = stringList(json.method, 8, 300);
  const traps = stringList(json.traps, 8, 300);
  const questions = Array.isArray(json.ask) ? parseQuestions(json.ask).slice(0, 2) : [];
  if (acceptance.length === 0 && questions.length === 0) return null;
  return {
    ask: questions.length > 0 ? questions : null,
    acceptance,
    method,
    traps,
    toolGroups: Array.isArray(json.tool_groups) ? knownGroups(json.tool_groups) : [],
    needsScreen: typeof json.needs_screen === "boolean" ? json.needs_screen : null,
    checks: parsePlannedChecks(json.checks),
  };
}

export const plannerSpec = (input: PlannerInput): RoleSpec<Plan> => ({
  ...PLANNER_ROLE,
  system: PLANNER_SYSTEM,
  user: plannerMessage(input),
  parse: parsePlan,
});

/** One line per question: the question, " → ", its answer or `noAnswer`. */
export function answersText(questions: readonly Question[], answers: Readonly<Record<string, string>>, noAnswer: string): string {
  return questions.map((question) => `${question.question} → ${answers[question.question]?.trim() ? answers[question.question] : noAnswer}`).join("\n");
}

/** The non-empty answers of an `ask_user` result's `answers` (strings, and the strings inside lists). */
export function answerValues(data: unknown): string[] {
  const answers = (data as { answers?: unknown } | null | undefined)?.answers;
  if (typeof answers !== "object" || answers === null) return [];
  const values: string[] = [];
  for (const value of Object.values(answers)) {
    for (const item of Array.isArray(value) ? value : [value]) if (typeof item === "string" && item.trim() !== "") values.push(item);
  }
  return values;
}

/** The brief of the opening message. */
export function planBrief(plan: Plan, answers: string | null): string {
  const lines = ["Постановка задачи (составлена до начала работы; следуй ей):"];
  if (plan.acceptance.length > 0) {
    lines.push(
      "Критерии готовности — перед итогом проверь каждый по результатам инструментов:",
      ...plan.acceptance.map((item, index) => `${index + 1}. ${item}`),
    );
  }
  if (plan.method.length > 0) lines.push("Метод:", ...plan.method.map((item) => `- ${item}`));
  if (plan.traps.length > 0) lines.push("Ловушки формулировки:", ...plan.traps.map((item) => `- ${item}`));
  if (plan.checks.length > 0) {
    lines.push(
      "Проверки после итога (исполнит рантайм по файлам и журналу; провал вернёт работу на доработку):",
      ...plan.checks.map((check) => `- ${describeCheckForModel(check)}`),
    );
  }
  if (answers) lines.push(answers);
  lines.push(
    "Отрази критерии готовности в set_plan. В итоге назови, что подтверждено результатами инструментов; что не выполнено — так и напиши, не заявляй лишнего.",
  );
  return lines.join("\n");
}
