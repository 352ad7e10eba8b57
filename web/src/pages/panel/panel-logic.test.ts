import { describe, expect, it } from "vitest";
import { IDLE_VIEW, type PanelState } from "../../lib/panel-protocol";
import {
  attentionLink,
  capsuleButton,
  capsuleIndicator,
  hasUnfinishedTask,
  isDoublePress,
  modeAfterBodyClick,
  modeAfterStatus,
  otherUnfinished,
  selectorTasks,
  showsUpdateDot,
  shownView,
  suggestionKind,
  typedTarget,
  updateOffer,
  carryRejectedAnswer,
  dictatedText,
  draftKey,
  voiceRetarget,
} from "./panel-logic";

const view = (status: PanelState["view"]["status"]) => ({ ...IDLE_VIEW, status, capsuleLabel: status, taskText: "t" });
const state: PanelState = {
  taskViews: { a: { taskId: "ta", view: view("done") }, b: { taskId: "tb", view: view("acting") } },
  view: view("done"),
  taskId: "ta",
  chatId: "a",
  tasks: [],
  overview: { active: 1, attention: 0 },
  context: null,
  voice: { enabled: false, sampleRate: 16000 },
  blockedReason: null,
  update: null,
};

describe("panel rules", () => {
  it("moves the mode by status changes", () => {
    const cases: [Parameters<typeof modeAfterStatus>, string][] = [
      [["capsule", "acting", "acting"], "capsule"],
      [["dialog", "done", "idle"], "capsule"],
      [["input", "done", "idle"], "input"],
      [["capsule", "acting", "waiting_answer"], "dialog"],
      [["capsule", "acting", "done"], "dialog"],
      [["capsule", "queued", "acting"], "capsule"],
    ];
    for (const [args, expected] of cases) expect(modeAfterStatus(...args)).toBe(expected);
    expect(modeAfterBodyClick("capsule", "idle")).toBe("input");
    expect(modeAfterBodyClick("capsule", "acting")).toBe("dialog");
    expect(modeAfterBodyClick("dialog", "idle")).toBe("dialog");
    // Listening or offline has no task card to open: the composer.
    expect(modeAfterBodyClick("capsule", "offline")).toBe("input");
  });

  it("shows the followed, selected or new task; a dismissed finished task as idle", () => {
    expect(shownView(state, { kind: "follow" }, null).view.status).toBe("done");
    expect(shownView(state, { kind: "follow" }, "ta").view).toBe(IDLE_VIEW);
    expect(shownView(state, { kind: "chat", chatId: "b" }, "ta").view.status).toBe("acting");
    expect(shownView(state, { kind: "new" }, null).view).toBe(IDLE_VIEW);
    expect(shownView(null, { kind: "follow" }, null).chatId).toBeNull();
  });

  it("counts two presses 300 ms and 5 px apart as a double press, 7 px apart not", () => {
    const first = { x: 0, y: 0, at: 1000 };
    expect(isDoublePress(first, { x: 3, y: 4, at: 1300 })).toBe(true);
    expect(isDoublePress(first, { x: 7, y: 0, at: 1300 })).toBe(false);
    expect(isDoublePress(first, { x: 0, y: 0, at: 1500 })).toBe(false);
    expect(isDoublePress(null, first)).toBe(false);
  });

  it("picks the examples by the foreground window's application and title", () => {
    const cases: [PanelState["context"], ReturnType<typeof suggestionKind>][] = [
      [{ appName: "LibreOffice Calc", windowTitle: "Отчёт.XLSX" }, "table"],
      [{ appName: "gnome-text-editor", windowTitle: "выгрузка.csv" }, "table"],
      [{ appName: "Numbers" }, "table"],
      [{ appName: "Редактор", windowTitle: "Сводная Таблица" }, "table"],
      // The order of the rule decides: a spreadsheet in a browser tab is table work.
      [{ appName: "Firefox", windowTitle: "budget.xls — Online" }, "table"],
      [{ appName: "Evince", windowTitle: "Договор.PDF" }, "document"],
      [{ appName: "Microsoft Word", windowTitle: "" }, "document"],
      [{ appName: "Writer", windowTitle: "Новый документ" }, "document"],
      [{ appName: "Google Chrome", windowTitle: "Новости" }, "browser"],
      [{ appName: "Yandex", windowTitle: "Браузер" }, "browser"],
      [{ appName: "Nautilus", windowTitle: "Проводник" }, "folder"],
      [{ appName: "Terminal", windowTitle: "bash" }, null],
      // The name and the title are joined with a blank: no marker forms across the seam.
      [{ appName: "ex", windowTitle: "cel" }, null],
      [null, null],
    ];
    for (const [context, expected] of cases) expect(suggestionKind(context), JSON.stringify(context)).toBe(expected);
  });

  it("offers the update only while no task is unfinished; the dot also needs the idle view", () => {
    const idle: PanelState = {
      ...state,
      taskViews: {},
      view: IDLE_VIEW,
      taskId: null,
      chatId: null,
      overview: { active: 0, attention: 0 },
      update: { version: "2.1.0", installing: false },
    };
    const entry = (status: PanelState["tasks"][number]["status"]) => ({ chatId: "c", taskId: "t", title: "x", status, stage: "", needsAttention: false });
    const cases: [string, PanelState | null, boolean, boolean][] = [
      ["idle with an update", idle, true, true],
      ["no update", { ...idle, update: null }, false, false],
      ["no state yet", null, false, false],
      ["only finished tasks listed", { ...idle, tasks: [entry("completed"), entry("failed"), entry("stopped")] }, true, true],
      ["a queued task", { ...idle, tasks: [entry("queued")], overview: { active: 1, attention: 0 } }, false, false],
      ["a task waits for credits", { ...idle, tasks: [entry("waiting_credits")] }, false, false],
      ["the shown task acts", { ...idle, view: view("acting") }, false, false],
      ["the shown task is done, nothing else", { ...idle, view: view("done"), tasks: [entry("completed")] }, true, false],
    ];
    for (const [name, published, offer, dot] of cases) {
      expect(updateOffer(published) !== null, name).toBe(offer);
      expect(showsUpdateDot(published, published?.view.status ?? "idle"), name).toBe(dot);
    }
    expect(hasUnfinishedTask({ ...idle, overview: { active: 2, attention: 1 } })).toBe(true);
  });

  const entry = (chatId: string, status: PanelState["tasks"][number]["status"], needsAttention = false) => ({
    chatId,
    taskId: `t-${chatId}`,
    title: `Задача ${chatId}`,
    status,
    stage: "",
    needsAttention,
  });

  it("lists the tasks needing attention first and adds a selected chat the list lacks", () => {
    const listed: PanelState = {
      ...state,
      tasks: [entry("a", "running"), entry("b", "waiting_answer", true), entry("c", "queued"), entry("d", "waiting_permission", true)],
    };
    expect(selectorTasks(listed, { kind: "follow" }).map((task) => task.chatId)).toEqual(["b", "d", "a", "c"]);
    const chosen = selectorTasks({ ...listed, taskViews: { ...listed.taskViews, z: { taskId: "tz", view: view("done") } } }, { kind: "chat", chatId: "z" });
    expect(chosen.map((task) => task.chatId)).toEqual(["b", "d", "a", "c", "z"]);
    expect(chosen[4]).toMatchObject({ title: "t", status: null });
    expect(selectorTasks(listed, { kind: "chat", chatId: "c" })).toHaveLength(4);
    expect(selectorTasks(null, { kind: "new" })).toEqual([]);

    // The link leads to the first waiting task unless one of the waiting ones is already selected.
    const cases: [Parameters<typeof attentionLink>[1], string | null, string | null][] = [
      [{ kind: "new" }, null, "b"],
      [{ kind: "chat", chatId: "a" }, null, "b"],
      [{ kind: "chat", chatId: "d" }, null, null],
      [{ kind: "follow" }, "b", null],
      [{ kind: "follow" }, "a", "b"],
    ];
    for (const [selection, focused, expected] of cases)
      expect(attentionLink(listed, selection, focused)?.chatId ?? null, JSON.stringify(selection)).toBe(expected);
    expect(attentionLink({ ...listed, tasks: [entry("a", "running")] }, { kind: "new" }, null)).toBeNull();
  });

  it("routes a typed message to a new chat, the running task or the shown chat's next task", () => {
    const listed: PanelState = { ...state, tasks: [entry("b", "running")] };
    const cases: [string, Parameters<typeof typedTarget>[1], Parameters<typeof typedTarget>[2], Partial<ReturnType<typeof typedTarget>>][] = [
      ["new task chosen", { kind: "new" }, { view: view("acting"), chatId: "b", taskId: "tb" }, { mode: "new", chatId: null }],
      [
        "a running task takes a steer",
        { kind: "chat", chatId: "b" },
        { view: view("acting"), chatId: "b", taskId: "tb" },
        { mode: "steer", chatId: "b", taskId: "tb", title: "Задача b" },
      ],
      ["a question still steers", { kind: "chat", chatId: "b" }, { view: view("waiting_answer"), chatId: "b", taskId: "tb" }, { mode: "steer" }],
      [
        "a finished chat continues",
        { kind: "chat", chatId: "a" },
        { view: view("done"), chatId: "a", taskId: "ta" },
        { mode: "continue", chatId: "a", title: "t" },
      ],
      ["a focused empty chat starts anew", { kind: "follow" }, { view: IDLE_VIEW, chatId: "e", taskId: null }, { mode: "new", chatId: null }],
      ["nothing focused", { kind: "follow" }, { view: IDLE_VIEW, chatId: null, taskId: null }, { mode: "new" }],
    ];
    for (const [name, selection, shown, expected] of cases) expect(typedTarget(listed, selection, shown), name).toMatchObject(expected);
  });

  it("chooses the capsule's indicator and its one button by the shown status", () => {
    const idle: PanelState = { ...state, view: IDLE_VIEW, tasks: [], overview: { active: 0, attention: 0 } };
    const waiting: PanelState = { ...idle, tasks: [entry("b", "waiting_answer", true)], overview: { active: 1, attention: 1 } };
    const cases: [PanelState["view"]["status"], PanelState, ReturnType<typeof capsuleIndicator>, ReturnType<typeof capsuleButton>][] = [
      ["idle", idle, null, "dictate"],
      ["idle", waiting, "warning", "dictate"],
      ["waiting_answer", idle, "waiting", "dictate"],
      ["waiting_consequence", idle, "warning", "dictate"],
      ["acting", waiting, null, "stop"],
      ["understanding", idle, null, "stop"],
      ["queued", idle, null, "stop"],
      ["done", waiting, "done", "dictate"],
      ["error", idle, "error", "dictate"],
      ["offline", waiting, "offline", "dictate"],
    ];
    for (const [status, published, indicator, button] of cases) {
      expect(capsuleIndicator(status, published), status).toBe(indicator);
      expect(capsuleButton(status), status).toBe(button);
    }
  });

  it("lists the other unfinished tasks only", () => {
    const listed: PanelState = { ...state, tasks: [entry("a", "running"), entry("b", "completed"), entry("c", "queued"), entry("d", "failed")] };
    expect(otherUnfinished(listed, "a").map((task) => task.chatId)).toEqual(["c"]);
  });
});

