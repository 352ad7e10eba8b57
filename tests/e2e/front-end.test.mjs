// End-to-end tests of the main window's front end: the real core in test mode, the scripted fake backend, headless Chromium.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openWindow, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 120_000;
const WAIT = { timeout: 30_000 };

/** The account's `/me` extras; the page routes (configuration, usage, plans) come from the shared table. */
function backendScript({ guestEnabled = true } = {}) {
  return {
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    routes: guestEnabled
      ? []
      : [{ method: "GET", path: "/config", body: { serviceEnabled: true, signup: { guestEnabled: false, registrationEnabled: true } } }],
  };
}

/**
 * A loopback port in front of the fake backend that can be taken offline: while offline nothing
 * listens on it (connections are refused), online it forwards every connection to the backend.
 */
async function switchableProxy(targetPort) {
  const sockets = new Set();
  const server = createServer((socket) => {
    const upstream = connect(targetPort, "127.0.0.1");
    sockets.add(socket).add(upstream);
    const drop = () => {
      socket.destroy();
      upstream.destroy();
    };
    socket.on("error", drop).on("close", drop);
    upstream.on("error", drop).on("close", drop);
    socket.pipe(upstream).pipe(socket);
  });
  const listen = (port) => new Promise((done, fail) => server.once("error", fail).listen(port, "127.0.0.1", () => done(server.address().port)));
  const port = await listen(0);
  await new Promise((done) => server.close(done));
  return {
    port,
    online: () => listen(port),
    close: () => {
      for (const socket of sockets) socket.destroy();
      return new Promise((done) => (server.listening ? server.close(done) : done()));
    },
  };
}

let browser;
before(async () => {
  browser = await launchBrowser();
  await mkdir(artifactsDir, { recursive: true });
});
after(() => browser?.close());

/**
 * Starts the app with a Russian system language and opens its main window; resolves `{page, conn}`.
 */
async function mainWindow(t, env) {
  // Signing in stores the refresh token in the secret store: each app gets a private keyring of its
  // own, so no test finds the session another one left behind.
  const keyring = await startKeyring();
  let app;
  t.after(async () => {
    await app?.stop();
    await keyring.stop();
  });
  app = await startApp({ env: { LANGUAGE: "ru", ...env, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  const page = await openWindow(browser, app.conn, "main");
  t.after(() => page.context().close());
  return { page, conn: app.conn };
}

/**
 * Changes the language the way another window does: the floating panel sends the preference with
 * `nivora://locale-changed` to the main window, again until `text` shows there (the main window's
 * event stream may still be connecting when the first one goes out).
 */
async function switchLanguage(t, conn, main, preference, text) {
  const panel = await openWindow(browser, conn, "floating-panel");
  t.after(() => panel.context().close());
  const shown = main.getByText(text, { exact: false }).first();
  const deadline = Date.now() + WAIT.timeout;
  for (;;) {
    await panel.evaluate((value) => window.__NIVORA_IPC__.emitTo("main", "nivora://locale-changed", value), preference);
    try {
      await shown.waitFor({ timeout: 500 });
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
  }
}

function screen(page, name) {
  return page.locator(`[data-screen="${name}"]`).waitFor(WAIT);
}

/** Saves a screenshot once the boot curtain has faded and no tooltip covers the page. */
async function saveScreenshot(page, name) {
  await page.locator(".boot-curtain").waitFor({ state: "detached", ...WAIT });
  await page.mouse.move(0, 0);
  await page.locator(".mantine-Tooltip-tooltip").waitFor({ state: "detached", ...WAIT });
  await page.screenshot({ path: join(artifactsDir, name) });
}

describe("sign-in screen", () => {
  it("shows the sign-in form and renders again in English when the language is switched", { timeout: TEST_TIMEOUT }, async (t) => {
    const backend = await startFakeBackend(backendScript({ guestEnabled: false }));
    t.after(() => backend.stop());
    const { page, conn } = await mainWindow(t, { NIVORA_BACKEND_URL: backend.url });

    // Guests are switched off, so nobody is signed in automatically; the system language is Russian.
    await screen(page, "sign-in");
    await page.getByRole("button", { name: "Получить код" }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
    await saveScreenshot(page, "e2e-sign-in-ru.png");

    await switchLanguage(t, conn, page, "en", "Get code");
    await page.getByRole("button", { name: "Get code" }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await saveScreenshot(page, "e2e-sign-in-en.png");
  });
});

describe("main window", () => {
  it("starts, signs in as a guest and shows the main window, in both languages", { timeout: TEST_TIMEOUT }, async (t) => {
    const backend = await startFakeBackend(backendScript());
    t.after(() => backend.stop());
    const { page, conn } = await mainWindow(t, { NIVORA_BACKEND_URL: backend.url });

    // The terms are accepted; computer access is the one choice left before the main window.
    await screen(page, "first-run");
    await page.getByRole("button", { name: "Разрешить" }).click();
    await screen(page, "shell");
    // With fewer than two chats the sidebar starts collapsed; opening it shows the account.
    await page.getByRole("button", { name: "Показать задачи" }).click();
    await page.getByText("Гость", { exact: true }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem("nivora-sidebar")), "open");
    assert.equal(await page.evaluate(() => localStorage.getItem("nivora-last-account")), "guest");
    await page.getByText("Привет! Я НИВОРА", { exact: false }).waitFor(WAIT);
    await saveScreenshot(page, "e2e-main-window-ru.png");

    await switchLanguage(t, conn, page, "en", "Hi! I'm NIVORA");
    await page.getByText("Guest", { exact: true }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await saveScreenshot(page, "e2e-main-window-en.png");
  });

  it("starts offline with the offline banner and signs in by itself once the backend is back", { timeout: TEST_TIMEOUT }, async (t) => {
    const backend = await startFakeBackend(backendScript());
    t.after(() => backend.stop());
    const proxy = await switchableProxy(backend.port);
    t.after(() => proxy.close());
    const { page, conn } = await mainWindow(t, { NIVORA_BACKEND_URL: `http://127.0.0.1:${proxy.port}` });
    await page.evaluate(() => {
      localStorage.setItem("nivora-computer-consent-decision-v1", "granted");
      localStorage.setItem("nivora-sidebar", "open");
    });
    await page.reload();

    await screen(page, "shell");
    const banner = page.locator('.app-banner[data-kind="offline"]');
    await banner.waitFor(WAIT);
    assert.match(await banner.textContent(), /Нет связи с сервером НИВОРА/);

    await proxy.online();
    // The page retries every 20 seconds by itself; nothing here clicks "retry".
    await banner.waitFor({ state: "detached", timeout: 60_000 });
    await page.getByText("Гость", { exact: true }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem("nivora-last-account")), "guest");
  });
});
