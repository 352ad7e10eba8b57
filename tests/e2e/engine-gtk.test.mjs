// The first engine journey once in the real GTK window: the page's engine writes a file the scripted model asks for,
// offered only the tools that run here.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { it } from "node:test";
import { promisify } from "node:util";
import { call, nextEvent, repoRoot, startAppWithBackend } from "./lib/nivora.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");

it("the real window's engine writes the file, completes and keeps the turn", { timeout: 150_000 }, async (t) => {
  const folder = await mkdtemp(join(tmpdir(), "nivora-engine-gtk-"));
  const file = join(folder, "note.txt");
  const text = "Привет из окна";
  const { app, backend } = await startAppWithBackend(
    t,
    {
      model: [
        {
          when: { call_id_suffix: "-1" },
          reply: { tool_calls: [{ id: "w1", name: "write_file", arguments: { path: file, content: text } }] },
        },
        { when: { last_role: "tool" }, reply: { content: "Готово: файл создан." } },
      ],
    },
    { folders: [folder] },
  );

  // The window's page signs in as a guest by itself; tasks wait for the stored session.
  const deadline = Date.now() + 60_000;
  for (;;) {
    const info = await call(app.conn, "backend_info", {});
    if (info.ok && info.value.has_stored_session) break;
    assert.ok(Date.now() < deadline, "the real window never signed in");
    await new Promise((done) => setTimeout(done, 200));
  }

  const { isOpen, found, close } = await nextEvent(app.conn, (m) => m.event === "e2e://engine-task" && m.payload?.chatId === "gtk-chat", {
    timeoutMs: 90_000,
  });
  await isOpen;
  // The window's engine answers the permission card by the policy of the start request.
  const sent = await call(app.conn, "event.emit", {
    event: "e2e://engine-start",
    payload: { chatId: "gtk-chat", request: `создай файл ${file} с текстом «${text}»`, permission: "allow" },
  });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  const { payload } = await found.finally(close);

  assert.equal(payload.task.status, "completed", JSON.stringify(payload.task.logs));
  assert.equal(payload.task.summary, "Готово: файл создан.");
  assert.equal(await readFile(file, "utf8"), text);
  assert.ok(payload.task.logs.some((entry) => entry.title === "Действие разрешено"));
  const log = await call(app.conn, "session_load", { chatId: "gtk-chat" });
  assert.ok(log.ok && log.value.includes(`"turn":"${payload.task.id}","status":"completed"`));

  // The page's own style sheets reached the web view with their rules (a sheet served with a MIME type
  // WebKit does not take arrives empty).
  assert.ok(payload.page.styleSheets.length > 0, JSON.stringify(payload.page));
  const own = payload.page.styleSheets.filter((sheet) => sheet.href?.startsWith("nivora-app://localhost/"));
  assert.ok(own.length > 0 && own.every((sheet) => sheet.rules > 0), JSON.stringify(payload.page));

  // What the window's engine offered the model is what runs here: every core tool it sent is one the
  // built core's registry serves (the manifest the build generated from it), none is listed without a
  // handler, and the prompt names the user's system.
  const manifest = JSON.parse(await readFile(resolve(dirname(process.env.NIVORA_BIN || join(repoRoot, "build", "nivora")), "generated", "tool-manifest.json"), "utf8"));
  const withoutHandler = JSON.parse(await readFile(join(repoRoot, "config", "tools-without-handler.json"), "utf8"));
  const modelRequests = (await (await fetch(`${backend.url}/__fake/requests`)).json())
    .filter((request) => request.path === "/v1/chat/completions")
    .map((request) => JSON.parse(request.body));
  const executor = modelRequests.find((request) => (request.tools ?? []).length > 0);
  assert.ok(executor, "no model request carried tools");
  const offered = executor.tools.map((tool) => tool.function.name);
  assert.deepEqual(offered.filter((name) => [...withoutHandler.core, ...withoutHandler.page].includes(name)), []);
  assert.ok(offered.includes("write_file") && manifest.tools.write_file !== undefined, offered.join(" "));
  assert.match(executor.messages[0].content, /^Ты — НИВОРА, ИИ-помощница на компьютере пользователя \(Linux\)/);
  // Asked by name, the core answers a listed tool (or, with none listed, a made-up one) as unknown: it
  // really has no handler.
  const unknown = await call(app.conn, "execute_tool", { request: { name: withoutHandler.core[0] ?? "no_such_tool", args: {} } });
  assert.equal(unknown.ok, true, JSON.stringify(unknown));
  assert.equal(unknown.value.code, "unknown_tool", JSON.stringify(unknown.value));

  // The launch decision shows the main window (at the latest when the 12-second launch watchdog fires).
  const shown = Date.now() + 30_000;
  for (;;) {
    const visible = await call(app.conn, "window.is_visible", {});
    if (visible.ok && visible.value === true) break;
    assert.ok(Date.now() < shown, `the main window was never shown: ${JSON.stringify(visible)}`);
    await new Promise((done) => setTimeout(done, 200));
  }
  const environ = await readFile(`/proc/${app.conn.pid}/environ`, "utf8");
  const display = environ.split("\0").find((entry) => entry.startsWith("DISPLAY="))?.slice(8);
  assert.ok(display, "the app runs without DISPLAY");
  await mkdir(artifactsDir, { recursive: true });
  await promisify(execFile)("import", ["-display", display, "-window", "root", join(artifactsDir, "engine-gtk-journey.png")]);
});
