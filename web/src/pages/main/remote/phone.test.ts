// Phone commands acting on the main window's chats through the shared router, and the result files of
// a finished phone task going back to the phone once.
import { afterEach, describe, expect, it, vi } from "vitest";
import { Engine } from "../../../engine/engine";
import { harness, type Harness } from "../../../engine/testing/harness";
import { ChatStore, latestTask, type Chat, type ChatTask } from "../chat/chats";
import { ChatTasks } from "../chat/tasks";
import { chatRouteActions } from "../panel/bridge";
import { handlePhoneCommand, type PhoneCommandDeps } from "./commands";
import type { PhoneCommand } from "./link";
import { PhoneTasks } from "./publish";
import { manualClock } from "./testing";
import type { PhoneTaskView } from "./views";

let h: Harness | null = null;
afterEach(() => {
  h?.dispose();
  h = null;
});

function setUp(chats: Chat[] = []) {
  h = harness([{ when: { call_id_suffix: "-1" }, reply: { content: "Готово." } }]);
  const engine = new Engine({ os: "linux", sessionStore: h.sessions, userPresent: () => false });
  const store = new ChatStore(chats);
  const tasks = new ChatTasks(store, engine, {});
  const track = vi.fn();
  const trace: string[] = [];
  const deps: PhoneCommandDeps = {
    engine,
    store,
    tasks,
    actions: chatRouteActions({ engine, store, tasks, track, openChat: () => undefined }),
    download: async (url, name) => {
      if (url.includes("broken")) throw new Error("404");
      return `/data/attachments/remote/c1/${name}`;
    },
    activeTasks: () => [],
    trace: (line) => trace.push(line),
    now: () => Date.parse("2026-12-17T10:00:00Z"),
  };
  const run = (command: Partial<PhoneCommand>) =>
    handlePhoneCommand({ id: "c1", kind: "submit", via: { channel: "app", linkId: "l1" }, ...command } as PhoneCommand, deps);
  return { engine, store, track, trace, run };
}

describe("phone commands", () => {
  it("starts a submit with one of two files missing as a task in a new chat, with the failure line and the phone's origin", async () => {
    const { store, track, trace, run } = setUp();
    const result = await run({
      text: "  Сверь счета  ",
      files: [
        { url: "https://files/ok", name: "счёт.pdf" },
        { url: "https://files/broken", name: "акт.pdf" },
      ],
    });
    expect(result).toMatchObject({ status: "accepted", route: "new", title: "Сверь счета" });
    const chat = store.getChat(result.chatId as string) as Chat;
    expect(chat.messages[0].content).toBe(
      "Сверь счета\n\nНе удалось получить файл „акт.pdf“ с телефона\n\nПрикреплено:\n- /data/attachments/remote/c1/счёт.pdf",
    );
    await vi.waitFor(() => expect(latestTask(store.getChat(chat.id) as Chat)?.status).toBe("completed"));
    const task = latestTask(store.getChat(chat.id) as Chat) as ChatTask;
    expect(task).toMatchObject({ id: result.taskId, source: "remote", remote: { channel: "app", linkId: "l1" } });
    expect(task.desktopContext).toMatchObject({ trigger: "submit", platform: "unsupported", foreground: null, omittedByUser: false });
    expect(track).toHaveBeenCalledWith("remote_task_submitted", { source: "remote", target: "new", channel: "app" });
    expect(trace).toContain("remote: файл с телефона «акт.pdf» не скачался: 404");
  });

  it("sends a submit with a section into that section's chat, and a target chat's submit continues it", async () => {
    const { store, run } = setUp();
    const section = await run({ text: "Сколько я потратил?", section: "finance" });
    expect(section).toMatchObject({ status: "accepted", route: "new" });
    expect(store.getChat(section.chatId as string)?.section).toBe("finance");
    const chat = store.newChat(undefined, undefined, false);
    const next = await run({ id: "c2", text: "И ещё", target: { chatId: chat.id } });
    expect(next).toMatchObject({ status: "accepted", chatId: chat.id, route: "continue" });
  });

  it.each<[string, Partial<PhoneCommand>, object]>([
    [
      "a steer of a task that is gone",
      { kind: "steer", text: "ещё", target: { chatId: "nope", taskId: "t" } },
      { status: "rejected", message: "Этой задачи уже нет." },
    ],
    ["an answer without its chat", { kind: "answer", target: {}, answers: { a: "b" } }, { status: "rejected", message: "На этот вопрос уже ответили." }],
    [
      "a decision for a permission already answered",
      { kind: "decision", target: { chatId: "KNOWN" }, permissionId: "p1", allowed: true },
      { status: "stale", message: "Это разрешение уже не нужно." },
    ],
    ["a stop for an unknown chat", { kind: "stop", target: { chatId: "nope" } }, { status: "stale" }],
    ["a stop for a known chat", { kind: "stop", target: { chatId: "KNOWN" } }, { status: "accepted" }],
    ["an empty submit", { kind: "submit", text: "  " }, { status: "rejected", message: "Напишите, что сделать" }],
    ["a command it does not know", { kind: "reboot" }, { status: "rejected", message: "Не поняла команду." }],
    ["status", { kind: "status" }, { status: "accepted", tasks: [] }],
  ])("answers %s", async (_name, command, expected) => {
    const { store, run } = setUp();
    const known = store.newChat(undefined, undefined, false);
    const target = command.target?.chatId === "KNOWN" ? { ...command.target, chatId: known.id } : command.target;
    expect(await run({ ...command, ...(target ? { target } : {}) })).toEqual(expected);
  });
});

