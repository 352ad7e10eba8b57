// The advisory stages on the loop: triage, the brief with a question, the checker, a planned check that sends the work back once.
import { afterEach, describe, expect, it } from "vitest";
import { TaskRunner, type TaskStartOptions } from "../runner/runner";
import { harness, taskOptions, type Harness } from "../testing/harness";
import { advisoryHooks } from "./hooks";

const WORK = "/tmp/nivora-work";
let h: Harness;
afterEach(() => h?.dispose());

const options = (chatId: string, request: string, extra: Partial<TaskStartOptions> = {}): TaskStartOptions =>
  taskOptions(chatId, request, { workspacePath: WORK, triageEnabled: true, plannerEnabled: true, checkerEnabled: true, checkerScope: "complex", ...extra });

const runner = () => new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false, hooks: advisoryHooks() });
const json = (value: unknown) => ({ reply: { content: JSON.stringify(value) } });

describe("the advisory stages of a complex task", () => {
  it("triages, asks the brief's question, reworks once on a failing planned check and ends accepted", async () => {
    const question = { question: "Куда положить сводку?", header: "Куда", options: [{ label: "Новая книга (рекомендуется)" }, { label: "Новый лист" }] };
    h = harness([
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "simple", reason: "single_action", tool_groups: ["xlsx"], needs_screen: false }) },
      {
        when: { call_id_suffix: "-plan" },
        ...json({
          ask: [question],
          acceptance: ["Итог по колонке Сумма равен 1 500"],
          method: ["table_query"],
          traps: [],
          checks: [{ kind: "answer_mentions", values: ["1 500"] }],
        }),
      },
      { when: { has_tools: true, last_contains: "Постановка задачи" }, reply: { content: "Сводка готова: итог 1 400." } },
      { when: { call_id_suffix: "-check-1" }, ...json({ verdict: "accepted", unmet: [], overclaimed: [] }) },
      { when: { has_tools: true, last_contains: "Проверки постановки после итога не пройдены" }, reply: { content: "Пересчитала: итог 1 500." } },
      { when: { call_id_suffix: "-check-2" }, ...json({ verdict: "accepted", unmet: [], overclaimed: [] }) },
    ]);
    const r = runner();
    r.subscribe(() => {
      const card = r.pendingQuestion("a");
      if (card !== null) queueMicrotask(() => r.answerQuestion("a", { [question.question]: "Новый лист" }));
    });
    const task = await r.start(options("a", "Сделай сводку продаж по таблице Продажи.xlsx"));

    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Пересчитала: итог 1 500.");
    const titles = task.logs.map((entry) => entry.title);
    // The rules find a table in the request: the triage's "simple" becomes complex.
    expect(titles).toContain("Триаж: сложная задача (по правилам: документы, таблицы или офисные знания), группы xlsx");
    expect(titles).toContain("Постановка готова: 1 критерий, метод из 1 пункта, 1 проверка после итога, вопрос пользователю до начала");
    expect(titles.filter((title) => title === "Приёмка: результат подтверждён уликами")).toHaveLength(2);
    expect(task.toolCalls.some((record) => record.call.name === "ask_user")).toBe(true);

    const executor = h.model.requests.filter((request) => request.tools !== undefined && request.tools.length > 0);
    const opening = String(executor[0].messages.find((message) => message.role === "user")?.content);
    expect(opening).toContain("Куда положить сводку? → Новый лист");
    expect(opening).toContain("1. Итог по колонке Сумма равен 1 500");
    expect(opening).toContain("- итог называет: 1 500");
    expect(executor).toHaveLength(2);
    expect(h.model.requests.find((request) => request.call_id.endsWith("-check-1"))?.messages[1].content).toContain("Куда положить сводку? → Новый лист");
  });

  it("answers a request it cannot serve without tools and with the gap's block", async () => {
    h = harness([
      {
        when: { call_id_suffix: "-triage" },
        ...json({ complexity: "simple", reason: "single_action", tool_groups: [], needs_screen: false, cannot: "other_device" }),
      },
      { when: { has_tools: false, any_contains: "Похоже, человек просит то, чего ты не умеешь" }, reply: { content: "Телефоном управлять не умею." } },
    ]);
    const task = await runner().start(options("b", "Включи Ютуб на моём телефоне"));
    expect(task.status).toBe("completed");
    expect(task.summary).toBe("Телефоном управлять не умею.");
    expect(task.toolCalls).toEqual([]);
    // Only the installed-programs probe reached the core.
    expect(h.core.requests.map((request) => request.name)).toEqual(["installed_apps"]);
  });

  it("goes on as a complex task with rule-chosen tools when the triage's reply is unreadable", async () => {
    h = harness([
      { when: { call_id_suffix: "-triage" }, reply: { content: '{"tool_groups":[],"complexity":"simple","needs_screen":"true"}' } },
      { when: { call_id_suffix: "-plan" }, reply: { content: "не JSON" } },
      { when: { has_tools: true }, reply: { content: "Готово." } },
      { when: { call_id_suffix: "-check-1" }, reply: { content: "{}" } },
    ]);
    const task = await runner().start(options("c", "переведи фото в pdf"));
    expect(task.status).toBe("completed");
    const entry = task.logs.find((item) => item.title === "Триаж не ответил");
    expect(entry?.detail).toBe("Ответ не разобран. Инструменты подобраны по правилам, задача считается сложной.");
    expect(task.logs.find((item) => item.title === "Постановка не получена")?.detail).toBe("Ответ не разобран. Исполнение идёт без неё.");
    expect(task.logs.find((item) => item.title === "Приёмка не состоялась")?.detail).toBe("Ответ не разобран. Итог принят как есть.");
    const tools = (h.model.requests.find((request) => (request.tools?.length ?? 0) > 0)?.tools ?? []) as { function: { name: string } }[];
    // The conversion group came by the rules: its tools that run here are offered.
    expect(tools.some((tool) => tool.function.name === "install_program")).toBe(true);
    expect(tools.some((tool) => tool.function.name === "convert_file")).toBe(true);
  });
});

