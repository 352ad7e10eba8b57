// End-to-end journeys of the chat surface: the real core in test mode, the scripted fake backend, the main page in headless Chromium.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openWindow, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 180_000;
const WAIT = { timeout: 30_000 };

let browser;
before(async () => {
  browser = await launchBrowser();
  await mkdir(artifactsDir, { recursive: true });
});
after(() => browser?.close());

const ACCOUNT = { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } };

/**
 * The fake backend with the scripted model, a private keyring and a home folder that outlives one
 * start of the app, so a second start finds the chats the first one stored.
 */
async function world(t, model, language = "ru", routes = []) {
  const home = await mkdtemp(join(tmpdir(), "nivora-chat-home-"));
  const folder = await mkdtemp(join(tmpdir(), "nivora-chat-work-"));
  const backend = await startFakeBackend({ auth: ACCOUNT, model, routes });
  const keyring = await startKeyring();
  const apps = [];
  t.after(async () => {
    for (const app of apps) await app.stop();
    await keyring.stop();
    await backend.stop();
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
    await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  });
  const start = async () => {
    const app = await startApp({ env: { LANGUAGE: language, NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_TEST_HOME: home } });
    apps.push(app);
    const page = await openWindow(browser, app.conn, "main");
    t.after(() => page.context().close().catch(() => undefined));
    return { app, page };
  };
  return { start, folder, backend };
}

/** Through the first-run frame to the chat column. */
async function toShell(page, later = "Позже") {
  const allow = page.getByRole("button", { name: later });
  await Promise.race([allow.waitFor(WAIT).then(() => allow.click()), page.locator('[data-screen="shell"]').waitFor(WAIT)]);
  await page.locator('[data-screen="shell"]').waitFor(WAIT);
  await page.locator(".boot-curtain").waitFor({ state: "detached", ...WAIT });
}

async function shot(page, name) {
  await page.mouse.move(0, 0);
  await page.locator(".mantine-Tooltip-tooltip").waitFor({ state: "detached", ...WAIT });
  await page.screenshot({ path: join(artifactsDir, name) });
}

async function send(page, text) {
  const field = page.locator(".composer-input textarea").first();
  await field.fill(text);
  await field.press("Enter");
}

