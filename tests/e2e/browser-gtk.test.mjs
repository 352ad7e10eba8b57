// The in-app browser in the real GTK window: a task asked for in the composer opens a loopback shop in
// the chat's browser column, reads it, follows a link, fills and sends a form, waits for a late
// element, and its result lands in the task; the column's address bar navigates; another chat parks
// the view; hostile pages get no pop-up, no download and no local file.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, geometry, nativeTrace, openMainWindow, startDisplay, typeInto, until } from "./lib/gtk.mjs";
import { startSite } from "./lib/site.mjs";

const run = promisify(execFile);
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");

let display;
let site;
const cleanups = [];

before(async () => {
  display = await startDisplay({ windowManager: true });
  site = await startSite();
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  await site?.stop();
  await display?.stop();
});

/** The colour of one pixel of a screenshot, as "#rrggbb". */
async function pixel(file, x, y) {
  const { stdout } = await run("/usr/bin/convert", [file, "-format", `%[hex:p{${Math.round(x)},${Math.round(y)}}]`, "info:"]);
  return `#${stdout.trim().slice(0, 6).toLowerCase()}`;
}

async function screenshot(name) {
  await display.x("xdotool", "mousemove", "0", "0");
  const file = join(artifactsDir, name);
  await display.x("import", "-window", "root", file);
  return file;
}

