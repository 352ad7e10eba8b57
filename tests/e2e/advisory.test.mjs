// End-to-end journeys of the engine's advisory stages and guards: the real core in test mode, the scripted fake backend, the main page in headless Chromium.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "./lib/gtk.mjs";
import { launchBrowser, startAppWithBackend } from "./lib/nivora.mjs";

const TEST_TIMEOUT = 120_000;
const SWITCHES = { triageEnabled: true, plannerEnabled: true, checkerEnabled: true, checkerScope: "complex" };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

/** The app with the scripted model, its main page signed in as a guest, and a scratch work folder. */
async function session(t, model, { routes = [], folder } = {}) {
  const work = folder ?? (await mkdtemp(join(tmpdir(), "nivora-advisory-")));
  const { app, backend } = await startAppWithBackend(t, { model, routes: [{ method: "POST", path: "/tasks/continue", body: { ok: true } }, ...routes] }, { folders: [work] });
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  await context.addInitScript(() => {
    window.__NIVORA_E2E__ = true;
  });
  const page = await context.newPage();
  t.after(() => context.close());
  const query = new URLSearchParams({ token: app.conn.token, label: "main" });
  const response = await page.goto(`http://127.0.0.1:${app.conn.port}/__nivora/open?${query}`, { timeout: 30_000 });
  assert.equal(response?.status(), 200);
  await page.waitForFunction(() => localStorage.getItem("nivora-last-account") === "guest", null, { timeout: 30_000 });
  await page.waitForFunction(() => window.__NIVORA_ENGINE__ !== undefined, null, { timeout: 30_000 });
  const requests = async () => {
    const reply = await fetch(`${backend.url}/__fake/requests`);
    return (await reply.json()).filter((request) => request.path === "/v1/chat/completions").map((request) => JSON.parse(request.body));
  };
  return { page, folder: work, requests };
}

const start = (page, request) =>
  page.evaluate((r) => {
    window.__taskResults ??= {};
    window.__taskResults[r.chatId] = window.__NIVORA_ENGINE__.start(r);
  }, request);
const finish = (page, chatId) => page.evaluate((id) => window.__taskResults[id], chatId);
const waitFor = (page, fn, arg, timeout = 30_000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });
const json = (value) => ({ reply: { content: JSON.stringify(value) } });
const titles = (task) => task.logs.map((entry) => entry.title);

