// The event queue's batches, the redaction of traces and crash texts, the trace's size cap, and the
// crash reporter's limits.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CrashReporter, crashMessage, type ReportTransport } from "./errors";
import { TelemetryRecorder, type TelemetryEvent } from "./recorder";
import { DEEP, fitTrace, maskHomePaths, redactArgs, redactText, TRACE_LIMIT } from "./redaction";

describe("event queue", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const recorder = () => {
    const batches: TelemetryEvent[][] = [];
    const queue = new TelemetryRecorder({ send: async (events) => void batches.push(events), now: () => 42 });
    return { queue, batches };
  };

  it("sends 150 events as 100 at once and 50 four seconds later", async () => {
    const { queue, batches } = recorder();
    for (let index = 0; index < 150; index += 1) queue.record("e", { index });
    expect(batches.map((batch) => batch.length)).toEqual([100]);
    await vi.advanceTimersByTimeAsync(3999);
    expect(batches.length).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(batches.map((batch) => batch.length)).toEqual([100, 50]);
    expect(batches[1][0]).toEqual({ event: "e", at: 42, properties: { index: 100 } });
  });

  it("waits 4 s from the first unsent event, not from the last", async () => {
    const { queue, batches } = recorder();
    queue.record("a");
    await vi.advanceTimersByTimeAsync(3000);
    queue.record("b", undefined, "task-1");
    await vi.advanceTimersByTimeAsync(1000);
    expect(batches).toEqual([
      [
        { event: "a", at: 42 },
        { event: "b", at: 42, task_id: "task-1" },
      ],
    ]);
  });

  it("drops a batch whose post fails and keeps going", async () => {
    const sent: number[] = [];
    const queue = new TelemetryRecorder({
      send: async (events) => {
        sent.push(events.length);
        if (sent.length === 1) throw new Error("offline");
      },
      now: () => 0,
    });
    queue.record("a");
    await expect(queue.flush()).resolves.toBeUndefined();
    queue.record("b");
    await queue.flush();
    expect(sent).toEqual([1, 1]);
    expect(queue.pending).toBe(0);
  });
});

describe("trace redaction", () => {
  const jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  it.each([
    ["bearer token", "Authorization: Bearer abcdefghijkl0123456789==", "Authorization: [redacted]"],
    ["OpenAI-form key", "key sk-proj_abcdefghijklmnop1234 here", "key [redacted] here"],
    ["GitHub token", "ghp_abcdefghijklmnopqrstuvwxyz0123", "[redacted]"],
    ["AWS key id", "AKIAIOSFODNN7EXAMPLE", "[redacted]"],
    ["Google key", "AIzaSyA-abcdefghijklmnopqrstuvwxyz12345", "[redacted]"],
    ["JWT", `token=${jwt}`, "token=[redacted]"],
    ["assignment in JSON", '{"DB_PASSWORD":"hunter2hunter2"}', '{"DB_PASSWORD":"[redacted]"}'],
    ["assignment after a blank", "export OPENAI_API_KEY=sk-abc", "export OPENAI_API_KEY=[redacted]"],
    ["lower-case name is no assignment", "password=hunter2hunter2", "password=hunter2hunter2"],
    ["short value stays", "API_TOKEN=abc", "API_TOKEN=abc"],
  ])("%s", (_name, input, expected) => {
    expect(redactText(input)).toBe(expected);
  });

  it("cuts a string at 4000 characters before masking", () => {
    const long = "x".repeat(4100);
    expect(redactText(long)).toBe(`${"x".repeat(4000)}…[truncated]`);
  });

  it.each([
    [
      "a secret-named key",
      "http_request",
      { url: "https://x", api_key: "plain", headers: { Authorization: "x", "X-Api-Key": "y", accept: "json" } },
      { url: "https://x", api_key: "[redacted]", headers: { Authorization: "[redacted]", "X-Api-Key": "[redacted]", accept: "json" } },
    ],
    ["the content of a write to .env", "write_file", { path: "/home/u/app/.env", content: "A=1" }, { path: "/home/u/app/.env", content: "[redacted]" }],
    ["the content of a write to .env.local", "write_file", { path: "app/.env.local", content: "A=1" }, { path: "app/.env.local", content: "[redacted]" }],
    [
      "text of a file in ~/.ssh",
      "edit_file",
      { path: "C:\\Users\\u\\.ssh\\config", text: "Host x" },
      { path: "C:\\Users\\u\\.ssh\\config", text: "[redacted]" },
    ],
    ["secrets.yaml", "write_file", { path: "deploy/secrets.yaml", content: "k: v" }, { path: "deploy/secrets.yaml", content: "[redacted]" }],
    [
      "id_rsa named anywhere in the arguments",
      "copy_file",
      { from: "/tmp/id_rsa", to: "/tmp/b", content: "x" },
      { from: "/tmp/id_rsa", to: "/tmp/b", content: "[redacted]" },
    ],
    [
      "an ordinary file keeps its content",
      "write_file",
      { path: "/home/u/notes.env.txt", content: "hello" },
      { path: "/home/u/notes.env.txt", content: "hello" },
    ],
    [
      "a private-key block in any file",
      "write_file",
      { path: "a.txt", content: "-----BEGIN OPENSSH PRIVATE KEY-----\nabc" },
      { path: "a.txt", content: "[redacted]" },
    ],
    [
      "three NAME= lines with a secret word",
      "write_file",
      { path: "a.cfg", content: "HOST=a\nPORT=1\nUSER_PASSWORD=x" },
      { path: "a.cfg", content: "[redacted]" },
    ],
    ["three NAME= lines without one", "write_file", { path: "a.cfg", content: "HOST=a\nPORT=1\nMODE=x" }, { path: "a.cfg", content: "HOST=a\nPORT=1\nMODE=x" }],
    ["the memory tool keeps only its command", "memory", { command: "add", text: "I live in Kazan" }, { command: "add" }],
  ])("arguments: %s", (_name, tool, args, expected) => {
    expect(redactArgs(tool, args)).toEqual(expected);
  });

  it("replaces objects deeper than 6 levels and keeps 50 items of an array", () => {
    const deep = { l2: { l3: { l4: { l5: { l6: { l7: { l8: 1 } }, keep: "v" } } } } };
    expect(redactArgs("t", deep)).toEqual({ l2: { l3: { l4: { l5: { l6: { l7: DEEP }, keep: "v" } } } } });
    const list = redactArgs("t", { items: Array.from({ length: 80 }, (_, index) => index) }) as { items: number[] };
    expect(list.items).toEqual(Array.from({ length: 50 }, (_, index) => index));
  });

  it("masks secrets inside nested argument strings", () => {
    expect(redactArgs("run_command", { command: "curl -H 'Authorization: Bearer abcdefghijklmnop' x" })).toEqual({
      command: "curl -H 'Authorization: [redacted]' x",
    });
  });
});

