// The window attention rule: a new wait while the window is out of sight asks once; no wait clears.
import { describe, expect, it } from "vitest";
import { ATTENTION_FAILED, WindowAttention, type AttentionWait, type AttentionWindow } from "./attention";

function fakeWindow(state: { away: boolean; visible: boolean; fail?: string }) {
  const calls: string[] = [];
  const step = (name: string) => () => {
    calls.push(name);
    return state.fail === name ? Promise.reject(new Error("window not found")) : Promise.resolve();
  };
  const window: AttentionWindow = {
    away: () => state.away,
    visible: () => Promise.resolve(state.visible),
    show: step("show"),
    unminimize: step("unminimize"),
    request: step("request"),
    clear: step("clear"),
    log: (message) => calls.push(`log ${message}`),
  };
  return { window, calls };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
const wait = (fields: Partial<AttentionWait> = {}): AttentionWait => ({
  kind: "permission",
  chatId: "c1",
  callId: "call-1",
  step: 0,
  fromPanel: false,
  fromPhone: false,
  ...fields,
});

describe("window attention", () => {
  it("asks once per new wait while away, and clears once nothing waits", async () => {
    const state = { away: true, visible: false };
    const { window, calls } = fakeWindow(state);
    const attention = new WindowAttention(window);
    attention.update([wait()]);
    attention.update([wait()]);
    await settle();
    expect(calls).toEqual(["show", "unminimize", "request"]);

    // A second question step of the same call is a new wait; the window is visible by now.
    calls.length = 0;
    state.visible = true;
    attention.update([wait(), wait({ kind: "question", step: 1 })]);
    await settle();
    expect(calls).toEqual(["unminimize", "request"]);

    calls.length = 0;
    attention.update([]);
    attention.update([]);
    await settle();
    expect(calls).toEqual(["clear"]);
  });

  it.each([
    ["the panel handles the task", { fromPanel: true }],
    ["the task came from the phone", { fromPhone: true }],
  ])("does not show a hidden window when %s, but still asks for attention", async (_, fields) => {
    const { window, calls } = fakeWindow({ away: true, visible: false });
    new WindowAttention(window).update([wait(fields)]);
    await settle();
    expect(calls).toEqual(["unminimize", "request"]);
  });

  it("leaves a window the person is looking at alone, and has nothing to clear then", async () => {
    const state = { away: false, visible: true };
    const { window, calls } = fakeWindow(state);
    const attention = new WindowAttention(window);
    attention.update([wait()]);
    // The person leaves while the same wait stays open: it is not new any more.
    state.away = true;
    attention.update([wait()]);
    attention.update([]);
    await settle();
    expect(calls).toEqual([]);
  });

  it("logs a failed request and still clears later", async () => {
    const { window, calls } = fakeWindow({ away: true, visible: true, fail: "unminimize" });
    const attention = new WindowAttention(window);
    attention.update([wait()]);
    await settle();
    expect(calls).toEqual(["unminimize", `log ${ATTENTION_FAILED}: window not found`]);
    attention.update([]);
    await settle();
    expect(calls.at(-1)).toBe("clear");
  });
});
