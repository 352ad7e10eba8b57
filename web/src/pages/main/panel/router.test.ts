import { describe, expect, it, vi } from "vitest";
import { IntentRouter, type RouteActions } from "./router";

const texts = {
  writeCommand: "w",
  taskUnavailable: "u",
  writeAmendment: "a",
  taskChanged: "c",
  questionClosed: "q",
  questionAnswered: "qa",
  acceptFailed: "f",
};

function actions(overrides: Partial<RouteActions> = {}): RouteActions {
  return {
    chatExists: (chatId) => chatId === "known",
    taskOf: (chatId) => (chatId === "known" ? "t1" : null),
    focusedChat: () => "known",
    submit: vi.fn(async (_text: string, chatId: string | null) => ({ chatId: chatId ?? "new-chat", taskId: "t9" })),
    steer: vi.fn(() => "accepted" as const),
    openQuestion: (chatId) => (chatId === "known" ? "ask-1" : null),
    answer: vi.fn(() => true),
    openPermission: (chatId) => (chatId === "known" ? "perm-1" : null),
    decide: vi.fn(),
    stop: vi.fn(),
    undo: vi.fn(async () => undefined),
    openMain: vi.fn(),
    hidden: vi.fn(),
    installUpdate: vi.fn(),
    track: vi.fn(),
    ...overrides,
  };
}

describe("intent router", () => {
  it("starts one task for an intent id delivered twice, also while the first is still starting, and answers the same result", async () => {
    const a = actions();
    const router = new IntentRouter(a, () => texts);
    const intent = { kind: "submit", id: "i1", chatId: null, text: "  сделай отчёт ", source: "text", context: null };
    const first = router.route(intent);
    const second = router.route(intent);
    expect(await first).toEqual({ status: "accepted", chatId: "new-chat", taskId: "t9" });
    expect(await second).toBe(await first);
    expect(await router.route(intent)).toBe(await first);
    expect(a.submit).toHaveBeenCalledTimes(1);
    expect(a.submit).toHaveBeenCalledWith("сделай отчёт", null, null, "text");
  });

  it("refuses blank texts, unknown chats, a steer at a changed task and closed questions", async () => {
    const router = new IntentRouter(actions(), () => texts);
    const cases: [Record<string, unknown>, string | undefined][] = [
      [{ kind: "submit", text: " ", chatId: null }, "w"],
      [{ kind: "submit", text: "x", chatId: "gone" }, "u"],
      [{ kind: "steer", text: "", chatId: "known", taskId: "t1" }, "a"],
      [{ kind: "steer", text: "x", chatId: "known", taskId: "t0" }, "c"],
      [{ kind: "answer", chatId: "known", questionId: "ask-0", answers: { "?": "да" } }, "q"],
      [{ kind: "answer", chatId: "other", questionId: "ask-1", answers: { "?": "да" } }, "q"],
      [{ kind: "mystery" }, "f"],
    ];
    for (const [intent, message] of cases) expect(await router.route(intent), JSON.stringify(intent)).toEqual({ status: "rejected", message });
  });

  it("passes the chat surface's refusal on, and turns a thrown action into a rejection", async () => {
    const refused = new IntentRouter(actions({ submit: async () => ({ rejected: "Задача уже идёт" }) }), () => texts);
    expect(await refused.route({ kind: "submit", text: "go", chatId: "known" })).toEqual({ status: "rejected", message: "Задача уже идёт" });
    const router = new IntentRouter(
      actions({
        submit: () => {
          throw new Error("boom");
        },
      }),
      () => texts,
    );
    expect(await router.route({ kind: "submit", id: "x", text: "go", chatId: null })).toEqual({ status: "rejected", message: "f" });
  });

  it("answers the open question of the focused chat and refuses an answer the question did not take", async () => {
    const a = actions();
    const router = new IntentRouter(a, () => texts);
    expect(await router.route({ kind: "answer", id: "a1", chatId: null, questionId: "ask-1", answers: { "Какой год?": "2025" } })).toEqual({
      status: "accepted",
      chatId: "known",
    });
    expect(a.answer).toHaveBeenCalledWith("known", { "Какой год?": "2025" });
    const late = new IntentRouter(actions({ answer: () => false }), () => texts);
    expect(await late.route({ kind: "answer", chatId: "known", answers: {} })).toEqual({ status: "rejected", message: "qa" });
  });

  it("decides only the open permission it names", async () => {
    const a = actions();
    const router = new IntentRouter(a, () => texts);
    await router.route({ kind: "decision", chatId: "known", permissionId: "perm-0", allowed: true });
    await router.route({ kind: "decision", chatId: "other", permissionId: "perm-1", allowed: true });
    expect(a.decide).not.toHaveBeenCalled();
    await router.route({ kind: "decision", chatId: "known", permissionId: "perm-1", allowed: false });
    expect(a.decide).toHaveBeenCalledWith("known", false, false);
  });

  it("stops and undoes in a known chat and opens the main window", async () => {
    const a = actions();
    const router = new IntentRouter(a, () => texts);
    await router.route({ kind: "stop", chatId: "known" });
    await router.route({ kind: "stop", chatId: "unknown" });
    await router.route({ kind: "undo", chatId: "known" });
    await router.route({ kind: "open-main", chatId: "known" });
    expect(a.stop).toHaveBeenCalledTimes(1);
    expect(a.undo).toHaveBeenCalledWith("known");
    expect(a.openMain).toHaveBeenCalledWith("known", undefined);
  });
});
