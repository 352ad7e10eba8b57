// The same shopping task through the two other browsers: the worker (Node with playwright-core driving
// Debian's Chromium) and the user's own browser (Debian's Chromium with our extension loaded, the native
// host registered in the app's own HOME, the bridge between them).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { call, nextEvent, repoRoot, startAppWithBackend } from "./lib/nivora.mjs";
import { eventStream, inspect, until } from "./lib/gtk.mjs";
import { startSite } from "./lib/site.mjs";

let site;
before(async () => {
  site = await startSite();
});
after(async () => {
  await site?.stop();
});

const ME = { auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } } };
const tool = (id, name, args) => ({ tool_calls: [{ id, name, arguments: args }] });

/** The shop's order as a model would place it; `open` is the first call's arguments. */
function orderSteps(open, name) {
  return [
    { when: { call_id_suffix: "-1" }, reply: tool("b1", "browser_open", open) },
    { when: { last_contains: "Главная страница тестового магазина" }, reply: tool("b2", "browser_click", { text: "Форма заказа" }) },
    { when: { last_contains: "Ваше имя" }, reply: tool("b3", "browser_type", { placeholder: "Ваше имя", text: name, press_enter: true }) },
    { when: { last_contains: "value_length" }, reply: tool("b4", "browser_wait", { selector: "#late" }) },
    { when: { last_contains: "элемент #late" }, reply: tool("b5", "browser_get_page", {}) },
    { when: { last_contains: `Принято: ${name}` }, reply: { content: `Готово: магазин ответил «Принято: ${name}».` } },
  ];
}

/**
 * Waits until the window's page has signed in as a guest and read the account (its engine then has the
 * account's configuration), then runs one task through the page's engine.
 */
async function runTask(app, chatId, request) {
  const stream = await eventStream(app.conn);
  try {
    await until(async () => (await inspect(app.conn, stream)).screen, (screen) => screen === "first-run" || screen === "shell", {
      timeoutMs: 60_000,
      what: "the signed-in window",
    });
  } finally {
    stream.close();
  }
  const { isOpen, found, close } = await nextEvent(app.conn, (m) => m.event === "e2e://engine-task" && m.payload?.chatId === chatId, { timeoutMs: 120_000 });
  await isOpen;
  const sent = await call(app.conn, "event.emit", { event: "e2e://engine-start", payload: { chatId, request, permission: "allow" } });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  return (await found.finally(close)).payload.task;
}

const resultOf = (task, name) => task.toolCalls.filter((item) => item.call.name === name).map((item) => item.result);

it("the worker browser runs the order and is gone once no task runs", { timeout: 240_000 }, async (t) => {
  const { app } = await startAppWithBackend(t, { ...ME, model: orderSteps({ url: site.url("/index.html") }, "Петя") });
  assert.equal((await call(app.conn, "browser_set_settings", { settings: { mode: "isolated" } })).ok, true);
  const task = await runTask(app, "worker-chat", "открой сайт магазина в браузере и закажи на имя Петя");
  assert.equal(task.status, "completed", JSON.stringify(task.logs.slice(-6)));
  assert.equal(task.summary, "Готово: магазин ответил «Принято: Петя».");
  const [opened] = resultOf(task, "browser_open");
  assert.equal(opened.data.title, "Магазин");
  // The start page's tampering with its own globals did not reach the page functions.
  assert.ok(opened.data.elements.some((element) => element.label === "Форма заказа"), JSON.stringify(opened));
  assert.equal(resultOf(task, "browser_wait")[0].data.matched[0], "элемент #late");
  assert.ok(site.requests.includes("/done.html"));
  // The last task's end closes the worker and its browser.
  await until(async () => (await call(app.conn, "browser_status", {})).value.running, (running) => running === false, {
    timeoutMs: 20_000,
    what: "the worker's end",
  });
  // A page that opens 100 pop-ups keeps one tab: the worker closes every window a page opens.
  const popups = await call(app.conn, "execute_tool", { request: { name: "browser_open", args: { url: site.url("/popups.html") }, browser_session_id: "hostile" } });
  assert.equal(popups.value.ok, true, JSON.stringify(popups));
  await until(
    async () => (await call(app.conn, "execute_tool", { request: { name: "browser_list_tabs", args: {}, browser_session_id: "hostile" } })).value.data.tabs.length,
    (count) => count === 1,
    { what: "the pop-ups closed" },
  );
});

it("the user's own browser runs the order through our extension and keeps the tab it stopped in", { timeout: 300_000 }, async (t) => {
  const config = { serviceEnabled: true, signup: { guestEnabled: true, registrationEnabled: true, freeSeatsAvailable: true }, features: { userBrowser: true } };
  const { app } = await startAppWithBackend(t, {
    ...ME,
    routes: [{ method: "GET", path: "/config", body: config }],
    model: orderSteps({ url: site.url("/index.html"), where: "user" }, "Оля"),
  });
  const installed = await call(app.conn, "bridge_install", {});
  assert.deepEqual(installed.value.manifests.installed, ["Google Chrome", "Chromium", "Microsoft Edge"], JSON.stringify(installed));

  // The browser runs as the user the app runs as, with the same home and runtime folder.
  const environ = Object.fromEntries(
    (await readFile(`/proc/${app.conn.pid}/environ`, "utf8"))
      .split("\0")
      .filter(Boolean)
      .map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]),
  );
  const folders = Object.fromEntries(["HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "DISPLAY"].map((key) => [key, environ[key]]));
  const root = process.getuid?.() === 0;
  const browser = spawn(
    "/usr/bin/chromium",
    [
      "--headless=new",
      ...(root ? ["--no-sandbox"] : []),
      `--user-data-dir=${join(folders.XDG_CONFIG_HOME, "chromium")}`,
      `--load-extension=${join(repoRoot, "build", "extension")}`,
      "--no-first-run",
      "--no-default-browser-check",
      "about:blank",
    ],
    { env: { PATH: process.env.PATH, ...folders }, stdio: "ignore", detached: true },
  );
  t.after(() => {
    if (browser.exitCode === null) process.kill(-browser.pid, "SIGKILL");
  });
  const status = await until(async () => (await call(app.conn, "bridge_status", {})).value, (value) => value.connected === true && value.extension !== null, {
    timeoutMs: 60_000,
    what: "the extension's connection",
  });
  assert.equal(status.extension.browser, "chromium");

  const task = await runTask(app, "user-chat", "открой сайт магазина в моём браузере и закажи на имя Оля");
  assert.equal(task.status, "completed", JSON.stringify(task.logs.slice(-6)));
  assert.equal(task.summary, "Готово: магазин ответил «Принято: Оля».", JSON.stringify(task.logs.slice(-8)));
  for (const item of task.toolCalls.filter((entry) => entry.call.name.startsWith("browser_"))) {
    assert.equal(item.result.data.surface, "user", JSON.stringify(item));
  }
  // The task's end closed its other tabs; the one it stopped in stays for the person, in our group.
  const tabs = await until(async () => (await call(app.conn, "bridge_tabs", {})).value, (value) => Array.isArray(value?.tabs), { what: "the tab list" });
  const agent = tabs.tabs.filter((tab) => tab.agent);
  assert.equal(agent.length, 1, JSON.stringify(tabs));
  assert.ok(agent[0].url.startsWith(site.url("/done.html")), JSON.stringify(tabs));
});
