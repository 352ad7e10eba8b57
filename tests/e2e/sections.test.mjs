// The personal sections end to end: the real core in test mode, one fake backend with the vault, two app
// profiles signed in to one account (two devices), and the main page in headless Chromium. On the first device:
// an expense entered by hand on the finance screen and exported to xlsx (read back), a note written and found,
// a calendar event whose reminder shows its notification, and a memory entry a task added and the user forgot.
// Each survives a restart and reaches the second device.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { baseUrl, call, launchBrowser, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const WAIT = { timeout: 30_000 };
const EMAIL = "anna@example.ru";
const PASSWORD = "secret-1";
// No guest: the app's own window would sign in as one before the test signs in to the account.
const CONFIG = {
  serviceEnabled: true,
  signup: { guestEnabled: false, registrationEnabled: true, freeSeatsAvailable: true },
  features: { finance: true, memory: true },
  sections: { notes: true, calendar: true },
};
const MODEL = [
  { when: { has_tools: true, last_contains: "запомни, что я работаю в 1С" }, reply: { tool_calls: [{ id: "m1", name: "memory", arguments: { command: "add", kind: "about", text: "Работает в 1С" } }] } },
  { when: { has_tools: true, last_role: "tool" }, reply: { content: "Запомнила." } },
];

let browser;
let backend;
let work;
before(async () => {
  await mkdir(artifactsDir, { recursive: true });
  work = await mkdtemp(join(tmpdir(), "nivora-sections-e2e-"));
  browser = await launchBrowser();
  backend = await startFakeBackend({
    auth: { accounts: [{ email: EMAIL, password: PASSWORD }], me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    routes: [{ method: "GET", path: "/config", body: CONFIG }],
    model: MODEL,
  });
});
after(async () => {
  await browser?.close();
  await backend?.stop();
  await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

/** The server's records of one section of the account. */
async function serverRecords(section) {
  const response = await fetch(`${backend.url}/__fake/vault?${new URLSearchParams({ email: EMAIL, section })}`);
  return (await response.json()).records.filter((record) => !record.deleted);
}

async function until(what, check, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) {
      if (process.env.NIVORA_E2E_DEBUG) {
        const log = await (await fetch(`${backend.url}/__fake/requests`)).json();
        console.log(JSON.stringify(log.filter((entry) => !entry.path.startsWith("/__fake")).map((entry) => [entry.method, entry.path, entry.query, entry.body.slice(0, 300)]), null, 1));
      }
      throw new Error(`timed out waiting for ${what}`);
    }
    await new Promise((done) => setTimeout(done, 200));
  }
}

/**
 * One device: an app with its own home and keyring, signed in to the account through the core, and its main
 * page in a browser context whose clock the test can move. Notifications the page shows are recorded.
 */
async function device(t, name) {
  const home = join(work, name);
  await mkdir(home, { recursive: true });
  const keyring = await startKeyring();
  const launches = [];
  t.after(async () => {
    for (const launched of launches) await launched.close();
    await keyring.stop();
  });
  const launch = async ({ clock = false, savePath = null } = {}) => {
    const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_TEST_HOME: home } });
    const signedIn = await call(app.conn, "auth_restore", {});
    if (!signedIn.ok || signedIn.value === null) {
      const login = await call(app.conn, "auth_login", { email: EMAIL, password: PASSWORD, expectGuestUpgrade: false });
      assert.equal(login.ok, true, JSON.stringify(login));
    }
    const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    await context.grantPermissions(["notifications"]);
    if (clock) await context.clock.install();
    await context.addInitScript(() => {
      localStorage.setItem("nivora-onboarding-v1", "done");
      localStorage.setItem("nivora-computer-consent-decision-v1", "deferred");
      localStorage.setItem("nivora-sidebar", "open");
      window.__notifications = [];
      const Original = window.Notification;
      window.Notification = class extends Original {
        constructor(title, options) {
          super(title, options);
          window.__notifications.push({ title, body: options?.body ?? "" });
        }
      };
      Object.defineProperty(window.Notification, "permission", { get: () => "granted" });
    });
    const page = await context.newPage();
    // The save dialog is the platform's own: here the test answers it with the file it would have chosen.
    if (savePath !== null) {
      await page.route("**/__nivora/invoke", (route) => {
        const body = route.request().postDataJSON();
        if (body?.cmd === "select_save_file") return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value: savePath }) });
        return route.continue();
      });
    }
    // Time flows as usual; the test jumps it forward only for the reminder.
    if (clock) await page.clock.resume();
    page.on("pageerror", (error) => console.log(`${name} page error: ${error.message}`));
    if (process.env.NIVORA_E2E_DEBUG) page.on("console", (message) => console.log(`${name} console ${message.type()}: ${message.text()}`));
    const query = new URLSearchParams({ token: app.conn.token, label: "main" });
    await page.goto(`${baseUrl(app.conn)}/__nivora/open?${query}`, WAIT);
    await page.locator('[data-screen="shell"]').waitFor(WAIT);
    await page.locator(".boot-curtain").waitFor({ state: "detached", ...WAIT });
    const launched = {
      app,
      page,
      close: async () => {
        await context.close().catch(() => undefined);
        await app.stop();
      },
    };
    launches.push(launched);
    return launched;
  };
  return { launch, home };
}

