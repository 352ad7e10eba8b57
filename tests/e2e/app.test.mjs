// End-to-end tests: the real core in test mode serving its embedded pages to headless Chromium.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, readFile } from "node:fs/promises";
import { connect } from "node:net";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { baseUrl, call, launchBrowser, openWindow, repoRoot, startApp } from "./lib/nivora.mjs";
import { until } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 60_000;
const WAIT = { timeout: 15_000 };

let app;
let browser;

before(
  async () => {
    app = await startApp();
    browser = await launchBrowser();
  },
  { timeout: 90_000 },
);

after(async () => {
  await browser?.close();
  await app?.stop();
});

/** Opens a window's page for one test; its browser context is closed when the test ends. */
async function open(t, label) {
  const page = await openWindow(browser, app.conn, label);
  t.after(() => page.context().close());
  return page;
}

/** Calls a command through the page's bridge; resolves `{ok, value}` or `{ok, error}` instead of rejecting. */
function invokeIn(page, cmd, args = {}) {
  return page.evaluate(
    ([name, values]) =>
      window.__NIVORA_IPC__.invoke(name, values).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [cmd, args],
  );
}

/** Makes the page record every delivery of the given events in `window.__e2eEvents`. */
function recordEvents(page, names) {
  return page.evaluate((eventNames) => {
    window.__e2eEvents = [];
    for (const name of eventNames) {
      window.__NIVORA_IPC__.listen(name, (payload) => window.__e2eEvents.push({ name, payload }));
    }
  }, names);
}

function waitForEvent(page, name, timeout) {
  return page.waitForFunction((eventName) => window.__e2eEvents.some((entry) => entry.name === eventName), name, {
    timeout,
  });
}

/**
 * The bridge opens each window's event stream on its own and tells nobody when it is connected,
 * so the sender emits probes until every window has received one; only then is delivery certain.
 */
async function waitForEventStreams(sender, pages, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (let round = 1; ; round += 1) {
    await sender.evaluate((n) => window.__NIVORA_IPC__.emit("e2e://probe", n), round);
    const arrived = await Promise.all(
      pages.map((page) => waitForEvent(page, "e2e://probe", 500).then(() => true, () => false)),
    );
    if (arrived.every(Boolean)) return;
    if (Date.now() > deadline) throw new Error(`event streams not connected after ${timeoutMs} ms`);
  }
}

async function recordedEvents(page) {
  const events = await page.evaluate(() => window.__e2eEvents);
  return events.filter((entry) => entry.name !== "e2e://probe");
}

function runNivoraCall(args) {
  return new Promise((done) => {
    execFile(join(repoRoot, "scripts", "nivora-call"), args, { timeout: 30_000 }, (error, stdout, stderr) => {
      done({ code: error ? error.code : 0, stdout, stderr });
    });
  });
}

describe("main window page", () => {
  it("loads from the embedded assets and mounts the app root", { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await open(t, "main");
    assert.equal(new URL(page.url()).pathname, "/index.html");
    assert.equal(await page.title(), "NIVORA");
    assert.equal(await page.evaluate(() => window.__NIVORA_PROFILE__), "desktop");
    assert.equal(await page.evaluate(() => window.__NIVORA_IPC__.label), "main");
    // The app root renders one of its screens; without a backend it ends on the chat surface or the sign-in.
    await page.locator("#root [data-screen]").waitFor(WAIT);
    assert.deepEqual(await invokeIn(page, "app_launched_by_autostart"), { ok: true, value: false });

    await mkdir(artifactsDir, { recursive: true });
    await page.screenshot({ path: join(artifactsDir, "e2e-main-window.png") });
  });
});

