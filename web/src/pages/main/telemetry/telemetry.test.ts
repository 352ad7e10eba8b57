// Task reports and the end of a task, and the page session with the previous run's exit.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { AgentTask, ToolCallRecord, ToolResult } from "../../../engine/contract";
import type { ReportTransport } from "../../../lib/telemetry/errors";
import { TaskFinalizer } from "./finalize";
import { LIVE_SESSION_KEY, REPORTED_EXIT_KEY, startPageSession } from "./page-session";
import { failureClass, finishEvents, taskReportBody, toolErrorType } from "./task-report";

function task(fields: Partial<AgentTask> & { interruptedAt?: string } = {}): AgentTask & { interruptedAt?: string } {
  return {
    id: "t1",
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
    startedAt: "2026-12-17T09:00:00.000Z",
    finishedAt: "2026-12-17T09:00:10.000Z",
    status: "completed",
    artifacts: [],
    ...fields,
  };
}

const call = (name: string, ok: boolean, error?: string, errorCode?: ToolResult["errorCode"]): ToolCallRecord => ({
  call: { id: `c-${name}`, name, args: {} },
  result: { ok, ...(error === undefined ? {} : { error }), ...(errorCode === undefined ? {} : { errorCode }) },
  durationMs: 5,
});

describe("task report", () => {
  it.each([
    ["completed", task(), { status: "completed" }],
    [
      "failed",
      task({ status: "failed", diagnostic: "provider_error: модель не ответила" }),
      { status: "failed", error_message: "provider_error: модель не ответила" },
    ],
    [
      "failed by closing the app",
      task({ status: "failed", interruptedAt: "2026-12-17T10:00:00Z", summary: "прервалась" }),
      { status: "stopped", stop_reason: "interrupted" },
    ],
    ["stopped by the user", task({ status: "stopped", stopReason: "user" }), { status: "stopped", stop_reason: "user" }],
    ["stopped for credits", task({ status: "stopped", stopReason: "credits" }), { status: "stopped", stop_reason: "credits" }],
  ])("%s", (_name, given, expected) => {
    const body = taskReportBody(given)!;
    expect({
      status: body.status,
      ...(body.stop_reason ? { stop_reason: body.stop_reason } : {}),
      ...(body.error_message ? { error_message: body.error_message } : {}),
    }).toEqual(expected);
    expect(body.duration_ms).toBe(10_000);
  });

  it.each(["running", "planning", "waiting_credits", "waiting_permission", "queued"] as const)("sends nothing for a %s task", (status) => {
    expect(taskReportBody(task({ status }))).toBeNull();
    expect(finishEvents(task({ status }))).toEqual([]);
  });

  it("puts the error message through the trace redaction and cuts it at 500, never for a finance task", () => {
    const secret = `failed with Bearer abcdefghijklmnopqr at /x ${"y".repeat(600)}`;
    const body = taskReportBody(task({ status: "failed", diagnostic: secret }))!;
    expect(body.error_message!.startsWith("failed with [redacted] at /x y")).toBe(true);
    expect(body.error_message!.length).toBe(500);
    expect(taskReportBody(task({ status: "failed", diagnostic: "счёт 5000 ₽", toolCalls: [call("finance_add", true)] }))!.error_message).toBeUndefined();
  });

  it("lists at most 500 tool calls", () => {
    const body = taskReportBody(task({ toolCalls: Array.from({ length: 600 }, () => call("read_file", true)) }))!;
    expect(body.tool_calls_count).toBe(600);
    expect(body.tool_calls.length).toBe(500);
  });

  it.each([
    [call("x", false, "anything", "outside_workspace"), "outside_workspace"],
    [call("x", false, "Пользователь не разрешил действие", "permission_denied"), "permission_denied"],
    [call("x", false, "Не найдено", "not_found"), "not_found"],
    [call("x", false, "Книга повреждена", "parse_failed"), "parse_failed"],
    [call("x", false, "Идентичный неуспешный вызов заблокирован", "repeated_failure"), "repeated_failure"],
    // Without a code the words are not read: a kept record of before codes, or a page tool's failure.
    [call("x", false, "ENOENT: no such file"), "tool_error"],
    [call("x", false, "Timeout after 30 s"), "tool_error"],
    [call("x", false, "что-то сломалось"), "tool_error"],
    [call("x", false, ""), "unknown"],
    [call("x", true), undefined],
  ])("error type of %j", (record, expected) => {
    expect(toolErrorType(record)).toBe(expected);
  });

  it.each([
    [task({ status: "failed", failureCode: "context_length_exceeded" }), "context"],
    [task({ status: "failed", toolCalls: [call("x", false, "Пользователь не разрешил действие", "permission_denied")] }), "permission"],
    [task({ status: "failed", events: [{ id: "e", kind: "credits_wait_started", at: "2026-12-17T09:00:01Z" }] }), "limit"],
    [task({ status: "failed", failureCode: "daily_cost_limit" }), "limit"],
    [task({ status: "failed", failureCode: "provider_error" }), "model"],
    [task({ status: "failed", failureCode: "model_reply", diagnostic: "Ответы модели обрываются по лимиту длины" }), "model"],
    [task({ status: "failed", toolCalls: [call("x", false, "сломалось")] }), "tool"],
    // The words of a diagnostic decide nothing.
    [task({ status: "failed", diagnostic: "Дневной лимит" }), "environment"],
    [task({ status: "failed", plan: [{ id: "p", title: "шаг", status: "failed" }] }), "plan"],
    [task({ status: "failed" }), "environment"],
  ])("failure class %#", (given, expected) => {
    expect(failureClass(given)).toBe(expected);
  });

  it("records the outcome with its timings, the task's own events, written-off credits and failed tools", () => {
    const events = finishEvents(
      task({
        status: "completed",
        creditsWrittenOff: 12,
        events: [
          { id: "1", kind: "task_created", at: "2026-12-17T09:00:00Z" },
          { id: "2", kind: "stage_started", at: "2026-12-17T09:00:02Z" },
          { id: "3", kind: "answer_required", at: "2026-12-17T09:00:03Z" },
          { id: "4", kind: "resource_wait_started", at: "2026-12-17T09:00:04Z", resource: "excel" },
          { id: "5", kind: "result_ready", at: "2026-12-17T09:00:08Z" },
          { id: "6", kind: "credits_wait_started", at: "2026-12-17T09:00:09Z" },
        ],
        toolCalls: [call("read_file", true), call("write_file", false, "нет места"), call("open_url", false, "политика", "policy_refusal")],
      }),
    );
    expect(events).toEqual([
      { event: "task_completed", properties: { tool_calls: 3, source: "main", time_to_first_stage_ms: 2000, time_to_result_ms: 8000, questions: 1 } },
      { event: "stage_started", properties: { elapsed_ms: 2000, resource: null } },
      { event: "answer_required", properties: { elapsed_ms: 3000, resource: null } },
      { event: "resource_wait_started", properties: { elapsed_ms: 4000, resource: "excel" } },
      { event: "result_ready", properties: { elapsed_ms: 8000, resource: null } },
      { event: "credits_written_off", properties: { credits: 12, status: "completed" } },
      { event: "tool_failed", properties: { tool: "write_file" } },
    ]);
  });

  it("names an interrupted task stopped, marked interrupted, without a failure class", () => {
    const [outcome] = finishEvents(task({ status: "failed", interruptedAt: "2026-12-17T10:00:00Z", source: "panel_text" }));
    expect(outcome).toEqual({
      event: "task_stopped",
      properties: { interrupted: true, tool_calls: 0, source: "panel_text", time_to_first_stage_ms: null, time_to_result_ms: 10_000, questions: 0 },
    });
  });
});