const openSection = async (page, section) => {
  await page.locator(`.section-tile[data-section="${section}"]`).click();
  await page.locator(`.section-page[data-section="${section}"]`).waitFor(WAIT);
};

it("keeps an expense, a note, an event with its reminder and a forgotten memory through a restart and on a second device", { timeout: 420_000 }, async (t) => {
  const first = await device(t, "first");
  const xlsx = join(work, "Финансы.xlsx");
  let { app, page, close } = await first.launch({ clock: true, savePath: xlsx });

  // Finance: no account yet, so entering by hand first creates one; then the expense.
  await openSection(page, "finance");
  await page.locator(".section-manual").click();
  await page.locator(".finance-new-account input").first().fill("Карта");
  await page.locator(".finance-create-account").click();
  await page.locator(".finance-amount input").fill("640");
  await page.getByRole("dialog").getByText("Такси", { exact: true }).click();
  await page.locator(".finance-counterparty input").fill("Яндекс Go");
  await page.locator(".finance-save").click();
  await page.locator(".finance-operation", { hasText: "Яндекс Go" }).waitFor(WAIT);
  await until("the expense on the server", async () => (await serverRecords("finance")).find((record) => record.kind === "operation" && record.data.amount === 64000));
  await page.screenshot({ path: join(artifactsDir, "sections-finance.png") });

  // The export through create_xlsx, read back by the core's own reader.
  await page.locator(".finance-export").click();
  const saved = page.locator('.section-banner[data-kind="export"]');
  await saved.waitFor(WAIT);
  assert.equal(await saved.locator("p").first().textContent(), "Файл сохранён");
  const read = await call(app.conn, "execute_tool", { request: { name: "read_xlsx", args: { path: xlsx }, workspace_guard: null, call_id: "e2e-read", task_id: null, browser_session_id: null } });
  assert.equal(read.ok, true, JSON.stringify(read));
  const text = JSON.stringify(read.value.data);
  assert.match(text, /Яндекс Go/);
  assert.match(text, /-640/);
  assert.match(text, /Такси/);

  // Notes: a note written by hand and found again through another form of its word.
  await openSection(page, "notes");
  await page.locator(".notes-new").click();
  await page.locator(".notes-text textarea").first().fill("Запасной ключ от замка у соседа\nи ещё молоко");
  await until("the note on the server", async () => (await serverRecords("notes")).find((record) => record.data.body.startsWith("Запасной ключ")));
  await page.locator(".notes-search input").fill("замок");
  await page.locator(".notes-row", { hasText: "Запасной ключ от замка у соседа" }).waitFor(WAIT);
  await page.screenshot({ path: join(artifactsDir, "sections-notes.png") });

  // Calendar: an event in two minutes with a reminder at its start; the page's clock moves on to it.
  await openSection(page, "calendar");
  const start = await page.evaluate(() => {
    const at = new Date(Date.now() + 2 * 60_000);
    const pad = (value) => String(value).padStart(2, "0");
    return { date: `${at.getFullYear()}-${pad(at.getMonth() + 1)}-${pad(at.getDate())}`, time: `${pad(at.getHours())}:${pad(at.getMinutes())}`, hour: at.getHours() };
  });
  if (start.hour >= 23) t.skip("the event would run past midnight");
  await page.locator(".calendar-new").click();
  await page.locator(".calendar-title input").fill("Стоматолог");
  await page.locator(".calendar-date input").fill(start.date);
  await page.locator(".calendar-start input").fill(start.time);
  await page.locator(".calendar-remind input").first().click();
  await page.getByRole("option", { name: "в момент начала" }).click();
  await page.locator(".calendar-save").click();
  await page.locator(".calendar-chip", { hasText: "Стоматолог" }).waitFor(WAIT);
  await until("the event on the server", async () => (await serverRecords("calendar")).find((record) => record.kind === "event" && record.data.title === "Стоматолог"));
  for (let step = 0; step < 9; step += 1) {
    await page.clock.fastForward(20_000);
    await page.waitForTimeout(400);
  }
  const shown = await until("the reminder notification", async () => (await page.evaluate(() => window.__notifications)).find((item) => item.title === "Стоматолог"));
  assert.match(shown.body, /^(Сейчас|Через минуту) — \d{1,2}:\d{2}$/);
  await page.clock.fastForward(20_000);
  await page.waitForTimeout(400);
  assert.equal((await page.evaluate(() => window.__notifications)).filter((item) => item.title === "Стоматолог").length, 1);
  await page.screenshot({ path: join(artifactsDir, "sections-calendar.png") });
  await close();

  // Memory: a task remembers a fact; its mark opens the memory page, where the user forgets it.
  ({ app, page, close } = await first.launch());
  const field = page.locator(".composer-input textarea").first();
  await field.fill("запомни, что я работаю в 1С");
  await field.press("Enter");
  await page.locator(".memory-mark button").waitFor(WAIT);
  await until("the entry on the server", async () => (await serverRecords("memory")).find((record) => record.kind === "entry" && record.data.text === "Работает в 1С"));
  await page.locator(".memory-mark button").click();
  await page.getByRole("button", { name: "Управлять памятью" }).click();
  await page.locator(".memory-entry", { hasText: "Работает в 1С" }).waitFor(WAIT);
  await page.screenshot({ path: join(artifactsDir, "sections-memory.png") });
  await page.locator(".memory-entry .memory-forget").click();
  await page.locator(".memory-forget-confirm").click();
  await page.locator(".memory-entry", { hasText: "Работает в 1С" }).waitFor({ state: "detached", ...WAIT });
  await until("the entry gone from the server", async () => !(await serverRecords("memory")).some((record) => record.kind === "entry"));
  await close();

  // A restart of the first device and the second device both show what was written, and not what was forgotten.
  const second = await device(t, "second");
  for (const launched of [await first.launch(), await second.launch()]) {
    await openSection(launched.page, "finance");
    await launched.page.locator(".finance-operation", { hasText: "Яндекс Go" }).waitFor(WAIT);
    await openSection(launched.page, "notes");
    await launched.page.locator(".notes-search input").fill("замок");
    await launched.page.locator(".notes-row", { hasText: "Запасной ключ от замка у соседа" }).waitFor(WAIT);
    await openSection(launched.page, "calendar");
    await launched.page.locator(".calendar-chip", { hasText: "Стоматолог" }).waitFor(WAIT);
    await launched.page.locator(".app-menu-button").click();
    await launched.page.locator(".app-menu-memory").click();
    await launched.page.locator(".memory-page").waitFor(WAIT);
    assert.equal(await launched.page.locator(".memory-entry").count(), 0);
    await launched.close();
  }
});
