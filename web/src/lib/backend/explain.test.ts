// Explained errors: local texts first, the explainer raced against its timer, no local paths sent, cached answers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../fake-ipc";
import { clearExplanationsForTests, explainError, redactPaths } from "./explain";

let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
  clearExplanationsForTests();
});

afterEach(() => {
  remove();
  vi.useRealTimers();
});

describe("explainError", () => {
  it("a known error is answered locally without asking the backend", async () => {
    expect(await explainError({ code: "timeout", message: "x", status: 0 }, "files")).toBe("Сервер НИВОРЫ не ответил вовремя.");
    expect(fake.calls).toHaveLength(0);
  });

  it("sends the diagnostic without local paths or user names and caches the presentable answer", async () => {
    fake.reply("api_request", { text: "Файл занят — закройте его и попробуйте снова." });
    const error = new Error("cannot rename /home/ivan/Документы/отчёт.xlsx to C:\\Users\\Ivan\\Desktop\\x.xlsx: code 17");
    const first = await explainError(error, "files", "rename");
    expect(first).toBe("Файл занят — закройте его и попробуйте снова.");
    const body = fake.argsOf("api_request")[0]?.body as Record<string, unknown>;
    expect(fake.argsOf("api_request")[0]?.path).toBe("/errors/explain");
    expect(body).toEqual({ code: null, message: "Error: cannot rename <path> to <path>: code 17", surface: "files", action: "rename" });
    expect(JSON.stringify(body)).not.toMatch(/ivan/i);
    // Another path, same shape: served from the cache.
    expect(await explainError(new Error("cannot rename /home/olga/a.xlsx to C:\\Users\\Olga\\b.xlsx: code 18"), "files", "rename")).toBe(first);
    expect(fake.argsOf("api_request")).toHaveLength(1);
  });

  it.each([
    ["a technical answer", () => ({ text: "HTTP 500 from provider" })],
    ["a failing explainer", () => Promise.reject({ code: "network_unavailable", message: "x", status: 0 })],
  ])("%s falls back to the generic sentence", async (_name, handler) => {
    fake.handle("api_request", handler);
    expect(await explainError(new Error("something odd"), "update")).toBe("Не получилось из-за внутренней ошибки.");
  });

  it("a value that cannot be written as JSON still gets the local text", async () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    fake.fail("api_request", { code: "network_unavailable", message: "x", status: 0 });
    expect(await explainError(circular, "files")).toBe("Не получилось из-за внутренней ошибки.");
    expect(fake.argsOf("api_request")[0]?.body).toMatchObject({ code: null, message: "[object Object]" });
  });

  it("an explainer slower than the time-out yields the local text", async () => {
    vi.useFakeTimers();
    fake.handle("api_request", () => new Promise((resolve) => setTimeout(() => resolve({ text: "Поздно." }), 10_000)));
    const result = explainError(new Error("odd"), "update");
    await vi.advanceTimersByTimeAsync(4000);
    expect(await result).toBe("Не получилось из-за внутренней ошибки.");
  });
});

describe("redactPaths", () => {
  it.each([
    ["/home/anna/file.txt", "<path>"],
    ["см. C:\\Users\\Anna\\AppData\\x.log", "см. <path>"],
    ["~/Документы/план.docx", "<path>"],
    // A profile folder whose name holds a blank is taken whole, not cut at the blank.
    ["C:\\Users\\Ivan Petrov\\Desktop\\отчёт.xlsx: занят", "<path>: занят"],
    ["/home/Ivan Petrov/Документы/план.docx не найден", "<path> не найден"],
    ["/Users/ivan/Library/x.plist", "<path>"],
    ["C:/Users/ivan/Desktop/a.txt", "<path>"],
    ["\\\\?\\C:\\Users\\ivan\\a.txt", "<path>"],
    ["\\\\server\\share\\ivan\\a.txt", "<path>"],
    ["открыть file:///home/ivan/a.txt", "открыть <path>"],
    // The name the profile folder gives away is blanked wherever else it stands.
    ["/home/ivan/a.txt belongs to ivan, not to ivanova", "<path> belongs to <user>, not to ivanova"],
    ["https://example.com/a/b", "https://example.com/a/b"],
    ["1/2 done", "1/2 done"],
    ["и/или", "и/или"],
  ])("%s -> %s", (text, redacted) => {
    expect(redactPaths(text)).toBe(redacted);
  });
});