describe("the end of a task", () => {
  function world(refundReplies: unknown[] = []) {
    const posts: { path: string; body: any }[] = [];
    const recorded: string[] = [];
    const patches: unknown[] = [];
    const sleeps: number[] = [];
    const order: string[] = [];
    const transport: ReportTransport = { post: async (path, body) => void posts.push({ path, body }) };
    const finalizer = new TaskFinalizer({
      record: (event) => void recorded.push(event),
      flush: async () => void order.push("flush"),
      transport,
      requestRefund: async (taskId) => {
        order.push(`refund ${taskId}`);
        const next = refundReplies.shift();
        if (next instanceof Error || (next !== null && typeof next === "object" && "code" in (next as object))) throw next;
        return next as { refunded?: boolean; credits?: number };
      },
      patchTask: (taskId, patch) => void patches.push({ taskId, ...patch }),
      refreshBalance: () => void order.push("balance"),
      now: () => new Date("2026-12-17T10:00:00Z"),
      sleep: async (ms) => void sleeps.push(ms),
      lifecycleTaskFinished: async (taskId, status) => void order.push(`finished ${taskId} ${status}`),
    });
    return { finalizer, posts, recorded, patches, sleeps, order };
  }
  const busy = { code: "conflict", message: "busy", status: 409, details: { reason: "refund_busy" } };

  it("retries a busy refund up to 3 more times after 1.5 s × the attempt, then stores the outcome, reports and refreshes", async () => {
    const w = world([busy, busy, { refunded: true, credits: 40 }]);
    await w.finalizer.finished(task({ status: "failed", creditsRefund: { reason: "provider_error", state: "pending" } }));
    expect(w.sleeps).toEqual([1500, 3000]);
    expect(w.patches).toEqual([{ taskId: "t1", creditsRefund: { reason: "provider_error", state: "refunded", credits: 40, at: "2026-12-17T10:00:00.000Z" } }]);
    expect(w.posts.map((post) => post.path)).toEqual(["/telemetry/task"]);
    expect(w.order.slice(-2)).toEqual(["flush", "balance"]);
  });

  it("gives up a refund busy four times with an error report", async () => {
    const w = world([busy, busy, busy, busy]);
    await w.finalizer.finished(task({ status: "failed", creditsRefund: { reason: "provider_error", state: "pending" } }));
    expect(w.sleeps).toEqual([1500, 3000, 4500]);
    expect(w.patches).toEqual([]);
    expect(w.posts[0]).toMatchObject({ path: "/telemetry/error", body: { component: "credit_refund", error_type: "refund_failed", task_id: "t1" } });
  });

  it("runs the refunds of two tasks one after the other and finalises a task once", async () => {
    const w = world([{ refunded: false }, { refunded: true }]);
    const pending = { creditsRefund: { reason: "provider_error" as const, state: "pending" as const }, status: "failed" as const };
    await Promise.all([
      w.finalizer.finished(task({ id: "a", ...pending })),
      w.finalizer.finished(task({ id: "b", ...pending })),
      w.finalizer.finished(task({ id: "a", ...pending })),
    ]);
    expect(w.order.filter((line) => line.startsWith("refund"))).toEqual(["refund a", "refund b"]);
    expect(w.recorded.filter((event) => event === "task_failed").length).toBe(2);
  });

  it("finishes the previous page's interrupted tasks with credits spent, telling the core of live ones first", async () => {
    const w = world();
    const interrupted = { status: "failed" as const, interruptedAt: "2026-12-17T10:00:00Z" };
    await w.finalizer.finishInterrupted(
      [task({ id: "spent", creditsUsed: 5, ...interrupted }), task({ id: "free", creditsUsed: 0, ...interrupted })],
      new Set(["spent"]),
    );
    expect(w.order[0]).toBe("finished spent failed");
    expect(w.posts.map((post) => post.body.task_id)).toEqual(["spent"]);
    expect(w.recorded).toContain("task_stopped");
  });
});

