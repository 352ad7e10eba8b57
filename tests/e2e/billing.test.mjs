// End-to-end journeys of credits, the settings window, feedback and crash reports: the real core in
// test mode, the fake backend with billing and the scripted model, the pages in headless Chromium, and
// a recording opener in place of the user's browser.
import assert from "node:assert/strict";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { call, launchBrowser, openWindow, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 240_000;
const WAIT = { timeout: 30_000 };
const LEGAL = { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" };
const PAY_PAGE = "https://pay.example.test/checkout";

let browser;
before(async () => {
  browser = await launchBrowser();
  await mkdir(artifactsDir, { recursive: true });
});
after(() => browser?.close());

/** The fake backend, a keyring, a recording opener and the app; the page of a window opens with `window(label)`. */
async function world(t, { model = [], billing = {}, features = {} } = {}) {
  const dir = await mkdtemp(join(tmpdir(), "nivora-billing-e2e-"));
  const bin = join(dir, "bin");
  await mkdir(bin);
  await writeFile(join(bin, "xdg-open"), `#!/bin/sh\nfor a in "$@"; do printf '%s\\n' "$a" >> '${join(dir, "opened")}'; done\n`);
  await chmod(join(bin, "xdg-open"), 0o755);
  const config = { serviceEnabled: true, signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true }, features };
  const backend = await startFakeBackend({
    auth: { me: LEGAL },
    model,
    billing: { payment_page: PAY_PAGE, ...billing },
    routes: [{ method: "GET", path: "/config", body: config }],
  });
  const keyring = await startKeyring();
  const app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address, PATH: `${bin}:${process.env.PATH}` } });
  t.after(async () => {
    await app.stop();
    await keyring.stop();
    await backend.stop();
    await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  });
  const requests = async () => (await (await fetch(`${backend.url}/__fake/requests`)).json());
  const opened = async () => (await readFile(join(dir, "opened"), "utf8").catch(() => "")).split("\n").filter(Boolean);
  const decide = (id, status) => fetch(`${backend.url}/__fake/payments/${id}`, { method: "POST", body: JSON.stringify({ status }) });
  const window = async (label = "main") => {
    const page = await openWindow(browser, app.conn, label);
    t.after(() => page.context().close().catch(() => undefined));
    page.on("console", (message) => message.type() === "error" && console.log(`page ${label}: ${message.text()}`));
    return page;
  };
  return { backend, app, requests, opened, decide, window };
}

async function toShell(page) {
  const later = page.getByRole("button", { name: "Позже" });
  await Promise.race([later.waitFor(WAIT).then(() => later.click()), page.locator('[data-screen="shell"]').waitFor(WAIT)]);
  await page.locator('[data-screen="shell"]').waitFor(WAIT);
  await page.locator(".boot-curtain").waitFor({ state: "detached", ...WAIT });
}

async function send(page, text) {
  const field = page.locator(".composer-input textarea").first();
  await field.fill(text);
  await field.press("Enter");
}

async function until(read, accept, what, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`${what}: ${JSON.stringify(value).slice(0, 2000)}`);
    await new Promise((done) => setTimeout(done, 200));
  }
}

const completions = (log) => log.filter((request) => request.path === "/v1/chat/completions").map((request) => JSON.parse(request.body));
const posted = (log, path) => log.filter((request) => request.method === "POST" && request.path === path).map((request) => JSON.parse(request.body || "null"));

/** A task that makes one tool call, runs out of credits on the next step, and answers once it may go on. */
const creditsScript = (marker, answer) => [
  { when: { call_id_suffix: "-1", any_contains: marker }, reply: { finish_reason: "tool_calls", tool_calls: [{ id: `s-${marker.length}`, name: "get_system_info", arguments: {} }] } },
  { when: { last_role: "tool", any_contains: marker }, error: { status: 402, code: "insufficient_credits", message: "Кредиты закончились", details: { available: 0 } } },
  { when: { last_role: "tool", any_contains: marker }, reply: { content: answer } },
];

