// The rating and the problem report of a finished task, which tasks ask for a rating in words, and the credits notes under a card.
import { describe, expect, it } from "vitest";
import type { Chat, ChatTask } from "./chats";
import { creditsNote } from "./cards";
import { labelledRatingTasks, sendProblemReport, sendRating, type ReportBackend } from "./reports";

function task(id: string, extra: Partial<ChatTask> = {}): ChatTask {
  return {
    id,
    title: "",
    request: "сделай",
    amendments: [],
    plan: [],
    logs: [],
    events: [],
    toolCalls: [],
    provider: "gw",
    model: "m",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: "2026-12-17T09:00:00Z",
    status: "completed",
    artifacts: [],
    ...extra,
  };
}

function chat(id: string, tasks: ChatTask[]): Chat {
  return {
    id,
    title: id,
    titleSource: "local",
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: "2026-12-01T00:00:00Z",
    messages: tasks.map((item, index) => ({ id: `${id}-${index}`, role: "assistant" as const, content: "", createdAt: "2026-12-01T00:00:00Z", task: item })),
  };
}

function recorder(options: { failPost?: string; key?: string | null } = {}) {
  const posts: { path: string; body: any }[] = [];
  const uploads: { taskId: string; trace: any }[] = [];
  const events: { event: string; props?: Record<string, unknown> }[] = [];
  const backend: ReportBackend = {
    post: async (path, body) => {
      posts.push({ path, body });
      if (path === options.failPost) throw new Error("HTTP 503");
      return {};
    },
    upload: async (taskId, json) => {
      uploads.push({ taskId, trace: JSON.parse(json) });
      return options.key === undefined ? "traces/t1.json" : options.key;
    },
  };
  const deps = {
    backend,
    track: (event: string, props?: Record<string, unknown>) => void events.push({ event, props }),
    now: () => new Date("2026-12-17T10:00:00Z"),
  };
  return { deps, posts, uploads, events };
}

describe("which tasks ask for a rating in words", () => {
  it("the three earliest finished by finish time across chats, neither stopped nor running ones", () => {
    const chats = [
      chat("a", [task("late", { finishedAt: "2026-12-05T00:00:00Z" }), task("stopped", { status: "stopped", finishedAt: "2026-11-01T00:00:00Z" })]),
      chat("b", [
        task("second", { status: "failed", finishedAt: "2026-12-02T00:00:00Z" }),
        task("running", { status: "running" }),
        task("first", { finishedAt: "2026-12-01T10:00:00+03:00" }),
      ]),
      chat("c", [task("third", { finishedAt: "2026-12-03T00:00:00Z" })]),
    ];
    expect([...labelledRatingTasks(chats)].sort()).toEqual(["first", "second", "third"]);
  });

  it("finish times are compared as instants, not as text", () => {
    // 23:30 at +00:00 is later than 01:00 the next day at +03:00 (22:00 UTC).
    const chats = [chat("a", [task("utc", { finishedAt: "2026-12-01T23:30:00Z" }), task("moscow", { finishedAt: "2026-12-02T01:00:00+03:00" })])];
    expect([...labelledRatingTasks(chats, 1)]).toEqual(["moscow"]);
  });
});

describe("rating", () => {
  it("a thumbs down with a reason and a comment is posted, recorded and kept in the task", async () => {
    const { deps, posts, events } = recorder();
    const outcome = await sendRating(deps, "t1", "negative", "wrong_result", "  цифры не те  ");
    expect(posts).toEqual([{ path: "/telemetry/feedback", body: { task_id: "t1", feedback: "negative", reason: "wrong_result", comment: "цифры не те" } }]);
    expect(events).toEqual([{ event: "feedback_negative", props: { reason: "wrong_result" } }]);
    expect(outcome).toEqual({ feedback: { rating: "negative", reason: "wrong_result", comment: "цифры не те", sentAt: "2026-12-17T10:00:00.000Z" } });
  });

  it("a thumbs up sends null reason and comment", async () => {
    const { deps, posts } = recorder();
    await sendRating(deps, "t1", "positive");
    expect(posts[0].body).toEqual({ task_id: "t1", feedback: "positive", reason: null, comment: null });
  });

  it("a failed post changes nothing and sends one error report of the rating bar", async () => {
    const { deps, posts, events } = recorder({ failPost: "/telemetry/feedback" });
    const outcome = await sendRating(deps, "t1", "positive");
    expect(outcome).toEqual({ error: "HTTP 503" });
    expect(events).toEqual([]);
    expect(posts[1]).toEqual({
      path: "/telemetry/error",
      body: { component: "FeedbackBar", error_type: "feedback_failed", message: "HTTP 503", task_id: "t1" },
    });
  });
});