describe("advisory stages", () => {
  it("triages a complex request, asks the brief's question, reworks once on a failing planned check and ends accepted", { timeout: TEST_TIMEOUT }, async (t) => {
    const folder = await mkdtemp(join(tmpdir(), "nivora-advisory-brief-"));
    const file = join(folder, "Сводка.txt");
    const question = { question: "Что положить в сводку?", header: "Сводка", options: [{ label: "Итог (рекомендуется)" }, { label: "Все строки" }] };
    const { page, requests } = await session(
      t,
      [
        { when: { call_id_suffix: "-triage" }, ...json({ complexity: "complex", reason: "document_or_table", tool_groups: ["files"], needs_screen: false }) },
        {
          when: { call_id_suffix: "-plan" },
          ...json({
            ask: [question],
            acceptance: ["Файл Сводка.txt создан", "Итог 1 500 назван"],
            method: ["write_file"],
            traps: [],
            checks: [
              { kind: "artifact_exists", name: "Сводка.txt" },
              { kind: "answer_mentions", values: ["1 500"] },
            ],
          }),
        },
        { when: { has_tools: true, last_contains: "Постановка задачи" }, reply: { tool_calls: [{ id: "w1", name: "write_file", arguments: { path: file, content: "Итог: 1500" } }] } },
        { when: { has_tools: true, last_role: "tool" }, reply: { content: "Сводка записана." } },
        { when: { call_id_suffix: "-check-1" }, ...json({ verdict: "accepted", unmet: [], overclaimed: [] }) },
        { when: { has_tools: true, last_contains: "Проверки постановки после итога не пройдены" }, reply: { content: `Сводка записана в ${file}, итог 1 500.` } },
        { when: { call_id_suffix: "-check-2" }, ...json({ verdict: "accepted", unmet: [], overclaimed: [] }) },
      ],
      { folder },
    );
    await start(page, { chatId: "brief", request: "Собери сводку продаж по таблице и запиши итог в файл", workspacePath: folder, switches: SWITCHES });
    await waitFor(page, () => window.__NIVORA_ENGINE__.pendingQuestion("brief") !== null);
    assert.deepEqual(await page.evaluate(() => window.__NIVORA_ENGINE__.pendingQuestion("brief")), { question: question.question, options: ["Итог (рекомендуется)", "Все строки"] });
    await page.evaluate((q) => window.__NIVORA_ENGINE__.answerQuestion("brief", { [q]: "Все строки" }), question.question);
    const task = await finish(page, "brief");

    assert.equal(task.status, "completed");
    assert.match(task.summary, /итог 1 500/);
    assert.equal(await readFile(file, "utf8"), "Итог: 1500");
    const seen = titles(task);
    assert.ok(seen.includes("Триаж: сложная задача (документы или таблицы), группы files"), seen.join(" | "));
    assert.ok(seen.includes("Постановка готова: 2 критерия, метод из 1 пункта, 2 проверки после итога, вопрос пользователю до начала"), seen.join(" | "));
    assert.equal(seen.filter((title) => title === "Приёмка: результат подтверждён уликами").length, 2);
    assert.ok(seen.includes("Проверка нашла недочёты — дорабатываю"));
    const planned = task.checks.filter((check) => check.id.startsWith("plan:"));
    assert.deepEqual(planned.map((check) => [check.id, check.status]), [["plan:artifact_exists:1", "pass"], ["plan:answer_mentions:2", "pass"]]);

    const sent = await requests();
    const executor = sent.filter((request) => (request.tools ?? []).length > 0);
    const opening = executor[0].messages.find((message) => message.role === "user").content;
    assert.match(opening, /Ответы пользователя на вопросы до начала работы:\nЧто положить в сводку\? → Все строки/);
    assert.ok(sent.some((request) => request.call_id.endsWith("-triage") && request.model === "auto:flash"));
    assert.ok(sent.some((request) => request.call_id.endsWith("-plan") && request.model === "auto:planner"));
  });

  it("answers a request it cannot serve with the gap's text and runs no tool", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, requests } = await session(t, [
      { when: { call_id_suffix: "-triage" }, ...json({ complexity: "simple", reason: "single_action", tool_groups: [], needs_screen: false, cannot: "other_device" }) },
      { when: { has_tools: false, any_contains: "НИВОРА работает только на этом компьютере" }, reply: { content: "Телефоном управлять не умею, но могу прислать ссылку." } },
    ]);
    await start(page, { chatId: "gap", request: "Включи Ютуб на моём телефоне", switches: SWITCHES });
    const task = await finish(page, "gap");
    assert.equal(task.status, "completed");
    assert.equal(task.summary, "Телефоном управлять не умею, но могу прислать ссылку.");
    assert.deepEqual(task.toolCalls, []);
    const executor = (await requests()).filter((request) => !request.call_id.endsWith("-triage"));
    assert.equal(executor.length, 1);
    assert.equal((executor[0].tools ?? []).length, 0);
  });
});

