import { describe, expect, it } from "vitest";
import { IDLE_VIEW, type PanelState } from "../../lib/panel-protocol";
import { isDoublePress, modeAfterBodyClick, modeAfterStatus, shownView } from "./panel-logic";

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
});
