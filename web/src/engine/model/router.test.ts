// The model client: the retry table of gateway errors, tiers, call ids, and the reader of text decisions.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ModelRouter, TierRouter, readTextDecision, normaliseCallIds, tierForText, type ModelReply, type RetryReport } from "./router";
import { isStopError } from "../signals";

const error = (code: string, status: number, retryAfterSeconds?: number, reason?: string) => ({
  code,
  message: code,
  status,
  ...(retryAfterSeconds !== undefined || reason !== undefined
    ? { details: { ...(retryAfterSeconds !== undefined ? { retryAfterSeconds } : {}), ...(reason ? { reason } : {}) } }
    : {}),
});
const ok: ModelReply = { content: "ok", nivora: { task_credits_used: 1 } };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

/** Runs one step against a sequence of answers (errors are thrown); the waits reported and the outcome. */
async function step(answers: unknown[], options: { billing?: boolean } = {}) {
  const waits: RetryReport[] = [];
  const telemetry: string[] = [];
  const sent: string[] = [];
  let billed = 0;
  const router = new ModelRouter({
    mode: { kind: "saas", autoRouting: true, maxOutputTokens: 100 },
    taskId: "t",
    random: () => 0.5,
    onRetry: (report) => waits.push(report),
    onTelemetry: (event) => telemetry.push(event),
    ...(options.billing ? { onBillingPause: async () => void (billed += 1) } : {}),
    send: async (request) => {
      sent.push(request.call_id);
      const next = answers.shift();
      if (next === undefined) return ok;
      if ("code" in (next as object)) throw next;
      return next as ModelReply;
    },
  });
  const outcome = router.complete([{ role: "user", content: "hi" }], [], new AbortController().signal).then(
    (reply) => ({ reply }),
    (failure: unknown) => ({ failure }),
  );
  await vi.runAllTimersAsync();
  return { ...(await outcome), waits: waits.map((wait) => `${wait.reason}:${wait.waitMs}`), telemetry, sent, billed, router };
}

describe("the retry table", () => {
  const cases: { name: string; answers: unknown[]; waits: string[]; fails?: string; billing?: boolean; telemetry?: string[] }[] = [
    { name: "a rate limit on the first attempt waits its retry-after", answers: [error("rate_limited", 429, 7)], waits: ["rate_limited:7000"] },
    { name: "a rate limit without retry-after waits 15 s", answers: [error("rate_limited", 429)], waits: ["rate_limited:15000"] },
    { name: "a rate limit's wait is capped at 60 s", answers: [error("rate_limited", 429, 600)], waits: ["rate_limited:60000"] },
    {
      name: "a rate limit on the second attempt is raised",
      answers: [error("rate_limited", 429, 1), error("rate_limited", 429, 1)],
      waits: ["rate_limited:1000"],
      fails: "rate_limited",
    },
    {
      name: "an unavailable provider backs off about 2 s and 6 s",
      answers: [error("provider_error", 502), error("internal", 500)],
      waits: ["provider_unavailable:2000", "provider_unavailable:6000"],
    },
    {
      name: "a third provider failure is raised",
      answers: [error("provider_error", 502), error("provider_error", 502), error("provider_timeout", 504)],
      waits: ["provider_unavailable:2000", "provider_unavailable:6000"],
      fails: "provider_timeout",
    },
    { name: "a provider retry-after of 3 s is waited", answers: [error("provider_error", 502, 3)], waits: ["provider_unavailable:3000"] },
    { name: "a provider retry-after of 20 s is not waited", answers: [error("provider_error", 502, 20)], waits: [], fails: "provider_error" },
    { name: "an HTTP 503 counts as an unavailable provider", answers: [error("http_error", 503)], waits: ["provider_unavailable:2000"] },
    {
      name: "a call in flight waits 2, 4, 8, 16, 30 s … until 180 s",
      answers: Array.from({ length: 12 }, () => error("conflict", 409, undefined, "call_in_flight")),
      waits: ["2000", "4000", "8000", "16000", "30000", "30000", "30000", "30000", "30000"].map((ms) => `call_in_flight:${ms}`),
      fails: "conflict",
    },
    {
      name: "a refund in flight waits 3, 6, 12, 24, 30, 30 and the rest of two minutes",
      answers: Array.from({ length: 12 }, () => error("conflict", 409, undefined, "refund_in_flight")),
      waits: ["3000", "6000", "12000", "24000", "30000", "30000", "15000"].map((ms) => `refund_in_flight:${ms}`),
      fails: "conflict",
      telemetry: ["model_refund_wait"],
    },
    { name: "offline on the first attempt is sent again at once", answers: [error("network_unavailable", 0)], waits: [] },
    { name: "offline twice is raised", answers: [error("network_unavailable", 0), error("timeout", 0)], waits: [], fails: "timeout" },
    { name: "a billing pause is waited out and sent again", answers: [error("insufficient_credits", 402)], waits: [], billing: true },
    { name: "a billing pause without a wait is raised", answers: [error("insufficient_credits", 402)], waits: [], fails: "insufficient_credits" },
    {
      name: "an unreadable reply is reported and raised",
      answers: [error("bad_response", 0)],
      waits: [],
      fails: "bad_response",
      telemetry: ["model_response_unreadable"],
    },
    { name: "anything else is raised at once", answers: [error("content_rejected", 400)], waits: [], fails: "content_rejected" },
  ];
  it.each(cases)("$name", async (c) => {
    const result = await step([...c.answers], { billing: c.billing });
    expect(result.waits).toEqual(c.waits);
    if (c.fails === undefined) expect("reply" in result && result.reply).toEqual(ok);
    else expect("failure" in result && (result.failure as { code: string }).code).toBe(c.fails);
    if (c.telemetry) expect(result.telemetry).toEqual(c.telemetry);
    // Every attempt of one step keeps its call id, so the backend never charges twice.
    expect(new Set(result.sent)).toEqual(new Set(["t-1"]));
    if (c.billing) expect(result.billed).toBe(1);
  });

  it("ends a wait at once with the stop error", async () => {
    const controller = new AbortController();
    const router = new ModelRouter({ mode: { kind: "saas" }, taskId: "t", send: async () => Promise.reject(error("rate_limited", 429, 30)) });
    const outcome = router.complete([], [], controller.signal).catch((failure: unknown) => failure);
    await vi.advanceTimersByTimeAsync(1000);
    controller.abort();
    expect(isStopError(await outcome)).toBe(true);
  });

  it("numbers the executor's calls and names the tier's model", async () => {
    const models: (string | undefined)[] = [];
    const router = new ModelRouter({
      mode: { kind: "saas", autoRouting: true },
      taskId: "t",
      send: async (request) => (models.push(`${request.call_id}:${request.model}`), ok),
    });
    await router.complete([], [], new AbortController().signal);
    router.escalateTier();
    await router.complete([], [], new AbortController().signal);
    expect(models).toEqual(["t-1:auto:plus", "t-2:auto:max"]);
    expect(router.adoptInitialTier("flash")).toBe(false);
    const fixed = new ModelRouter({ mode: { kind: "saas", model: "smart", autoRouting: true }, taskId: "t" });
    expect(fixed.routingTier).toBeNull();
    expect(fixed.identity).toEqual({ provider: "nivora", model: "smart", endpoint: "backend" });
  });
});

