// The phone link in the real GTK app against the fake backend: a command waiting in the inbox is
// pulled on `remote://signal`, runs as a task in the main window, its views reach the phone's events
// (the permission decided from the phone as well), the result file is uploaded to the phone's storage
// once and the commands are acknowledged. Then the phone-link page opens from the title bar and shows
// the pairing QR code; a screenshot of it is saved under build/artifacts/.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, eventStream, findWindow, inspect, settled, startDisplay, until } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const REQUEST = "сведи итог месяца в csv";
const SUMMARY = "Итог за месяц готов.";
const PAIRING_LINK = "https://nivora.example/app#pc=E2E-PAIRING-0001";

let display;
let keyring;
let backend;
let folder;

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-phone-link-"));
  const file = join(folder, "итог.csv");
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
  backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    model: [
      { when: { call_id_suffix: "-1", any_contains: REQUEST }, reply: { tool_calls: [{ id: "w1", name: "csv_write", arguments: { path: file, rows: [["итог", "4200"]], encoding: "utf-8" } }] } },
      { when: { last_role: "tool" }, reply: { content: SUMMARY } },
    ],
    routes: [
      {
        method: "GET",
        path: "/remote/v1/state",
        body: {
          enabled: true,
          device: { enabled: true, name: "Рабочий ноутбук" },
          links: [{ linkId: "l1", channel: "app", status: "active", displayName: "Pixel", username: null, activatedAt: "2026-12-01T10:00:00Z", lastUsedAt: null }],
          channels: ["app", "telegram"],
        },
      },
      { method: "GET", path: "/remote/v1/inbox", body: { commands: [] } },
      { method: "POST", path: "/remote/v1/inbox/*", body: {} },
      { method: "POST", path: "/remote/v1/events", body: {} },
    ],
  });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  await backend?.stop();
  await keyring?.stop();
  await display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

/** The fake backend's log of requests, bodies read as JSON where they are JSON. */
async function requests() {
  const reply = await fetch(`${backend.url}/__fake/requests`);
  const log = (await reply.json()).map((entry) => {
    let body = null;
    try {
      body = entry.body === "" ? null : JSON.parse(entry.body);
    } catch {
      body = entry.body;
    }
    return { ...entry, body };
  });
  // A failed wait prints the log briefly: each request's method and path, a view's status and stage.
  log.toJSON = () => log.map((r) => `${r.method} ${r.path}${r.path === "/remote/v1/events" ? ` ${r.body?.status} ${r.body?.stage}` : ""}`);
  return log;
}

/** Queues the next inbox reply and tells the app something waits, as the signal socket would. */
async function phoneSends(conn, commands) {
  const queued = await fetch(`${backend.url}/__fake/script`, {
    method: "POST",
    body: JSON.stringify({ method: "GET", path: "/remote/v1/inbox", body: { commands } }),
  });
  assert.equal(queued.status, 200);
  const sent = await call(conn, "event.emit", { event: "remote://signal", payload: { reason: "inbox" } });
  assert.equal(sent.ok, true, JSON.stringify(sent));
}

const ackOf = (log, id) => log.find((r) => r.method === "POST" && r.path === `/remote/v1/inbox/${id}/ack`);
const events = (log) => log.filter((r) => r.method === "POST" && r.path === "/remote/v1/events");

