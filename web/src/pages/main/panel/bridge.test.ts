// The panel's way into the main window: a request sent from the panel becomes a task of a chat in the
// main window through the composer's start routine, and the panel is told its state as it moves.
import { afterEach, describe, expect, it, vi } from "vitest";
import { Engine } from "../../../engine/engine";
import { harness, type Harness } from "../../../engine/testing/harness";
import type { PanelState, Receipt } from "../../../lib/panel-protocol";
import { ChatStore, latestTask } from "../chat/chats";
import { ChatTasks } from "../chat/tasks";
import { panelContext, startPanelBridge } from "./bridge";
import { UpdateFlow } from "../update/flow";
import { linkUpdateFlowToPanel } from "../update/use-update-flow";

let h: Harness | null = null;
let stop: (() => void) | null = null;
let stopUpdates: (() => void) | null = null;
afterEach(() => {
  stopUpdates?.();
  stop?.();
  h?.dispose();
  h = stop = stopUpdates = null;
});

/** An update flow that has staged `version` after the user started working, linked to the panel. */
async function stageUpdate(fake: Harness["fake"], version: string, track = vi.fn()) {
  fake.reply("auto_update_take_outcome", null).reply("auto_update_set_exit_policy", null).reply("auto_update_prepare", { version, currentVersion: "2.3.0" });
  const flow = new UpdateFlow({ track });
  flow.start();
  const unlink = linkUpdateFlowToPanel(flow);
  stopUpdates = () => {
    unlink();
    flow.stop();
  };
  flow.reportActivity({ busy: false, typing: true });
  flow.setEnabled(true);
  await flow.check();
  return flow;
}

const question = { question: "За какой месяц?", header: "Месяц", options: [{ label: "Ноябрь" }, { label: "Декабрь" }] };

function setUp(initiallyBlocked: string | null = null) {
  let blocked = initiallyBlocked;
  let voice = { enabled: false, sampleRate: 16000 };
  const windowState = new Set<() => void>();
  h = harness([
    { when: { call_id_suffix: "-1" }, reply: { tool_calls: [{ id: "q1", name: "ask_user", arguments: { questions: [question] } }] } },
    { when: { last_role: "tool" }, reply: { content: "Отчёт за ноябрь готов." } },
  ]);
  const engine = new Engine({ os: "linux", sessionStore: h.sessions, userPresent: () => false });
  const store = new ChatStore([]);
  const tasks = new ChatTasks(store, engine, { blockedReason: () => blocked });
  const opened: string[] = [];
  const track = vi.fn();
  const settings: string[] = [];
  stop = startPanelBridge({
    engine,
    store,
    tasks,
    track,
    openChat: (chatId) => opened.push(chatId),
    openSettings: (section) => settings.push(section),
    blockedReason: () => blocked,
    voice: () => voice,
    subscribeWindowState: (listener) => {
      windowState.add(listener);
      return () => windowState.delete(listener);
    },
  });
  /** The main window's account settings change as its page re-renders. */
  const change = (next: { blocked?: string | null; voice?: typeof voice }) => {
    if (next.blocked !== undefined) blocked = next.blocked;
    if (next.voice !== undefined) voice = next.voice;
    windowState.forEach((listener) => listener());
  };
  const fake = h.fake;
  const states = () => fake.emitted.filter((e) => e.label === "floating-panel" && e.event === "panel://state").map((e) => e.payload as PanelState);
  const receipts = () => fake.emitted.filter((e) => e.label === "floating-panel" && e.event === "panel://receipt").map((e) => e.payload as Receipt);
  return { fake, store, engine, opened, settings, states, receipts, change, track };
}