it("a task works in the chat's browser column, the bar navigates, another chat parks the view, hostile pages get nothing", { timeout: 300_000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), "nivora-browser-gtk-"));
  cleanups.push(() => rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }));
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const tool = (id, name, args) => ({ tool_calls: [{ id, name, arguments: args }] });
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    model: [
      { when: { call_id_suffix: "-1" }, reply: tool("b1", "browser_open", { url: site.url("/index.html"), show: true }) },
      { when: { last_contains: "Главная страница тестового магазина" }, reply: tool("b2", "browser_click", { text: "Форма заказа" }) },
      { when: { last_contains: "Ваше имя" }, reply: tool("b3", "browser_type", { placeholder: "Ваше имя", text: "Вася", press_enter: true }) },
      { when: { last_contains: "value_length" }, reply: tool("b4", "browser_wait", { selector: "#late" }) },
      { when: { last_contains: "элемент #late" }, reply: tool("b5", "browser_get_page", {}) },
      { when: { last_contains: "Принято: Вася" }, reply: { content: "Готово: заказ отправлен, магазин ответил «Принято: Вася»." } },
    ],
  });
  cleanups.push(() => backend.stop());
  const app = await startApp({
    env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" },
  });
  cleanups.push(() => app.stop());
  const x = display.x;
  const { stream, window, look } = await openMainWindow(display, app, cleanups, { timeoutMs: 90_000 });
  const field = ".composer-input textarea";
  let page = await look({ selectors: [field] }, (p) => p.screen === "shell" && p.elements[field] !== null, "the composer");
  await clickBox(x, window, page.elements[field]);
  await typeInto(x, look, field, "открой сайт тестового магазина в браузере и закажи на имя Вася");
  await x("xdotool", "key", "Return");

  // Sending the form is asked first.
  page = await look({ texts: ["Можно один раз"] }, (p) => p.texts["Можно один раз"] !== null, "the permission card for the form");
  const viewport = ".browser-viewport";
  page = await look({ selectors: [".browser-panel", viewport, ".browser-address input"] }, (p) => p.elements[viewport] !== null, "the browser column");
  assert.equal(page.elements[".browser-panel"].display, "flex");
  const shell = await geometry(x, window);
  const box = page.elements[viewport];
  const inView = async (file) => pixel(file, shell.x + box.x + box.width / 2, shell.y + box.y + 12);
  // The shop's page is drawn in the column, beside the chat (its background is the shop's own colour).
  const shown = await screenshot("gtk-browser-column.png");
  assert.equal(await inView(shown), "#fffbea", "the shop's page is not drawn in the browser column");
  // Every step that may send something is asked (the link's text names an order, then the form): the
  // person allows each once, until the task is done.
  const done = '.execution-message[data-task-status="completed"]';
  const modelCalls = async () => (await (await fetch(`${backend.url}/__fake/requests`)).json()).filter((request) => request.path === "/v1/chat/completions").length;
  for (;;) {
    page = await look({ selectors: [done], texts: ["Можно один раз"] }, (p) => p.elements[done] !== null || p.texts["Можно один раз"] !== null, "a card or the finished task");
    if (page.elements[done] !== null) break;
    const asked = await modelCalls();
    await clickBox(x, window, page.texts["Можно один раз"]);
    // The allowed step runs and its result goes to the model before the next card can show: until then
    // the card just clicked may still be drawn.
    await until(modelCalls, (count) => count > asked, { timeoutMs: 60_000, what: "the allowed step's result sent to the model" });
  }
  assert.match(page.elements[done].text, /Готово: заказ отправлен, магазин ответил «Принято: Вася»\./, "the task's answer carries the shop's reply");
  assert.ok(site.requests.includes("/done.html"), JSON.stringify(site.requests));
  await screenshot("gtk-browser-finished.png");

  // The column's address bar: typed without a scheme, the address opens over http.
  page = await look({ selectors: [".browser-address input"] }, (p) => p.elements[".browser-address input"] !== null, "the address bar");
  const navigated = stream.next((m) => m.event === "browser-panel-state" && m.payload?.loaded === true && String(m.payload?.url).endsWith("/form.html"), 60_000);
  await clickBox(x, window, page.elements[".browser-address input"]);
  await x("xdotool", "key", "ctrl+a");
  await x("xdotool", "type", "--delay", "15", site.url("/form.html").replace("http://", ""));
  await x("xdotool", "key", "Return");
  const state = (await navigated).payload;
  assert.equal(state.open, true);
  assert.equal(site.requests.filter((path) => path === "/form.html").length, 2);
  const panel = await call(app.conn, "browser_panel_status", { chatId: state.chatId });
  assert.equal(panel.value.url, site.url("/form.html"));

  // Another chat: the column goes, and the view waits parked out of sight (the agent acted just now).
  await x("xdotool", "key", "ctrl+n");
  page = await look({ selectors: [".browser-panel"] }, (p) => p.elements[".browser-panel"] === null, "the other chat without a column");
  await until(async () => nativeTrace(home), (trace) => /agent-browser: agent-browser-[0-9a-f]{24}: parked/.test(trace.split("shown").pop()), {
    timeoutMs: 30_000,
    what: "the parked view",
  });
  const parked = await screenshot("gtk-browser-parked.png");
  assert.notEqual(await inView(parked), "#fffbea", "the view is still drawn after the chat was left");

  // Hostile pages, in a chat of their own.
  const open = async (url) => {
    const reply = await call(app.conn, "execute_tool", { request: { name: "browser_open", args: { url }, browser_session_id: "hostile" } });
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value;
  };
  const windowsBefore = (await x("xdotool", "search", "--pid", String(app.conn.pid), "--onlyvisible", "--name", ".").catch(() => "")).trim().split("\n").length;
  const popups = await open(site.url("/popups.html"));
  assert.equal(popups.data.title, "Окна 0", JSON.stringify(popups));
  const clicked = await call(app.conn, "execute_tool", { request: { name: "browser_click", args: { selector: "#blank" }, browser_session_id: "hostile" } });
  assert.equal(clicked.value.ok, true, JSON.stringify(clicked));
  const windowsAfter = (await x("xdotool", "search", "--pid", String(app.conn.pid), "--onlyvisible", "--name", ".").catch(() => "")).trim().split("\n").length;
  assert.equal(windowsAfter, windowsBefore, "a pop-up window appeared");

  const refusals = async () => (await nativeTrace(home)).split("agent-browser: скачивание отменено").length - 1;
  const refusedBefore = await refusals();
  const download = await open(site.url("/download.html"));
  assert.equal(download.data.title, "Скачать");
  // The page starts its download itself a moment after it loads: it is looked for once it was refused.
  await until(refusals, (count) => count > refusedBefore, { timeoutMs: 30_000, what: "the page's download refused" });
  const downloads = await readdir(join(home, "home", "Downloads")).catch(() => []);
  assert.deepEqual(downloads, [], "a download landed");

  for (const address of ["file:///etc/passwd", "nivora-app://localhost/index.html", "nivora://oauth/callback"]) {
    const refused = await call(app.conn, "execute_tool", { request: { name: "browser_open", args: { url: address }, browser_session_id: "hostile" } });
    assert.deepEqual(refused.value, { ok: false, error: "Поддерживаются только http:// и https://", code: "failed" }, address);
  }
  // A page's own links to local files or the app's scheme go nowhere.
  await open(site.url("/escape.html"));
  for (const selector of ["#local", "#app"]) {
    const escaped = await call(app.conn, "execute_tool", { request: { name: "browser_click", args: { selector }, browser_session_id: "hostile" } });
    assert.match(escaped.value.error, /^Ссылка ведёт на \S+ — такие адреса здесь не открываются/, JSON.stringify(escaped));
  }
  const stayed = await call(app.conn, "execute_tool", { request: { name: "browser_get_page", args: {}, browser_session_id: "hostile" } });
  assert.equal(stayed.value.data.url, site.url("/escape.html"), JSON.stringify(stayed));
});