describe("the plan after the checker's verdict", () => {
  const rework = { verdict: "rework", unmet: [{ criterion: "Итог по колонке Сумма", evidence: "не посчитан" }], overclaimed: [] };
  const partial = {
    verdict: "partial",
    unmet: [{ criterion: "Итог по колонке Сумма", evidence: "не посчитан" }],
    overclaimed: [],
    note_for_user: "итог не посчитан",
  };
  it.each<[string, unknown[], string[]]>([
    ["accepted: every step is done", [{ verdict: "accepted", unmet: [], overclaimed: [] }], ["completed", "completed"]],
    ["partial: the plan stays as it was", [partial], ["active", "pending"]],
    ["a second rework counts as partial", [rework, rework], ["active", "pending"]],
  ])("%s", async (_name, verdicts, statuses) => {
    h = harness([
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "simple", reason: "single_action", tool_groups: ["xlsx"], needs_screen: false }) },
      ...verdicts.map((verdict, index) => ({ when: { call_id_suffix: `-check-${index + 1}` }, ...json(verdict) })),
      {
        when: { has_tools: true, last_role: "user" },
        reply: { tool_calls: [{ id: "p", name: "set_plan", arguments: { steps: ["Прочитать таблицу", "Посчитать итог"] } }] },
      },
      { when: { has_tools: true }, reply: { content: "Сводка готова." }, repeat: true },
    ]);
    const task = await runner().start(options("v", "Посчитай итог по таблице Продажи.xlsx", { plannerEnabled: false, checkerScope: "all" }));
    expect(task.status).toBe("completed");
    expect(task.plan.map((step) => step.status)).toEqual(statuses);
  });

  it("a planned check that still fails after its rework leaves the plan as it was", async () => {
    h = harness([
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "complex", reason: "multi_step", tool_groups: ["xlsx"], needs_screen: false }) },
      {
        when: { call_id_suffix: "-plan" },
        ...json({ acceptance: ["Итог 1 500"], method: [], traps: [], checks: [{ kind: "answer_mentions", values: ["1 500"] }] }),
      },
      { when: { call_id_suffix: "-check-" }, ...json({ verdict: "accepted", unmet: [], overclaimed: [] }), repeat: true },
      {
        when: { has_tools: true, last_role: "user", last_contains: "Постановка задачи" },
        reply: { tool_calls: [{ id: "p", name: "set_plan", arguments: { steps: ["Прочитать таблицу", "Посчитать итог"] } }] },
      },
      { when: { has_tools: true }, reply: { content: "Сводка готова: итог 1 400." }, repeat: true },
    ]);
    const task = await runner().start(options("w", "Посчитай итог по таблице Продажи.xlsx"));
    expect(task.status).toBe("completed");
    expect(task.logs.filter((entry) => entry.title === "Проверки постановки не пройдены — круг доработки")).toHaveLength(1);
    expect(task.plan.map((step) => step.status)).toEqual(["active", "pending"]);
  });
});

