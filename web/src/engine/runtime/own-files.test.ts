// A task's own files: what it wrote, was given or keeps in its work folder; never what it only read or looked at.
import { describe, expect, it } from "vitest";
import { ownFiles } from "./own-files";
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
    ["an edited file", [["edit_file", { path: `${HOME}/план.txt`, edits: [] }, { path: `${HOME}/план.txt`, backup_id: "b1" }]], `${HOME}/план.txt`, true],
    ["a copy's target", [["copy_file", { from: PASSPORT, to: "/tmp/копия.pdf" }, { path: "/tmp/копия.pdf" }]], "/tmp/копия.pdf", true],
    ["a screenshot the call produced", [["look_at_screen", {}, {}, ["/tmp/screenshots/shot-1.png"]]], "/tmp/screenshots/shot-1.png", true],
    ["a file inside an unpacked folder", [["extract_archive", { path: `${HOME}/a.zip`, destination: "/tmp/out" }, { destination: "/tmp/out", files_written: 2 }]], "/tmp/out/inner/x.txt", true],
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

  it("a failed write adopts nothing", () => {
    const test = ownFiles({ toolCalls: [record(["write_file", { path: "/tmp/a.txt", content: "1" }, { path: "/tmp/a.txt" }], false)], attached: [] });
    expect(test("/tmp/a.txt")).toBe(false);
  });
});
