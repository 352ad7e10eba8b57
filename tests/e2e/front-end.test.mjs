// End-to-end tests of the main window's front end: the real core in test mode, the scripted fake backend, headless Chromium.
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { createServer, connect } from "node:net";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, openWindow, repoRoot, startApp, startFakeBackend } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 120_000;
const WAIT = { timeout: 30_000 };

/** What the pages read of the backend beyond the account paths that the fake backend serves itself. */
function backendScript({ guestEnabled = true } = {}) {
  return {
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    routes: [
      { method: "GET", path: "/config", body: { serviceEnabled: true, signup: { guestEnabled, registrationEnabled: true, freeSeatsAvailable: true } } },
      { method: "GET", path: "/usage", body: { balance: { credits_balance: 100, total_granted: 100 }, free_tier: null } },
      { method: "GET", path: "/plans", body: { plans: [] } },
    ],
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
 * The account round trips (guest sign-in, offline restore) need a core whose sign-in completes in
 * test mode; until it does they run only when NIVORA_E2E_ACCOUNT is set.
 */
const ACCOUNT_TESTS = process.env.NIVORA_E2E_ACCOUNT ? {} : { skip: "set NIVORA_E2E_ACCOUNT=1 to run the sign-in round trips" };

async function mainWindow(t, env) {
  const app = await startApp({ env });
  t.after(() => app.stop());
  const page = await openWindow(browser, app.conn, "main");
  t.after(() => page.context().close());
  return page;
}

function screen(page, name) {
  return page.locator(`[data-screen="${name}"]`).waitFor(WAIT);
}

describe("sign-in screen", () => {
  it("shows the sign-in form and renders again in English when the language is switched", { timeout: TEST_TIMEOUT }, async (t) => {
    const backend = await startFakeBackend(backendScript({ guestEnabled: false }));
    t.after(() => backend.stop());
    const page = await mainWindow(t, { NIVORA_BACKEND_URL: backend.url });

    // Guests are switched off, so nobody is signed in automatically. The first language follows the
    // system's, which differs between machines: Russian is chosen explicitly first.
    await screen(page, "sign-in");
    await page.locator(".language-select select").selectOption("ru");
    await page.getByRole("button", { name: "Получить код" }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
    await page.screenshot({ path: join(artifactsDir, "e2e-sign-in-ru.png") });

    await page.locator(".language-select select").selectOption("en");
    await page.getByRole("button", { name: "Get code" }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await page.evaluate(() => localStorage.getItem("nivora-locale")), "en");
    await page.screenshot({ path: join(artifactsDir, "e2e-sign-in-en.png") });
  });
});

describe("main window", () => {
  it("starts, signs in as a guest and shows the main window, in both languages", { timeout: TEST_TIMEOUT, ...ACCOUNT_TESTS }, async (t) => {
    const backend = await startFakeBackend(backendScript());
    t.after(() => backend.stop());
    const page = await mainWindow(t, { NIVORA_BACKEND_URL: backend.url });

    // The terms are accepted; computer access is the one choice left before the main window.
    await screen(page, "first-run");
    await page.getByRole("button", { name: "Разрешить" }).click();
    await screen(page, "shell");
    await page.locator(".app-menu-button").click();
    await page.locator(".language-option-ru").click();
    await page.getByText("Гость").waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem("nivora-last-account")), "guest");
    await page.screenshot({ path: join(artifactsDir, "e2e-main-window-ru.png") });

    await page.locator(".app-menu-button").click();
    await page.locator(".language-option-en").click();
    await page.getByText("Hi! I'm NIVORA", { exact: false }).waitFor(WAIT);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
    await page.screenshot({ path: join(artifactsDir, "e2e-main-window-en.png") });
  });

  it("starts offline with the offline banner and signs in by itself once the backend is back", { timeout: TEST_TIMEOUT, ...ACCOUNT_TESTS }, async (t) => {
    const backend = await startFakeBackend(backendScript());
    t.after(() => backend.stop());
    const proxy = await switchableProxy(backend.port);
    t.after(() => proxy.close());
    const page = await mainWindow(t, { NIVORA_BACKEND_URL: `http://127.0.0.1:${proxy.port}` });
    await page.evaluate(() => {
      localStorage.setItem("nivora-computer-consent-decision-v1", "granted");
      localStorage.setItem("nivora-locale", "ru");
    });
    await page.reload();

    await screen(page, "shell");
    const banner = page.locator('.app-banner[data-kind="offline"]');
    await banner.waitFor(WAIT);
    assert.match(await banner.textContent(), /Нет связи с сервером НИВОРА/);

    await proxy.online();
    // The page retries every 20 seconds by itself; nothing here clicks "retry".
    await banner.waitFor({ state: "detached", timeout: 60_000 });
    await page.getByText("Гость").waitFor(WAIT);
    assert.equal(await page.evaluate(() => localStorage.getItem("nivora-last-account")), "guest");
  });
});