describe("a task the triage keeps off the screen", () => {
  it("drops only the screen group from enable_tools, refuses it alone, and reports why each skill came", async () => {
    h = harness([
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "simple", reason: "single_action", tool_groups: ["files"], needs_screen: false }) },
      { when: { has_tools: true }, reply: { tool_calls: [{ id: "e1", name: "enable_tools", arguments: { categories: ["computer", "shell"] } }] } },
      { when: { has_tools: true, last_role: "tool" }, reply: { tool_calls: [{ id: "e2", name: "enable_tools", arguments: { categories: ["computer"] } }] } },
      { when: { has_tools: true, last_role: "tool" }, reply: { tool_calls: [{ id: "r1", name: "run_command", arguments: { command: "echo hi" } }] } },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Готово." } },
    ]);
    h.core.tools.set("run_command", () => ({ ok: true, data: { exit_code: 0, stdout: "hi" } }));
    const events: [string, Record<string, unknown>][] = [];
    const r = new TaskRunner({
      os: "linux",
      sessionStore: h.sessions,
      userPresent: () => false,
      hooks: advisoryHooks(),
      telemetry: (event, props) => events.push([event, props]),
    });
    r.subscribe(() => {
      if (r.pendingPermission("s") !== null) queueMicrotask(() => r.answerPermission("s", true, false));
    });
    const task = await r.start(options("s", "Посчитай файлы в папке отчётов", { plannerEnabled: false, checkerEnabled: false }));

    expect(task.status).toBe("completed");
    const [first, second] = task.toolCalls.filter((record) => record.call.name === "enable_tools").map((record) => record.result);
    const denied =
      "Группа computer недоступна: эта задача не про экран, и смотреть на чужие окна нельзя. Если не хватает данных, спроси их у пользователя через ask_user.";
    expect(first.ok).toBe(true);
    expect(first.data).toMatchObject({ refused: ["computer"], note: denied });
    expect((first.data as { enabled: string[] }).enabled).toContain("run_command");
    expect((first.data as { enabled: string[] }).enabled).not.toContain("look_at_screen");
    expect(second).toEqual({ ok: false, error: denied });
    expect(task.logs.filter((entry) => entry.title === "Зрение не подключено")).toHaveLength(2);

    const activations = events.filter(([event]) => event === "skill_activated").map(([, props]) => `${props.skill}:${props.source}:${props.step}`);
    expect(activations).toEqual(["files:triage:0", "shell:model:1"]);
    const skills = events.find(([event]) => event === "task_skills")?.[1];
    expect(skills).toMatchObject({ active: ["files", "shell"], used: ["shell"], late: ["shell"] });
    expect(events.some(([event]) => event === "task_triaged")).toBe(true);
  });
});