describe("the panel bridge", () => {
  it("starts a panel request as a task in a new chat once, shows its question, takes the answer and shows the result", async () => {
    const { fake, store, states, receipts } = setUp();
    // Nothing is sent before the panel says it listens.
    expect(states()).toHaveLength(0);
    fake.deliver("panel://ready", {});
    await vi.waitFor(() => expect(states()).toHaveLength(1));
    expect(states()[0].view.status).toBe("idle");

    const submit = { kind: "submit", id: "i1", chatId: null, text: " Сделай отчёт ", source: "text", context: { foreground: null } };
    fake.deliver("panel://intent", submit);
    fake.deliver("panel://intent", submit);
    await vi.waitFor(() => expect(receipts()).toHaveLength(2));
    const [first, repeat] = receipts();
    expect(first).toMatchObject({ id: "i1", status: "accepted" });
    expect(repeat).toEqual(first);
    const chat = store.getChat(first.chatId as string);
    expect(chat?.messages[0]).toMatchObject({ role: "user", content: "Сделай отчёт" });
    expect(store.activeChatId).toBe(chat?.id);
    expect(store.visibleChats().filter((c) => c.messages.length > 0)).toHaveLength(1);

    // The question reaches the panel as the focused task's view.
    await vi.waitFor(() => expect(states().at(-1)?.view.status).toBe("waiting_answer"), { timeout: 3000 });
    const asking = states().at(-1) as PanelState;
    expect(asking).toMatchObject({ chatId: chat?.id, taskId: first.taskId, overview: { active: 1, attention: 1 } });
    expect(asking.view.question).toMatchObject({ prompt: "За какой месяц?", options: ["Ноябрь", "Декабрь"], tooComplex: false });
    expect(asking.tasks[0]).toMatchObject({ chatId: chat?.id, status: "waiting_answer", needsAttention: true });

    // An answer to another question is refused; the open one is taken.
    fake.deliver("panel://intent", { kind: "answer", id: "a0", chatId: chat?.id, questionId: "other", answers: { [question.question]: "Ноябрь" } });
    fake.deliver("panel://intent", {
      kind: "answer",
      id: "a1",
      chatId: chat?.id,
      questionId: asking.view.question?.id,
      answers: { [question.question]: "Ноябрь" },
    });
    await vi.waitFor(() => expect(receipts().filter((r) => r.id.startsWith("a"))).toHaveLength(2));
    expect(receipts().find((r) => r.id === "a0")).toMatchObject({ status: "rejected", message: "Вопрос уже закрыт." });
    expect(receipts().find((r) => r.id === "a1")).toMatchObject({ status: "accepted", chatId: chat?.id });

    await vi.waitFor(() => expect(states().at(-1)?.view.status).toBe("done"), { timeout: 3000 });
    expect(states().at(-1)?.view.result?.summary).toBe("Отчёт за ноябрь готов.");
    expect(latestTask(store.getChat(chat?.id as string)!)?.status).toBe("completed");
  });

  it("tells the panel when voice input or the blocked reason change, so its dictation and composer follow", async () => {
    const { fake, states, change } = setUp();
    fake.deliver("panel://ready", {});
    await vi.waitFor(() => expect(states()).toHaveLength(1));
    expect(states()[0]).toMatchObject({ voice: { enabled: false, sampleRate: 16000 }, blockedReason: null });
    change({ voice: { enabled: true, sampleRate: 48000 } });
    await vi.waitFor(() => expect(states().at(-1)?.voice).toEqual({ enabled: true, sampleRate: 48000 }));
    change({ blocked: "Аккаунт заблокирован" });
    await vi.waitFor(() => expect(states().at(-1)?.blockedReason).toBe("Аккаунт заблокирован"));
  });

  it("refuses a request while no task can start and leaves no empty chat behind", async () => {
    const { fake, store, receipts } = setUp("Войдите, чтобы начать задачу");
    const before = store.visibleChats().length;
    fake.deliver("panel://intent", { kind: "submit", id: "i2", chatId: null, text: "Сделай отчёт", source: "text", context: null });
    await vi.waitFor(() => expect(receipts()).toHaveLength(1));
    expect(receipts()[0]).toEqual({ id: "i2", status: "rejected", message: "Войдите, чтобы начать задачу" });
    expect(store.visibleChats()).toHaveLength(before);
  });

  it("opens the main window on the chat the panel names", async () => {
    const { fake, store, opened } = setUp();
    fake.reply("panel_show_main", null);
    const chat = store.newChat(undefined, undefined, false);
    fake.deliver("panel://intent", { kind: "open-main", chatId: chat.id });
    await vi.waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    expect(opened).toEqual([chat.id]);
  });

  it("opens the settings window only when the panel asks for a section", async () => {
    const { fake, settings } = setUp();
    fake.reply("panel_show_main", null);
    fake.deliver("panel://intent", { kind: "open-main" });
    fake.deliver("panel://intent", { kind: "open-main", settings: "general" });
    fake.deliver("panel://intent", { kind: "open-main", settings: 7 });
    await vi.waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(3));
    expect(settings).toEqual(["general"]);
  });
});

