import { describe, expect, it } from "vitest";
import { codeColumns, fileToKeep, notFound, runCompositeTool, typeCell, type CoreExec } from "./composite";

/** A core of canned replies that records every call. */
function core(replies: Record<string, (args: Record<string, unknown>) => { ok: boolean; data?: unknown; error?: string; errorCode?: string }>) {
  const calls: { tool: string; args: Record<string, unknown> }[] = [];
  const exec: CoreExec = async (tool, args) => {
    calls.push({ tool, args });
    return replies[tool]?.(args) ?? { ok: false, error: `Неизвестный tool: ${tool}` };
  };
  return { exec, calls, created: () => calls.find((item) => item.tool === "create_xlsx")?.args };
}

const csv = (rows: unknown[][]) => ({ csv_read: () => ({ ok: true, data: { rows, encoding: "utf-8", delimiter: ";" } }) });
const absent = { file_info: () => ({ ok: false, error: "Не найдено", errorCode: "not_found" }) };
const created = { create_xlsx: () => ({ ok: true }) };

describe("csv_to_xlsx", () => {
  it("keeps tax ids as text and reads grouped amounts as numbers", async () => {
    const c = core({
      ...csv([
        ["ИНН", "Сумма, руб."],
        ["7707083893", "1 234,56"],
        ["7707083894", "100"],
      ]),
      ...absent,
      ...created,
    });
    const result = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/a.csv" } }, c.exec);
    expect(result.ok).toBe(true);
    expect((c.created()!.sheets as { rows: unknown[][] }[])[0].rows).toEqual([
      ["7707083893", 1234.56],
      ["7707083894", 100],
    ]);
    expect(result.data).toMatchObject({ code_columns: ["ИНН"], column_totals: { "Сумма, руб.": 1334.56 }, output: "/d/a.xlsx" });
  });

  it.each([
    [["0123", "45"], true],
    [["0123", "45", "1 200"], false],
  ])("values %o make a code column: %s", (values, code) => {
    expect(
      codeColumns(
        ["Шифр"],
        values.map((value) => [value]),
        false,
      ).has(0),
    ).toBe(code);
  });

  it.each([
    ["01.02.2024", "2024-02-01", "date"],
    ["31.02.2024", "31.02.2024", "text"],
    ["-1 000,5", -1000.5, "number"],
    ["001234", "001234", "code"],
  ])("types %s", (cell, value, kind) => {
    expect(typeCell(cell)).toEqual({ value, kind });
  });

  it("checks the file's own total row and counts it out of the sums", async () => {
    const c = core({
      ...csv([
        ["Статья", "Сумма"],
        ["a", "1000"],
        ["b", "500"],
        ["Итого", "1500"],
      ]),
      ...absent,
      ...created,
    });
    const result = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/a.csv" } }, c.exec);
    expect(result.data).toMatchObject({ rows_written: 3, totals_from_rows: 2, totals_row: { label: "Итого", matches: true }, column_totals: { Сумма: 1500 } });
  });

  it("adds only top-level accounts of a trial balance", async () => {
    const c = core({
      ...csv([["Оборотно-сальдовая ведомость"], ["Счет", "Сальдо"], ["60", "100"], ["60.01", "100"], ["62", "50"]]),
      ...absent,
      ...created,
    });
    const result = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/osv.csv", header_row: 2 } }, c.exec);
    expect(result.data).toMatchObject({ code_columns: ["Счет"], column_totals: { Сальдо: 150 }, totals_from_rows: 2 });
  });

  it("takes the next free name and never writes over a workbook", async () => {
    const existing = new Set(["/d/sales.xlsx"]);
    const c = core({
      ...csv([["a"], ["1"]]),
      ...created,
      file_info: (args) =>
        existing.has(String(args.path)) ? { ok: true, data: { type: "file" } } : { ok: false, error: "Не найдено", errorCode: "not_found" },
    });
    const result = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/sales.csv" } }, c.exec);
    expect(result.data).toMatchObject({ output: "/d/sales (2).xlsx" });
    const given = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/sales.csv", output: "/d/sales.xlsx" } }, c.exec);
    expect(given.ok).toBe(false);
    const unknown = core({ ...csv([["a"]]), ...created, file_info: () => ({ ok: false, error: "Нет доступа" }) });
    const denied = await runCompositeTool({ name: "csv_to_xlsx", args: { path: "/d/sales.csv", output: "/d/x.xlsx" } }, unknown.exec);
    expect(denied.ok).toBe(false);
    expect(unknown.created()).toBeUndefined();
  });
});