describe("problem report", () => {
  const reported = task("t1", {
    status: "failed",
    request: "отправь отчёт, ключ sk-abcdefghijklmnopqrstuv",
    logs: [
      { id: "l1", at: "2026-12-17T09:00:02Z", kind: "tool", title: "write_file" },
      { id: "l2", at: "2026-12-17T09:00:03Z", kind: "error", title: "Сбой записи", detail: "нет места" },
      { id: "l3", at: "2026-12-17T09:00:01Z", kind: "plan", title: "План" },
    ],
    toolCalls: [
      {
        call: { id: "c1", name: "write_file", args: { path: "/w/a.txt", token: "Bearer abcdefghijklmnopqrstuvwxyz" } },
        result: { ok: false, error: "нет места" },
        durationMs: 7,
      },
    ],
  });

  it("uploads the trace with the report, then posts the report naming the uploaded object", async () => {
    const { deps, posts, uploads, events } = recorder();
    const outcome = await sendProblemReport(deps, reported, "  Файл не появился  ");
    expect(uploads).toHaveLength(1);
    const trace = uploads[0].trace;
    expect(trace.report).toEqual({ message: "Файл не появился", sentAt: "2026-12-17T10:00:00.000Z" });
    // Tool and observation logs are left out; the rest come by time, the tool calls stamped at building.
    expect(trace.events.map((event: { type: string }) => event.type)).toEqual(["plan", "error", "tool"]);
    expect(trace.toolCallsCount).toBe(1);
    // Secrets never leave the machine in a report.
    expect(JSON.stringify(trace)).not.toMatch(/sk-abcdef|Bearer abcdef/);
    expect(posts).toEqual([{ path: "/telemetry/report", body: { task_id: "t1", message: "Файл не появился", object_key: "traces/t1.json" } }]);
    expect(events).toEqual([{ event: "problem_report_sent", props: { has_message: true } }]);
    expect(outcome).toEqual({ problemReport: { sentAt: "2026-12-17T10:00:00.000Z" }, traceObjectKey: "traces/t1.json" });
  });

  it("sends an api_key argument and the content written to an .env file as [redacted]", async () => {
    const { deps, uploads } = recorder();
    const secretive = task("t2", {
      toolCalls: [
        { call: { id: "c1", name: "http_get", args: { url: "https://api.example", api_key: "plain-key-value" } }, result: { ok: true }, durationMs: 1 },
        { call: { id: "c2", name: "write_file", args: { path: "/home/u/app/.env", content: "DB=postgres://x" } }, result: { ok: true }, durationMs: 1 },
      ],
    });
    await sendProblemReport(deps, secretive, "");
    const args = uploads[0].trace.events.map((event: { args?: unknown }) => event.args);
    expect(args).toEqual([
      { url: "https://api.example", api_key: "[redacted]" },
      { path: "/home/u/app/.env", content: "[redacted]" },
    ]);
  });

  it("a failed post fails the report, so that the dialog can offer to send again", async () => {
    const { deps, events } = recorder({ failPost: "/telemetry/report" });
    await expect(sendProblemReport(deps, reported, "")).rejects.toThrow("HTTP 503");
    expect(events).toEqual([]);
  });
});

describe("credits notes under a task card", () => {
  const now = Date.parse("2026-12-17T10:00:00Z");
  it.each([
    [
      "waiting with nothing available: out of credits",
      task("t", { status: "waiting_credits", creditsWait: { code: "insufficient_credits", message: "", available: 0, since: "" } }),
      "outOfCredits",
    ],
    [
      "waiting with a reserve left: paused",
      task("t", { status: "waiting_credits", creditsWait: { code: "reserve", message: "", available: 12, since: "" } }),
      "paused",
    ],
    [
      "refunded with credits",
      task("t", { status: "failed", creditsRefund: { reason: "provider_error", state: "refunded", credits: 40 } as never }),
      "refunded",
    ],
    ["a refund that was refused says nothing", task("t", { status: "failed", creditsRefund: { reason: "provider_error", state: "refused" } as never }), null],
    ["finished at own expense 10 minutes ago", task("t", { creditsWrittenOff: 30, finishedAt: "2026-12-17T09:50:00Z" }), "ownExpense"],
    ["finished at own expense 20 minutes ago: gone", task("t", { creditsWrittenOff: 30, finishedAt: "2026-12-17T09:40:00Z" }), null],
    ["an ordinary completed task", task("t", { finishedAt: "2026-12-17T09:59:00Z" }), null],
  ])("%s", (_name, item, expected) => expect(creditsNote(item, now)).toBe(expected));
});
