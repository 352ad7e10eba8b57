import { describe, expect, it } from "vitest";
import type { AgentTask, ToolCallRecord } from "../types";
import { checkerJournal, checkerReworkMessage, checkerStatusLine, parseVerdict, partialNote } from "./checker";
import {
  describeCheckForModel,
  firstNumber,
  matchTrailing,
  parsePlannedChecks,
  resolveCheckPath,
  runPlannedChecks,
  type Exec,
  type PlannedCheck,
} from "./checks";
import { answerValues, answersText, parsePlan, parseQuestions, planBrief, plannerMessage } from "./planner";
import { countedNumbers, finalChecks, methodHintChecks, namedPaths, numberKey } from "./universal";

const task = (toolCalls: ToolCallRecord[] = [], artifacts: AgentTask["artifacts"] = []): AgentTask => ({
  id: "t",
  title: "",
  request: "",
  amendments: [],
  plan: [],
  logs: [],
  events: [],
  toolCalls,
  provider: "nivora",
  model: "auto",
  usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
  startedAt: new Date(0).toISOString(),
  status: "running",
  artifacts,
});
const call = (name: string, args: Record<string, unknown>, result: ToolCallRecord["result"]): ToolCallRecord => ({
  call: { id: name, name, args },
  result,
  durationMs: 1,
});

describe("the brief", () => {
  it("keeps two unique options, drops a one-option question and cuts the header", () => {
    expect(
      parseQuestions([
        { question: "Формат?", header: "Формат выгрузки", options: ["Да", " Да ", "Нет"] },
        { question: "Только одно?", options: ["Да"] },
        { question: "  ", options: ["А", "Б"] },
      ]),
    ).toEqual([{ question: "Формат?", header: "Формат выгру", options: [{ label: "Да" }, { label: "Нет" }], multiSelect: false }]);
  });

  it.each([
    ['{"ask":[{"question":"Что удалить?","options":["Дубли","Ничего"]}]}', true],
    ['{"acceptance":["Итог сходится"],"checks":[{"kind":"nope"}]}', true],
    ['{"ask":null,"acceptance":[],"method":["x"]}', false],
    ["no json", false],
  ])("a plan reply %s is valid: %s", (text, valid) => {
    expect(parsePlan(text) !== null).toBe(valid);
  });

  it("writes the brief with criteria, method, checks and answers", () => {
    const plan = parsePlan('{"acceptance":["А","Б"],"method":["М"],"traps":[],"checks":[{"kind":"tool_used","tool":"vat_calc","args":{"mode":"inside"}}]}')!;
    const answers = answersText([{ question: "Q?", options: [], multiSelect: false }], {}, "без ответа");
    expect(planBrief(plan, answers)).toBe(
      [
        "Постановка задачи (составлена до начала работы; следуй ей):",
        "Критерии готовности — перед итогом проверь каждый по результатам инструментов:",
        "1. А",
        "2. Б",
        "Метод:",
        "- М",
        "Проверки после итога (исполнит рантайм по файлам и журналу; провал вернёт работу на доработку):",
        "- вызван инструмент vat_calc с mode=inside",
        "Q? → без ответа",
        "Отрази критерии готовности в set_plan. В итоге назови, что подтверждено результатами инструментов; что не выполнено — так и напиши, не заявляй лишнего.",
      ].join("\n"),
    );
    expect(answerValues({ answers: { a: "x", b: ["y", ""], c: 3 } })).toEqual(["x", "y"]);
  });
});