describe("credits and purchases", () => {
  it("a guest out of credits mid-task buys a plan after linking an e-mail; then, as a member, buys from the card's quick-buy offer; each task continues once", { timeout: TEST_TIMEOUT }, async (t) => {
    const model = [...creditsScript("сводку по клиентам", "Сводка готова."), ...creditsScript("отчёт по продажам", "Отчёт готов.")];
    const w = await world(t, { model, billing: { balance: { credits_balance: 0, total_granted: 300 } }, features: { creditsQuickBuy: true } });
    const page = await w.window();
    try {
      await toShell(page);
      await send(page, "сделай сводку по клиентам");
      const card = page.locator('.credits-card[data-kind="outOfCredits"]');
      await card.waitFor(WAIT);
      // A guest is offered no plan in the card: only the way to billing.
      assert.equal(await card.locator(".credits-offer").count(), 0);
      await card.getByRole("button", { name: "Пополнить" }).click();
      const settings = page.locator(".settings-window");
      await settings.waitFor(WAIT);
      await page.locator('.settings-pane[data-section="billing"]').waitFor(WAIT);
      await page.locator('.billing-plan-card[data-plan="pro"] .billing-subscribe').click();

      // The guest's step: an address with a typo, the suggestion taken, then the code from the letter.
      await page.locator(".billing-guest-step .billing-email input").fill("ivan@gmial.com");
      await page.getByText("Может быть, ivan@gmail.com?").click();
      assert.equal(await page.locator(".billing-guest-step .billing-email input").inputValue(), "ivan@gmail.com");
      await page.locator(".billing-guest-submit").click();
      await page.locator(".billing-guest-code input").first().waitFor(WAIT);
      await page.locator(".billing-guest-code input").first().click();
      await page.keyboard.type("123456");

      // The payment opens in the user's browser, over https, while the window waits and keeps Escape.
      await page.locator(".payment-overlay").waitFor(WAIT);
      await until(w.opened, (list) => list.length === 1, "the payment page opened");
      assert.deepEqual(await w.opened(), [`${PAY_PAGE}?payment=pay-1`]);
      await page.keyboard.press("Escape");
      await page.waitForTimeout(300);
      assert.equal(await settings.count(), 1, "Escape is ignored while paying");
      const codeLogin = posted(await w.requests(), "/auth/code/login");
      assert.equal(codeLogin.at(-1)?.expect_guest_upgrade, true);

      const before = completions(await w.requests()).length;
      await w.decide("pay-1", "succeeded");
      await page.locator(".payment-overlay").waitFor({ state: "detached", ...WAIT });
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached", ...WAIT });
      await page.locator(".task-answer", { hasText: "Сводка готова." }).waitFor(WAIT);
      const after = completions(await w.requests());
      assert.equal(after.length - before, 1, "the paused task continued with one model call");
      await page.screenshot({ path: join(artifactsDir, "e2e-billing-guest-continued.png") });

      // Now a member: a second task runs out, and the card offers the plans themselves.
      await page.getByRole("button", { name: "Новая задача" }).first().click();
      await send(page, "подготовь отчёт по продажам");
      const offer = page.locator('.credits-card[data-kind="outOfCredits"] .credits-offer[data-primary="true"]');
      await offer.waitFor(WAIT);
      assert.equal(await offer.getAttribute("data-plan"), "max");
      await offer.click();
      await page.locator(".payment-overlay").waitFor(WAIT);
      await until(w.opened, (list) => list.length === 2, "the second payment page opened");
      assert.equal((await w.opened())[1], `${PAY_PAGE}?payment=pay-2`);
      const second = completions(await w.requests()).length;
      await w.decide("pay-2", "succeeded");
      await page.locator(".payment-overlay").waitFor({ state: "detached", ...WAIT });
      await page.keyboard.press("Escape");
      await page.locator(".task-answer", { hasText: "Отчёт готов." }).waitFor(WAIT);
      assert.equal(completions(await w.requests()).length - second, 1);

      // What the backend heard: the events in batches, both tasks' reports, no error report.
      const log = await until(w.requests, (list) => posted(list, "/telemetry/task").filter((body) => body.status === "completed").length === 2, "the task reports");
      const events = posted(log, "/telemetry/events").flatMap((body) => body.events.map((event) => event.event));
      for (const name of ["plan_purchase_clicked", "plan_guest_linked", "plan_payment_started", "plan_payment_confirmed", "credits_offers_shown", "credits_quick_buy_clicked", "task_completed"]) {
        assert.ok(events.includes(name), `${name} in ${events.join(", ")}`);
      }
      assert.equal(posted(log, "/telemetry/error").length, 0);
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-billing-failed.png") }).catch(() => undefined);
      throw error;
    }
  });
});