it("runs a phone command as a task, posts its views, sends its result file once and acknowledges the commands; the phone-link page pairs with a QR code", { timeout: 240_000 }, async () => {
  const home = await mkdtemp(join(tmpdir(), "nivora-phone-link-home-"));
  const app = await startApp({
    env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" },
  });
  const stream = await eventStream(app.conn);
  const { conn } = app;
  const x = display.x;
  try {
    // The first start asks about computer access; "later" leads to the chats.
    const main = await findWindow(x, conn.pid, "NIVORA");
    const frame = await settled(conn, stream, { texts: ["Позже"] }, (p) => p.texts["Позже"] !== null, { what: "the computer access frame" });
    await clickBox(x, main, frame.texts["Позже"]);
    await until(() => inspect(conn, stream, {}), (p) => p.screen === "shell", { what: "the chats" });

    // Signed in, the link reads its state, wants the socket and pulls the inbox once by itself.
    await until(requests, (log) => log.some((r) => r.method === "GET" && r.path === "/remote/v1/inbox"), { timeoutMs: 60_000, what: "the first inbox pull" });

    await phoneSends(conn, [{ id: "cmd-1", kind: "submit", via: { channel: "app", linkId: "l1" }, text: REQUEST, target: {} }]);
    let log = await until(requests, (l) => ackOf(l, "cmd-1") !== undefined, { timeoutMs: 30_000, what: "the submit's ack" });
    const submitted = ackOf(log, "cmd-1").body;
    assert.equal(submitted.status, "accepted", JSON.stringify(submitted));
    assert.equal(submitted.route, "new");
    assert.ok(submitted.chatId && submitted.taskId, JSON.stringify(submitted));

    // The task's chat is listed in the main window without taking the user's place; opened, it shows the request.
    let page = await settled(conn, stream, { texts: [REQUEST] }, (p) => p.texts[REQUEST] !== null, { timeoutMs: 30_000, what: "the phone task's chat in the list" });
    await clickBox(x, main, page.texts[REQUEST]);
    page = await settled(conn, stream, { selectors: [".message-row.user"] }, (p) => p.elements[".message-row.user"]?.text === REQUEST, { what: "the phone's request in the chat" });

    // Writing the file asks first; the phone hears of it at once and allows it.
    log = await until(requests, (l) => events(l).some((r) => r.body?.status === "waiting_permission"), { timeoutMs: 60_000, what: "the permission view" });
    const asking = events(log).find((r) => r.body?.status === "waiting_permission").body;
    assert.deepEqual(asking.origin, { kind: "remote", linkId: "l1" });
    assert.equal(asking.taskId, submitted.taskId);
    assert.equal(asking.permission.desktopOnly, false);
    await phoneSends(conn, [{ id: "cmd-2", kind: "decision", via: { channel: "app", linkId: "l1" }, target: { chatId: submitted.chatId, taskId: submitted.taskId }, permissionId: asking.permission.id, allowed: true }]);

    // The task ends: the file goes to the phone's storage once, then the finished view carries it.
    log = await until(requests, (l) => events(l).some((r) => r.body?.status === "done"), { timeoutMs: 60_000, what: "the finished view" });
    assert.equal(ackOf(log, "cmd-2")?.body?.status, "accepted");
    const written = await readFile(join(folder, "итог.csv"), "utf8");
    assert.ok(written.includes("4200"), written);
    const slots = log.filter((r) => r.method === "POST" && r.path === "/remote/v1/files");
    const puts = log.filter((r) => r.method === "PUT" && r.path.startsWith("/_local/remote/"));
    assert.equal(slots.length, 1, JSON.stringify(slots));
    assert.equal(puts.length, 1);
    assert.equal(puts[0].body, written);
    const doneIndex = log.findIndex((r) => r.path === "/remote/v1/events" && r.body?.status === "done");
    assert.ok(doneIndex > log.indexOf(puts[0]), "the finished view went out before the upload");
    const done = log[doneIndex].body;
    assert.equal(done.result.summary, SUMMARY);
    assert.deepEqual(done.result.files, [{ fileId: "file-1", name: "итог.csv", size: Buffer.byteLength(written) }]);
    const seqs = events(log).map((r) => r.body.seq);
    assert.deepEqual([...seqs].sort((a, b) => a - b), seqs, "seq goes up");

    // A repeated command gets the first result again and starts nothing new.
    await phoneSends(conn, [{ id: "cmd-1", kind: "submit", via: { channel: "app", linkId: "l1" }, text: REQUEST }]);
    log = await until(requests, (l) => l.filter((r) => r.path === "/remote/v1/inbox/cmd-1/ack").length === 2, { timeoutMs: 30_000, what: "the repeat's ack" });
    assert.deepEqual(log.filter((r) => r.path === "/remote/v1/inbox/cmd-1/ack")[1].body, submitted);
    assert.equal(log.filter((r) => r.method === "POST" && r.path === "/remote/v1/files").length, 1);

    // The phone-link page opens from the title bar; the app pairing shows the link's QR code.
    page = await settled(conn, stream, { selectors: [".remote-button"] }, (p) => p.elements[".remote-button"] !== null, { what: "the title bar's phone button" });
    await clickBox(x, main, page.elements[".remote-button"]);
    page = await settled(conn, stream, { selectors: [".remote-page", ".remote-channel", ".remote-channel button", ".remote-link", ".remote-device-name"] }, (p) => p.elements[".remote-channel button"] !== null, {
      what: "the phone-link page",
    });
    assert.equal(page.elements[".remote-device-name"].text, "Рабочий ноутбук");
    assert.ok(page.elements[".remote-link"].text.includes("Pixel"), JSON.stringify(page.elements[".remote-link"]));
    // The component library's styles apply in the real window.
    assert.equal(page.elements[".remote-channel"].display, "flex");
    // The pairing's code holds ten minutes from now.
    const slot = await fetch(`${backend.url}/__fake/script`, {
      method: "POST",
      body: JSON.stringify({ method: "POST", path: "/remote/v1/pairings", body: { link: PAIRING_LINK, code: "123456", expiresAt: new Date(Date.now() + 600_000).toISOString() } }),
    });
    assert.equal(slot.status, 200);
    await clickBox(x, main, page.elements[".remote-channel button"]);
    page = await settled(conn, stream, { selectors: [".remote-qr", ".remote-pairing"] }, (p) => (p.elements[".remote-qr"]?.width ?? 0) > 0, { what: "the pairing QR code" });
    assert.equal(page.elements[".remote-qr"].width, 200);
    log = await requests();
    const pairing = log.find((r) => r.method === "POST" && r.path === "/remote/v1/pairings");
    assert.deepEqual(pairing.body, { channel: "app", deviceName: "Рабочий ноутбук" });
    await x("xdotool", "mousemove", "0", "0");
    const shot = join(artifactsDir, "e2e-phone-link-pairing.png");
    await x("import", "-window", "root", shot);
    // The code on the screen reads back as the pairing link.
    const { stdout } = await promisify(execFile)("zbarimg", ["-q", "--raw", shot]);
    assert.equal(stdout.trim(), PAIRING_LINK);
  } finally {
    stream.close();
    await app.stop();
    // The exit watchdog outlives the app by a moment and appends its exit record to the logs there.
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  }
});
