// The real GTK/WebKitGTK window under Xvfb with a window manager, driven by the mouse: what it draws
// (styled, signed in), its console in the native trace, links to the user's browser, the title bar
// (move, maximise, minimise), and closing it: the floating panel takes over, quitting from it ends the
// app and the next start judges a clean exit.
import assert from "node:assert/strict";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, eventStream, findWindow, geometry, nativeTrace, settled, startDisplay, until, windowState } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 180_000;
const CONTROLS = ["minimize", "toggle_maximize", "close"].map((operation) => `.window-controls [data-operation="${operation}"]`);
const DRAG = "[data-nivora-drag-region]";
const CURTAIN = ".boot-curtain";
const run = promisify(execFile);
/** No boot curtain over the page, and every element asked for by text is there. */
const shownTexts = (texts) => (page) => page.elements[CURTAIN] === null && texts.every((text) => page.texts[text] !== null);

let display;
let keyring;
let backend;
let home;
let env;

/** A browser for the test home: records every address it is asked to open. */
async function installRecordingBrowser() {
  const script = join(home, "record-url");
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(home, "opened.txt")}'\n`);
  await chmod(script, 0o755);
  await mkdir(join(home, "data", "applications"), { recursive: true });
  await writeFile(
    join(home, "data", "applications", "nivora-test-browser.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test browser\nExec=${script} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n`,
  );
  await mkdir(join(home, "config"), { recursive: true });
  await writeFile(
    join(home, "config", "mimeapps.list"),
    "[Default Applications]\nx-scheme-handler/https=nivora-test-browser.desktop\nx-scheme-handler/http=nivora-test-browser.desktop\n",
  );
}

async function lifecycleEvents() {
  const text = await readFile(join(home, "data", "nivora", "app", "data", "logs", "lifecycle.jsonl"), "utf8");
  return text.split("\n").filter(Boolean).map((line) => JSON.parse(line));
}