describe("planned checks", () => {
  it("keeps six valid entries and drops the malformed ones", () => {
    const seven = Array.from({ length: 7 }, (_, index) => ({ kind: "answer_mentions", values: [String(index)] }));
    expect(parsePlannedChecks(seven)).toHaveLength(6);
    expect(parsePlannedChecks([{ kind: "typed", file: "a.xlsx", column: "Дата", type: "текст" }])).toEqual([]);
    expect(parsePlannedChecks([{ kind: "typed", path: "a.xlsx", column: "Сумма", type: "Числовой" }])).toEqual([
      { kind: "typed", file: "a.xlsx", column: "Сумма", type: "number" },
    ]);
    expect(parsePlannedChecks([{ kind: "totals_match", source: "a", output: "b", column: "c", where: [{ value: 1 }] }])).toEqual([]);
    expect(parsePlannedChecks([{ kind: "tool_used", name: "calc", args: {} }])).toEqual([{ kind: "tool_used", tool: "calc" }]);
    expect(parsePlannedChecks("nope")).toEqual([]);
  });

  it.each<[PlannedCheck, string]>([
    [{ kind: "artifact_exists", name: "Сводка.xlsx" }, "создан файл «Сводка.xlsx»"],
    [
      { kind: "totals_match", source: "C:\\d\\Продажи.xlsx", output: "Сводка.xlsx", column: "Сумма", where: [{ column: "М", value: 1 }] },
      "сумма «Сумма» в «Сводка.xlsx» равна сумме в «Продажи.xlsx» по отобранным строкам",
    ],
    [{ kind: "rows_match", source: "a.xlsx", output: "b.xlsx" }, "строк в «b.xlsx» столько же, сколько строк в «a.xlsx»"],
    [{ kind: "no_text", file: "Д.docx", text: ["{{", "[уточнить"] }, "в «Д.docx» не осталось: {{, [уточнить"],
  ])("describes %o", (check, text) => {
    expect(describeCheckForModel(check)).toBe(text);
  });

  it("resolves names against the work folder with its separator", () => {
    expect(resolveCheckPath("a.xlsx", "C:\\Work\\")).toBe("C:\\Work\\a.xlsx");
    expect(resolveCheckPath("a.xlsx", "/home/u/w/")).toBe("/home/u/w/a.xlsx");
    expect(resolveCheckPath("/x/a.xlsx", "/home/u/w")).toBe("/x/a.xlsx");
    expect(resolveCheckPath("a.xlsx", undefined)).toBe("a.xlsx");
  });

  it("matches names with masks against trailing path segments", () => {
    expect(matchTrailing("Отчёты/*.xlsx", "C:\\Work\\Отчёты\\Итог.xlsx")).toBe(3);
    expect(matchTrailing("Отчёты", "C:\\Work\\Отчёты\\Итог.xlsx")).toBe(2);
    expect(matchTrailing("Прочее", "C:\\Work\\Отчёты\\Итог.xlsx")).toBe(-1);
  });

  it("reads numbers from table results", () => {
    expect(firstNumber({ rows: [["12\u00a0500,50"]] })).toBe(12500.5);
    expect(firstNumber({ rows: [{ sum: 3 }] })).toBe(3);
    expect(firstNumber({ rows: [[""]] })).toBeNull();
  });

  const tables =
    (source: unknown, output: unknown): Exec =>
    async (_tool, args) => ({ ok: true, data: { rows: [[String(args.path).includes("src") ? source : output]] } });
  const totals: PlannedCheck = { kind: "totals_match", source: "src.xlsx", output: "out.xlsx", column: "Сумма" };
  const context = (exec: Exec, extra: Partial<Parameters<typeof runPlannedChecks>[1]> = {}) => ({
    task: task(),
    finalText: "",
    workspacePath: "/w",
    attachedPaths: [],
    exec,
    ...extra,
  });

  it.each([
    [1000.004, 1000, "pass"],
    [1000.01, 1000, "fail"],
    ["нет", 1000, "unknown"],
  ])("compares totals %s and %s: %s", async (source, output, status) => {
    const [result] = await runPlannedChecks([totals], context(tables(source, output)));
    expect(result.status).toBe(status);
    expect(result.id).toBe("plan:totals_match:1");
  });

  it("passes a created file matched by a mask and reads no path outside the work folder", async () => {
    const produced = task([], [{ path: "C:\\Work\\Отчёты\\Итог.xlsx", name: "Итог.xlsx", kind: "xlsx" }]);
    const [file, folder] = await runPlannedChecks(
      [
        { kind: "artifact_exists", name: "Отчёты/*.xlsx" },
        { kind: "artifact_exists", name: "Отчёты" },
      ],
      context(tables(0, 0), { task: produced }),
    );
    expect([file.title, folder.title]).toEqual(["Создан файл «Итог.xlsx»", "Папка «Отчёты» на месте"]);
    let asked = false;
    const [outside] = await runPlannedChecks(
      [{ kind: "no_text", file: "/etc/passwd", text: ["root"] }],
      context(async () => ((asked = true), { ok: true, data: "root" })),
    );
    expect(outside.status).toBe("unknown");
    expect(asked).toBe(false);
  });

  it("finds values written with or without group spaces", async () => {
    const [result] = await runPlannedChecks([{ kind: "answer_mentions", values: ["20 595 981"] }], context(tables(0, 0), { finalText: "Итого 20595981 руб." }));
    expect(result.status).toBe("pass");
  });
});