describe("the panel's telemetry", () => {
  it("records the panel's voice failures with the platform and the panel's surface, and drops everything else it sends", async () => {
    const { fake, track } = setUp();
    fake.reply("backend_info", { os: "linux", os_version: "Debian GNU/Linux 12 (bookworm)" });
    for (const payload of [
      { event: "task_finished", properties: { status: "completed" } },
      { event: "voice_start_failed", properties: ["denied"] },
      { event: "voice_start_failed" },
      "voice_start_failed",
      null,
    ]) {
      fake.deliver("panel://telemetry", payload);
    }
    fake.deliver("panel://telemetry", {
      event: "voice_start_failed",
      properties: { reason: "denied", stage: "microphone", denied_by: "app", elapsed_ms: 41, surface: "main", nested: { a: 1 }, broken: Number.NaN },
    });
    await vi.waitFor(() => expect(track).toHaveBeenCalledWith("voice_start_failed", expect.anything()));
    expect(track.mock.calls).toEqual([
      [
        "voice_start_failed",
        {
          reason: "denied",
          stage: "microphone",
          denied_by: "app",
          elapsed_ms: 41,
          surface: "panel",
          platform: "linux",
          os_version: "Debian GNU/Linux 12 (bookworm)",
        },
      ],
    ]);
  });
});

describe("the panel state's desktop fields", () => {
  it.each([
    [
      { appName: "LibreOffice Calc", windowTitle: "итог.xlsx", windowId: 7, stillOpen: true },
      { appName: "LibreOffice Calc", windowTitle: "итог.xlsx" },
    ],
    [{ appName: "Files", windowId: 7, stillOpen: true }, { appName: "Files" }],
    [{ appName: "LibreOffice Calc", windowTitle: "итог.xlsx", stillOpen: false }, null],
    [{ appName: "", stillOpen: true }, null],
    [null, null],
  ])("names the window in front %#", (foreground, expected) => {
    expect(panelContext(foreground)).toEqual(expected);
  });

  it("follows the window in front and the staged update, and marks the update installing when the panel asks for it", async () => {
    const { fake, states } = setUp();
    fake.reply("context_current", { appName: "Files", windowTitle: "Документы", windowId: 3, stillOpen: true });
    fake.handle("auto_update_install_now", () => new Promise(() => undefined));
    const track = vi.fn();
    await stageUpdate(fake, "2.4.0", track);
    fake.deliver("panel://ready", {});
    await vi.waitFor(() => expect(states().at(-1)?.context).toEqual({ appName: "Files", windowTitle: "Документы" }));
    fake.deliver("context://foreground", { appName: "LibreOffice Calc", windowTitle: "итог.xlsx", windowId: 4, stillOpen: true });
    await vi.waitFor(() => expect(states().at(-1)?.context).toEqual({ appName: "LibreOffice Calc", windowTitle: "итог.xlsx" }));
    expect(states().at(-1)?.voice).toEqual({ enabled: false, sampleRate: 16000 });

    await vi.waitFor(() => expect(states().at(-1)?.update).toEqual({ version: "2.4.0", installing: false }));
    fake.deliver("panel://intent", { kind: "install-update" });
    await vi.waitFor(() => expect(states().at(-1)?.update).toEqual({ version: "2.4.0", installing: true }));
    expect(fake.argsOf("auto_update_install_now")).toEqual([{ reason: "manual" }]);
    expect(track).toHaveBeenCalledWith("update_prompt_shown", { version: "2.4.0", action: "install" });
  });

  it("takes the update back from installing when the install fails", async () => {
    const { fake, states } = setUp();
    // The core refuses with its error record; the flow reads the code.
    fake.fail("auto_update_install_now", { code: "update_busy", message: "update_busy", status: 0 });
    await stageUpdate(fake, "2.4.0");
    fake.deliver("panel://ready", {});
    fake.deliver("panel://intent", { kind: "install-update" });
    await vi.waitFor(() => expect(fake.argsOf("auto_update_install_now")).toHaveLength(1));
    await vi.waitFor(() => expect(states().at(-1)?.update).toEqual({ version: "2.4.0", installing: false }));
  });

  it("takes the update away from the panel when the core no longer holds it", async () => {
    const { fake, states } = setUp();
    fake.fail("auto_update_install_now", { code: "update_not_staged", message: "update_not_staged", status: 0 });
    await stageUpdate(fake, "2.4.0");
    fake.deliver("panel://ready", {});
    await vi.waitFor(() => expect(states().at(-1)?.update).toEqual({ version: "2.4.0", installing: false }));
    fake.deliver("panel://intent", { kind: "install-update" });
    await vi.waitFor(() => expect(states().at(-1)?.update).toBeNull());
  });
});
