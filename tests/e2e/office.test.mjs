// The live Word and Excel tools and the conversions through execute_tool in the test-mode app, with a real
// LibreOffice behind the office bridge; the bridge ends with the last live task and the next call starts anew.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { call, startApp } from "./lib/nivora.mjs";

let app;
let dir;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), "nivora-office-e2e-"));
  app = await startApp();
});

after(async () => {
  await app?.stop();
  if (dir) await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

async function tool(name, args) {
  const reply = await call(app.conn, "execute_tool", { request: { name, args } }, { timeoutMs: 120_000 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.ok, true, `${name}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}

function python(code, ...args) {
  return execFileSync("/usr/bin/python3", ["-c", code, ...args], { encoding: "utf8" });
}

test("the core says which office applications it can run", async () => {
  const reply = await call(app.conn, "office_apps_status", {});
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.deepEqual(reply.value, { excel: true, libreoffice: true, powerpoint: true, word: true });
});

test("a document and a workbook edited live, saved, converted, and the bridge ended with the last task", async () => {
  const report = join(dir, "Отчёт.docx");
  python("import docx, sys\nd = docx.Document()\nd.add_paragraph('Вводный абзац.')\nd.save(sys.argv[1])\n", report);
  const edited = await tool("word_edit", {
    doc: report,
    operations: [{ op: "insert_after", anchor_text: "Вводный", text: "Абзац от агента." }],
  });
  assert.equal(edited.data.applied_count, 1);
  assert.equal(typeof edited.data.backup_id, "string");
  const saved = await tool("word_save", { doc: "Отчёт", format: "pdf" });
  assert.deepEqual(saved.artifacts, [{ name: "Отчёт.pdf", path: join(dir, "Отчёт.pdf"), kind: "pdf" }]);
  assert.match(execFileSync("pdftotext", [join(dir, "Отчёт.pdf"), "-"], { encoding: "utf8" }), /Абзац от агента\./);

  const book = join(dir, "sales.xlsx");
  python("import openpyxl, sys\nwb = openpyxl.Workbook()\nwb.active.append(['Сумма'])\nwb.active.append([7])\nwb.save(sys.argv[1])\n", book);
  await tool("excel_apply", { book, operations: [{ op: "set_cell", cell: "A3", value: "=СУММ(A2:A2)*2" }] });
  const read = await tool("excel_read", { book: "sales", range: "A3", formulas: true });
  assert.deepEqual(read.data.rows, [[14]]);
  assert.deepEqual(read.data.formulas, { A3: "=SUM(A2:A2)*2" });
  const kept = await tool("excel_save", { book: "sales", as_copy: true });
  assert.equal(kept.artifacts[0].name, "sales (НИВОРА).xlsx");

  const converted = await tool("convert_document", { path: book, format: "csv" });
  assert.equal(converted.data.engine, "office:excel");
  assert.equal(converted.artifacts[0].kind, "file");

  const wav = join(dir, "tone.wav");
  execFileSync("ffmpeg", ["-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=duration=1", wav]);
  const sound = await tool("convert_file", { path: wav, format: "ogg" });
  assert.deepEqual(sound.artifacts.map((artifact) => artifact.name), ["tone.ogg"]);

  // The last live task ends: the bridge goes with its LibreOffice, and the next call starts a new one.
  await call(app.conn, "lifecycle_task_started", { taskId: "t1" });
  await call(app.conn, "lifecycle_task_finished", { taskId: "t1", status: "done" });
  const docs = await tool("word_open_docs", {});
  assert.deepEqual(docs.data.docs, []);
});