describe("the checker", () => {
  it.each([
    ['{"verdict":"rework","unmet":[],"overclaimed":[]}', "accepted"],
    ['{"verdict":"partial","unmet":["нет строки"],"overclaimed":[]}', "partial"],
    ['{"verdict":"maybe"}', null],
  ])("reads %s", (text, verdict) => {
    expect(parseVerdict(text)?.verdict ?? null).toBe(verdict);
  });

  it("writes the rework message, the partial note and the status line", () => {
    const verdict = parseVerdict(
      '{"verdict":"rework","unmet":[{"criterion":"Итог","evidence":"не посчитан"}],"overclaimed":["«все строки»"],"note_for_user":""}',
    )!;
    expect(checkerReworkMessage(verdict)).toBe(
      "Приёмка результата не пройдена.\nНе подтверждено уликами:\n- Итог — не посчитан\nЗаявлено без подтверждения:\n- «все строки»\nИсправь инструментами то, что можно исправить, и дай новый итог. Что исправить нельзя — прямо назови в итоге как несделанное; не заявляй того, чего не подтверждают результаты инструментов.",
    );
    expect(partialNote(verdict)).toBe("Итог");
    expect(checkerStatusLine(verdict, 12)).toEqual({
      title: "Приёмка: на доработку (не подтверждено 1, заявлено лишнего 1)",
      detail: "Итог — не посчитан; заявлено: «все строки»; 12 мс",
    });
  });

  it("keeps the newest calls of a long journal and says how many were left out", () => {
    const calls = Array.from({ length: 200 }, (_, index) => call("read_file", { path: `/f${index}` }, { ok: true, data: "x".repeat(2000) }));
    const journal = checkerJournal([call("set_plan", {}, { ok: true }), ...calls]).split("\n");
    expect(journal[0]).toMatch(/^- \(ещё \d+ более ранних вызовов опущено\)$/);
    expect(journal[journal.length - 1]).toContain('"path":"/f199"');
    expect(journal[1]).toContain("…[truncated]");
    expect(checkerJournal([])).toBe("- Инструменты не вызывались.");
  });

  it("leaves the task's bookkeeping out of the checker's journal and the planner's tool list", () => {
    const bookkeeping = ["set_task_title", "set_plan", "enable_tools"].map((name) => call(name, {}, { ok: true }));
    expect(checkerJournal(bookkeeping)).toBe("- Инструменты не вызывались.");
    expect(checkerJournal([...bookkeeping, call("read_file", { path: "/a.txt" }, { ok: true })]).split("\n")).toHaveLength(1);
    const message = plannerMessage({
      request: "x",
      conversation: [],
      workspaceAutoCreated: false,
      features: {},
      toolGroups: [],
      needsScreen: false,
      now: new Date(0),
    });
    const listed = [...message.matchAll(/^- ([a-z_]+) — /gm)].map((match) => match[1]);
    expect(listed).toContain("read_file");
    for (const name of ["set_task_title", "set_plan", "enable_tools", "ask_user"]) expect(listed, name).not.toContain(name);
  });
});

describe("universal checks", () => {
  it("grounds numbers and skips dates and years", () => {
    expect(countedNumbers("Итог: 12 345,00 руб. на 01.12.2025").map((number) => number.key)).toEqual(["12345"]);
    expect(countedNumbers("В 2025 году")).toEqual([]);
    expect(numberKey("0012,50")).toBe("12.5");
  });

  it("finds paths named in the answer", () => {
    expect(namedPaths("Готово: C:\\Work\\Итог.xlsx, и /home/u/out/отчёт.pdf.")).toEqual(["C:\\Work\\Итог.xlsx", "/home/u/out/отчёт.pdf"]);
  });

  it("marks a method hint pending while the task runs and failing at the end", () => {
    expect(methodHintChecks([], "найди дубли в папке", true)[0]).toMatchObject({ id: "duplicates_tool", status: "pending" });
    expect(methodHintChecks([], "посчитай отпуск с 10 июня на 14 дней", false)[0].title).toBe("Расчёт отпуска — инструмент vacation_period не вызван");
  });

  it.each([
    // The core's code decides; the words of a failure do not.
    [{ ok: false, error: "Не найдено: /w/итог.xlsx: No such file or directory (os error 2)", errorCode: "not_found" }, "fail"],
    [{ ok: false, error: "Не найдено: /w/итог.xlsx: Permission denied (os error 13)", errorCode: "failed" }, "unknown"],
    [{ ok: true, data: { size: 10 } }, "pass"],
  ])("checks a file the final answer names by the core's reply %o: %s", async (reply, status) => {
    const exec: Exec = async (tool) => (tool === "file_info" ? reply : { ok: true, data: {} });
    const results = await finalChecks({ task: task([]), request: "сделай таблицу", finalText: "Готово: /w/итог.xlsx", exec });
    expect(results.find((result) => result.id === "files")?.status).toBe(status);
  });

  it("fails blocking on a placeholder left in a document and on an unread source kept silent", async () => {
    const calls = [
      call("create_docx", { path: "/w/Договор.docx" }, { ok: true, data: { path: "/w/Договор.docx" } }),
      call("read_pdf", { path: "/w/скан.pdf" }, { ok: false, error: "нет текста" }),
    ];
    const exec: Exec = async (tool) => (tool === "read_docx" ? { ok: true, data: { text: "Сторона: {{ФИО}}" } } : { ok: true, data: {} });
    const results = await finalChecks({ task: task(calls), request: "составь договор", finalText: "Договор готов: 12 345 руб.", exec });
    const byId = new Map(results.map((result) => [result.id, result]));
    expect(byId.get("placeholders:Договор.docx")).toMatchObject({ status: "fail", blocking: true });
    expect(byId.get("unread")).toMatchObject({ status: "fail", blocking: true });
    expect(byId.get("numbers")?.status).toBe("unknown");
    expect(byId.get("sources")).toMatchObject({ status: "pass", quiet: true });
  });
});