describe("rejected answer carried into a composer draft", () => {
  const task = { chatId: "c1", taskId: "t1", title: "Собери отчёт", mode: "steer" as const };
  const other = { text: "про почту", target: { ...task, chatId: "c2" } };
  it.each([
    ["an absent draft", {}, "За июль"],
    ["a blank draft", { c1: { text: "  ", target: task } }, "За июль"],
    ["a typed draft", { c1: { text: "Добавь итоги", target: task } }, null],
  ])("%s of the target", (_name, drafts, carried) => {
    const next = carryRejectedAnswer({ ...drafts, c2: other }, draftKey(task), task, "За июль");
    expect(next?.c1?.text ?? null).toBe(carried);
    if (next !== null) expect(next.c2).toEqual(other);
  });
  it("keys a new task's draft as new, whatever chat the target names", () => {
    expect(draftKey({ chatId: null, taskId: null, title: null, mode: "new" })).toBe("new");
    expect(draftKey({ ...task, mode: "new" })).toBe("new");
    expect(draftKey(task)).toBe("c1");
  });
});

describe("a dictation's text", () => {
  it("joins the transcript and the unfinished phrase with single blanks", () => {
    expect(dictatedText(" Открой  калькулятор ", "и\tпосчитай")).toBe("Открой калькулятор и посчитай");
    expect(dictatedText("", "")).toBe("");
  });
  it.each([
    ["Новая задача: сделай отчёт", true, "сделай отчёт"],
    ["новая   задача — сделай отчёт", true, "сделай отчёт"],
    ["НОВАЯ ЗАДАЧА. Сделай отчёт", true, "Сделай отчёт"],
    ["New task, open the mail", true, "open the mail"],
    ["новая задача", true, ""],
    ["новая задача;", true, ""],
    ["новая задачами займись", false, "новая задачами займись"],
    ["это новая задача: отчёт", false, "это новая задача: отчёт"],
    ["new tasks list", false, "new tasks list"],
  ])("%j", (text, newTask, rest) => expect(voiceRetarget(text)).toEqual({ newTask, text: rest }));
});
