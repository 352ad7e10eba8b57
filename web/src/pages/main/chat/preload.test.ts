import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const calls: string[] = [];
let headsAnswer: (value: unknown) => void = () => undefined;

vi.mock("../../../lib/wrappers", () => ({
  chatStoreHeads: () => {
    calls.push("heads");
    return new Promise((resolve) => (headsAnswer = resolve));
  },
  chatStoreRead: async (ids: string[]) => {
    calls.push(`read ${ids.join(",")}`);
    return ids.map((id) =>
      JSON.stringify({
        id,
        title: "Отчёт",
        titleSource: "user",
        createdAt: "2026-01-01T00:00:00Z",
        updatedAt: "2026-01-02T00:00:00Z",
        messages: [{ id: `${id}-m`, role: "user", content: "привет", createdAt: "2026-01-01T00:00:00Z" }],
      }),
    );
  },
  chatStoreWrite: async () => undefined,
  chatStoreIndex: async () => undefined,
  sessionPrune: async () => undefined,
  traceUiNote: () => undefined,
}));

const { preloadChats } = await import("./preload");
const { ACTIVE_CHAT_KEY } = await import("./chats");

const head = (id: string, day: number) => ({
  id,
  title: `Чат ${id}`,
  titleSource: "user",
  createdAt: `2026-01-0${day}T00:00:00Z`,
  updatedAt: `2026-01-0${day}T00:00:00Z`,
});

describe("preloadChats", () => {
  beforeEach(() => {
    calls.length = 0;
    localStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("asks for the chat shown last beside the heads, and its store takes that answer instead of asking again", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    localStorage.setItem(ACTIVE_CHAT_KEY, "b");
    const loading = preloadChats();
    await Promise.resolve();
    expect(calls).toEqual(["read b", "heads"]);
    headsAnswer([head("a", 3), head("b", 2)]);
    const store = await loading;
    expect(store.activeChatId).toBe("b");
    expect(store.isPending("b")).toBe(false);
    expect(store.getChat("b")?.messages.map((message) => message.content)).toEqual(["привет"]);
    expect(calls).toEqual(["read b", "heads"]);
  });

  it("reads the shown chat after the heads when the one shown last is gone", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    localStorage.setItem(ACTIVE_CHAT_KEY, "gone");
    const loading = preloadChats();
    await Promise.resolve();
    headsAnswer([head("a", 3)]);
    const store = await loading;
    expect(store.activeChatId).toBe("a");
    expect(store.isPending("a")).toBe(false);
    expect(calls).toEqual(["read gone", "heads", "read a"]);
  });
});
