import { describe, expect, it, vi } from "vitest";
import { IntentRouter, type RouteActions } from "./router";

const texts = { writeCommand: "w", taskUnavailable: "u", writeAmendment: "a", taskChanged: "c", acceptFailed: "f" };

function actions(overrides: Partial<RouteActions> = {}): RouteActions {
  return {
    chatExists: (chatId) => chatId === "known",
    taskOf: (chatId) => (chatId === "known" ? "t1" : null),
    submit: vi.fn((_text, chatId) => ({ chatId: chatId ?? "new-chat", taskId: "t9" })),
    steer: vi.fn(() => "accepted" as const),
    stop: vi.fn(),
    openMain: vi.fn(),
    hidden: vi.fn(),
    track: vi.fn(),
    ...overrides,
  };
}

describe("intent router", () => {
  it("starts one task for an intent id delivered twice and answers the same result", () => {
    const a = actions();
    const router = new IntentRouter(a, () => texts);
    const intent = { kind: "submit", id: "i1", chatId: null, text: "  сделай отчёт ", source: "text", context: null };
    const first = router.route(intent);
    expect(router.route(intent)).toBe(first);
    expect(first).toEqual({ status: "accepted", chatId: "new-chat", taskId: "t9" });
    expect(a.submit).toHaveBeenCalledTimes(1);
    expect(a.submit).toHaveBeenCalledWith("сделай отчёт", null, null, "text");
  });

  it("refuses blank texts, unknown chats and a steer at a changed task", () => {
    const router = new IntentRouter(actions(), () => texts);
    const cases: [Record<string, unknown>, string | undefined][] = [
      [{ kind: "submit", text: " ", chatId: null }, "w"],
      [{ kind: "submit", text: "x", chatId: "gone" }, "u"],
      [{ kind: "steer", text: "", chatId: "known", taskId: "t1" }, "a"],
      [{ kind: "steer", text: "x", chatId: "known", taskId: "t0" }, "c"],
      [{ kind: "mystery" }, "f"],
    ];
    for (const [intent, message] of cases) expect(router.route(intent)).toEqual({ status: "rejected", message });
  });

  it("turns a thrown action into a rejection", () => {
    const router = new IntentRouter(actions({ submit: () => { throw new Error("boom"); } }), () => texts);
    expect(router.route({ kind: "submit", id: "x", text: "go", chatId: null })).toEqual({ status: "rejected", message: "f" });
  });

  it("stops a known chat and opens the main window", () => {
    const a = actions();
    const router = new IntentRouter(a, () => texts);
    router.route({ kind: "stop", chatId: "known" });
    router.route({ kind: "stop", chatId: "unknown" });
    router.route({ kind: "open-main", chatId: "known" });
    expect(a.stop).toHaveBeenCalledTimes(1);
    expect(a.openMain).toHaveBeenCalledWith("known");
  });
});
