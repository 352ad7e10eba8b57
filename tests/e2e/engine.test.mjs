// End-to-end journeys of the agent engine: the real core in test mode, the scripted fake backend, the main page in headless Chromium.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { until } from "./lib/gtk.mjs";
import { call, launchBrowser, startAppWithBackend } from "./lib/nivora.mjs";

const TEST_TIMEOUT = 120_000;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(() => browser?.close());

/** The app with the scripted model, its main page signed in as a guest, and a work folder outside the app's home. */
async function session(t, model, routes = []) {
  const folder = await mkdtemp(join(tmpdir(), "nivora-engine-"));
  const { app, backend } = await startAppWithBackend(t, { model, routes }, { folders: [folder] });
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  // The page offers its engine hook only in the test mode.
  await context.addInitScript(() => {
    window.__NIVORA_E2E__ = true;
  });
  const page = await openInContext(context, app.conn);
  t.after(() => context.close());
  // Guests are allowed, so the page signs in by itself; tasks need the account's token.
  await page.waitForFunction(() => localStorage.getItem("nivora-last-account") === "guest", null, { timeout: 30_000 });
  await page.waitForFunction(() => window.__NIVORA_ENGINE__ !== undefined, null, { timeout: 30_000 });
  const requests = async () => {
    const response = await fetch(`${backend.url}/__fake/requests`);
    return (await response.json()).filter((request) => request.path === "/v1/chat/completions").map((request) => JSON.parse(request.body));
  };
  return { page, conn: app.conn, folder, requests, backend };
}

async function openInContext(context, conn) {
  const page = await context.newPage();
  const query = new URLSearchParams({ token: conn.token, label: "main" });
  const response = await page.goto(`http://127.0.0.1:${conn.port}/__nivora/open?${query}`, { timeout: 30_000 });
  assert.equal(response?.status(), 200);
  return page;
}

/** Starts a task through the page's hook; resolves when the page has it running (the final record comes from `finish`). */
function start(page, request) {
  return page.evaluate((r) => {
    window.__taskResults ??= {};
    window.__taskResults[r.chatId] = window.__NIVORA_ENGINE__.start(r);
  }, request);
}
const finish = (page, chatId) => page.evaluate((id) => window.__taskResults[id], chatId);
const waitFor = (page, fn, arg, timeout = 30_000) => page.waitForFunction(fn, arg, { timeout, polling: 50 });

const writeCall = (path, content) => ({
  reply: {
    finish_reason: "tool_calls",
    tool_calls: [
      { id: "t1", name: "set_task_title", arguments: { title: "Создание файла с текстом" } },
      { id: "w1", name: "write_file", arguments: { path, content } },
    ],
  },
});

