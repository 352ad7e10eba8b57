// The live Word journey in the real GTK window: a request typed into the composer, the engine (told by the core
// that LibreOffice runs here) edits the document through the office bridge as tracked changes and saves it, and
// the finished task stands in the chat.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { clickBox, eventStream, findWindow, settled, startDisplay } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const CURTAIN = ".boot-curtain";

let display;
let folder;
const cleanups = [];

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-office-gtk-"));
  display = await startDisplay({ windowManager: true });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 60_000 });

after(async () => {
  for (const cleanup of cleanups.splice(0).reverse()) await cleanup();
  await display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

it("a request typed in the window edits a document live in LibreOffice and saves it", { timeout: 240_000 }, async () => {
  const report = join(folder, "Отчёт.docx");
  execFileSync("/usr/bin/python3", ["-c", "import docx, sys\nd = docx.Document()\nd.add_paragraph('Итоги квартала.')\nd.save(sys.argv[1])\n", report]);
  const home = await mkdtemp(join(tmpdir(), "nivora-office-gtk-home-"));
  cleanups.push(() => rm(home, { recursive: true, force: true }));
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    model: [
      {
        when: { call_id_suffix: "-1" },
        reply: {
          tool_calls: [
            { id: "t1", name: "set_task_title", arguments: { title: "Абзац про выручку" } },
            { id: "e1", name: "word_edit", arguments: { doc: report, operations: [{ op: "insert_after", anchor_text: "Итоги", text: "Выручка выросла на 12%." }] } },
          ],
        },
      },
      { when: { last_role: "tool", last_contains: "applied_count" }, reply: { tool_calls: [{ id: "s1", name: "word_save", arguments: { doc: report } }] } },
      { when: { last_role: "tool", last_contains: "saved_flag" }, reply: { content: "Готово: абзац добавлен исправлением и документ сохранён." } },
    ],
  });
  cleanups.push(() => backend.stop());
  const app = await startApp({
    env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" },
  });
  cleanups.push(() => app.stop());
  const stream = await eventStream(app.conn);
  cleanups.push(async () => stream.close());
  const x = display.x;
  const window = await findWindow(x, app.conn.pid, "NIVORA");
  const look = (request, accept, what) =>
    settled(app.conn, stream, { ...request, selectors: [CURTAIN, ...(request.selectors ?? [])] }, (page) => page.elements[CURTAIN] === null && accept(page), { what, timeoutMs: 150_000 });

  let page = await look({ texts: ["Позже"] }, (p) => p.texts["Позже"] !== null, "the computer access frame");
  await clickBox(x, window, page.texts["Позже"]);
  const field = ".composer-input textarea";
  page = await look({ selectors: [field, ".app-header"] }, (p) => p.screen === "shell" && p.elements[field] !== null, "the composer");
  assert.equal(page.elements[".app-header"].display, "flex");
  await clickBox(x, window, page.elements[field]);
  // The request asks for the document itself and for tracked changes: the live Word tools, no copy question.
  await x("xdotool", "type", "--delay", "15", `добавь абзац прямо в документ ${report} исправлениями`);
  await x("xdotool", "key", "Return");

  // The edit stays in LibreOffice until the save, which writes the person's file: that one is asked.
  page = await look({ selectors: [".permission-card"], texts: ["Можно один раз"] }, (p) => p.texts["Можно один раз"] !== null, "the save's permission card");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "office-gtk-permission.png"));
  await clickBox(x, window, page.texts["Можно один раз"]);

  const done = '.execution-message[data-task-status="completed"]';
  page = await look({ selectors: [done], texts: ["Готово: абзац добавлен исправлением и документ сохранён."] }, (p) => p.elements[done] !== null, "the finished task");
  const text = execFileSync(
    "/usr/bin/python3",
    ["-c", "import docx, sys\nW = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\nprint('|'.join(''.join(t.text or '' for t in p._p.iter(W + 't')) for p in docx.Document(sys.argv[1]).paragraphs))", report],
    { encoding: "utf8" },
  );
  assert.match(text, /Итоги квартала\.\|Выручка выросла на 12%\./);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "office-gtk-journey.png"));
});