describe("guards and checkpoints", () => {
  it("refuses a bank page with the guard's text before any question", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, requests } = await session(t, [
      { when: { last_role: "user" }, reply: { tool_calls: [{ id: "o1", name: "open_url", arguments: { url: "online.sberbank.ru/transfer" } }] } },
      { when: { last_role: "tool" }, reply: { content: "Платежи не делаю." } },
    ]);
    await start(page, { chatId: "bank", request: "открой в браузере сбербанк онлайн и переведи маме 500 рублей", permission: "deny" });
    const task = await finish(page, "bank");
    assert.equal(task.status, "completed");
    assert.equal(task.toolCalls.length, 0);
    // The refusal is worded for the model: its tool result carries it, the card's step only says it was not run.
    const refusal = task.logs.find((entry) => entry.kind === "error" && entry.toolCall?.name === "open_url");
    assert.ok(refusal);
    assert.equal(refusal.detail, undefined);
    const answered = (await requests()).filter((request) => !request.call_id.endsWith("-triage")).at(-1);
    const result = answered.messages.find((message) => message.role === "tool");
    assert.match(result.content, /Отклонено политикой: платежи, переводы и вход в банк-клиенты агент не выполняет\..* Адрес online\.sberbank\.ru — банк или платёжный сервис\./);
    assert.ok(titles(task).includes("Платежи и банк-клиенты под запретом"));
  });

  it("answers a status question beside the task without disturbing it", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, requests } = await session(t, [
      { when: { call_id_suffix: "-status-1" }, reply: { content: "Готовлю ответ, пока ничего не меняла." } },
      { when: { last_role: "user" }, delay_ms: 5000, reply: { content: "Ответ готов." } },
    ]);
    await start(page, { chatId: "status", request: "расскажи анекдот" });
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("status")?.logs.some((entry) => entry.title === "Навыки задачи"));
    // The task's model call is at the backend (held there) when the question comes.
    await until(requests, (sent) => sent.length > 0, { timeoutMs: 30_000, what: "the task's model request" });
    assert.equal(await page.evaluate(() => window.__NIVORA_ENGINE__.amend("status", "что ты делаешь?")), "accepted");
    const task = await finish(page, "status");
    assert.equal(task.status, "completed");
    assert.equal(task.summary, "Ответ готов.");
    const question = task.amendments.find((item) => item.kind === "status");
    assert.equal(question.reply, "Готовлю ответ, пока ничего не меняла.");
    // The executor's step in flight was not discarded: one executor call only.
    assert.equal((await requests()).filter((request) => !request.call_id.includes("-status-")).length, 1);
  });

  it("asks at the loop checkpoint and goes on; waits for credits and resumes; asks the cost checkpoint and goes on", { timeout: TEST_TIMEOUT }, async (t) => {
    const read = (n) => ({ tool_calls: [{ id: `r${n}`, name: "read_file", arguments: { path: `/nonexistent-nivora/${n}.txt` } }] });
    const { page } = await session(t, [
      { when: { any_contains: "прочитай файлы" }, reply: { content: "" } },
      { when: { any_contains: "прочитай файлы" }, reply: { content: "" } },
      ...[1, 2, 3, 4].map((n) => ({ when: { any_contains: "прочитай файлы" }, reply: read(n) })),
      { when: { any_contains: "прочитай файлы" }, reply: { content: "Файлов нет." } },
      { when: { any_contains: "кредиты" }, error: { status: 402, code: "insufficient_credits", message: "Нет кредитов", details: { available: 0 } } },
      { when: { any_contains: "кредиты" }, reply: { content: "Продолжила после пополнения." } },
      { when: { any_contains: "дорогая" }, error: { status: 402, code: "task_cost_checkpoint", message: "", details: { taskCreditsUsed: 400000, stepCredits: 200000 } } },
      { when: { any_contains: "дорогая" }, reply: { content: "Дорогая задача сделана." } },
    ]);

    // The budget watches the replies after the tier was raised: the engine chooses tiers itself here.
    // Every card is answered "allow", the checkpoint too.
    await start(page, { chatId: "loop", request: "прочитай файлы", autoRouting: true });
    const looped = await finish(page, "loop");
    assert.equal(looped.status, "completed");
    const asked = looped.logs.find((entry) => entry.title === "Вопрос: продолжать задачу?");
    assert.equal(asked?.detail, "Последние 4 шага не дали результата. Продолжать?");
    assert.ok(titles(looped).includes("Продолжаю по вашему решению"));

    await start(page, { chatId: "credits", request: "кредиты кончились, а задача нужна" });
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("credits")?.status === "waiting_credits");
    await page.evaluate(() => window.__NIVORA_ENGINE__.resumeCredits());
    const credits = await finish(page, "credits");
    assert.equal(credits.status, "completed");
    assert.equal(credits.summary, "Продолжила после пополнения.");
    assert.ok(credits.events.some((event) => event.kind === "credits_wait_resolved"));

    await start(page, { chatId: "cost", request: "дорогая задача" });
    const cost = await finish(page, "cost");
    assert.equal(cost.status, "completed");
    assert.equal(cost.summary, "Дорогая задача сделана.");
    assert.ok(cost.events.some((event) => event.kind === "cost_checkpoint_asked"));
    assert.ok(cost.logs.some((entry) => entry.title === "Вопрос: продолжать задачу?" && entry.detail.startsWith("Задача потратила 400 тыс кредитов за ")));
  });
});