describe("page session", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => localStorage.clear());
  const run = async (previous: unknown, now = 10_000) => {
    const events: { event: string; properties?: Record<string, unknown> }[] = [];
    const end = await startPageSession({
      record: (event, properties) => void events.push({ event, properties }),
      previousExit: async () => previous,
      now: () => now,
    });
    return { events, end };
  };
  const crashed = {
    session_id: "proc-1",
    classification: "access_violation",
    source: "watchdog",
    exit_code: 139,
    expected_exit: false,
    active_tasks: [{ id: "t" }],
    panics: 0,
    ui_ready: true,
    external_exit_requests: [],
    webview_failures: 2,
  };

  it("reports an unexpected previous exit once and a page that came back in the same process", async () => {
    const first = await run(crashed);
    expect(first.events.map((item) => item.event)).toEqual(["app_session_started", "app_previous_exit"]);
    expect(first.events[1].properties).toMatchObject({ classification: "access_violation", active_tasks: 1, harness_kill: false, webview_failures: 2 });
    expect(localStorage.getItem(REPORTED_EXIT_KEY)).toBe("proc-1");
    // The page's web view went down: no unload removed its record; the same process's page starts again.
    const second = await run(crashed, 25_000);
    expect(second.events).toEqual([
      { event: "app_session_started" },
      { event: "app_session_crash_recovered", properties: { same_process: true, previous_age_ms: 15_000 } },
    ]);
    second.end();
    expect(localStorage.getItem(LIVE_SESSION_KEY)).toBeNull();
    const third = await run(crashed);
    expect(third.events.map((item) => item.event)).toEqual(["app_session_started"]);
  });

  it("says nothing of an expected exit", async () => {
    const { events } = await run({ ...crashed, session_id: "proc-2", classification: "expected_exit" });
    expect(events.map((item) => item.event)).toEqual(["app_session_started"]);
  });
});