describe("engine journeys", () => {
  it("writes a file after the user allows it, completes, keeps the turn, and the next task sees it", { timeout: TEST_TIMEOUT }, async (t) => {
    const text = "Привет из задачи";
    const placeholder = "__FILE__";
    const model = [
      { when: { call_id_suffix: "-1", any_contains: "создай файл" }, ...writeCall(placeholder, text) },
      { when: { last_role: "tool" }, reply: { content: "Готово: файл создан." } },
      { when: { any_contains: "Готово: файл создан." }, reply: { content: "В прошлый раз я создала файл." } },
    ];
    // The path is known only once the folder exists: the script is written after it.
    const folder = await mkdtemp(join(tmpdir(), "nivora-engine-file-"));
    t.after(() => rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
    const file = join(folder, "note.txt");
    model[0].reply.tool_calls[1].arguments.path = file;
    const { page, conn, requests } = await session(t, model);

    await start(page, { chatId: "chat-1", request: `создай файл ${file} с текстом «${text}»`, permission: "wait" });
    await waitFor(page, () => window.__NIVORA_ENGINE__.pendingPermission("chat-1") !== null);
    assert.equal(await page.evaluate(() => window.__NIVORA_ENGINE__.pendingPermission("chat-1").tool), "write_file");
    assert.equal(existsSync(file), false);
    await page.evaluate(() => window.__NIVORA_ENGINE__.answerPermission("chat-1", true));
    const task = await finish(page, "chat-1");

    assert.equal(task.status, "completed");
    assert.equal(task.summary, "Готово: файл создан.");
    assert.equal(task.title, "Создание файла с текстом");
    assert.equal(await readFile(file, "utf8"), text);
    assert.deepEqual(task.artifacts.map((artifact) => artifact.path), [file]);

    const log = await call(conn, "session_load", { chatId: "chat-1" });
    assert.equal(log.ok, true);
    const lines = log.value.trim().split("\n").map((line) => JSON.parse(line));
    assert.ok(lines.some((line) => line.kind === "turn" && line.turn === task.id && line.status === "completed"));
    assert.ok(lines.some((line) => line.kind === "message" && line.message.role === "tool" && line.message.name === "write_file"));

    await start(page, { chatId: "chat-1", request: "что ты сделала в прошлый раз?" });
    const second = await finish(page, "chat-1");
    assert.equal(second.summary, "В прошлый раз я создала файл.");
    const sent = await requests();
    const last = sent[sent.length - 1];
    assert.ok(last.messages.some((message) => message.role === "assistant" && message.content === "Готово: файл создан."));
    assert.ok(last.messages.some((message) => message.role === "tool" && String(message.content).includes(file)));
    assert.equal(last.task_id, second.id);
  });

  it("searches a folder's files by their text and gives the model the hits in the folder's order", { timeout: TEST_TIMEOUT }, async (t) => {
    const folder = await mkdtemp(join(tmpdir(), "nivora-engine-search-"));
    t.after(() => rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
    // Enough files to be read by the search's threads, in two subfolders; every seventh holds the words.
    const holding = [];
    for (let i = 0; i < 60; i += 1) {
      const sub = join(folder, i < 30 ? "a" : "b");
      await mkdir(sub, { recursive: true });
      const path = join(sub, `f${i}.txt`);
      await writeFile(path, `Строка ${i}.\n${i % 7 === 0 ? "Это ДОГОВОР поставки." : "Ничего."}\n`);
      if (i % 7 === 0) holding.push(path);
    }
    const { page, requests } = await session(t, [
      {
        when: { call_id_suffix: "-1" },
        reply: { finish_reason: "tool_calls", tool_calls: [{ id: "s1", name: "search_files", arguments: { path: folder, contains: "договор поставки" } }] },
      },
      { when: { last_role: "tool" }, reply: { content: "Нашла договоры." } },
    ]);
    await start(page, { chatId: "chat-search", request: "найди договоры поставки", permission: "allow", workspacePath: folder });
    const task = await finish(page, "chat-search");
    assert.equal(task.status, "completed");
    assert.equal(task.summary, "Нашла договоры.");
    const sent = await requests();
    const result = JSON.parse(sent[1].messages.find((message) => message.role === "tool" && message.name === "search_files").content);
    assert.equal(result.ok, true);
    const matches = result.data.matches;
    assert.deepEqual(matches.map((match) => match.path).sort(), holding.sort());
    for (const match of matches) assert.match(match.snippet, /ДОГОВОР поставки/);
    // The folder's order: every hit of the subfolder listed first comes before those of the other.
    const firstFolder = matches[0].path.includes(`${join(folder, "a")}/`) ? "a" : "b";
    const changes = matches.filter((match, i) => i > 0 && match.path.includes(`/${firstFolder}/`) !== matches[i - 1].path.includes(`/${firstFolder}/`));
    assert.equal(changes.length, 1);
  });

  it("gives the model the refusal text when the user denies, and writes nothing", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, folder, requests } = await session(t, [
      { when: { call_id_suffix: "-1" }, ...writeCall("/tmp/nivora-engine-denied/never.txt", "x") },
      { when: { last_role: "tool" }, reply: { content: "Хорошо, не записываю." } },
    ]);
    await start(page, { chatId: "chat-2", request: "создай файл", permission: "deny", workspacePath: folder });
    const task = await finish(page, "chat-2");
    assert.equal(task.status, "completed");
    assert.equal(existsSync("/tmp/nivora-engine-denied/never.txt"), false);
    const sent = await requests();
    const refusal = sent[1].messages.find((message) => message.role === "tool" && message.name === "write_file");
    assert.deepEqual(JSON.parse(refusal.content), {
      ok: false,
      error: "Пользователь не разрешил действие. Не повторяй его; выбери безопасную альтернативу или заверши задачу.",
      errorCode: "permission_denied",
    });
  });

  it("stops during a slow model call without waiting for its answer and runs no tool after", { timeout: TEST_TIMEOUT }, async (t) => {
    // The model answers only after the test's own time limit: the task can reach «stopped» only by the stop.
    const { page, folder, requests } = await session(t, [{ delay_ms: 2 * TEST_TIMEOUT, ...writeCall("/tmp/nivora-engine-stop.txt", "x") }]);
    await start(page, { chatId: "chat-3", request: "создай файл", workspacePath: folder });
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("chat-3")?.logs.some((entry) => entry.title === "Навыки задачи"));
    // The request has reached the backend before the stop.
    await until(requests, (sent) => sent.length > 0, { timeoutMs: 30_000, what: "the model request" });
    await page.evaluate(() => window.__NIVORA_ENGINE__.stop("chat-3"));
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("chat-3")?.status === "stopped");
    const task = await finish(page, "chat-3");
    assert.equal(task.status, "stopped");
    assert.deepEqual(task.toolCalls, []);
    assert.equal(existsSync("/tmp/nivora-engine-stop.txt"), false);
  });

  it("cancels a tool in flight in the core when the task is stopped", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, backend } = await session(
      t,
      [{ when: { call_id_suffix: "-1" }, reply: { tool_calls: [{ id: "s1", name: "web_search", arguments: { query: "погода" } }] } }],
      [{ method: "POST", path: "/v1/search", delay_ms: 20_000, body: { results: [] } }],
    );
    await start(page, { chatId: "chat-4", request: "найди погоду" });
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("chat-4")?.events.some((event) => event.kind === "tool_started"));
    // The core's search is at the backend (held there) when the stop comes.
    const searches = async () => (await (await fetch(`${backend.url}/__fake/requests`)).json()).filter((request) => request.path === "/v1/search");
    await until(searches, (sent) => sent.length > 0, { timeoutMs: 30_000, what: "the core's search request" });
    await page.evaluate(() => window.__NIVORA_ENGINE__.stop("chat-4"));
    const task = await finish(page, "chat-4");
    assert.equal(task.status, "stopped");
    // The core answered the cancelled call with its own stop message, not the page's no-answer reply.
    const search = task.toolCalls.find((record) => record.call.name === "web_search");
    assert.match(search.result.error, /^Выполнение остановлено пользователем/);
    assert.doesNotMatch(search.result.error, /не ответило на отмену/);
  });

  it("discards the reply of a model call amended meanwhile and sends the amendment next", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, folder, requests } = await session(t, [
      { when: { call_id_suffix: "-1" }, delay_ms: 5000, ...writeCall("/tmp/nivora-engine-amended.txt", "x") },
      { when: { any_contains: "назови его report.txt" }, reply: { content: "Учла уточнение." } },
    ]);
    await start(page, { chatId: "chat-5", request: "создай файл", workspacePath: folder });
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("chat-5")?.logs.some((entry) => entry.title === "Навыки задачи"));
    // The first model call is at the backend (held there) when the amendment comes.
    await until(requests, (sent) => sent.length > 0, { timeoutMs: 30_000, what: "the first model request" });
    assert.equal(await page.evaluate(() => window.__NIVORA_ENGINE__.amend("chat-5", "назови его report.txt")), "accepted");
    const task = await finish(page, "chat-5");
    assert.equal(task.summary, "Учла уточнение.");
    assert.equal(existsSync("/tmp/nivora-engine-amended.txt"), false);
    const sent = await requests();
    assert.equal(sent.length, 2);
    assert.equal(
      sent[1].messages[sent[1].messages.length - 1].content,
      "Уточнение текущей задачи от пользователя:\nназови его report.txt\nУчти это до следующих действий. Уже выполненные действия не повторяй без необходимости.",
    );
  });

  it("runs two tasks at once and queues the third until one ends", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page } = await session(t, [
      { when: { any_contains: "задача А" }, delay_ms: 1500, reply: { content: "А готова" } },
      { when: { any_contains: "задача Б" }, delay_ms: 3000, reply: { content: "Б готова" } },
      { when: { any_contains: "задача В" }, reply: { content: "В готова" } },
    ]);
    await start(page, { chatId: "a", request: "задача А" });
    await start(page, { chatId: "b", request: "задача Б" });
    await start(page, { chatId: "c", request: "задача В" });
    assert.equal(await page.evaluate(() => window.__NIVORA_ENGINE__.snapshot("c").status), "queued");
    const first = await finish(page, "a");
    assert.equal(first.summary, "А готова");
    const third = await finish(page, "c");
    assert.equal(third.summary, "В готова");
    assert.equal(await page.evaluate(() => window.__NIVORA_ENGINE__.updates("c")[0].status), "queued");
    assert.equal((await finish(page, "b")).summary, "Б готова");
  });

  it("takes each model error's path with its texts", { timeout: TEST_TIMEOUT }, async (t) => {
    const { page, requests } = await session(t, [
      { when: { any_contains: "лимит" }, error: { status: 429, code: "rate_limited", message: "Слишком часто", details: { retryAfterSeconds: 1 } } },
      { when: { any_contains: "лимит" }, reply: { content: "Дождалась." } },
      { when: { any_contains: "сбой" }, repeat: true, error: { status: 502, code: "provider_error", message: "upstream" } },
      { when: { any_contains: "кредиты" }, error: { status: 402, code: "insufficient_credits", message: "Кредиты закончились" } },
      {
        when: { any_contains: "кривой", call_id_suffix: "-1" },
        reply: { tool_calls: [{ id: "u", name: "read_fil", arguments: {} }, { id: "j", name: "calc", arguments: '{"expression": "2+' }, { id: "m", name: "web_search", arguments: {} }] },
      },
      { when: { any_contains: "кривой", last_role: "tool" }, reply: { content: "Поправлюсь." } },
    ]);
    await start(page, { chatId: "rate", request: "лимит" });
    const rate = await finish(page, "rate");
    assert.equal(rate.status, "completed");
    assert.ok(rate.logs.some((entry) => entry.title === "Слишком много запросов подряд — немного подожду"));

    await start(page, { chatId: "down", request: "сбой" });
    const down = await finish(page, "down");
    assert.equal(down.status, "failed");
    assert.deepEqual(down.creditsRefund, { reason: "provider_error", state: "pending" });
    assert.equal(down.logs.filter((entry) => entry.title.startsWith("Сервис модели не ответил")).length, 2);

    // Running out of credits pauses the task; a stop during the pause ends it for the credits.
    await start(page, { chatId: "credits", request: "кредиты" });
    await waitFor(page, () => window.__NIVORA_ENGINE__.snapshot("credits")?.status === "waiting_credits");
    await page.evaluate(() => window.__NIVORA_ENGINE__.stop("credits"));
    const credits = await finish(page, "credits");
    assert.equal(credits.status, "stopped");
    assert.equal(credits.stopReason, "credits");
    assert.match(credits.summary, /^Остановила задачу: закончились кредиты\./);

    await start(page, { chatId: "bad", request: "кривой вызов" });
    const bad = await finish(page, "bad");
    assert.equal(bad.status, "completed");
    const sent = (await requests()).filter((request) => request.task_id === bad.id);
    const errors = sent[1].messages.filter((message) => message.role === "tool").map((message) => JSON.parse(message.content).error);
    assert.equal(errors[0], "Tool read_fil не существует. Возможно, ты имела в виду read_file");
    assert.match(errors[1], /^Невалидные аргументы tool: /);
    assert.equal(errors[2], "Отсутствует обязательный аргумент: query");
  });
});
