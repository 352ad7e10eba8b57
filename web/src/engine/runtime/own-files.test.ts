// A task's own files: what it wrote, was given or keeps in its work folder; never what it only read or looked at.
import { describe, expect, it } from "vitest";
import { ownFiles } from "./own-files";
import { ENGINE_PATH_TOOLS, pathArguments } from "../registry/paths";
import { TOOL_MANIFEST, type PathArgument } from "../registry/served";
import type { Artifact, ToolCallRecord } from "../types";

const HOME = "/home/u";
const PASSPORT = `${HOME}/Документы/паспорт.pdf`;
const WORK = `${HOME}/nivora`;

type Step = [name: string, args: Record<string, unknown>, data?: Record<string, unknown>, artifacts?: string[]];

const record = ([name, args, data = {}, artifacts]: Step, ok = true): ToolCallRecord => ({
  call: { id: name, name, args },
  result: ok
    ? { ok: true, data, ...(artifacts ? { artifacts: artifacts.map((path): Artifact => ({ path, name: path.split("/").pop()!, kind: "file" })) } : {}) }
    : { ok: false, error: "Нет доступа" },
  durationMs: 1,
});

describe("the files of a task", () => {
  it.each<[string, Step[], string, boolean]>([
    // Reading or looking never adopts a file.
    ["file_info of a document", [["file_info", { path: PASSPORT }, { path: PASSPORT, type: "file" }]], PASSPORT, false],
    ["read_file", [["read_file", { path: PASSPORT }, { content: "…" }]], PASSPORT, false],
    ["read_pdf", [["read_pdf", { path: PASSPORT }, { text: "…" }]], PASSPORT, false],
    ["a look at an image that reports the image", [["look_at_image", { path: `${HOME}/фото.jpg` }, {}, [`${HOME}/фото.jpg`]]], `${HOME}/фото.jpg`, false],
    ["a folder listing, for a file in it", [["list_directory", { path: `${HOME}/Документы` }, { entries: [] }]], PASSPORT, false],
    ["a comparison of two documents", [["docx_compare", { from: `${HOME}/a.docx`, to: `${HOME}/b.docx` }, { changes: [] }]], `${HOME}/b.docx`, false],
    ["a table query that writes nothing", [["table_query", { path: `${HOME}/t.xlsx`, query: "x" }, { rows: [] }]], `${HOME}/t.xlsx`, false],
    // Writing adopts.
    ["a written file", [["write_file", { path: "/tmp/итог.txt", content: "1" }, { path: "/tmp/итог.txt" }]], "/tmp/итог.txt", true],
    [
      "an edited file of the task's",
      [
        ["write_file", { path: "/tmp/план.txt", content: "1" }, { path: "/tmp/план.txt" }],
        ["edit_file", { path: "/tmp/план.txt", edits: [] }, { path: "/tmp/план.txt", backup_id: "b1" }],
      ],
      "/tmp/план.txt",
      true,
    ],
    [
      "a copy of a file in the work folder",
      [["copy_file", { from: `${WORK}/итог.pdf`, to: "/tmp/копия.pdf" }, { path: "/tmp/копия.pdf" }]],
      "/tmp/копия.pdf",
      true,
    ],
    ["a screenshot the call produced", [["look_at_screen", {}, {}, ["/tmp/screenshots/shot-1.png"]]], "/tmp/screenshots/shot-1.png", true],
    [
      "a file inside a folder unpacked from an attached archive",
      [["extract_archive", { path: `${HOME}/Сканы/a.zip`, destination: "/tmp/out" }, { destination: "/tmp/out", files_written: 2 }]],
      "/tmp/out/inner/x.txt",
      true,
    ],
    // The content decides: what is written from a file not the task's own is not its own, wherever it lands.
    ["a copy of a private file", [["copy_file", { from: PASSPORT, to: "/tmp/копия.pdf" }, { path: "/tmp/копия.pdf" }]], "/tmp/копия.pdf", false],
    [
      "a copy of a private file into the work folder",
      [["copy_file", { from: PASSPORT, to: `${WORK}/копия.pdf` }, { path: `${WORK}/копия.pdf` }, [`${WORK}/копия.pdf`]]],
      `${WORK}/копия.pdf`,
      false,
    ],
    [
      "a copy of a private folder into the work folder, for a file in it",
      [["copy_file", { from: `${HOME}/Документы`, to: `${WORK}/Д` }, { path: `${WORK}/Д` }]],
      `${WORK}/Д/паспорт.pdf`,
      false,
    ],
    [
      "a copy into an attached folder",
      [["copy_file", { from: PASSPORT, to: `${HOME}/Сканы/п.pdf` }, { path: `${HOME}/Сканы/п.pdf` }]],
      `${HOME}/Сканы/п.pdf`,
      false,
    ],
    ["a private file moved into the work folder", [["move_file", { from: PASSPORT, to: `${WORK}/п.pdf` }, { path: `${WORK}/п.pdf` }]], `${WORK}/п.pdf`, false],
    [
      "a private folder moved into the work folder, for a file in it",
      [["move_file", { from: `${HOME}/Документы`, to: `${WORK}/Д` }, { path: `${WORK}/Д` }]],
      `${WORK}/Д/паспорт.pdf`,
      false,
    ],
    [
      "a work-folder folder moved out, for a file in it",
      [["move_file", { from: `${WORK}/итоги`, to: "/tmp/итоги" }, { path: "/tmp/итоги" }]],
      "/tmp/итоги/a.xlsx",
      true,
    ],
    [
      "an archive of a private folder",
      [["create_archive", { paths: [`${HOME}/Документы`], destination: `${WORK}/д.zip` }, { path: `${WORK}/д.zip` }, [`${WORK}/д.zip`]]],
      `${WORK}/д.zip`,
      false,
    ],
    [
      "a folder unpacked from a private archive",
      [["extract_archive", { path: `${HOME}/a.zip`, destination: `${WORK}/out` }, { destination: `${WORK}/out`, files_written: 2 }]],
      `${WORK}/out/inner/x.txt`,
      false,
    ],
    [
      "an edit of a private file saved under another name",
      [["edit_file", { path: `${HOME}/план.txt`, output: `${WORK}/план.txt`, edits: [] }, { path: `${WORK}/план.txt` }]],
      `${WORK}/план.txt`,
      false,
    ],
    [
      "a private file edited in place",
      [["edit_file", { path: `${HOME}/план.txt`, edits: [] }, { path: `${HOME}/план.txt`, backup_id: "b1" }]],
      `${HOME}/план.txt`,
      false,
    ],
    [
      "pages cut from a private PDF",
      [["pdf_pages", { operation: "extract", path: PASSPORT, pages: "1", destination: `${WORK}/стр.pdf` }, { paths: [`${WORK}/стр.pdf`] }]],
      `${WORK}/стр.pdf`,
      false,
    ],
    [
      "a conversion of a private document",
      [["convert_document", { path: `${HOME}/a.docx`, output: `${WORK}/a.pdf` }, { path: `${WORK}/a.pdf` }]],
      `${WORK}/a.pdf`,
      false,
    ],
    [
      "a private copy written over by the task's own text",
      [
        ["copy_file", { from: PASSPORT, to: `${WORK}/к.txt` }, { path: `${WORK}/к.txt` }],
        ["write_file", { path: `${WORK}/к.txt`, content: "1" }, { path: `${WORK}/к.txt`, backup_id: "b2" }],
      ],
      `${WORK}/к.txt`,
      false,
    ],
    [
      "a result the task wrote over with a private file",
      [
        ["write_file", { path: "/tmp/итог.pdf", content: "1" }, { path: "/tmp/итог.pdf" }],
        ["copy_file", { from: PASSPORT, to: "/tmp/итог.pdf" }, { path: "/tmp/итог.pdf", backup_id: "b3" }],
      ],
      "/tmp/итог.pdf",
      false,
    ],
    // A live office save writes out an open document: its content is the file the document came from.
    [
      "a save-as of a document opened from a private file",
      [["word_save", { doc: "паспорт.docx", output: `${WORK}/копия.docx` }, { saved: `${WORK}/копия.docx`, read_from: [`${HOME}/Документы/паспорт.docx`] }]],
      `${WORK}/копия.docx`,
      false,
    ],
    [
      "a workbook opened from a private file saved as a PDF",
      [["excel_save", { book: "счета.xlsx", format: "pdf", output: "/tmp/счета.pdf" }, { saved: "/tmp/счета.pdf", read_from: [`${HOME}/счета.xlsx`] }]],
      "/tmp/счета.pdf",
      false,
    ],
    [
      "a save-as of a document from the work folder",
      [["word_save", { doc: "черновик.docx", output: "/tmp/итог.docx" }, { saved: "/tmp/итог.docx", read_from: [`${WORK}/черновик.docx`] }]],
      "/tmp/итог.docx",
      true,
    ],
    [
      "a save-as of a document never saved",
      [["word_save", { doc: "Документ1", output: "/tmp/новый.docx" }, { saved: "/tmp/новый.docx", read_from: [] }]],
      "/tmp/новый.docx",
      true,
    ],
    // A command's reads and writes are unknown: after one that may change files only what the person gave stays own.
    [
      "a private file a command copied into the work folder",
      [["run_command", { command: `cp ${PASSPORT} ${WORK}/копия.pdf` }, { exit_code: 0 }]],
      `${WORK}/копия.pdf`,
      false,
    ],
    [
      "a written file after a command",
      [
        ["write_file", { path: "/tmp/итог.txt", content: "1" }, { path: "/tmp/итог.txt" }],
        ["run_command", { command: `cp ${PASSPORT} /tmp/итог.txt` }, { exit_code: 0 }],
      ],
      "/tmp/итог.txt",
      false,
    ],
    [
      "a file written after a command",
      [
        ["run_command", { command: "make" }, { exit_code: 0 }],
        ["write_file", { path: `${WORK}/итог.txt`, content: "1" }, { path: `${WORK}/итог.txt` }],
      ],
      `${WORK}/итог.txt`,
      true,
    ],
    ["an attached file after a command", [["run_command", { command: "make" }, { exit_code: 0 }]], `${HOME}/вложение.docx`, true],
    ["the work folder after a command that only reads", [["run_command", { command: `ls -l ${WORK}` }, { exit_code: 0 }]], `${WORK}/отчёт.xlsx`, true],
    // Moves keep what a file was; a delete ends it.
    ["a user's file moved elsewhere", [["move_file", { from: PASSPORT, to: "/tmp/p.pdf" }, { path: "/tmp/p.pdf" }]], "/tmp/p.pdf", false],
    [
      "the task's file renamed",
      [
        ["write_file", { path: "/tmp/a.txt", content: "1" }, { path: "/tmp/a.txt" }],
        ["rename_file", { path: "/tmp/a.txt", new_name: "b.txt" }, { path: "/tmp/b.txt" }],
      ],
      "/tmp/b.txt",
      true,
    ],
    [
      "the task's file deleted",
      [
        ["write_file", { path: "/tmp/a.txt", content: "1" }, { path: "/tmp/a.txt" }],
        ["delete_file", { path: "/tmp/a.txt" }, { deleted: "/tmp/a.txt" }],
      ],
      "/tmp/a.txt",
      false,
    ],
    // Given or in the work folder.
    ["a file inside the work folder", [], `${WORK}/отчёт.xlsx`, true],
    ["an attached file", [], `${HOME}/вложение.docx`, true],
    ["a file in an attached folder", [], `${HOME}/Сканы/1.png`, true],
    // The forms a path can be written in.
    ["a written file named with '..'", [["write_file", { path: "/tmp/a.txt", content: "1" }, { path: "/tmp/a.txt" }]], "/tmp/x/../a.txt", true],
    ["a climb out of the work folder", [], `${WORK}/../Документы/паспорт.pdf`, false],
    ["a climb out of a written file", [["write_file", { path: "/tmp/a.txt", content: "1" }, { path: "/tmp/a.txt" }]], `/tmp/a.txt/../..${PASSPORT}`, false],
    ["a relative path", [], "паспорт.pdf", false],
  ])("%s", (_name, steps, path, own) => {
    const test = ownFiles({ toolCalls: steps.map((step) => record(step)), attached: [`${HOME}/вложение.docx`, `${HOME}/Сканы`], workspacePath: WORK });
    expect(test(path)).toBe(own);
  });

  it("a command stopped half-way counts as one that ran", () => {
    const stopped: ToolCallRecord = {
      call: { id: "c", name: "run_command", args: { command: `cp ${PASSPORT} ${WORK}/копия.pdf` } },
      result: { ok: false, error: "Остановлено", errorCode: "stopped" },
      durationMs: 1,
    };
    expect(ownFiles({ toolCalls: [stopped], attached: [], workspacePath: WORK })(`${WORK}/копия.pdf`)).toBe(false);
  });

  it("a failed write adopts nothing", () => {
    const test = ownFiles({ toolCalls: [record(["write_file", { path: "/tmp/a.txt", content: "1" }, { path: "/tmp/a.txt" }], false)], attached: [] });
    expect(test("/tmp/a.txt")).toBe(false);
  });

  // Every tool that both reads and writes paths, from the core's manifest and the engine's own table: with
  // a private file as everything it reads, nothing it writes is the task's own, even in the work folder
  // and whatever its reply says; with the task's own files as its input, what it writes there stays own.
  const readingWriters = [...new Set([...Object.keys(TOOL_MANIFEST.tools), ...ENGINE_PATH_TOOLS])].flatMap((name) => {
    const forms: [string, readonly PathArgument[]][] = [[name, pathArguments(name)]];
    for (const [flag, variant] of Object.entries(TOOL_MANIFEST.tools[name]?.variants ?? {})) forms.push([`${name} (${flag})`, variant.paths]);
    return forms
      .filter(([, paths]) => paths.some((argument) => argument.use === "read") && paths.some((argument) => argument.use === "write"))
      .map(([label, paths]) => ({ label, name, paths }));
  });

  /** A value for each path argument: the read ones under `from`, the written ones in the work folder. */
  const argsOf = (paths: readonly PathArgument[], from: string): Record<string, unknown> => {
    const args: Record<string, unknown> = {};
    paths.forEach((argument, index) => {
      const path = argument.use === "read" ? `${from}/вход-${index}.pdf` : `${WORK}/выход-${index}.pdf`;
      const [key, member] = argument.key.split("[]");
      if (member === undefined) args[key] = path;
      else args[key] = member === "" ? [path] : [{ [member.slice(1)]: path }];
    });
    return args;
  };
  const written = (args: Record<string, unknown>) => JSON.stringify(args).match(new RegExp(`${WORK}/выход-\\d+\\.pdf`, "g")) ?? [];

  it("the table covers the tools that turn one file into another", () => {
    expect(readingWriters.map((tool) => tool.name)).toEqual(
      expect.arrayContaining(["copy_file", "create_archive", "extract_archive", "convert_document", "convert_file", "pdf_pages", "csv_to_xlsx"]),
    );
  });

  it.each(readingWriters)("$label: written from a private file, nothing it writes is the task's own", ({ name, paths }) => {
    const args = argsOf(paths, `${HOME}/Документы`);
    const outputs = written(args);
    expect(outputs.length).toBeGreaterThan(0);
    for (const data of [{}, { path: outputs[0], paths: outputs, output: outputs[0], destination: outputs[0], saved: outputs[0] }]) {
      const test = ownFiles({ toolCalls: [record([name, args, data, outputs])], attached: [], workspacePath: WORK });
      for (const path of outputs) expect(test(path), `${path} after ${JSON.stringify(data)}`).toBe(false);
      expect(test(`${outputs[0]}/внутри.txt`)).toBe(false);
    }
  });

  // Every tool that writes a path: what it says it read its content from (an open document's file) counts
  // as read, so a private source leaves nothing it wrote the task's own.
  const writers = [...new Set([...Object.keys(TOOL_MANIFEST.tools), ...ENGINE_PATH_TOOLS])].filter((name) =>
    pathArguments(name).some((argument) => argument.use === "write" && !argument.key.includes("[]")),
  );

  it("the writers' table has the live office saves", () => {
    expect(writers).toEqual(expect.arrayContaining(["word_save", "excel_save", "write_file"]));
  });

  it.each(writers)("%s: a reply that read from a private file makes nothing it wrote the task's own", (name) => {
    const args = argsOf(
      pathArguments(name).filter((argument) => argument.use === "write" && !argument.key.includes("[]")),
      `${WORK}/исходные`,
    );
    const outputs = written(args);
    expect(outputs.length).toBeGreaterThan(0);
    const test = ownFiles({
      toolCalls: [record([name, args, { saved: outputs[0], path: outputs[0], read_from: [`${HOME}/Документы/договор.docx`] }, outputs])],
      attached: [],
      workspacePath: WORK,
    });
    for (const path of outputs) expect(test(path), path).toBe(false);
  });

  it.each(readingWriters)("$label: written from the task's own files, what it writes stays its own", ({ name, paths }) => {
    const args = argsOf(paths, `${WORK}/исходные`);
    const outputs = written(args);
    const test = ownFiles({
      toolCalls: [record([name, args, { path: outputs[0], paths: outputs, output: outputs[0], destination: outputs[0] }, outputs])],
      attached: [],
      workspacePath: WORK,
    });
    for (const path of outputs) expect(test(path)).toBe(true);
  });
});
