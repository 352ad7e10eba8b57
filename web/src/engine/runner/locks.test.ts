// Resource locks: the keys of a call, the grant-all-or-wait queue, passing blocked waiters, releases and stops.
import { describe, expect, it } from "vitest";
import { ResourceLocks, resourceKeysFor } from "./locks";
import { isStopError } from "../signals";
import type { ResourceWait, ToolCall } from "../types";

const call = (name: string, args: Record<string, unknown> = {}): ToolCall => ({ id: name, name, args });

describe("resource keys", () => {
  it.each<[string, ToolCall, string | null, string[]]>([
    ["a screenshot", call("take_screenshot"), null, ["screen"]],
    ["a click", call("mouse_click", { x: 1, y: 1 }), null, ["desktop_input", "screen"]],
    ["a browser call", call("browser_click", { text: "ok" }), "chat-1", ["browser:chat-1"]],
    ["a browser call without a session", call("browser_get_page"), null, ["browser:default"]],
    ["a command with its folder", call("run_command", { command: "ls", cwd: "C:\\Data" }), null, ["directory:c:/data", "shell"]],
    ["a Windows file, any case and slashes", call("write_file", { path: "C:\\Data\\a.txt", content: "" }), null, ["directory:c:/data", "file:c:/data/a.txt"]],
    ["a Linux file keeps its case", call("write_file", { path: "/Home/U/A.txt", content: "" }), null, ["directory:/Home/U", "file:/Home/U/A.txt"]],
    ["'.' and '..' collapse", call("write_file", { path: "/w/./x/../a.txt", content: "" }), null, ["directory:/w", "file:/w/a.txt"]],
    [
      "an edit with its output",
      call("edit_file", { path: "/w/a.txt", edits: [], output: "/w/b.txt" }),
      null,
      ["directory:/w", "file:/w/a.txt", "file:/w/b.txt"],
    ],
    [
      "a workbook edit into another book",
      call("xlsx_edit", { path: "/w/a.xlsx", operations: [], output: "/o" }),
      null,
      ["directory:/", "directory:/w", "file:/o", "file:/w/a.xlsx"],
    ],
    [
      "a conversion into another folder",
      call("convert_file", { path: "/w/a.mov", format: "mp4", output: "/o" }),
      null,
      ["directory:/", "directory:/w", "file:/o", "file:/w/a.mov"],
    ],
    // Path arguments come with a tool's registration or the engine's table: a tool with neither has none.
    ["a page tool that declares no path", call("nivora_help", { path: "/w/a" }), null, []],
    ["a mail attachment", call("email_get_attachment", { id: "1", index: 0, destination: "/w/mail" }), null, ["directory:/w", "file:/w/mail"]],
    [
      "PDF pages into a folder",
      call("pdf_pages", { operation: "split", path: "/w/r.pdf", destination: "/x" }),
      null,
      ["directory:/", "directory:/w", "file:/w/r.pdf", "file:/x"],
    ],
    [
      "a file plan's moves",
      call("apply_file_plan", { moves: [{ from: "/w/a", to: "/x/a" }] }),
      null,
      ["directory:/w", "directory:/x", "file:/w/a", "file:/x/a"],
    ],
    [
      "an archive of several paths",
      call("create_archive", { paths: ["/w/a", "/w/b"], destination: "/w/z.zip" }),
      null,
      ["directory:/w", "file:/w/a", "file:/w/b", "file:/w/z.zip"],
    ],
    ["a read takes nothing", call("read_file", { path: "/w/a" }), null, []],
    ["opening a file takes nothing", call("open_file", { path: "/w/a" }), null, []],
  ])("%s", (_name, target, session, keys) => {
    expect(resourceKeysFor(target, session)).toEqual(keys);
  });
});

