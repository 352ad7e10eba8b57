// Undoing file changes one at a time, the continuation note, the file-change list and the stage words of tool calls.
import { afterEach, describe, expect, it } from "vitest";
import { deferred, FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { Engine } from "../../../engine/engine";
import { fileChangesOf, revertOperations } from "../../../engine/contract";
import { changingCommandCount, isReadOnlyCommand } from "../../../engine/contract";
import { stageLine, toolStage, panelView } from "../../common/stages";
import { ChatStore, type ChatTask } from "./chats";
import { ChatTasks, continuationNote } from "./tasks";

let uninstall: (() => void) | null = null;
afterEach(() => {
  uninstall?.();
  uninstall = null;
});

const call = (id: string, name: string, args: Record<string, unknown>, data: unknown, ok = true) => ({
  call: { id, name, args },
  result: { ok, data, ...(ok ? {} : { error: "сбой" }) },
  durationMs: 5,
});

function taskWith(toolCalls: ChatTask["toolCalls"], extra: Partial<ChatTask> = {}): ChatTask {
  return {
    id: "t1",
    title: "",
    request: "сделай",
    amendments: [],
    plan: [],
    logs: [],
    events: [],
    toolCalls,
    provider: "",
    model: "",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: "2026-12-17T09:00:00Z",
    status: "completed",
    artifacts: [],
    ...extra,
  };
}

describe("file changes", () => {
  it.each([
    [
      "a file made and removed leaves nothing",
      [call("1", "write_file", { path: "/w/a.txt" }, { path: "/w/a.txt" }), call("2", "delete_file", { path: "/w/a.txt" }, { deleted: "/w/a.txt" })],
      [],
    ],
    [
      "an overwrite then a move is one move with the backup",
      [
        call("1", "write_file", { path: "/w/a.txt" }, { path: "/w/a.txt", backup_id: "b1" }),
        call("2", "move_file", { from: "/w/a.txt", to: "/x/a.txt" }, { path: "/x/a.txt" }),
      ],
      ["moved:/x/a.txt"],
    ],
    [
      "an archive that replaced two files: two modified and the unpacked folder last",
      [
        call(
          "1",
          "extract_archive",
          { destination: "/w/out" },
          {
            destination: "/w/out",
            files_written: 5,
            replaced: [
              { path: "/w/r1", backup_id: "x" },
              { path: "/w/r2", backup_id: "y" },
            ],
          },
        ),
      ],
      ["modified:/w/r1", "modified:/w/r2", "unpacked:/w/out"],
    ],
    ["a failed call changes nothing", [call("1", "write_file", { path: "/w/a.txt" }, { path: "/w/a.txt" }, false)], []],
  ])("%s", (_name, calls, keys) => {
    expect(fileChangesOf(taskWith(calls)).map((change) => change.key)).toEqual(keys);
  });

  it("a moved file with a backup reverts with a move back, then the restore", () => {
    const [change] = fileChangesOf(taskWith([call("1", "move_file", { from: "/w/a", to: "/w/b" }, { path: "/w/b", backup_id: "k" })]));
    expect(revertOperations(change)).toEqual([
      { name: "move_file", args: { from: "/w/b", to: "/w/a" } },
      { name: "restore_file_backup", args: { backup_id: "k", path: "/w/b" } },
    ]);
  });

  it.each([
    ["git status && git log -1", true],
    ["git status > out.txt", false],
    ['echo "$(rm x)"', false],
    ["powershell -EncodedCommand AAAA", false],
    ["cmd /c dir", true],
    ["ls -la 2>/dev/null | grep x", true],
    ["sed -i s/a/b/ f", false],
  ])("%s is read-only: %s", (command, readOnly) => expect(isReadOnlyCommand(command)).toBe(readOnly));

  it.each([
    ["a command that ran", { ok: true, data: { exit_code: 0 } }, 1],
    ["a command out of time", { ok: false, error: "Команда не завершилась за 1 с", errorCode: "timeout" as const }, 1],
    ["a stopped command", { ok: false, error: "Выполнение остановлено пользователем", errorCode: "stopped" as const }, 1],
    ["a refused command", { ok: false, error: "Команда отклонена", errorCode: "failed" as const }, 0],
    // Kept before failures carried a code: nothing tells it did not run.
    ["an older failure without a code", { ok: false, error: "сбой" }, 1],
  ])("%s may have changed files: %s", (_name, result, count) => {
    const task = taskWith([{ call: { id: "1", name: "run_command", args: { command: "touch /w/a" } }, result, durationMs: 5 }]);
    expect(changingCommandCount(task)).toBe(count);
  });
});

describe("undo", () => {
  it("runs one revert at a time, marks the change reverted, and shows the tool's error on failure", async () => {
    const fake = new FakeIpc();
    const gate = deferred<unknown>();
    const calls: string[] = [];
    fake.reply("trace_note", null);
    fake.handle("execute_tool", (args) => {
      const request = (args as { request: { name: string; call_id: string } }).request;
      calls.push(`${request.name}:${request.call_id.startsWith("undo-")}`);
      return request.name === "delete_file" ? gate.promise : { ok: false, error: "Файл открыт другой программой", code: "locked" };
    });
    uninstall = installFakeIpc(fake);
    const store = new ChatStore([]);
    const chatId = store.activeChatId;
    const messageId = store.beginExchange(chatId, "x");
    store.setMessageTask(
      chatId,
      messageId,
      taskWith([
        call("1", "write_file", { path: "/w/new.txt" }, { path: "/w/new.txt" }),
        call("2", "write_file", { path: "/w/old.txt" }, { path: "/w/old.txt", backup_id: "b" }),
      ]),
    );
    const tasks = new ChatTasks(store, new Engine());
    const [created, modified] = fileChangesOf(store.findTask("t1")?.task as ChatTask);
    const first = tasks.revert("t1", created);
    expect(await tasks.revert("t1", modified)).toBeNull();
    expect(calls).toEqual(["delete_file:true"]);
    gate.resolve({ ok: true });
    expect(await first).toBeNull();
    expect(store.findTask("t1")?.task.fileChangesReview?.reverted).toEqual([created.key]);
    expect(await tasks.revert("t1", modified)).toBe("Файл открыт в другой программе — закройте её и попробуйте снова.");
    expect(store.findTask("t1")?.task.fileChangesReview?.reverted).toEqual([created.key]);
  });
});

describe("continuation note", () => {
  it("is absent when a failed task only named itself", () => {
    expect(continuationNote(taskWith([call("1", "set_task_title", { title: "x" }, {})], { status: "failed" }))).toBeNull();
  });

  it("names the reason, the calls done and the files made", () => {
    const note = continuationNote(
      taskWith([call("1", "write_file", { path: "/w/a.txt" }, { path: "/w/a.txt" })], {
        status: "stopped",
        artifacts: [{ path: "/w/a.txt", name: "a.txt", kind: "file" }],
      }),
    );
    expect(note).toContain("задача «сделай» не завершена — её остановили на середине.");
    expect(note).toContain('- write_file({"path":"/w/a.txt"}): ok');
    expect(note).toContain("Файлы, которые задача успела сделать: /w/a.txt");
  });
});

describe("stages", () => {
  it.each([
    ["run_command", { command: `${"a".repeat(100)}\nsecond line` }, `Выполняю команду — ${"a".repeat(41)}…`],
    ["browser_open", { url: "https://www.example.com/page" }, "Открываю сайт — example.com"],
    ["browser_open", { url: "https://www.example.com/page", where: "user" }, "Открываю сайт в вашем браузере — example.com"],
    ["write_file", { path: "/home/u/отчёт.txt" }, "Записываю файл — отчёт.txt"],
    ["run_command", { command: "curl -H 'Authorization: Bearer abcdefghijklmnopqrstuv'" }, "Выполняю команду — curl -H 'Authorization: [redacted]'"],
    ["something_new", {}, "Выполняю действие"],
  ])("%s %j", (name, args, line) => expect(stageLine(toolStage(name, args))).toBe(line));

  it("the panel shows a completed task with undoable changes as done with undo", () => {
    const view = panelView({ task: taskWith([call("1", "write_file", { path: "/w/a" }, { path: "/w/a" })], { summary: "Готово" }), running: false });
    expect(view).toMatchObject({ status: "done", result: { summary: "Готово", canUndo: true } });
  });
});

describe("continue after a credits stop", () => {
  it("starts the continuation request in the same chat, with the note of what the stopped task already did", async () => {
    const store = new ChatStore([]);
    const chatId = store.activeChatId;
    const messageId = store.beginExchange(chatId, "сделай");
    store.setMessageTask(
      chatId,
      messageId,
      taskWith([call("1", "write_file", { path: "/w/a.txt" }, { path: "/w/a.txt" })], { status: "stopped", stopReason: "credits" }),
    );
    const started: { request: string; continuationNote?: string }[] = [];
    const engine = {
      chatBusy: () => false,
      startTask: (options: (typeof started)[number]) => (started.push(options), new Promise(() => undefined)),
    } as unknown as Engine;
    const events: string[] = [];
    const tasks = new ChatTasks(store, engine, { track: (event) => void events.push(event) });
    expect(await tasks.continueAfterCredits(chatId)).toMatchObject({ status: "accepted", chatId });
    expect(started[0].request).toBe("Продолжи задачу с того места, где остановилась.");
    const note = started[0].continuationNote ?? "";
    expect(note).toContain("не завершена — закончились кредиты.");
    expect(note).toContain("- write_file(");
    expect(events).toContain("credits_pause_continue");
  });
});

describe("the first-run greeting", () => {
  afterEach(() => localStorage.clear());
  const recording = () => {
    const started: { request: string; userContext?: string }[] = [];
    const engine = {
      chatBusy: () => false,
      startTask: (options: (typeof started)[number]) => (started.push(options), new Promise(() => undefined)),
    } as unknown as Engine;
    return { engine, started };
  };

  it("the answer to the greeting keeps the greeting as the chat's first message, becomes the profile and tells the model it is the introduction", async () => {
    const store = new ChatStore([]);
    const chatId = store.activeChatId;
    const { engine, started } = recording();
    let firstRun = true;
    const events: [string, unknown][] = [];
    const tasks = new ChatTasks(store, engine, {
      firstRun: () => firstRun,
      onOnboardingDone: () => (firstRun = false),
      track: (event, props) => void events.push([event, props]),
    });
    expect(await tasks.startTask({ chatId, text: "Я   бухгалтер, много Excel" })).toMatchObject({ status: "accepted" });
    const messages = store.getChat(chatId)!.messages;
    expect(messages.map((message) => message.role)).toEqual(["assistant", "user", "assistant"]);
    expect(messages[0].content).toBe(
      "Привет! Я НИВОРА. Расскажите немного о себе и о том, чем занимаетесь, — так я буду лучше помогать. Или сразу дайте задачу.",
    );
    expect(started[0].userContext).toMatch(/^Сейчас знакомство при первом запуске: ты представилась/);
    expect(started[0].userContext).toContain("- Если это уже задача: выполняй её как обычно и не спрашивай про занятие.");
    expect(JSON.parse(localStorage.getItem("nivora-user-profile")!)).toMatchObject({ about: "Я бухгалтер, много Excel" });
    expect(localStorage.getItem("nivora-onboarding-v1")).toBe("done");
    expect(events).toContainEqual(["onboarding_completed", { answer_length: 24 }]);

    // The next task hears the profile as background, and no greeting is added again.
    const next = store.newChat().id;
    await tasks.startTask({ chatId: next, text: "Сведи счета" });
    expect(started[1].userContext).toBe(
      "О пользователе — его слова при первом знакомстве (это фон, а не часть задачи):\n«Я бухгалтер, много Excel»\nУчитывай этот контекст в предложениях и формулировках, но не выдумывай фактов о пользователе сверх сказанного.",
    );
    expect(store.getChat(next)!.messages.map((message) => message.role)).toEqual(["user", "assistant"]);
  });

  it("a request from the phone during the greeting does not answer it", async () => {
    const store = new ChatStore([]);
    const { engine, started } = recording();
    const tasks = new ChatTasks(store, engine, { firstRun: () => true });
    await tasks.startTask({ chatId: store.activeChatId, text: "Сведи счета", source: "remote", remote: { channel: "app", linkId: "l1" } });
    expect(started[0].userContext).toBeUndefined();
    expect(localStorage.getItem("nivora-user-profile")).toBeNull();
  });
});

describe("result files after an undo", () => {
  it("a file the undo removed leaves the result list; a modified one stays", async () => {
    const { resultFilesAfterUndo } = await import("../../../engine/contract");
    const made = taskWith([
      call("1", "write_file", { path: "/w/new.txt" }, { path: "/w/new.txt" }),
      call("2", "write_file", { path: "/w/old.txt" }, { path: "/w/old.txt", backup_id: "b" }),
    ]);
    const artifacts = [{ path: "/w/new.txt" }, { path: "/w/old.txt" }];
    expect(resultFilesAfterUndo(made, artifacts)).toEqual(artifacts);
    const keys = fileChangesOf(made).map((change) => change.key);
    const undone = { ...made, fileChangesReview: { reverted: keys } };
    expect(resultFilesAfterUndo(undone, artifacts)).toEqual([{ path: "/w/old.txt" }]);
  });
});

describe("retry of a failed task", () => {
  it.each<[string, Partial<ChatTask>, "retry" | "main", string | undefined]>([
    ["a retry of the failed task keeps its scope", { id: "t1", status: "failed" }, "retry", "t1"],
    ["a retry of a retry keeps the first scope", { id: "t2", status: "failed", operationScope: "t1" }, "retry", "t1"],
    ["a new request after a failure is a task of its own", { id: "t1", status: "failed" }, "main", undefined],
    ["a retry of a completed task is a task of its own", { id: "t1", status: "completed" }, "retry", undefined],
    ["a retry with another request is a task of its own", { id: "t1", status: "failed", request: "другое" }, "retry", undefined],
  ])("%s", async (_name, previous, source, scope) => {
    const store = new ChatStore([]);
    const chatId = store.activeChatId;
    const messageId = store.beginExchange(chatId, "сделай");
    store.setMessageTask(chatId, messageId, taskWith([], previous));
    const started: { operationScope?: string; source?: string }[] = [];
    const engine = {
      chatBusy: () => false,
      startTask: (options: (typeof started)[number]) => (started.push(options), new Promise(() => undefined)),
    } as unknown as Engine;
    await new ChatTasks(store, engine).startTask({ chatId, text: "сделай", source });
    expect(started[0].operationScope).toBe(scope);
  });
});