/** Switches the page's language the way the settings do: the stored preference and the locale event. */
async function useLanguage(page, language, text) {
  const shown = page.getByText(text, { exact: false }).first();
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    await page.evaluate((value) => window.__NIVORA_IPC__.emitTo("main", "nivora://locale-changed", value), language);
    try {
      await shown.waitFor({ timeout: 500 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

/** The model's script of the report journey and the file it changes, with its original text. */
async function reportScript(t) {
  const original = "итог: 100\nстрока 2\n";
  const folder = await mkdtemp(join(tmpdir(), "nivora-chat-file-"));
  t.after(() => rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  const file = join(folder, "report.txt");
  await writeFile(file, original);
  const model = [
    {
      when: { call_id_suffix: "-1", any_contains: "обнови отчёт" },
      reply: {
        finish_reason: "tool_calls",
        tool_calls: [
          { id: "t1", name: "set_task_title", arguments: { title: "Обновление отчёта" } },
          { id: "w1", name: "write_file", arguments: { path: file, content: "итог: 4200\nстрока 2\n" } },
        ],
      },
    },
    { when: { last_role: "tool" }, reply: { content: "Готово: отчёт обновлён, итоговая сумма 4200." } },
  ];
  return { model, file, original };
}

const REQUEST = "обнови отчёт и сохрани файл report.txt: итоговая сумма теперь 4200";
// The same request that asks to change the file itself: no question about a copy.
const REQUEST_IN_PLACE = "обнови отчёт и перезапиши файл report.txt: итоговая сумма теперь 4200";

describe("chat surface", () => {
  it("a request runs with its card, is allowed once, ends with the answer and the file, its change is previewed and undone, and the chat survives a restart", { timeout: TEST_TIMEOUT }, async (t) => {
    const { model, file, original } = await reportScript(t);
    const { start, backend } = await world(t, model);

    const first = await start();
    let page = first.page;
    page.on("console", (message) => {
      if (message.type() === "error") console.log(`page: ${message.text()}`);
    });
    // A failed journey leaves the page's last look behind for the reader.
    try {
    await toShell(page);
    await send(page, REQUEST);

    // The file exists: before changing it the task asks whether to write a copy beside it instead.
    const keep = page.locator(".question-card", { hasText: "«report.txt» уже существует" });
    await keep.waitFor(WAIT);
    assert.match(await keep.textContent(), /report \(НИВОРА\)\.txt/);
    await keep.getByText("Изменить исходный файл").click();
    await keep.getByRole("button", { name: "Ответить" }).click();

    // The task card shows its steps with their stage words, and the permission card waits.
    const card = page.locator(".permission-card");
    await card.waitFor(WAIT);
    // The question asked about the copy counts as the task's first action.
    assert.equal(await page.locator(".task-title").textContent(), "Нужно ваше разрешение · 1");
    await shot(page, "e2e-chat-permission-ru.png");
    assert.equal(await readFile(file, "utf8"), original);
    await card.getByRole("button", { name: "Можно один раз" }).click();

    // The answer, the produced file as a chip, and the change in the list.
    await page.locator('.execution-message[data-task-status="completed"]').waitFor(WAIT);
    await page.locator(".task-answer", { hasText: "4200" }).waitFor(WAIT);
    await page.locator(`.artifact-card[data-path="${file}"]`).waitFor(WAIT);
    assert.equal(await readFile(file, "utf8"), "итог: 4200\nстрока 2\n");
    // The steps with their stage words: the card folds once the task ends and opens on a click.
    await page.locator(".task-disclosure-toggle").click();
    const step = page.locator(".step-group", { hasText: "Записываю файл" }).first();
    await step.waitFor(WAIT);
    assert.match(await step.textContent(), /report\.txt/);
    const change = page.locator(".file-change", { hasText: "report.txt" });
    await change.waitFor(WAIT);
    await shot(page, "e2e-chat-finished-ru.png");

    await change.getByRole("button", { name: "Что изменилось" }).click();
    const diff = page.locator(".diff-dialog");
    await diff.locator(".diff-line.removed", { hasText: "итог: 100" }).waitFor(WAIT);
    await diff.locator(".diff-line.added", { hasText: "итог: 4200" }).waitFor(WAIT);
    assert.match(await diff.textContent(), /\+1 −1/);
    await shot(page, "e2e-chat-diff-ru.png");
    await page.keyboard.press("Escape");
    await diff.waitFor({ state: "detached", ...WAIT });

    await change.getByRole("button", { name: "Вернуть" }).click();
    await page.locator('.file-change[data-reverted="true"]').waitFor(WAIT);
    assert.equal(await readFile(file, "utf8"), original);

    // One of the first finished tasks asks for a rating in words; a thumbs down with a reason reaches the backend.
    const rating = page.locator(".feedback-bar");
    await rating.getByRole("button", { name: "Нет, есть проблема" }).click();
    await rating.getByText("Неверный результат").click();
    await rating.getByRole("textbox").fill("сумма не та");
    await rating.getByRole("button", { name: "Отправить" }).click();
    await rating.getByText("Спасибо, разберёмся.").waitFor(WAIT);
    const sent = async (path) => (await (await fetch(`${backend.url}/__fake/requests`)).json()).filter((request) => request.path === path).map((request) => JSON.parse(request.body));
    assert.deepEqual(await sent("/telemetry/feedback"), [{ task_id: await page.locator(".execution-message").getAttribute("data-task-id"), feedback: "negative", reason: "wrong_result", comment: "сумма не та" }]);
    // The problem report sends the task's trace first, then the report naming it.
    await page.getByRole("button", { name: "Сообщить о проблеме" }).click();
    const report = page.locator(".problem-report-dialog");
    await report.getByRole("textbox").fill("файл вернулся не сразу");
    await report.getByRole("button", { name: "Отправить" }).click();
    await report.getByText("Спасибо, отчёт отправлен.").waitFor(WAIT);
    const [posted] = await sent("/telemetry/report");
    assert.equal(posted.message, "файл вернулся не сразу");
    assert.ok(posted.object_key, "the report names the uploaded trace");
    await shot(page, "e2e-chat-report-ru.png");
    await report.getByRole("button", { name: "Готово" }).click();

    // The chat is stored on disk: a new start shows it in the sidebar with its history.
    await page.waitForTimeout(1500);
    await page.context().close();
    await first.app.stop();
    page = (await start()).page;
    await toShell(page);
    const entry = page.locator(".chat-list-item", { hasText: "Обновление отчёта" });
    if (!(await entry.isVisible())) await page.getByRole("button", { name: "Показать задачи" }).click();
    await entry.first().click();
    await page.locator(".task-answer", { hasText: "4200" }).waitFor(WAIT);
    await page.locator('.file-change[data-reverted="true"]').waitFor(WAIT);

    // The search dialog finds the chat by a word of the answer.
    await page.locator(".timeline").click();
    await page.keyboard.press("Control+k");
    const search = page.locator(".search-dialog");
    await search.waitFor(WAIT);
    await search.getByRole("textbox").fill("4200 итоговая");
    const hit = search.locator(".search-result", { hasText: "Обновление отчёта" });
    await hit.first().waitFor(WAIT);
    assert.match(await hit.first().textContent(), /4200/);
    await hit.first().click();
    await search.waitFor({ state: "detached", ...WAIT });

    // The same window in English: the interface follows, the stored chat stays.
    await useLanguage(page, "en", "New task");
    await page.locator(".task-answer", { hasText: "4200" }).waitFor(WAIT);
    await page.getByText("Changes undone").waitFor(WAIT);
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-chat-failed.png") }).catch(() => undefined);
      throw error;
    }
  });

  it("the same journey in an English interface: permission card, answer and diff", { timeout: TEST_TIMEOUT }, async (t) => {
    const { model, file } = await reportScript(t);
    const { start } = await world(t, model, "en");
    const { page } = await start();
    try {
      await toShell(page, "Later");
      await send(page, REQUEST_IN_PLACE);
      const card = page.locator(".permission-card");
      await card.waitFor(WAIT);
      await shot(page, "e2e-chat-permission-en.png");
      await card.getByRole("button", { name: "Allow once" }).click();
      await page.locator(`.artifact-card[data-path="${file}"]`).waitFor(WAIT);
      await page.locator(".task-disclosure-toggle").click();
      await page.locator(".step-group", { hasText: "Writing a file" }).waitFor(WAIT);
      await shot(page, "e2e-chat-finished-en.png");
      await page.locator(".file-change").getByRole("button", { name: "What changed" }).click();
      await page.locator(".diff-dialog .diff-line.added").waitFor(WAIT);
      await shot(page, "e2e-chat-diff-en.png");
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-chat-failed-en.png") }).catch(() => undefined);
      throw error;
    }
  });

  it("a question card with several choices and its own answer reaches the engine, and an amendment typed meanwhile reaches the task", { timeout: TEST_TIMEOUT }, async (t) => {
    const model = [
      {
        when: { call_id_suffix: "-1", any_contains: "подготовь отчёт для клиента" },
        reply: {
          tool_calls: [
            {
              id: "q1",
              name: "ask_user",
              arguments: { questions: [{ question: "В каких форматах?", header: "Формат", multi_select: true, options: [{ label: "PDF" }, { label: "Word" }, { label: "Excel" }] }] },
            },
          ],
        },
      },
      { when: { any_contains: "добавь сводку" }, reply: { content: "Готово с учётом уточнения." } },
      { when: { last_role: "tool", any_contains: "с подписью" }, delay_ms: 6000, reply: { content: "Сделаю без сводки." } },
    ];
    const steer = [{ method: "GET", path: "/config", body: { serviceEnabled: true, signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true }, features: { mainWindowSteer: true } } }];
    const { start, backend } = await world(t, model, "ru", steer);
    const { page } = await start();
    try {
      await toShell(page);
      await send(page, "подготовь отчёт для клиента");
      const card = page.locator(".question-card");
      await card.waitFor(WAIT);
      await card.getByText("Можно выбрать несколько").waitFor(WAIT);
      const answer = card.getByRole("button", { name: "Ответить" });
      assert.equal(await answer.isDisabled(), true);
      await card.getByRole("checkbox", { name: "PDF" }).check();
      await card.getByRole("checkbox", { name: "Word" }).check();
      await card.getByRole("checkbox", { name: "Другое" }).check();
      // "Other" chosen and empty: no answer yet.
      assert.equal(await answer.isDisabled(), true);
      await card.getByRole("textbox").fill("с подписью");
      await answer.click();
      await card.waitFor({ state: "detached", ...WAIT });

      // While the model thinks, the composer takes an amendment to the running task.
      await page.locator('.composer[data-busy="true"]').waitFor(WAIT);
      await send(page, "добавь сводку");
      await page.locator(".amendment", { hasText: "добавь сводку" }).waitFor(WAIT);
      await page.locator(".task-answer", { hasText: "Готово с учётом уточнения." }).waitFor({ timeout: 60_000 });
      const sent = (await (await fetch(`${backend.url}/__fake/requests`)).json()).filter((request) => request.path === "/v1/chat/completions").map((request) => JSON.parse(request.body));
      const texts = sent.flatMap((request) => request.messages.map((message) => String(message.content)));
      assert.ok(texts.some((text) => text.includes("PDF, Word, с подписью")), JSON.stringify(texts));
      assert.ok(texts.some((text) => text.includes("Уточнение текущей задачи от пользователя:\nдобавь сводку")));
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-chat-failed-question.png") }).catch(() => undefined);
      throw error;
    }
  });

  it("a task out of credits shows the credits card; stopped there, it continues from here with a note of what it did", { timeout: TEST_TIMEOUT }, async (t) => {
    const model = [
      { when: { last_contains: "Продолжи задачу с того места" }, reply: { content: "Продолжила с того же места." } },
      { when: { call_id_suffix: "-1", any_contains: "сводку по клиентам" }, reply: { finish_reason: "tool_calls", tool_calls: [{ id: "s1", name: "get_system_info", arguments: {} }] } },
      { when: { last_role: "tool" }, error: { status: 402, code: "insufficient_credits", message: "Кредиты закончились", details: { available: 0 } } },
    ];
    const { start, backend } = await world(t, model);
    const { page } = await start();
    try {
      await toShell(page);
      await send(page, "сделай сводку по клиентам");
      const card = page.locator('.credits-card[data-kind="outOfCredits"]');
      await card.waitFor(WAIT);
      assert.match(await card.textContent(), /Кредиты закончились/);
      assert.equal(await page.locator(".task-title").textContent(), "На паузе · нужны кредиты · 1");
      await shot(page, "e2e-chat-credits-ru.png");
      await page.locator(".execution-message").getByRole("button", { name: "Остановить" }).click();
      await page.locator('.execution-message[data-task-status="stopped"]').waitFor(WAIT);
      await page.getByRole("button", { name: "Продолжить отсюда" }).click();
      await page.locator(".task-answer", { hasText: "Продолжила с того же места." }).waitFor(WAIT);
      const sent = (await (await fetch(`${backend.url}/__fake/requests`)).json()).filter((request) => request.path === "/v1/chat/completions").map((request) => JSON.parse(request.body));
      const texts = sent.at(-1).messages.map((message) => String(message.content));
      const note = texts.find((text) => text.includes("не завершена — закончились кредиты"));
      assert.ok(note, JSON.stringify(texts));
      assert.match(note, /- get_system_info\(\{\}\): ok/);
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-chat-failed-credits.png") }).catch(() => undefined);
      throw error;
    }
  });

  it("two chats run, a third waits in the queue, and stopping the queued one stops it before it starts", { timeout: TEST_TIMEOUT }, async (t) => {
    const model = [
      { when: { any_contains: "задача А" }, delay_ms: 8000, reply: { content: "А готова" } },
      { when: { any_contains: "задача Б" }, delay_ms: 8000, reply: { content: "Б готова" } },
      { when: { any_contains: "задача В" }, reply: { content: "В готова" } },
    ];
    const { start } = await world(t, model);
    const { page } = await start();
    try {
      await toShell(page);
      await send(page, "задача А");
      await page.locator('.composer[data-busy="true"]').waitFor(WAIT);
      for (const request of ["задача Б", "задача В"]) {
        await page.getByRole("button", { name: "Новая задача" }).first().click();
        await page.locator('.composer[data-busy="false"]').waitFor(WAIT);
        await send(page, request);
        await page.locator('.composer[data-busy="true"]').waitFor(WAIT);
      }
      await page.locator('.execution-message[data-task-status="queued"]').waitFor(WAIT);
      // Every chat with a task shows the pulse in the sidebar.
      if ((await page.locator(".chat-sidebar").count()) === 0) await page.getByRole("button", { name: "Показать задачи" }).click();
      await page.locator(".chat-pulse").nth(2).waitFor(WAIT);
      assert.equal(await page.locator(".chat-pulse").count(), 3);
      await page.locator(".execution-message").getByRole("button", { name: "Остановить" }).click();
      await page.locator('.execution-message[data-task-status="stopped"]').waitFor(WAIT);
      await page.locator(".chat-pulse").nth(1).waitFor(WAIT);
      assert.equal(await page.locator(".chat-pulse").count(), 2);
      // The other two end by themselves; their chats lose the pulse.
      await page.locator(".chat-pulse").first().waitFor({ state: "detached", timeout: 60_000 });
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-chat-failed-queue.png") }).catch(() => undefined);
      throw error;
    }
  });
});