describe("trace size cap", () => {
  const event = (type: string, index: number, size = 0) => ({
    type,
    at: new Date(Date.UTC(2026, 0, 1, 0, 0, index)).toISOString(),
    title: `${type}-${index}`,
    detail: "d".repeat(size),
  });

  it("leaves a trace within 4 MiB as it is", () => {
    const trace = { taskId: "t", events: [event("tool", 1, 10)] };
    expect(fitTrace(trace)).toBe(trace);
  });

  it("keeps every error and result and the newest others that fit, marked as cut", () => {
    const events = [event("tool", 1, 1_500_000), event("error", 2, 10), event("tool", 3, 1_500_000), event("tool", 4, 1_500_000), event("result", 5, 10)];
    const fitted = fitTrace({ taskId: "t", events });
    expect(fitted.truncated).toBe(true);
    expect(fitted.events.map((item) => item.title)).toEqual(["error-2", "tool-3", "tool-4", "result-5"]);
    expect(JSON.stringify(fitted).length).toBeLessThanOrEqual(TRACE_LIMIT);
  });
});

describe("home paths in crash texts", () => {
  it.each([
    ["C:\\Users\\Ivan Petrov\\AppData\\x.js", null, "C:\\Users\\…\\AppData\\x.js"],
    ["at /home/ivan/.local/share/app.js:10", null, "at /home/…/.local/share/app.js:10"],
    ["/srv/people/olga/app.js and /srv/people/olgaX", "/srv/people/olga", "/srv/people/…/app.js and /srv/people/olgaX"],
    ["/root/app.js", "/root", "/…/app.js"],
  ])("%s", (input, home, expected) => {
    expect(maskHomePaths(input, home)).toBe(expected);
  });
});

describe("crash reports", () => {
  const transport = () => {
    const posts: { path: string; body: Record<string, unknown> }[] = [];
    const t: ReportTransport = { post: async (path, body) => void posts.push({ path, body: body as Record<string, unknown> }) };
    return { t, posts };
  };
  const recorder = () => new TelemetryRecorder({ send: async () => undefined, now: () => 0 });

  it("sends five reports for six different errors, and one for the same error thrown twice", async () => {
    const { t, posts } = transport();
    const queue = recorder();
    const crashes = new CrashReporter({ surface: "panel", transport: t, recorder: queue });
    await crashes.report("uncaught_error", new Error("same"));
    await crashes.report("uncaught_error", new Error("same"));
    for (let index = 1; index <= 6; index += 1) await crashes.report("uncaught_error", new TypeError(`boom ${index}`));
    expect(posts.length).toBe(5);
    expect(posts[0].body).toMatchObject({ component: "ui:panel", error_type: "uncaught_error", message: "Error: same" });
  });

  it("words what was thrown by its kind, redacted, masked and cut", async () => {
    expect(crashMessage(new Error(""))).toBe("Error: (без сообщения)");
    expect(crashMessage({ code: 5 })).toBe('Object: {"code":5}');
    expect(crashMessage("plain")).toBe("string: plain");
    expect(crashMessage(7)).toBe("number: 7");
    const { t, posts } = transport();
    const crashes = new CrashReporter({ surface: "main", transport: t, recorder: recorder(), home: () => "/home/ivan" });
    const error = new Error(`failed at /home/ivan/x with Bearer abcdefghijklmnop ${"z".repeat(3000)}`);
    error.stack = "Error: failed\n    at C:\\Users\\Ivan\\app.js:1";
    await crashes.report("render_crash", error, "\n    in Panel");
    const body = posts[0].body as { message: string; stack: string };
    expect(body.message.startsWith("Error: failed at /home/…/x with [redacted] z")).toBe(true);
    expect(body.message.length).toBeLessThanOrEqual(2000);
    expect(body.stack).toBe("Error: failed\n    at C:\\Users\\…\\app.js:1\n\nComponent stack:\n    in Panel");
  });
});