describe("settings window", () => {
  it("opens from the title bar's menu, renders each section, and sends a feedback that shows in the history", { timeout: TEST_TIMEOUT }, async (t) => {
    const w = await world(t, { billing: { balance: { credits_balance: 1200, total_granted: 1500 } } });
    const page = await w.window();
    try {
      // The first-run access frame says where the choice is changed later.
      await page.locator('.first-run[data-frame="access"]', { hasText: "Настройки → Компьютер" }).waitFor(WAIT);
      await toShell(page);
      await page.locator(".app-menu-button").click();
      await page.locator(".app-menu-settings").click();
      const settings = page.locator(".settings-window");
      await settings.waitFor(WAIT);
      const tabs = page.locator('.settings-window [role="tab"]');
      const sections = await tabs.evaluateAll((items) => items.map((item) => item.getAttribute("data-section")));
      // A guest: no connections; the phone link is off in this backend.
      assert.deepEqual(sections, ["general", "computer", "voice", "billing", "about"]);
      // The sections the assistant's own answers name are found by those names.
      assert.equal(await page.locator('.settings-window [role="tab"][data-section="billing"]').innerText(), "Оплата и расход");
      for (const section of sections) {
        await page.locator(`.settings-window [role="tab"][data-section="${section}"]`).click();
        await page.locator(`.settings-pane[data-section="${section}"] .settings-pane-body`).waitFor(WAIT);
        const text = await page.locator(".settings-pane-body").innerText();
        assert.ok(text.trim().length > 0, `section ${section} renders`);
      }
      await page.locator('.settings-window [role="tab"][data-section="billing"]').click();
      await page.locator(".billing-available", { hasText: /^1\s200$/ }).waitFor(WAIT);
      await page.locator('.settings-window [role="tab"][data-section="about"]').click();
      await page.locator(".settings-feedback").click();
      const dialog = page.locator(".app-feedback-dialog");
      await dialog.waitFor(WAIT);
      await dialog.getByText("Предложение").click();
      await dialog.getByLabel("Сообщение").fill("Хочу   тёмную тему в панели");
      await dialog.locator(".app-feedback-send").click();
      await dialog.locator(".app-feedback-sent").waitFor(WAIT);
      await dialog.getByText(/предложение — «Хочу тёмную тему в панели»/).waitFor(WAIT);
      const [feedback] = posted(await w.requests(), "/feedback/app");
      assert.deepEqual(feedback, { kind: "suggestion", message: "Хочу   тёмную тему в панели", platform: "linux" });

      // The floating panel's menu item «Настройки» brings the main window up with its settings window.
      await dialog.locator(".mantine-Modal-close").click();
      await dialog.waitFor({ state: "detached", ...WAIT });
      await page.keyboard.press("Escape");
      await settings.waitFor({ state: "detached", ...WAIT });
      const panel = await w.window("floating-panel");
      await panel.locator("#root *").first().waitFor(WAIT);
      assert.equal((await call(w.app.conn, "event.emit_to", { label: "floating-panel", event: "panel-menu://action", payload: { kind: "settings" } })).ok, true);
      await page.locator('.settings-pane[data-section="general"]').waitFor(WAIT);
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-settings-failed.png") }).catch(() => undefined);
      throw error;
    }
  });
});

describe("settings links", () => {
  it("the computer-use card's settings link opens the computer section, whose switch grants the access the card asks for", { timeout: TEST_TIMEOUT }, async (t) => {
    const model = [
      { when: { call_id_suffix: "-1", any_contains: "открой сайт" }, reply: { finish_reason: "tool_calls", tool_calls: [{ id: "u-1", name: "open_url", arguments: { url: "https://example.test/" } }] } },
      { when: { last_role: "tool" }, reply: { content: "Готово." } },
    ];
    const w = await world(t, { model });
    const page = await w.window();
    try {
      await toShell(page);
      await send(page, "открой сайт example.test");
      const card = page.locator(".permission-card", { hasText: "Разрешить НИВОРЕ выполнять задачи на этом компьютере?" });
      await card.waitFor(WAIT);
      await page.screenshot({ path: join(artifactsDir, "e2e-computer-card-settings-link.png") });
      await card.locator(".permission-computer-settings").click();
      await page.locator('.settings-pane[data-section="computer"]').waitFor(WAIT);
      const toggle = page.locator(".settings-computer-switch input");
      assert.equal(await toggle.isChecked(), false);
      await page.screenshot({ path: join(artifactsDir, "e2e-settings-computer-from-card.png") });
      await page.locator(".settings-computer-switch").click();
      assert.equal(await page.evaluate(() => localStorage.getItem("nivora-computer-consent")), "granted");
    } catch (error) {
      await page.screenshot({ path: join(artifactsDir, "e2e-settings-link-failed.png") }).catch(() => undefined);
      throw error;
    }
  });
});

describe("crash reports", () => {
  it("a render failure in the panel page sends one crash report and the page restarts", { timeout: TEST_TIMEOUT }, async (t) => {
    const w = await world(t);
    // Reports go out with the account's token: a guest signs in first, as the main window would.
    assert.equal((await call(w.app.conn, "auth_guest", {})).ok, true);
    const context = await browser.newContext({ viewport: { width: 400, height: 300 } });
    t.after(() => context.close());
    await context.addInitScript(() => {
      window.__NIVORA_E2E__ = true;
    });
    const page = await context.newPage();
    const query = new URLSearchParams({ token: w.app.conn.token, label: "floating-panel" });
    await page.goto(`http://127.0.0.1:${w.app.conn.port}/__nivora/open?${query}`, { timeout: 30_000 });
    await page.waitForFunction(() => typeof window.__NIVORA_E2E_CRASH__ === "function", null, WAIT);
    await page.evaluate(() => window.__NIVORA_E2E_CRASH__());
    await page.locator(".crash-screen").waitFor(WAIT);
    await page.locator('.crash-report[data-state="sent"]').waitFor(WAIT);
    await page.locator(".crash-restart").click();
    await page.waitForFunction(() => typeof window.__NIVORA_E2E_CRASH__ === "function" && document.querySelector(".crash-screen") === null, null, WAIT);
    const reports = posted(await w.requests(), "/telemetry/error");
    assert.equal(reports.length, 1);
    assert.equal(reports[0].component, "ui:panel");
    assert.equal(reports[0].error_type, "render_crash");
    assert.match(reports[0].message, /^Error: Проверочный сбой отрисовки/);
    assert.match(reports[0].stack, /Component stack:/);
  });
});