const artifact = (index: number, folder = "/home/u/Отчёты/декабрь") => ({ path: `${folder}/r${index}.pdf`, name: `r${index}.pdf`, kind: "pdf" });

function phoneChat(fields: Partial<ChatTask>): Chat {
  const task = {
    id: "t1",
    title: "Отчёты",
    request: "сделай отчёты",
    amendments: [],
    plan: [],
    logs: [],
    events: [],
    toolCalls: [],
    provider: "",
    model: "",
    usage: {},
    startedAt: "2026-12-17T09:00:00.000Z",
    finishedAt: new Date().toISOString(),
    status: "completed",
    summary: "Отчёты готовы",
    artifacts: [],
    remote: { channel: "app", linkId: "l1" },
    ...fields,
  } as unknown as ChatTask;
  return {
    id: "c1",
    title: "Отчёты",
    titleSource: "local",
    createdAt: "",
    updatedAt: "",
    messages: [
      { id: "u1", role: "user", content: "сделай отчёты", createdAt: "" },
      { id: "a1", role: "assistant", content: "Отчёты готовы", createdAt: "", task },
    ],
  };
}

describe("result files of a phone task", () => {
  function publishing(chat: Chat) {
    const { engine, store, trace } = setUp([chat]);
    const clock = manualClock();
    const posted: PhoneTaskView[] = [];
    const uploads: string[] = [];
    const phone = new PhoneTasks({
      engine,
      store,
      ...clock,
      trace: (line) => trace.push(line),
      post: async (view) => void posted.push(view),
      upload: async (path) => {
        uploads.push(path);
        if (path.endsWith("r3.pdf")) throw new Error("нет сети");
        return { fileId: `id-${uploads.length}`, size: 100 };
      },
    });
    return { store, clock, posted, uploads, phone, trace };
  }

  it("sends at most 10 files once, counts the rest and the failures as skipped in their folder, and publishes the view after the upload", async () => {
    const { store, clock, posted, uploads, phone, trace } = publishing(phoneChat({ artifacts: Array.from({ length: 25 }, (_, i) => artifact(i)) }));
    phone.pass();
    expect(posted).toHaveLength(0);
    await vi.waitFor(() => expect((store.findTask("t1")?.task as { phoneResults?: unknown }).phoneResults).toBeDefined());
    expect(uploads).toHaveLength(10);
    clock.advance(100);
    expect(posted).toHaveLength(1);
    expect(posted[0].result?.files).toHaveLength(9);
    expect(posted[0].result?.summary).toBe("Отчёты готовы\n\nЕщё 16 файлов — на компьютере, в папке „Отчёты/декабрь“");
    expect(trace).toContain("remote: файл результата «r3.pdf» не ушёл на телефон: нет сети");
    // Later passes neither upload nor post again.
    phone.pass();
    clock.advance(5000);
    expect(uploads).toHaveLength(10);
    expect(posted).toHaveLength(1);
  });

  it("fills a task's budget of 20 files with what send_to_phone already sent", async () => {
    const earlier = Array.from({ length: 15 }, (_, i) => ({ fileId: `e${i}`, name: `e${i}.pdf`, size: 1, path: `/home/u/e${i}.pdf` }));
    const { store, uploads, phone } = publishing(
      phoneChat({ artifacts: Array.from({ length: 8 }, (_, i) => artifact(i + 10, "/home/u/out")), phoneFiles: earlier }),
    );
    phone.pass();
    await vi.waitFor(() => expect((store.findTask("t1")?.task as { phoneResults?: unknown }).phoneResults).toEqual({ skipped: 3, folder: "u/out" }));
    expect(uploads).toHaveLength(5);
    expect(store.findTask("t1")?.task.phoneFiles).toHaveLength(20);
  });

  it("sends nothing for a messenger task and publishes its view at once", () => {
    const { posted, uploads, phone } = publishing(phoneChat({ artifacts: [artifact(1)], remote: { channel: "telegram", linkId: "l2" } }));
    phone.pass();
    expect(uploads).toHaveLength(0);
    expect(posted).toHaveLength(1);
    expect(posted[0]).toMatchObject({ status: "done", origin: { kind: "remote", linkId: "l2" } });
  });
});
