// Failure policy of every page wrapper inside and outside the shell, and the tool call's cancel race and wait trace.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { COMMANDS_WITHOUT_BODY, FakeIpc, deferred, installFakeIpc } from "./fake-ipc";
import type { CommandName } from "./commands";
import * as wrappers from "./wrappers";
import { setZoomFactor } from "./zoom";

let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
});

afterEach(() => {
  remove();
  vi.useRealTimers();
  setZoomFactor(1);
});

type Policy = { kind: "ignored" } | { kind: "raised" } | { kind: "value"; value: unknown };

interface Case {
  name: string;
  command: CommandName;
  call: () => Promise<unknown>;
  /** The arguments the command receives. */
  args: Record<string, unknown>;
  onFailure: Policy;
  /** What the wrapper gives outside the shell: a value, or the error it raises. */
  outside: { value: unknown } | { raises: unknown };
}

const NOT_DESKTOP = { code: "not_desktop" };
const ignored: Policy = { kind: "ignored" };
const raised: Policy = { kind: "raised" };
const nothing = { value: undefined };
const wakeSettings = { enabled: true, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null };

const CASES: Case[] = [
  {
    name: "lifecycleTaskStarted",
    command: "lifecycle_task_started",
    call: () => wrappers.lifecycleTaskStarted("t"),
    args: { taskId: "t" },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "lifecycleTaskFinished",
    command: "lifecycle_task_finished",
    call: () => wrappers.lifecycleTaskFinished("t", "failed"),
    args: { taskId: "t", status: "failed" },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "lifecycleTaskProgress",
    command: "lifecycle_task_progress",
    call: () => wrappers.lifecycleTaskProgress("t", 3, "read_file"),
    args: { taskId: "t", calls: 3, stage: "read_file" },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "lifecycleExitIntent",
    command: "lifecycle_exit_intent",
    call: () => wrappers.lifecycleExitIntent("update", "1.2.0"),
    args: { reason: "update", detail: "1.2.0" },
    onFailure: ignored,
    outside: nothing,
  },
  { name: "lifecycleUiReady", command: "lifecycle_ui_ready", call: () => wrappers.lifecycleUiReady(), args: {}, onFailure: ignored, outside: nothing },
  {
    name: "lifecyclePreviousExit",
    command: "lifecycle_previous_exit",
    call: () => wrappers.lifecyclePreviousExit(),
    args: {},
    onFailure: { kind: "value", value: null },
    outside: { value: null },
  },
  {
    name: "lifecycleLiveTasks",
    command: "lifecycle_live_tasks",
    call: () => wrappers.lifecycleLiveTasks(),
    args: {},
    onFailure: { kind: "value", value: [] },
    outside: { value: [] },
  },
  {
    name: "autoUpdateSetExitPolicy",
    command: "auto_update_set_exit_policy",
    call: () => wrappers.autoUpdateSetExitPolicy(true),
    args: { allowed: true },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "autoUpdateTakeOutcome",
    command: "auto_update_take_outcome",
    call: () => wrappers.autoUpdateTakeOutcome(),
    args: {},
    onFailure: { kind: "value", value: null },
    outside: { value: null },
  },
  {
    name: "autoUpdateInstallNow",
    command: "auto_update_install_now",
    call: () => wrappers.autoUpdateInstallNow("manual"),
    args: { reason: "manual" },
    onFailure: raised,
    outside: { raises: NOT_DESKTOP },
  },
  { name: "cancelTool", command: "cancel_tool", call: () => wrappers.cancelTool("c1"), args: { callId: "c1" }, onFailure: ignored, outside: nothing },
  {
    name: "finishUserBrowser",
    command: "user_browser_finish",
    call: () => wrappers.finishUserBrowser("chat", "t"),
    args: { chatId: "chat", taskId: "t" },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "setControlOverlay",
    command: "set_control_overlay",
    call: () => wrappers.setControlOverlay(true),
    args: { active: true },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "moveAgentCursor",
    command: "move_agent_cursor",
    call: () => wrappers.moveAgentCursor(5, 6, "click"),
    args: { x: 5, y: 6, kind: "click" },
    onFailure: ignored,
    outside: nothing,
  },
  {
    name: "previewFileChange",
    command: "file_change_preview",
    call: () => wrappers.previewFileChange("/a", "b1"),
    args: { path: "/a", backupId: "b1" },
    onFailure: raised,
    outside: { raises: new Error("Просмотр изменений доступен в desktop-приложении") },
  },
  {
    name: "saveTaskLog",
    command: "save_task_log",
    call: () => wrappers.saveTaskLog({ id: "t" }),
    args: { task: { id: "t" } },
    onFailure: raised,
    outside: { value: null },
  },
  { name: "sessionLoad", command: "session_load", call: () => wrappers.sessionLoad("c"), args: { chatId: "c" }, onFailure: raised, outside: { value: null } },
  {
    name: "sessionAppend",
    command: "session_append",
    call: () => wrappers.sessionAppend("c", "x"),
    args: { chatId: "c", lines: "x" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "sessionWrite",
    command: "session_write",
    call: () => wrappers.sessionWrite("c", "x"),
    args: { chatId: "c", content: "x" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "sessionDelete",
    command: "session_delete",
    call: () => wrappers.sessionDelete("unknown"),
    args: { chatId: "unknown" },
    onFailure: ignored,
    outside: nothing,
  },
  { name: "sessionPrune", command: "session_prune", call: () => wrappers.sessionPrune(["c"]), args: { keep: ["c"] }, onFailure: ignored, outside: nothing },
  { name: "chatStoreLoad", command: "chat_store_load", call: () => wrappers.chatStoreLoad(), args: {}, onFailure: raised, outside: { raises: NOT_DESKTOP } },
  { name: "chatStoreHeads", command: "chat_store_heads", call: () => wrappers.chatStoreHeads(), args: {}, onFailure: raised, outside: { raises: NOT_DESKTOP } },
  {
    name: "chatStoreRead",
    command: "chat_store_read",
    call: () => wrappers.chatStoreRead(["c"]),
    args: { ids: ["c"] },
    onFailure: raised,
    outside: { raises: NOT_DESKTOP },
  },
  {
    name: "chatStoreWrite",
    command: "chat_store_write",
    call: () => wrappers.chatStoreWrite("c", "{}"),
    args: { chatId: "c", content: "{}" },
    onFailure: raised,
    outside: { raises: NOT_DESKTOP },
  },
  {
    name: "chatStoreIndex",
    command: "chat_store_index",
    call: () => wrappers.chatStoreIndex(["c"]),
    args: { ids: ["c"] },
    onFailure: raised,
    outside: { raises: NOT_DESKTOP },
  },
  { name: "openPath", command: "open_path", call: () => wrappers.openPath("/a"), args: { path: "/a" }, onFailure: raised, outside: nothing },
  { name: "openPathWith", command: "open_path_with", call: () => wrappers.openPathWith("/a"), args: { path: "/a" }, onFailure: raised, outside: nothing },
  {
    name: "showPathInFolder",
    command: "show_path_in_folder",
    call: () => wrappers.showPathInFolder("/a"),
    args: { path: "/a" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "openMicrophoneSettings",
    command: "open_path",
    call: () => wrappers.openMicrophoneSettings(),
    args: { path: "ms-settings:privacy-microphone" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "selectSaveFile",
    command: "select_save_file",
    call: () => wrappers.selectSaveFile("отчёт", "xlsx"),
    args: { defaultName: "отчёт", extension: "xlsx" },
    onFailure: raised,
    outside: { value: null },
  },
  {
    name: "selectDirectory",
    command: "select_directory",
    call: () => wrappers.selectDirectory(),
    args: { defaultPath: null },
    onFailure: raised,
    outside: { value: null },
  },
  {
    name: "setupStarterWorkspace",
    command: "setup_starter_workspace",
    call: () => wrappers.setupStarterWorkspace(),
    args: {},
    onFailure: { kind: "value", value: null },
    outside: { value: null },
  },
  {
    name: "browserStatus",
    command: "browser_status",
    call: () => wrappers.browserStatus(),
    args: {},
    onFailure: raised,
    outside: { value: { mode: "builtin", cdp_url: null, profile_dir: null, running: false } },
  },
  {
    name: "setBrowserSettings",
    command: "browser_set_settings",
    call: () => wrappers.setBrowserSettings({ mode: "isolated", cdp_url: null }),
    args: { settings: { mode: "isolated", cdp_url: null } },
    onFailure: raised,
    outside: nothing,
  },
  { name: "bridgeStatus", command: "bridge_status", call: () => wrappers.bridgeStatus(), args: {}, onFailure: raised, outside: { value: null } },
  { name: "bridgeInstall", command: "bridge_install", call: () => wrappers.bridgeInstall(), args: {}, onFailure: raised, outside: { value: null } },
  {
    name: "userBrowserStatus",
    command: "bridge_status",
    call: () => wrappers.userBrowserStatus(),
    args: {},
    onFailure: { kind: "value", value: { browser: null, connectable: false } },
    outside: { value: { browser: null, connectable: false } },
  },
  {
    name: "browserPanelStatus",
    command: "browser_panel_status",
    call: () => wrappers.browserPanelStatus("c"),
    args: { chatId: "c" },
    onFailure: raised,
    outside: { value: { chatId: "c", exists: false, open: false, url: null } },
  },
  {
    name: "setBrowserPanelBounds",
    command: "browser_panel_set_bounds",
    call: () => wrappers.setBrowserPanelBounds({ x: 1, y: 2, width: 3, height: 4 }, "c"),
    args: { chatId: "c", bounds: { x: 1, y: 2, width: 3, height: 4 } },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "createBrowserPanel",
    command: "browser_panel_create",
    call: () => wrappers.createBrowserPanel("c"),
    args: { chatId: "c" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "showBrowserPanel",
    command: "browser_panel_show",
    call: () => wrappers.showBrowserPanel("c"),
    args: { chatId: "c" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "openInBrowserPanel",
    command: "browser_panel_open",
    call: () => wrappers.openInBrowserPanel("c", "https://ya.ru"),
    args: { chatId: "c", url: "https://ya.ru" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "hideBrowserPanel",
    command: "browser_panel_hide",
    call: () => wrappers.hideBrowserPanel("c"),
    args: { chatId: "c" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "closeBrowserPanel",
    command: "browser_panel_close",
    call: () => wrappers.closeBrowserPanel("c"),
    args: { chatId: "c" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "destroyBrowserPanel",
    command: "browser_panel_destroy",
    call: () => wrappers.destroyBrowserPanel("c"),
    args: { chatId: "c" },
    onFailure: raised,
    outside: nothing,
  },
  {
    name: "navigateBrowserPanel",
    command: "browser_panel_navigate",
    call: () => wrappers.navigateBrowserPanel("c", "back"),
    args: { chatId: "c", action: "back" },
    onFailure: raised,
    outside: nothing,
  },
  { name: "voiceStart", command: "voice_start", call: () => wrappers.voiceStart(), args: {}, onFailure: raised, outside: { raises: NOT_DESKTOP } },
  { name: "voiceAudio", command: "voice_audio", call: () => wrappers.voiceAudio("AAAA"), args: { chunk: "AAAA" }, onFailure: raised, outside: nothing },
  { name: "voiceStop", command: "voice_stop", call: () => wrappers.voiceStop(), args: {}, onFailure: raised, outside: nothing },
  { name: "voiceCancel", command: "voice_cancel", call: () => wrappers.voiceCancel(), args: {}, onFailure: raised, outside: nothing },
  {
    name: "wakeWordSettings",
    command: "wake_word_get_settings",
    call: () => wrappers.wakeWordSettings(),
    args: {},
    onFailure: raised,
    outside: { value: { enabled: false, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null } },
  },
  {
    name: "saveWakeWordSettings",
    command: "wake_word_set_settings",
    call: () => wrappers.saveWakeWordSettings(wakeSettings),
    args: { settings: wakeSettings },
    onFailure: raised,
    outside: { raises: new Error("Wake word доступен только в desktop-приложении") },
  },
  {
    name: "wakeWordStatus",
    command: "wake_word_get_status",
    call: () => wrappers.wakeWordStatus(),
    args: {},
    onFailure: raised,
    outside: { value: { state: "disabled", message: null, deviceId: null, deviceName: null, lastScore: null } },
  },
  {
    name: "wakeWordMetadata",
    command: "wake_word_get_metadata",
    call: () => wrappers.wakeWordMetadata(),
    args: {},
    onFailure: raised,
    outside: { value: null },
  },
  {
    name: "wakeWordMicrophones",
    command: "wake_word_list_microphones",
    call: () => wrappers.wakeWordMicrophones(),
    args: {},
    onFailure: raised,
    outside: { value: [] },
  },
  {
    name: "setWakeWordDiagnostics",
    command: "wake_word_set_diagnostics",
    call: () => wrappers.setWakeWordDiagnostics(true),
    args: { enabled: true },
    onFailure: raised,
    outside: nothing,
  },
  { name: "currentContext", command: "context_current", call: () => wrappers.currentContext(), args: {}, onFailure: raised, outside: { value: null } },
  {
    name: "captureContext",
    command: "context_snapshot",
    call: () => wrappers.captureContext("hotkey", false),
    args: { trigger: "hotkey" },
    onFailure: { kind: "value", value: undefined },
    outside: nothing,
  },
];

/** Makes `command` fail: scripted, or the core's own answer for a command that has no body yet. */
function failing(command: CommandName): string {
  if (COMMANDS_WITHOUT_BODY.has(command)) return `Command ${command} not found`;
  fake.fail(command, "Сбой команды");
  return "Сбой команды";
}

describe("wrapper failure policy", () => {
  it.each(CASES)("$name: a failing command is $onFailure.kind", async ({ command, call, args, onFailure }) => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fake.reply("trace_note", null);
    const error = failing(command);
    const outcome = call();
    if (onFailure.kind === "raised") await expect(outcome).rejects.toBe(error);
    else if (onFailure.kind === "value") await expect(outcome).resolves.toEqual(onFailure.value);
    else await expect(outcome).resolves.toBeUndefined();
    expect(fake.argsOf(command)).toEqual([args]);
    // Nothing is swallowed silently: what the caller does not get is in the trace.
    if (onFailure.kind === "ignored") {
      expect(fake.argsOf("trace_note")).toContainEqual({ scope: "ui", message: `${command} failed: ${error}` });
    }
  });

  it.each(CASES)("$name outside the shell", async ({ call, outside }) => {
    remove();
    if ("raises" in outside) await expect(call()).rejects.toMatchObject(outside.raises as object);
    else await expect(call()).resolves.toEqual(outside.value);
  });

  it("traceUiNote sends a ui note, is not awaited, and its own failure goes to the console", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fake.fail("trace_note", "журнал недоступен");
    expect(wrappers.traceUiNote("готово")).toBeUndefined();
    expect(fake.argsOf("trace_note")).toEqual([{ scope: "ui", message: "готово" }]);
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith("trace_note failed: журнал недоступен"));
  });

  it("finishUserBrowser without a chat sends nothing", async () => {
    await wrappers.finishUserBrowser(null, "t");
    await wrappers.finishUserBrowser("", "t");
    expect(fake.calls).toHaveLength(0);
  });
});

describe("wrapper arguments", () => {
  it("autoUpdatePrepare passes a channel, hands its messages over and closes it", async () => {
    const seen: string[] = [];
    fake.handle("auto_update_prepare", (args) => {
      const id = (args?.onEvent as { id: number }).id;
      fake.deliver("nivora://channel", { id, message: { event: "Started", data: { contentLength: 3, version: "1.7.0" } } });
      fake.deliver("nivora://channel", { id, message: { event: "Progress", data: { chunkLength: 3 } } });
      fake.deliver("nivora://channel", { id, message: { event: "Finished" } });
      return { version: "1.7.0", currentVersion: "1.6.7" };
    });
    await expect(wrappers.autoUpdatePrepare((m) => seen.push(m.event))).resolves.toEqual({ version: "1.7.0", currentVersion: "1.6.7" });
    expect(seen).toEqual(["Started", "Progress", "Finished"]);
    expect(fake.listenerCount("nivora://channel")).toBe(0);
    fake.fail("auto_update_prepare", "подпись пакета не сходится");
    await expect(wrappers.autoUpdatePrepare(() => undefined)).rejects.toBe("подпись пакета не сходится");
    expect(fake.listenerCount("nivora://channel")).toBe(0);
  });

  it("browser panel bounds are scaled by the interface zoom", async () => {
    setZoomFactor(1.25);
    await wrappers.setBrowserPanelBounds({ x: 10, y: 20, width: 400, height: 300 }, "chat-1").catch(() => undefined);
    expect(fake.argsOf("browser_panel_set_bounds")[0]).toEqual({ chatId: "chat-1", bounds: { x: 12.5, y: 25, width: 500, height: 375 } });
  });

  it("absent optional arguments are sent as null, not left out", async () => {
    fake.reply("lifecycle_exit_intent", null).reply("select_directory", null).reply("trace_note", null);
    await wrappers.lifecycleExitIntent("quit");
    await wrappers.moveAgentCursor(1, 2);
    await wrappers.selectDirectory();
    expect(fake.argsOf("lifecycle_exit_intent")[0]).toEqual({ reason: "quit", detail: null });
    expect(fake.argsOf("move_agent_cursor")[0]).toEqual({ x: 1, y: 2, kind: null });
    expect(fake.argsOf("select_directory")[0]).toEqual({ defaultPath: null });
  });

  it("captureContext left out by the user drops the foreground window", async () => {
    fake.reply("context_snapshot", { trigger: "hotkey", foreground: { title: "Excel" }, clipboard: "x" });
    expect(await wrappers.captureContext("hotkey", true)).toEqual({ trigger: "hotkey", foreground: null, clipboard: "x", omittedByUser: true });
  });

  it.each([
    [{ data: { size: 12, video_project: true } }, { exists: true, videoProject: true }],
    [{ data: { size: "12" } }, { exists: false, videoProject: false }],
    [
      { ok: false, error: "нет файла" },
      { exists: false, videoProject: false },
    ],
  ])("fileExists reads %j as %j", async (reply, expected) => {
    fake.reply("execute_tool", reply).reply("trace_note", null);
    expect(await wrappers.fileExists("/a/b", "task-1")).toEqual(expected);
    const request = fake.argsOf("execute_tool")[0]?.request as Record<string, unknown>;
    expect(request).toMatchObject({ name: "file_info", args: { path: "/a/b" }, workspace_guard: null, task_id: "task-1" });
  });
});

describe("executeTool", () => {
  const call = { id: "call-1", name: "read_file", args: { path: "/x" } };

  function traces(): string[] {
    return fake.argsOf("trace_note").map((args) => String(args?.message));
  }

  it("an aborted signal answers at once and sends nothing to the core", async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(wrappers.executeTool(call, undefined, controller.signal)).resolves.toEqual({
      ok: false,
      error: "Выполнение остановлено пользователем; действие не запускалось",
      errorCode: "stopped",
    });
    expect(fake.calls).toHaveLength(0);
  });

  it("sends the request record with snake_case keys and nulls for what is absent", async () => {
    fake.reply("execute_tool", { ok: true }).reply("trace_note", null);
    await wrappers.executeTool(call, { root: "/w" }, undefined, "task-9");
    expect(fake.argsOf("execute_tool")[0]).toEqual({
      request: { name: "read_file", args: { path: "/x" }, workspace_guard: { root: "/w" }, call_id: "call-1", task_id: "task-9", browser_session_id: null },
    });
  });

  it("keeps the core's machine code of a failure as the result's errorCode", async () => {
    fake.reply("execute_tool", { ok: false, error: "Файл занят другой программой", code: "locked" }).reply("trace_note", null);
    await expect(wrappers.executeTool(call)).resolves.toEqual({ ok: false, error: "Файл занят другой программой", errorCode: "locked" });
  });

  it("takes a code it does not know (a newer core's) for a plain failure", async () => {
    fake.reply("execute_tool", { ok: false, error: "Квота исчерпана", code: "quota_exceeded" }).reply("trace_note", null);
    await expect(wrappers.executeTool(call)).resolves.toEqual({ ok: false, error: "Квота исчерпана", errorCode: "failed" });
  });

  it("a call the core stops at once resolves with the core's own stop message", async () => {
    vi.useFakeTimers();
    const reply = deferred();
    fake
      .handle("execute_tool", () => reply.promise)
      .handle("cancel_tool", () => {
        reply.resolve({ ok: false, error: "Остановлено ядром" });
        return null;
      })
      .reply("trace_note", null);
    const controller = new AbortController();
    const result = wrappers.executeTool(call, undefined, controller.signal);
    controller.abort();
    await vi.advanceTimersByTimeAsync(0);
    await expect(result).resolves.toEqual({ ok: false, error: "Остановлено ядром" });
    expect(fake.argsOf("cancel_tool")).toEqual([{ callId: "call-1" }]);
  });

  it("a call that does not answer within 2 s of the abort resolves with the no-answer stop; a later reply is dropped", async () => {
    vi.useFakeTimers();
    const reply = deferred();
    fake
      .handle("execute_tool", () => reply.promise)
      .reply("cancel_tool", null)
      .reply("trace_note", null);
    const controller = new AbortController();
    let settled: unknown;
    void wrappers.executeTool(call, undefined, controller.signal).then((value) => (settled = value));
    controller.abort();
    await vi.advanceTimersByTimeAsync(1999);
    expect(settled).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(settled).toEqual({ ok: false, error: "Выполнение остановлено пользователем; действие не ответило на отмену", errorCode: "stopped" });
    reply.resolve({ ok: true, data: "late" });
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toEqual({ ok: false, error: "Выполнение остановлено пользователем; действие не ответило на отмену", errorCode: "stopped" });
  });

  it("a reply before any abort wins, and a later abort sends no cancel", async () => {
    fake.reply("execute_tool", { ok: true, data: 1 }).reply("trace_note", null).reply("cancel_tool", null);
    const controller = new AbortController();
    await expect(wrappers.executeTool(call, undefined, controller.signal)).resolves.toEqual({ ok: true, data: 1 });
    controller.abort();
    expect(fake.argsOf("cancel_tool")).toHaveLength(0);
  });

  it("a rejected command reaches the caller", async () => {
    fake.fail("execute_tool", "Нужен строковый аргумент path").reply("trace_note", null);
    await expect(wrappers.executeTool(call, undefined, new AbortController().signal)).rejects.toBe("Нужен строковый аргумент path");
  });

  it("arguments the bridge cannot encode reject the call and end its wait trace", async () => {
    vi.useFakeTimers();
    fake.reply("trace_note", null);
    const send = fake.invoke.bind(fake);
    vi.spyOn(fake, "invoke").mockImplementation((cmd, args) => {
      // The shell's bridge serialises before it returns a promise, so a cyclic value throws at once.
      if (cmd === "execute_tool") throw new TypeError("cyclic object value");
      return send(cmd, args);
    });
    await expect(wrappers.executeTool(call)).rejects.toThrow("cyclic object value");
    await vi.advanceTimersByTimeAsync(10_000);
    expect(traces()).toEqual(["read_file call=call-1 invoked", "read_file call=call-1 settled in 0 ms"]);
  });

  it("a 7-second call leaves four trace notes", async () => {
    vi.useFakeTimers();
    fake.handle("execute_tool", () => new Promise((resolve) => setTimeout(() => resolve({ ok: true }), 7000))).reply("trace_note", null);
    const result = wrappers.executeTool(call);
    await vi.advanceTimersByTimeAsync(7000);
    await result;
    expect(traces()).toEqual([
      "read_file call=call-1 invoked",
      "read_file call=call-1 still awaiting 3s",
      "read_file call=call-1 still awaiting 6s",
      "read_file call=call-1 settled in 7000 ms",
    ]);
    expect(fake.argsOf("trace_note").every((args) => args?.scope === "ui")).toBe(true);
  });
});