before(async () => {
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  // Terms not yet accepted: the first-run screen with its links comes first.
  backend = await startFakeBackend({
    auth: { me: { legal: { accepted: false, previously_accepted: false, terms_version: "1", privacy_version: "1" }, plan: "free" } },
  });
  home = await mkdtemp(join(tmpdir(), "nivora-gtk-home-"));
  await installRecordingBrowser();
  env = {
    DISPLAY: display.display,
    NIVORA_TEST_HOME: home,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    NIVORA_BACKEND_URL: backend.url,
    LANGUAGE: "ru",
  };
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  await backend?.stop();
  await keyring?.stop();
  await display?.stop();
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

describe("the GTK main window", { concurrency: false }, () => {
  let app;
  let stream;
  let window;

  after(async () => {
    stream?.close();
    await app?.stop();
  });

  it("loads from the app scheme, renders styled, traces its console and signs in", { timeout: TEST_TIMEOUT }, async () => {
    app = await startApp({ env });
    stream = await eventStream(app.conn);
    // A command round trip from the real window: core -> GTK page -> script-message bridge -> core.
    const ready = stream.next((m) => m.event === "e2e://gtk-ready" && m.payload?.label === "main", 45_000);
    assert.equal((await call(app.conn, "event.emit", { event: "e2e://probe", payload: null })).ok, true);
    const probe = (await ready).payload;
    assert.equal(probe.href, "nivora-app://localhost/index.html");
    assert.equal(probe.value, false);
    assert.equal(probe.profile, "desktop");

    window = await findWindow(display.x, app.conn.pid, "NIVORA");
    const x = display.x;

    // First run: the terms link opens in the user's browser; accepting and allowing access lead to the main window.
    const firstRun = ["Условия использования", "Политику обработки персональных данных", "Начать"];
    let page = await settled(app.conn, stream, { selectors: [CURTAIN], texts: firstRun }, shownTexts(firstRun), { what: "the first-run screen" });
    await clickBox(x, window, page.texts["Условия использования"]);
    await until(() => readFile(join(home, "opened.txt"), "utf8").catch(() => ""), (text) => text.includes("https://nivora.example/terms.html"), {
      what: "the terms page opened in the user's browser",
    });
    await clickBox(x, window, page.texts["Политику обработки персональных данных"]);
    await until(() => readFile(join(home, "opened.txt"), "utf8").catch(() => ""), (text) => text.includes("https://nivora.example/privacy.html"), {
      what: "the privacy policy opened in the user's browser",
    });
    await clickBox(x, window, page.texts["Начать"]);
    page = await settled(app.conn, stream, { selectors: [CURTAIN], texts: ["Разрешить"] }, shownTexts(["Разрешить"]), { what: "the computer access screen" });
    await clickBox(x, window, page.texts["Разрешить"]);

    const marker = `e2e-console-${process.pid}-${Date.now()}`;
    page = await settled(
      app.conn,
      stream,
      { selectors: ["body", ".app-header", CURTAIN, DRAG, ...CONTROLS], log: marker },
      (p) => p.screen === "shell" && p.elements[CURTAIN] === null,
      { what: "the signed-in main window" },
    );

    // Every style sheet file of the page is loaded with its rules, and the theme's styles apply.
    const files = page.sheets.filter((sheet) => sheet.kind === "link");
    assert.ok(files.length > 0, `the page has no style sheet files: ${JSON.stringify(page.sheets)}`);
    for (const sheet of files) assert.ok(Number.isInteger(sheet.rules) && sheet.rules > 0, `style sheet not loaded: ${JSON.stringify(sheet)}`);
    assert.equal(page.elements[".app-header"].display, "flex", "the main window's own styles are missing");
    assert.notEqual(page.elements.body.backgroundColor, "rgba(0, 0, 0, 0)", "the component library's theme is missing");
    // The page draws in the installed family the desktop's interface font comes to, as the shell names it.
    const family = /^"([^"]+)", sans-serif$/.exec(page.elements.body.fontFamily)?.[1];
    assert.ok(family !== undefined, `the page's font is not the family the shell names: ${page.elements.body.fontFamily}`);
    const { stdout: families } = await run("fc-list", [":", "family"]);
    assert.ok(families.split("\n").some((line) => line.split(",").includes(family)), `${family} is not an installed font family`);
    for (const control of [DRAG, ...CONTROLS]) assert.ok(page.elements[control]?.width > 0, `${control} is not drawn`);

    // The page's console reaches the native trace, one line with the window's label.
    const trace = await until(() => nativeTrace(home), (text) => text.includes(marker), { what: "the console line in the native trace" });
    assert.match(trace, new RegExp(`-- webview: console main warning[^\\n]*: ${marker}\\n`));
    assert.doesNotMatch(trace, /Did not parse stylesheet/);

    await x("xdotool", "mousemove", "0", "0");
    await x("import", "-window", "root", join(artifactsDir, "gtk-main-window.png"));
  });

  it("moves with its title bar, maximises on a double click and minimises", { timeout: TEST_TIMEOUT }, async () => {
    const x = display.x;
    const chrome = (accept = () => true, what = "the title bar") =>
      settled(app.conn, stream, { selectors: [CURTAIN, DRAG, ...CONTROLS] }, (p) => p.elements[CURTAIN] === null && accept(p), { what });
    const maximized = async () => (await call(app.conn, "window.is_maximized")).value;

    // Drag: press in the drag region, move past the threshold, then on; the window follows the pointer
    // (left and down: the window must stay on the 1280-pixel screen for the clicks that follow).
    let page = await chrome();
    const drag = page.elements[DRAG];
    const before = await geometry(x, window);
    await x(
      "xdotool", "mousemove", "--sync", String(Math.round(before.x + drag.x + drag.width / 2)), String(Math.round(before.y + drag.y + drag.height / 2)),
      "mousedown", "1", "sleep", "0.2",
      "mousemove_relative", "--", "-6", "5", "sleep", "0.6",
      "mousemove_relative", "--", "-20", "40", "sleep", "0.3",
      "mousemove_relative", "--", "-20", "40", "sleep", "0.3",
      "mouseup", "1",
    );
    const moved = await until(() => geometry(x, window), (g) => g.x < before.x - 25 && g.y > before.y + 60, { what: "the window moved by its title bar" });
    assert.equal(moved.width, before.width);

    // A double click on the drag region maximises; the control then offers to restore; again restores.
    await clickBox(x, window, page.elements[DRAG], { double: true });
    await until(maximized, (value) => value === true, { what: "the window maximised" });
    page = await chrome((p) => p.elements[CONTROLS[1]]?.label === "Восстановить", "the restore control");
    assert.ok((await geometry(x, window)).width >= 1270);
    await clickBox(x, window, page.elements[DRAG], { double: true });
    await until(maximized, (value) => value === false, { what: "the window restored" });
    page = await chrome((p) => p.elements[CONTROLS[1]]?.label === "Развернуть", "the maximise control");

    // The maximise control's tooltip goes when the window changes under a still pointer: maximised by
    // the control itself, then restored.
    const TOOLTIP = ".mantine-Tooltip-tooltip";
    const tooltip = (shown, what) =>
      settled(app.conn, stream, { selectors: [TOOLTIP, ...CONTROLS] }, (p) => (p.elements[TOOLTIP] !== null) === shown, { what });
    const origin = await geometry(x, window);
    const control = page.elements[CONTROLS[1]];
    const [cx, cy] = [Math.round(origin.x + control.x + control.width / 2), Math.round(origin.y + control.y + control.height / 2)];
    await x("xdotool", "mousemove", "--sync", String(cx - 2), String(cy), "mousemove", "--sync", String(cx), String(cy));
    await tooltip(true, "the maximise control's tooltip");
    await x("import", "-window", "root", join(artifactsDir, "gtk-tooltip-shown.png"));
    await x("xdotool", "click", "1");
    await until(maximized, (value) => value === true, { what: "the window maximised by its control" });
    await tooltip(false, "no tooltip after maximising");
    await x("import", "-window", "root", join(artifactsDir, "gtk-tooltip-after-maximise.png"));
    assert.equal((await call(app.conn, "window.toggle_maximize")).ok, true);
    await until(maximized, (value) => value === false, { what: "the window restored again" });
    await tooltip(false, "no tooltip after restoring");
    await x("xdotool", "mousemove", "0", "0");
    page = await chrome((p) => p.elements[CONTROLS[1]]?.label === "Развернуть", "the maximise control again");

    // Minimise iconifies the window; showing it brings it back.
    await clickBox(x, window, page.elements[CONTROLS[0]]);
    await until(() => windowState(x, window), (state) => state === "Iconic", { what: "the window minimised" });
    assert.equal((await call(app.conn, "window.show")).ok, true);
    await until(() => windowState(x, window), (state) => state === "Normal", { what: "the window shown again" });

    // Attention for a waiting task: unminimise, then the urgency hint (WM_HINTS flag 256) on and off again.
    assert.equal((await call(app.conn, "window.minimize")).ok, true);
    await until(() => windowState(x, window), (state) => state === "Iconic", { what: "the window minimised again" });
    assert.equal((await call(app.conn, "window.unminimize")).ok, true);
    await until(() => windowState(x, window), (state) => state === "Normal", { what: "the window unminimised" });
    const urgent = async () => {
      const flags = /=\s*(\d+)/.exec(await x("xprop", "-id", window, "-notype", "-f", "WM_HINTS", "32i", "=$0\n", "WM_HINTS"))?.[1];
      return (Number(flags) & 256) !== 0;
    };
    assert.equal(await urgent(), false);
    assert.equal((await call(app.conn, "window.request_attention")).ok, true);
    await until(urgent, (value) => value === true, { what: "the urgency hint set" });
    assert.equal((await call(app.conn, "window.clear_attention")).ok, true);
    await until(urgent, (value) => value === false, { what: "the urgency hint cleared" });
  });

  it("closing it hands over to the panel, quitting from the panel exits cleanly, and the next start judges a clean exit", { timeout: TEST_TIMEOUT }, async () => {
    const x = display.x;
    const page = await settled(app.conn, stream, { selectors: [CURTAIN, ...CONTROLS] }, (p) => p.elements[CURTAIN] === null, { what: "the controls" });
    await clickBox(x, window, page.elements[CONTROLS[2]]);
    // The app stays: the main window hides and the floating panel takes over.
    const handed = await until(() => call(app.conn, "launch_probe"), (r) => r.ok && !r.value.main_visible && r.value.panel_visible, {
      what: "the panel after closing the main window",
    });
    assert.equal(handed.value.panel_found, true);
    assert.equal((await call(app.conn, "panel_exit")).ok, true);
    const exit = await Promise.race([app.exited, new Promise((_, reject) => setTimeout(() => reject(new Error("the app did not quit")), 30_000))]);
    assert.deepEqual(exit, { code: 0, signal: null });
    stream.close();
    const first = (await lifecycleEvents()).filter((record) => record.event.startsWith("shell_exit") || record.event === "exit_intent");
    assert.deepEqual(first.map((record) => record.event), ["exit_intent", "shell_exit_requested", "shell_exit"]);
    assert.equal(first[0].reason, "panel_menu");

    // The next start: the previous run was a clean, expected exit.
    app = await startApp({ env });
    // (The channel serves before the start-up step has judged the previous run.)
    const verdict = await until(() => call(app.conn, "lifecycle_previous_exit"), (reply) => !reply.ok || reply.value !== null, {
      what: "the previous run's verdict",
    });
    assert.equal(verdict.ok, true, JSON.stringify(verdict));
    assert.equal(verdict.value.classification, "expected_exit");
    // The exit watchdog's record wins once it has landed; the app's own exit records otherwise.
    assert.ok(["watchdog", "exit_event"].includes(verdict.value.source), JSON.stringify(verdict.value));
    assert.equal(verdict.value.expected_exit, "panel_menu");

    // The window manager's close (Alt+F4) is the same close request: a hand-over, not an exit.
    window = await findWindow(x, app.conn.pid, "NIVORA");
    await x("xdotool", "windowactivate", "--sync", window, "key", "--clearmodifiers", "alt+F4");
    await until(() => call(app.conn, "launch_probe"), (r) => r.ok && !r.value.main_visible && r.value.panel_visible, {
      what: "the panel after Alt+F4",
    });
    assert.equal((await call(app.conn, "panel_exit")).ok, true);
    const second = await Promise.race([app.exited, new Promise((_, reject) => setTimeout(() => reject(new Error("the app did not quit")), 30_000))]);
    assert.deepEqual(second, { code: 0, signal: null });
    const exits = (await lifecycleEvents()).filter((record) => record.event === "shell_exit");
    assert.equal(exits.length, 2);
    assert.equal(exits[1].expected_exit, "panel_menu");
  });
});
