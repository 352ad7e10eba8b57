// A request typed in the floating panel becomes a task in the main window: in the real GTK app under
// Xvfb with a window manager and a compositor, the main window is closed, the panel's capsule is
// clicked and a request typed into it; the main window's chat shows the request, the panel shows the
// task's question, the answer is clicked in the panel, and the panel and the chat show the result.
// Before that, another application's window comes to the front: the composer names it and offers
// examples for it. Screenshots of the composer, the panel asking and done are saved under build/artifacts/.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, clickInPanel, eventStream, findWindow, inspect, panelSettled, settled, startDisplay, until } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const REQUEST = "make the monthly report";
const QUESTION = "За какой месяц?";
const SUMMARY = "Отчёт за ноябрь готов.";
const OTHER_TITLE = "monthly-totals.xlsx";
const TABLE_EXAMPLE = "Найди дубли в таблице";

let display;
let keyring;
let backend;
let home;

before(async () => {
  // The panel's window is transparent around its capsule: blended only with a compositor.
  display = await startDisplay({ windowManager: true, compositor: true });
  keyring = await startKeyring();
  backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    model: [
      {
        when: { call_id_suffix: "-1", any_contains: REQUEST },
        reply: {
          tool_calls: [
            { id: "ask1", name: "ask_user", arguments: { questions: [{ question: QUESTION, header: "Месяц", options: [{ label: "Ноябрь" }, { label: "Декабрь" }] }] } },
          ],
        },
      },
      { when: { last_role: "tool" }, reply: { content: SUMMARY } },
    ],
  });
  home = await mkdtemp(join(tmpdir(), "nivora-panel-task-home-"));
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  await backend?.stop();
  await keyring?.stop();
  await display?.stop();
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

const probe = async (conn, cmd) => {
  const reply = await call(conn, cmd);
  assert.equal(reply.ok, true, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.value;
};

it("starts a task from the panel, answers its question there and shows the result in the panel and the chat", { timeout: 240_000 }, async () => {
  const app = await startApp({
    env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" },
  });
  const stream = await eventStream(app.conn);
  const { conn } = app;
  const x = display.x;

  const panelLook = (request, accept, what) => panelSettled(conn, stream, request, accept, what);
  const clickPanel = (look, box) => clickInPanel(x, look, box);

  let other = null;
  try {
    await until(() => probe(conn, "launch_probe"), (p) => p.launch_decided && p.main_visible, { timeoutMs: 40_000, what: "the main window on screen" });
    // The first start asks about computer access; "later" leads to the chats.
    const main = await findWindow(x, conn.pid, "NIVORA");
    const frame = await settled(conn, stream, { texts: ["Позже"] }, (p) => p.texts["Позже"] !== null, { what: "the computer access frame" });
    await clickBox(x, main, frame.texts["Позже"]);
    await until(() => inspect(conn, stream, {}), (p) => p.screen === "shell", { what: "the chats" });
    assert.equal((await call(conn, "window.close")).ok, true);
    await until(() => probe(conn, "launch_probe"), (p) => !p.main_visible && p.panel_visible && p.panel_os_visible === true, {
      timeoutMs: 20_000,
      what: "the panel after the hand-over",
    });

    // Another application's window comes to the front (xmessage sets no _NET_WM_PID: given here, so
    // the window names its program as real applications' windows do).
    other = spawn("xmessage", ["-title", OTHER_TITLE, "-geometry", "+20+20", "totals"], { env: { ...process.env, DISPLAY: display.display }, stdio: "ignore" });
    const otherWindow = (await x("xdotool", "search", "--sync", "--name", OTHER_TITLE)).trim().split("\n")[0];
    await x("xprop", "-id", otherWindow, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID", String(other.pid));
    await x("xdotool", "windowactivate", "--sync", otherWindow);

    // The capsule opens the composer, which names that window and offers examples for a table; the
    // field takes the keyboard once pressed.
    let look = await panelLook({ selectors: [".capsule"] }, (p) => p.elements[".capsule"] !== null, "the capsule");
    await clickPanel(look, look.page.elements[".capsule"]);
    look = await panelLook(
      { selectors: [".context-chip", ".suggestion"], texts: [TABLE_EXAMPLE] },
      // The program's name may follow the title by a moment: the window got its pid after it was mapped.
      (p) => p.elements[".context-chip"]?.text.startsWith("xmessage") && p.elements[".context-chip"].text.includes(OTHER_TITLE) && p.texts[TABLE_EXAMPLE] !== null,
      "the foreground window and its examples in the composer",
    );
    assert.ok(look.page.elements[".context-chip"].text.startsWith("xmessage"), JSON.stringify(look.page.elements));
    assert.equal(look.page.elements[".context-chip"].display, "inline-flex", "the composer's styles are missing");
    await x("import", "-window", "root", join(artifactsDir, "e2e-panel-context.png"));
    look = await panelLook({ selectors: [".composer-field"] }, (p) => p.elements[".composer-field"] !== null, "the panel's composer");
    await clickPanel(look, look.page.elements[".composer-field"]);
    await x("xdotool", "type", "--delay", "30", REQUEST);
    await x("xdotool", "key", "Return");

    // The main window lists the chat the request started and shows the request in it: the panel's
    // send went through the chat surface.
    const chat = await until(() => inspect(conn, stream, { texts: [REQUEST], selectors: [".message-row.user"] }), (p) => p.texts[REQUEST] !== null, {
      timeoutMs: 30_000,
      what: "the request's chat in the main window",
    });
    assert.equal(chat.elements[".message-row.user"]?.text, REQUEST);

    // The panel opens by itself for the task's question, drawn from the chat surface's view of the task.
    look = await panelLook({ selectors: [".task-question"], texts: ["Ноябрь"] }, (p) => p.texts["Ноябрь"] !== null, "the question in the panel");
    assert.ok(look.page.elements[".task-question"].text.startsWith(QUESTION), JSON.stringify(look.page));
    await x("import", "-window", "root", join(artifactsDir, "e2e-panel-task-question.png"));
    await clickPanel(look, look.page.texts["Ноябрь"]);

    look = await panelLook({ selectors: [".task-summary", ".capsule"] }, (p) => p.elements[".task-summary"]?.text === SUMMARY, "the result in the panel");
    assert.equal(look.page.elements[".capsule"].display, "flex", "the panel's styles are missing");
    await x("import", "-window", "root", join(artifactsDir, "e2e-panel-task-done.png"));
    await until(() => inspect(conn, stream, { selectors: [".task-answer"] }), (p) => p.elements[".task-answer"]?.text === SUMMARY, {
      what: "the result in the main window's chat",
    });

    // "Open tasks" from the panel brings the main window back.
    assert.equal((await call(conn, "event.emit_to", { label: "floating-panel", event: "panel-menu://action", payload: { kind: "open-main" } })).ok, true);
    await until(() => probe(conn, "launch_probe"), (p) => p.main_visible && !p.panel_visible, { what: "the main window back" });
  } finally {
    other?.kill();
    stream.close();
    await app.stop();
  }
});
