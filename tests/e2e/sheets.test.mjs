// The spreadsheet tools through execute_tool in the test-mode app: create, read, inspect, query and edit a workbook,
// write and read a CSV file.
import assert from "node:assert/strict";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { call, startApp } from "./lib/nivora.mjs";

let app;
let dir;

before(async () => {
  dir = await mkdtemp(join(tmpdir(), "nivora-sheets-e2e-"));
  app = await startApp();
});

after(async () => {
  await app?.stop();
  if (dir) await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

async function tool(name, args) {
  const reply = await call(app.conn, "execute_tool", { request: { name, args } });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.ok, true, `${name}: ${JSON.stringify(reply.value)}`);
  return reply.value;
}

test("every spreadsheet tool answers through execute_tool", async () => {
  const book = join(dir, "отчёт.xlsx");
  const created = await tool("create_xlsx", {
    path: book,
    sheets: [{ name: "Продажи", headers: ["Отдел", "Сумма"], rows: [["Склад", 10], ["Офис", 5], ["Склад", 7]] }],
  });
  assert.equal(created.data.path, book);
  assert.deepEqual(created.artifacts, [{ name: "отчёт.xlsx", path: book, kind: "xlsx" }]);

  const read = await tool("read_xlsx", { path: book });
  assert.deepEqual(read.data.sheets["Продажи"].rows[1], ["Склад", 10]);

  const inspected = await tool("xlsx_inspect", { path: book });
  assert.equal(inspected.data.sheets[0].rows, 3);
  assert.equal(inspected.data.sheets[0].column_info[1].type, "number");

  const grouped = await tool("table_query", {
    path: book,
    group_by: ["Отдел"],
    aggregate: [{ column: "Сумма" }],
    order_by: ["-Сумма"],
  });
  assert.deepEqual(grouped.data.rows, [["Склад", 17], ["Офис", 5]]);

  const edited = await tool("xlsx_edit", {
    path: book,
    operations: [{ op: "set_cell", sheet: "Продажи", cell: "B3", value: 50 }],
  });
  assert.deepEqual(edited.data.applied, ["set_cell B3"]);
  assert.equal(typeof edited.data.backup_id, "string");
  const again = await tool("read_xlsx", { path: book, range: "B3:B3" });
  assert.deepEqual(again.data.sheets["Продажи"].rows, [[50]]);

  const csv = join(dir, "итог.csv");
  const written = await tool("csv_write", { path: csv, headers: ["Отдел", "Сумма"], rows: [["Склад", 17.5]] });
  assert.equal(written.data.rows_written, 1);
  assert.equal(written.artifacts[0].kind, "file");
  const back = await tool("csv_read", { path: csv });
  assert.deepEqual(back.data.rows, [["Отдел", "Сумма"], ["Склад", "17,5"]]);
  assert.equal(back.data.delimiter, ";");
});