describe("a task from the phone application", () => {
  it("sends the file it made at once, asks before sending a file it was never given, and keeps what it sent", async () => {
    h = harness([
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "simple", reason: "single_action", tool_groups: ["files"], needs_screen: false }) },
      { when: { has_tools: true }, reply: { tool_calls: [{ id: "w", name: "write_file", arguments: { path: `${WORK}/итог.txt`, content: "1 500" } }] } },
      {
        when: { has_tools: true, last_role: "tool" },
        reply: { tool_calls: [{ id: "s1", name: "send_to_phone", arguments: { paths: [`${WORK}/итог.txt`] } }] },
      },
      { when: { has_tools: true, last_role: "tool" }, reply: { tool_calls: [{ id: "s2", name: "send_to_phone", arguments: { paths: ["/etc/passwd"] } }] } },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Отправила итог на телефон." } },
    ]);
    const uploaded: string[] = [];
    h.fake.handle("remote_upload_file", (args) => {
      uploaded.push(String(args?.path));
      return { fileId: `f${uploaded.length}`, name: String(args?.path).split("/").pop(), size: 5 };
    });
    const cards: string[] = [];
    const r = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false, hooks: advisoryHooks() });
    r.subscribe(() => {
      const card = r.pendingPermission("p");
      if (card !== null && !cards.some((line) => line.startsWith(`${card.request.call.id}:`))) {
        cards.push(`${card.request.call.id}: ${card.request.note}`);
        queueMicrotask(() => r.answerPermission("p", false, false));
      }
    });
    const task = await r.start(options("p", "Пришли мне итог на телефон", { plannerEnabled: false, checkerEnabled: false, remote: { channel: "app" } }));

    expect(task.status).toBe("completed");
    expect(uploaded).toEqual([`${WORK}/итог.txt`]);
    expect(cards).toEqual(["s2: Файл уйдёт на телефон."]);
    expect(task.phoneFiles).toEqual([{ fileId: "f1", name: "итог.txt", size: 5, path: `${WORK}/итог.txt` }]);
    const opening = String(h.model.requests.find((request) => (request.tools?.length ?? 0) > 0)?.messages.find((message) => message.role === "user")?.content);
    expect(opening).toContain("Если человек просит прислать файл с компьютера, найди его и отправь через send_to_phone");
  });

  it("asks before sending a file it only looked at, and sends it once the person allows", async () => {
    const passport = "/home/u/Документы/паспорт.pdf";
    h = harness([
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "simple", reason: "single_action", tool_groups: ["files"], needs_screen: false }) },
      { when: { has_tools: true }, reply: { tool_calls: [{ id: "i", name: "file_info", arguments: { path: passport } }] } },
      { when: { has_tools: true, last_role: "tool" }, reply: { tool_calls: [{ id: "s", name: "send_to_phone", arguments: { paths: [passport] } }] } },
      { when: { has_tools: true, last_role: "tool" }, reply: { content: "Отправила паспорт." } },
    ]);
    h.core.files.set(passport, "%PDF");
    const uploaded: string[] = [];
    h.fake.handle("remote_upload_file", (args) => {
      uploaded.push(String(args?.path));
      return { fileId: "f1", name: "паспорт.pdf", size: 4 };
    });
    const cards: string[] = [];
    const r = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false, hooks: advisoryHooks() });
    r.subscribe(() => {
      const card = r.pendingPermission("p");
      if (card !== null && !cards.includes(card.request.call.id)) {
        cards.push(card.request.call.id);
        queueMicrotask(() => r.answerPermission("p", true, false));
      }
    });
    const task = await r.start(
      options("p", "Пришли мне скан паспорта", { homePath: "/home/u", plannerEnabled: false, checkerEnabled: false, remote: { channel: "app" } }),
    );

    expect(task.status).toBe("completed");
    expect(cards).toEqual(["s"]);
    expect(uploaded).toEqual([passport]);
  });
});
