// The live Word journey in the real GTK window: a request typed into the composer, the engine (told by the core
// that LibreOffice runs here) edits the document through the office bridge as tracked changes and saves it, and
// the finished task stands in the chat.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { repoRoot } from "./lib/nivora.mjs";
import { clickBox, sendFromComposer, startDisplay } from "./lib/gtk.mjs";

const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");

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
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

it("a request typed in the window edits a document live in LibreOffice and saves it", { timeout: 240_000 }, async () => {
  const report = join(folder, "Отчёт.docx");
  execFileSync("/usr/bin/python3", ["-c", "import docx, sys\nd = docx.Document()\nd.add_paragraph('Итоги квартала.')\nd.save(sys.argv[1])\n", report]);
  const model = [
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
  ];
  // The request asks for the document itself and for tracked changes: the live Word tools, no copy question.
  // The bridge starts its LibreOffice on the first call: the page is given longer to settle.
  const { x, window, look } = await sendFromComposer(display, cleanups, `добавь абзац прямо в документ ${report} исправлениями`, model, {
    timeoutMs: 150_000,
  });
  // The edit stays in LibreOffice until the save, which writes the person's file: that one is asked.
  let page = await look({ selectors: [".permission-card"], texts: ["Можно один раз"] }, (p) => p.texts["Можно один раз"] !== null, "the save's permission card");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "office-gtk-permission.png"));
  await clickBox(x, window, page.texts["Можно один раз"]);

  const done = '.execution-message[data-task-status="completed"]';
  await look({ selectors: [done] }, (p) => p.elements[done] !== null, "the finished task");
  const text = execFileSync(
    "/usr/bin/python3",
    ["-c", "import docx, sys\nW = '{http://schemas.openxmlformats.org/wordprocessingml/2006/main}'\nprint('|'.join(''.join(t.text or '' for t in p._p.iter(W + 't')) for p in docx.Document(sys.argv[1]).paragraphs))", report],
    { encoding: "utf8" },
  );
  assert.match(text, /Итоги квартала\.\|Выручка выросла на 12%\./);
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "office-gtk-journey.png"));
});