describe("tiers and replies", () => {
  it("escalates flash → plus → max and stops there", () => {
    const tiers = new TierRouter("flash");
    expect(tiers.escalate()).toEqual({ from: "flash", to: "plus" });
    expect(tiers.escalate()).toEqual({ from: "plus", to: "max" });
    expect(tiers.escalate()).toBeNull();
    expect(new TierRouter("nonsense").tier).toBe("flash");
  });

  it("adopts a start tier only before the first call", () => {
    const router = new ModelRouter({ mode: { kind: "saas", autoRouting: true }, taskId: "t" });
    expect(router.adoptInitialTier("max")).toBe(true);
    expect(router.adoptInitialTier("max")).toBe(false);
    expect(router.routingTier).toBe("max");
  });

  it("gives fresh ids to calls without a usable one", () => {
    const calls = normaliseCallIds([
      { id: "a", name: "x", arguments: "{}" },
      { id: "a", name: "y", arguments: "{}" },
      { id: "tool_call", name: "z", arguments: "{}" },
      { id: "", name: "w", arguments: "{}" },
    ]);
    expect(calls[0].id).toBe("a");
    for (const call of calls.slice(1)) expect(call.id).toMatch(/^call_[0-9a-f]{32}$/);
    expect(new Set(calls.map((call) => call.id)).size).toBe(4);
  });

  it("tells complex requests by their words", () => {
    expect(tierForText("сравни два отчёта")).toBe("plus");
    expect(tierForText("analyze the trends")).toBe("plus");
    expect(tierForText("открой калькулятор")).toBe("flash");
  });
});

describe("text decisions", () => {
  it.each([
    ['{"final": "Готово"}', { decision: { final: { summary: "Готово" } } }],
    ['{"note": 1}', null],
    ["просто текст", null],
    ['```json\n{"action": {"tool": "read_file"}}\n```', { error: "Некорректный формат action" }],
    [
      '{"action": {"tool": "read_file", "args": {"path": "a"}}, "plan": "шаг"}',
      { decision: { plan: ["шаг"], action: { tool: "read_file", args: { path: "a" } } } },
    ],
    ['{"final": {"summary": 5}}', { error: 'Некорректный формат final: нужен объект {"summary":"текст итога"}' }],
    ['{"final": {"summary": "x", "artifacts": [{"path": "/a"}, 3]}}', { decision: { final: { summary: "x", artifacts: [{ path: "/a" }] } } }],
    ['{"final": "x", "plan": [1]}', { error: "Некорректный формат plan: нужен массив строк" }],
    ['{"final": "x", "step": 2}', { error: "Некорректный формат step: нужна строка" }],
  ])("%s", (text, expected) => {
    expect(readTextDecision(text)).toEqual(expected);
  });

  it("names the parser's message for broken JSON", () => {
    expect((readTextDecision('{"final": ') as { error: string }).error).toMatch(/^Модель вернула невалидный JSON: /);
  });
});