describe("events between windows", () => {
  it("reach every window, or only the window they are sent to", { timeout: TEST_TIMEOUT }, async (t) => {
    const main = await open(t, "main");
    const panel = await open(t, "floating-panel");
    const names = ["e2e://probe", "e2e://all", "e2e://to-panel", "e2e://to-main", "e2e://end"];
    await recordEvents(main, names);
    await recordEvents(panel, names);
    await waitForEventStreams(main, [main, panel]);

    const payload = { text: 'привет, "мир"\n</script><b>', list: [1, null, true, 2.5], nested: { empty: {} } };
    await main.evaluate((value) => window.__NIVORA_IPC__.emit("e2e://all", value), payload);
    await main.evaluate(() => window.__NIVORA_IPC__.emitTo("floating-panel", "e2e://to-panel", { from: "main" }));
    await panel.evaluate(() => window.__NIVORA_IPC__.emitTo("main", "e2e://to-main", { from: "floating-panel" }));
    // Sent last to everyone: once it has arrived, anything a window should not get would have arrived before it.
    await main.evaluate(() => window.__NIVORA_IPC__.emit("e2e://end", null));
    await waitForEvent(main, "e2e://end", WAIT.timeout);
    await waitForEvent(panel, "e2e://end", WAIT.timeout);

    assert.deepEqual(await recordedEvents(main), [
      { name: "e2e://all", payload },
      { name: "e2e://to-main", payload: { from: "floating-panel" } },
      { name: "e2e://end", payload: null },
    ]);
    assert.deepEqual(await recordedEvents(panel), [
      { name: "e2e://all", payload },
      { name: "e2e://to-panel", payload: { from: "main" } },
      { name: "e2e://end", payload: null },
    ]);
  });
});

describe("window permissions", () => {
  const cases = [
    { label: "floating-panel", cmd: "set_ui_locale", args: { locale: "en" }, refused: true },
    { label: "agent-browser-1", cmd: "system_locale", args: {}, refused: true },
    { label: "control-overlay", cmd: "app_launched_by_autostart", args: {}, refused: true },
    { label: "panel-menu", cmd: "panel_menu_open", args: { state: {} }, refused: true },
    { label: "main", cmd: "app_launched_by_autostart", args: {}, refused: false },
    { label: "floating-panel", cmd: "system_locale", args: {}, refused: false },
  ];
  for (const { label, cmd, args, refused } of cases) {
    const verdict = refused ? "is refused" : "is not refused";
    it(`${cmd} from ${label} ${verdict}`, { timeout: TEST_TIMEOUT }, async (t) => {
      const page = await open(t, label);
      const reply = await invokeIn(page, cmd, args);
      const aclError = `Command ${cmd} not allowed by ACL`;
      if (refused) assert.deepEqual(reply, { ok: false, error: aclError });
      else assert.notDeepEqual(reply, { ok: false, error: aclError });
    });
  }

  it("a web view outside the app's windows gets the main page, whose own call is refused", { timeout: TEST_TIMEOUT }, async (t) => {
    const page = await open(t, "agent-browser-1");
    assert.equal(new URL(page.url()).pathname, "/index.html");
    // Every call of the page is refused, so it cannot restore or sign in: it stays signed out.
    await page.locator('[data-screen="sign-in"]').waitFor(WAIT);
    assert.deepEqual(await invokeIn(page, "app_launched_by_autostart"), {
      ok: false,
      error: "Command app_launched_by_autostart not allowed by ACL",
    });
  });
});