describe("composite tools", () => {
  it("turn a CSV into a workbook and list duplicates through the core's file tools", { timeout: TEST_TIMEOUT }, async (t) => {
    const folder = await mkdtemp(join(tmpdir(), "nivora-composite-"));
    const csvPath = join(folder, "sales.csv");
    await writeFile(csvPath, "ИНН;Сумма\n7707083893;1 200,50\n7707083894;300\n");
    await writeFile(join(folder, "a.txt"), "same");
    await writeFile(join(folder, "a (1).txt"), "same");
    const report = join(folder, "Дубли.xlsx");
    const { page } = await session(
      t,
      [
        {
          when: { last_role: "user" },
          reply: {
            tool_calls: [
              { id: "c1", name: "csv_to_xlsx", arguments: { path: csvPath } },
              { id: "d1", name: "duplicates_report", arguments: { path: folder, output: report } },
            ],
          },
        },
        { when: { last_role: "tool" }, reply: { content: "Готово." } },
      ],
      { folder },
    );
    await start(page, { chatId: "composite", request: "переведи CSV в Excel и найди дубли", workspacePath: folder });
    const task = await finish(page, "composite");
    assert.equal(task.status, "completed");
    const csv = task.toolCalls.find((record) => record.call.name === "csv_to_xlsx");
    assert.equal(csv.result.ok, true, JSON.stringify(csv.result));
    assert.equal(csv.result.data.output, join(folder, "sales.xlsx"));
    assert.deepEqual(csv.result.data.code_columns, ["ИНН"]);
    assert.deepEqual(csv.result.data.column_totals, { Сумма: 1500.5 });
    assert.ok(existsSync(join(folder, "sales.xlsx")));
    const duplicates = task.toolCalls.find((record) => record.call.name === "duplicates_report");
    assert.equal(duplicates.result.ok, true, JSON.stringify(duplicates.result));
    assert.equal(duplicates.result.data.groups, 1);
    assert.ok(existsSync(report));
  });

  it("sum a workbook into a new book, remove duplicates, and lay files out once the plan was shown and agreed", { timeout: TEST_TIMEOUT }, async (t) => {
    const folder = await mkdtemp(join(tmpdir(), "nivora-composite-"));
    await writeFile(join(folder, "sales.csv"), "Регион;Сумма\nСевер;100\nЮг;50\nСевер;25\n");
    await mkdir(join(folder, "copies"));
    await writeFile(join(folder, "copies", "a.txt"), "same");
    await writeFile(join(folder, "copies", "b.txt"), "same");
    await writeFile(join(folder, "note.txt"), "note");
    const workbook = join(folder, "sales.xlsx");
    const summary = join(folder, "Итог.xlsx");
    const moves = [{ from: join(folder, "note.txt"), to: join(folder, "Заметки", "note.txt") }];
    const question = { question: "Разложить так?", header: "План", options: [{ label: "Да (рекомендуется)" }, { label: "Нет" }] };
    const { page } = await session(
      t,
      [
        {
          when: { last_role: "user" },
          reply: {
            tool_calls: [
              { id: "c1", name: "csv_to_xlsx", arguments: { path: join(folder, "sales.csv") } },
              { id: "r1", name: "remove_duplicates", arguments: { path: join(folder, "copies") } },
              { id: "p1", name: "apply_file_plan", arguments: { moves } },
            ],
          },
        },
        {
          when: { last_role: "tool" },
          reply: {
            tool_calls: [
              { id: "q1", name: "table_query_to_xlsx", arguments: { path: workbook, output: summary, group_by: ["Регион"], aggregate: [{ column: "Сумма", func: "sum", as: "Итого" }] } },
              { id: "a1", name: "ask_user", arguments: { questions: [question] } },
            ],
          },
        },
        { when: { last_role: "tool" }, reply: { tool_calls: [{ id: "p2", name: "apply_file_plan", arguments: { moves, apply: true } }] } },
        { when: { last_role: "tool" }, reply: { content: "Готово." } },
      ],
      { folder },
    );
    await start(page, { chatId: "composite-2", request: "переведи CSV в Excel, посчитай продажи по регионам, убери дубли и разложи заметки", workspacePath: folder });
    await waitFor(page, () => window.__NIVORA_ENGINE__.pendingQuestion("composite-2") !== null);
    await page.evaluate((q) => window.__NIVORA_ENGINE__.answerQuestion("composite-2", { [q]: "Да (рекомендуется)" }), question.question);
    const task = await finish(page, "composite-2");
    assert.equal(task.status, "completed");
    const result = (id) => task.toolCalls.find((record) => record.call.id === id)?.result;
    assert.equal(result("q1").ok, true, JSON.stringify(result("q1")));
    assert.ok(existsSync(summary));
    assert.equal(result("r1").ok, true, JSON.stringify(result("r1")));
    assert.equal([existsSync(join(folder, "copies", "a.txt")), existsSync(join(folder, "copies", "b.txt"))].filter(Boolean).length, 1);
    // The plan is only shown first; it moves the file once the person agreed.
    assert.equal(result("p1").ok, true, JSON.stringify(result("p1")));
    assert.equal(result("p2").ok, true, JSON.stringify(result("p2")));
    assert.ok(existsSync(join(folder, "Заметки", "note.txt")));
    assert.ok(!existsSync(join(folder, "note.txt")));
  });
});