describe("the other composites", () => {
  it.each([
    [{ ok: false, error: "Не найдено: /d/a.xlsx: No such file or directory (os error 2)", errorCode: "not_found" }, true],
    // The words alone decide nothing: only the code does.
    [{ ok: false, error: "Не найдено: /d/a.xlsx: Permission denied (os error 13)", errorCode: "failed" }, false],
    [{ ok: false, error: "Не найдено: /d/a.xlsx" }, false],
  ])("reads %o as a free name: %s", (reply, free) => {
    expect(notFound(reply)).toBe(free);
  });

  it("keeps the file without a copy mark", () => {
    const files = ["/d/Отчёт (1).docx", "/d/Отчёт - копия.docx", "/d/Отчёт.docx"].map((path) => ({ path, modified: "" }));
    expect(fileToKeep(files).path).toBe("/d/Отчёт.docx");
  });

  it("deletes the other copies of each group and reports what it freed", async () => {
    const c = core({
      find_duplicates: () => ({ ok: true, data: { groups: [{ size: 10, files: ["/d/a (1).txt", "/d/a.txt", "/d/a copy.txt"] }] } }),
      delete_file: (args) => (String(args.path).includes("copy") ? { ok: false, error: "занят" } : { ok: true, data: { backup_id: "b1" } }),
    });
    const result = await runCompositeTool({ name: "remove_duplicates", args: { path: "/d", by: "name" } }, c.exec);
    expect(c.calls[0].args.by).toBe("content");
    expect(result.data).toMatchObject({
      deleted: 1,
      freed_bytes: 10,
      failed: ["/d/a copy.txt"],
      kept_sample: ["/d/a.txt"],
      deleted_files: [{ path: "/d/a (1).txt", backup_id: "b1" }],
    });
  });

  it("echoes a plan, acts on the first 500 moves and refuses a malformed one", async () => {
    const moves = Array.from({ length: 501 }, (_, index) => ({ from: `/a/${index}`, to: `/b/${index}` }));
    const c = core({ move_file: (args) => ({ ok: true, data: { path: args.to } }) });
    const echo = await runCompositeTool({ name: "apply_file_plan", args: { moves } }, c.exec);
    expect(echo.data).toMatchObject({ applied: false, planned: 500 });
    expect(c.calls).toEqual([]);
    const applied = await runCompositeTool({ name: "apply_file_plan", args: { moves, apply: true } }, c.exec);
    expect(applied.data).toMatchObject({ applied: true, moved: 500 });
    const broken = await runCompositeTool({ name: "apply_file_plan", args: { moves: [{ from: "/a" }] } }, c.exec);
    expect(broken).toEqual({ ok: false, error: "Нужен moves — список объектов {from, to} с полными путями" });
  });

  it("writes a query's rows to a workbook page by page with their totals", async () => {
    const c = core({
      // The core gives two rows where five thousand were asked: the next page starts after them.
      table_query: (args) => ({
        ok: true,
        data: {
          columns: ["Менеджер", "Сумма"],
          rows:
            args.offset === 0
              ? [
                  ["А", 100],
                  ["Итого", 100],
                ]
              : args.offset === 2
                ? [["Б", 50]]
                : [],
          truncated: args.offset === 0,
          matched: 3,
        },
      }),
      ...created,
    });
    const result = await runCompositeTool({ name: "table_query_to_xlsx", args: { path: "/d/s.xlsx", output: "/d/out.xlsx" } }, c.exec);
    expect(result.data).toMatchObject({ rows_written: 3, column_totals: { Сумма: 150 }, matched: 3, sheet: "Итог" });
    expect(result.artifacts).toEqual([{ name: "out.xlsx", path: "/d/out.xlsx", kind: "xlsx" }]);
    expect(await runCompositeTool({ name: "nope", args: {} }, c.exec)).toEqual({ ok: false, error: "Неизвестный составной инструмент: nope" });
  });

  it("lists duplicate groups in a workbook", async () => {
    const c = core({
      find_duplicates: () => ({
        ok: true,
        data: {
          groups: [{ size: 5, files: [{ path: "C:\\d\\a.txt", modified: "2024-01-01" }, { path: "C:\\d\\b.txt" }] }],
          duplicate_files: 1,
          wasted_bytes: 5,
        },
      }),
      ...created,
    });
    const result = await runCompositeTool({ name: "duplicates_report", args: { path: "C:\\d", output: "C:\\d\\d.xlsx" } }, c.exec);
    expect(result.data).toMatchObject({ groups: 1, rows_written: 2, truncated: false });
    const sheets = c.created()!.sheets as { name: string; rows: unknown[][] }[];
    expect(sheets[0].rows[0]).toEqual([1, "a.txt", "C:\\d", 5, "2024-01-01"]);
    expect(sheets[1].rows[3]).toEqual(["Поиск обрезан по времени", "нет"]);
  });
});