describe("which calls exclude each other", () => {
  it.each<[string, ToolCall, ToolCall, boolean]>([
    ["deleting a folder and writing inside it", call("delete_file", { path: "/w/docs" }), call("write_file", { path: "/w/docs/sub/a.txt", content: "" }), true],
    [
      "writing inside a folder and moving the folder",
      call("write_file", { path: "/w/docs/a.txt", content: "" }),
      call("move_file", { from: "/w/docs", to: "/x/docs" }),
      true,
    ],
    [
      "packing a folder and editing a file in it",
      call("create_archive", { paths: ["/w/docs"], destination: "/x/d.zip" }),
      call("edit_file", { path: "/w/docs/a.txt", edits: [] }),
      true,
    ],
    [
      "unpacking into a folder and a command working in it",
      call("extract_archive", { path: "/x/d.zip", destination: "/w/out" }),
      call("run_command", { command: "ls", cwd: "/w/out/sub" }),
      true,
    ],
    [
      "renaming a folder given with '..' and writing inside it",
      call("rename_file", { path: "/w/x/../docs", new_name: "d" }),
      call("write_file", { path: "/w/docs/a.txt", content: "" }),
      true,
    ],
    [
      "a Windows folder in another case",
      call("delete_file", { path: "C:\\Data\\Docs" }),
      call("write_file", { path: "c:/data/docs/A.txt", content: "" }),
      true,
    ],
    [
      "two files of one folder",
      call("write_file", { path: "/w/docs/a.txt", content: "" }),
      call("write_file", { path: "/w/docs/sub/b.txt", content: "" }),
      false,
    ],
    [
      "a folder and its namesake with a longer name",
      call("delete_file", { path: "/w/doc" }),
      call("write_file", { path: "/w/docs/a.txt", content: "" }),
      false,
    ],
    [
      "a command in a folder and a write in its subfolder",
      call("run_command", { command: "ls", cwd: "/w" }),
      call("write_file", { path: "/w/docs/a.txt", content: "" }),
      false,
    ],
  ])("%s", async (_name, first, second, excluded) => {
    for (const [held, asked] of [
      [first, second],
      [second, first],
    ]) {
      const locks = new ResourceLocks();
      const release = await request(locks, held, "t1");
      let granted = false;
      const pending = request(locks, asked, "t2").then((free) => ((granted = true), free));
      await Promise.resolve();
      expect(granted).toBe(!excluded);
      release();
      (await pending)();
      expect(locks.heldKeys()).toEqual([]);
    }
  });
});

function request(locks: ResourceLocks, target: ToolCall, taskId: string, signal = new AbortController().signal, waits: ResourceWait[] = []) {
  return locks.acquire({ call: target, browserSessionId: null, taskId, taskTitle: `задача ${taskId}`, signal, onWait: (wait) => waits.push(wait) });
}

describe("the lock queue", () => {
  it("blocks a conflicting call of another task and reports the holder", async () => {
    const locks = new ResourceLocks();
    const release = await request(locks, call("write_file", { path: "C:\\Data\\a.txt" }), "t1");
    const waits: ResourceWait[] = [];
    let granted = false;
    const second = request(locks, call("write_file", { path: "c:/data/A.TXT" }), "t2", undefined, waits).then((free) => ((granted = true), free));
    const third = request(locks, call("run_command", { command: "dir", cwd: "C:\\Data" }), "t3");
    await Promise.resolve();
    expect(granted).toBe(false);
    expect(waits).toEqual([{ key: "directory:c:/data", label: "папке", ownerTaskId: "t1", ownerTitle: "задача t1" }]);
    release();
    (await second)();
    (await third)();
    expect(locks.heldKeys()).toEqual([]);
  });

  it("lets a later waiter whose keys are free pass a blocked one", async () => {
    const locks = new ResourceLocks();
    const screen = await request(locks, call("take_screenshot"), "t1");
    const shell = await request(locks, call("run_command", { command: "ls" }), "t1");
    const order: string[] = [];
    const click = request(locks, call("mouse_click"), "t2").then((free) => (order.push("click"), free));
    const command = request(locks, call("run_command", { command: "pwd" }), "t3").then((free) => (order.push("command"), free));
    shell();
    (await command)();
    expect(order).toEqual(["command"]);
    screen();
    (await click)();
    expect(order).toEqual(["command", "click"]);
  });

  it("blocks the holder's own other calls too", async () => {
    const locks = new ResourceLocks();
    const first = await request(locks, call("take_screenshot"), "t1");
    let second = false;
    const pending = request(locks, call("list_windows"), "t1").then((free) => ((second = true), free));
    await Promise.resolve();
    expect(second).toBe(false);
    first();
    (await pending)();
  });

  it("frees nothing on a second release", async () => {
    const locks = new ResourceLocks();
    const release = await request(locks, call("take_screenshot"), "t1");
    release();
    const again = await request(locks, call("take_screenshot"), "t2");
    release();
    expect(locks.heldKeys()).toEqual(["screen"]);
    again();
  });

  it("ends a cancelled wait and a task's waits with the stop error", async () => {
    const locks = new ResourceLocks();
    await request(locks, call("take_screenshot"), "t1");
    const controller = new AbortController();
    const cancelled = request(locks, call("take_screenshot"), "t2", controller.signal).catch((error: unknown) => error);
    controller.abort();
    expect(isStopError(await cancelled)).toBe(true);
    const stopped = request(locks, call("take_screenshot"), "t3").catch((error: unknown) => error);
    const aborted = new AbortController();
    aborted.abort();
    expect(isStopError(await request(locks, call("take_screenshot"), "t4", aborted.signal).catch((error: unknown) => error))).toBe(true);
    locks.releaseTask("t3");
    expect(isStopError(await stopped)).toBe(true);
    locks.releaseTask("t1");
    expect(locks.heldKeys()).toEqual([]);
  });
});