describe("test-mode channel", () => {
  it("opens each window's page with a session cookie", { timeout: TEST_TIMEOUT }, async () => {
    const pages = [
      ["main", "/index.html"],
      ["floating-panel", "/panel.html"],
      ["panel-menu", "/panel-menu.html"],
      ["control-overlay", "/overlay.html"],
      ["agent-browser-1", "/index.html"],
    ];
    for (const [label, path] of pages) {
      const query = new URLSearchParams({ token: app.conn.token, label });
      const response = await fetch(`${baseUrl(app.conn)}/__nivora/open?${query}`, { redirect: "manual" });
      assert.equal(response.status, 302, label);
      assert.equal(new URL(response.headers.get("location"), baseUrl(app.conn)).pathname, path, label);
      assert.match(response.headers.get("set-cookie") ?? "", /;\s*HttpOnly/i, label);
    }
  });

  it("refuses requests without the run's token", { timeout: TEST_TIMEOUT }, async () => {
    const base = baseUrl(app.conn);
    const last = app.conn.token.at(-1);
    const wrongToken = app.conn.token.slice(0, -1) + (last === "0" ? "1" : "0");
    const invokeBody = JSON.stringify({ cmd: "app_launched_by_autostart", args: {} });
    const requests = [
      ["a page without a session", () => fetch(`${base}/index.html`)],
      ["an asset without a session", () => fetch(`${base}/overlay.html`)],
      ["the event stream without a session", () => fetch(`${base}/__nivora/events`)],
      ["open with a wrong token", () => fetch(`${base}/__nivora/open?token=${wrongToken}&label=main`, { redirect: "manual" })],
      ["open with a token that is no escape", () => fetch(`${base}/__nivora/open?token=%zz&label=main`, { redirect: "manual" })],
      ["open with a cut escape", () => fetch(`${base}/__nivora/open?token=${app.conn.token}%2&label=main`, { redirect: "manual" })],
      ["invoke without a token", () => fetch(`${base}/__nivora/invoke`, { method: "POST", body: invokeBody })],
      [
        "invoke with a wrong token",
        () =>
          fetch(`${base}/__nivora/invoke`, {
            method: "POST",
            headers: { Authorization: `Bearer ${wrongToken}` },
            body: invokeBody,
          }),
      ],
    ];
    for (const [name, request] of requests) {
      const response = await request();
      await response.body?.cancel();
      assert.equal(response.status, 403, name);
    }
  });

  it("holds a bounded number of threads for connections that never ask anything, and serves again once they go", { timeout: TEST_TIMEOUT }, async () => {
    const threads = async () => Number(/^Threads:\s+(\d+)/m.exec(await readFile(`/proc/${app.conn.pid}/status`, "utf8"))[1]);
    const before = await threads();
    const sockets = [];
    for (let i = 0; i < 300; i += 1) {
      sockets.push(await new Promise((done, fail) => {
        const socket = connect(app.conn.port, "127.0.0.1", () => done(socket));
        socket.once("error", fail);
      }));
    }
    try {
      // Every connection the channel took has its thread by the time it answers a request of its own.
      const extra = connect(app.conn.port, "127.0.0.1");
      await new Promise((done) => extra.once("close", done).once("error", done).setTimeout(5_000, () => extra.destroy()));
      assert.ok((await threads()) - before <= 130, `threads: ${before} before, ${await threads()} with 300 idle connections`);
    } finally {
      for (const socket of sockets) socket.destroy();
    }
    const reply = await until(() => call(app.conn, "app_launched_by_autostart", {}).catch((error) => ({ error: String(error) })), (value) => value.ok === true);
    assert.equal(reply.value, false);
    // The bad escapes of the test before were refusals, not a crash of the app.
    assert.doesNotThrow(() => process.kill(app.conn.pid, 0));
  });

  it("serves the overlay's inline style with a fresh nonce that its policy allows", { timeout: TEST_TIMEOUT }, async (t) => {
    const nonces = [];
    for (let round = 0; round < 2; round += 1) {
      const response = await fetch(`${baseUrl(app.conn)}/overlay.html`, {
        headers: { Authorization: `Bearer ${app.conn.token}` },
      });
      assert.equal(response.status, 200);
      const html = await response.text();
      assert.doesNotMatch(html, /__NIVORA_CSP_NONCE__/);
      const nonce = /<style nonce="([^"]+)">/.exec(html)?.[1];
      assert.ok(nonce, "overlay.html keeps its inline style");
      const policy = response.headers.get("content-security-policy") ?? "";
      assert.ok(policy.includes(`'nonce-${nonce}'`), policy);
      nonces.push(nonce);
    }
    assert.notEqual(nonces[0], nonces[1]);

    const page = await open(t, "control-overlay");
    assert.equal(new URL(page.url()).pathname, "/overlay.html");
    // The inline sheet applied: the agent's frame has its border.
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("frame")).borderTopWidth), "2px");
  });
});

describe("scripted access", () => {
  it("call() sends a command as the main window", { timeout: TEST_TIMEOUT }, async () => {
    assert.deepEqual(await call(app.conn, "app_launched_by_autostart"), { ok: true, value: false });
    assert.deepEqual(await call(app.conn, "no_such_command"), { ok: false, error: "Command no_such_command not found" });
  });

  const cases = [
    { args: ["app_launched_by_autostart", "{}"], code: 0, stdout: "false\n" },
    { args: ["no_such_command", "{}"], code: 1, stdout: '"Command no_such_command not found"\n' },
  ];
  for (const { args, code, stdout } of cases) {
    it(`nivora-call ${args.join(" ")} exits ${code}`, { timeout: TEST_TIMEOUT }, async () => {
      const result = await runNivoraCall([app.conn.file, ...args]);
      assert.equal(result.stdout, stdout, result.stderr);
      assert.equal(result.code, code, result.stderr);
    });
  }
});
