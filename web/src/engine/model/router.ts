// The executor's model client: tiers, call ids, the retry table of gateway errors, and reading replies and text decisions.
import { gatewayChatCompletion } from "../../lib/backend/client";
import {
  isBackendError,
  isBillingPauseError,
  isCallInFlightError,
  isOfflineError,
  isProviderUnavailableError,
  isRateLimitedError,
  isRefundInFlightError,
} from "../../lib/backend/errors";
import { newId } from "../../lib/ids";
import { cancelTool } from "../../lib/wrappers";
import type { ChatMessage, ModelMode, ModelToolCallMessage } from "../types";
import type { FunctionSchema } from "../registry/registry";
import { StopError, raceAbort, sleep } from "../signals";

export const TIERS = ["flash", "plus", "max"] as const;
export type Tier = (typeof TIERS)[number];

/** One tool call of a reply as the core reduces it: arguments are JSON text. */
export interface ReplyToolCall {
  id: string;
  name: string;
  arguments: string;
}

/** The reduced reply of `gateway_chat_completion`. */
export interface ModelReply {
  content?: string;
  reasoning_content?: string;
  finish_reason?: string;
  tool_calls?: ReplyToolCall[];
  input_tokens?: number;
  cached_input_tokens?: number;
  output_tokens?: number;
  reasoning_tokens?: number;
  nivora?: Record<string, unknown>;
}

export class TierRouter {
  private index: number;

  constructor(start: string = "plus") {
    this.index = Math.max(0, TIERS.indexOf(start as Tier));
  }

  get tier(): Tier {
    return TIERS[this.index];
  }

  start(tier: string): void {
    this.index = Math.max(0, TIERS.indexOf(tier as Tier));
  }

  escalate(): { from: Tier; to: Tier } | null {
    if (this.index >= TIERS.length - 1) return null;
    const from = this.tier;
    this.index += 1;
    return { from, to: this.tier };
  }
}

/** Why a call is retried; the runtime writes one log line per report. */
export type RetryReport =
  | { reason: "provider_unavailable"; attempt: number; total: number; waitMs: number }
  | { reason: "call_in_flight"; waitMs: number }
  | { reason: "rate_limited"; waitMs: number }
  | { reason: "refund_in_flight"; waitMs: number };

/** The transport of one gateway step; tests and the benchmark give their own. */
export type GatewaySend = (request: {
  task_id: string;
  call_id: string;
  messages: ChatMessage[];
  tools?: FunctionSchema[];
  max_tokens?: number | null;
  model?: string;
}) => Promise<ModelReply>;

export interface ModelRouterOptions {
  mode: ModelMode;
  taskId: string;
  initialTier?: Tier;
  onRetry?(report: RetryReport): void;
  /** Waits out a billing pause (credits or a cost checkpoint); without it such an error is raised. */
  onBillingPause?(error: unknown, signal: AbortSignal): Promise<void>;
  onTelemetry?(event: string, props: Record<string, unknown>): void;
  send?: GatewaySend;
  random?: () => number;
}

const CALL_IN_FLIGHT_BUDGET_MS = 180_000;
const REFUND_BUDGET_MS = 120_000;
const PROVIDER_RETRIES = 2;

function retryAfter(error: unknown): number | null {
  if (!isBackendError(error)) return null;
  const value = (error.details as Record<string, unknown> | undefined)?.retryAfterSeconds;
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}

export class ModelRouter {
  private sequence = 0;
  private readonly tierRouter: TierRouter | null;
  private lastGatewayUsage: Record<string, unknown> | null = null;
  private readonly send: GatewaySend;
  private readonly random: () => number;

  constructor(private readonly options: ModelRouterOptions) {
    const routed = options.mode.autoRouting === true && !options.mode.model;
    this.tierRouter = routed ? new TierRouter(options.initialTier ?? "plus") : null;
    this.send = options.send ?? ((request) => gatewayChatCompletion<ModelReply>(request));
    this.random = options.random ?? Math.random;
  }

  get identity() {
    return { provider: "nivora", model: this.options.mode.model || "auto", endpoint: "backend" };
  }

  get gatewayUsage() {
    return this.lastGatewayUsage;
  }

  get routingTier(): Tier | null {
    return this.tierRouter?.tier ?? null;
  }

  get callsMade(): number {
    return this.sequence;
  }

  adoptInitialTier(tier: Tier): boolean {
    if (this.tierRouter === null || this.sequence > 0 || this.tierRouter.tier === tier) return false;
    this.tierRouter.start(tier);
    return true;
  }

  escalateTier(): { from: Tier; to: Tier } | null {
    return this.tierRouter?.escalate() ?? null;
  }

  private modelName(): string | undefined {
    if (this.tierRouter !== null) return `auto:${this.tierRouter.tier}`;
    return this.options.mode.model || undefined;
  }

  /** One executor step, retried by the table; raises the stop error when cancelled, else the last error. */
  async complete(messages: ChatMessage[], tools: FunctionSchema[], signal: AbortSignal): Promise<ModelReply> {
    this.sequence += 1;
    const callId = `${this.options.taskId}-${this.sequence}`;
    const onAbort = () => void cancelTool(callId);
    signal.addEventListener("abort", onAbort, { once: true });
    try {
      return await this.attempts(callId, messages, tools, signal);
    } finally {
      signal.removeEventListener("abort", onAbort);
    }
  }

  private async attempts(callId: string, messages: ChatMessage[], tools: FunctionSchema[], signal: AbortSignal): Promise<ModelReply> {
    let attempt = 0;
    let inFlightWaits = 0;
    let inFlightWaited = 0;
    let refundWaits = 0;
    let refundWaited = 0;
    let providerRetries = 0;
    let lastError: unknown = null;
    while (attempt < 2) {
      if (signal.aborted) throw new StopError();
      let reply: ModelReply;
      try {
        reply = await raceAbort(
          this.send({
            task_id: this.options.taskId,
            call_id: callId,
            messages,
            tools: tools.length > 0 ? tools : undefined,
            max_tokens: this.options.mode.maxOutputTokens ?? null,
            model: this.modelName(),
          }),
          signal,
        );
      } catch (error) {
        if (signal.aborted) throw new StopError();
        lastError = error;
        if (isCallInFlightError(error)) {
          if (inFlightWaited >= CALL_IN_FLIGHT_BUDGET_MS) throw error;
          const seconds = Math.min((retryAfter(error) ?? 2) * 2 ** inFlightWaits, 30);
          inFlightWaits += 1;
          inFlightWaited += seconds * 1000;
          this.options.onRetry?.({ reason: "call_in_flight", waitMs: seconds * 1000 });
          await sleep(seconds * 1000, signal);
          continue;
        }
        if (isRefundInFlightError(error)) {
          const remaining = Math.floor((REFUND_BUDGET_MS - refundWaited) / 1000);
          if (remaining < 1) {
            this.options.onTelemetry?.("model_refund_wait", { call_id: callId, attempts: refundWaits, waited_ms: refundWaited, resolved: false });
            throw error;
          }
          const seconds = Math.min(3 * 2 ** refundWaits, 30, remaining);
          refundWaits += 1;
          refundWaited += seconds * 1000;
          this.options.onRetry?.({ reason: "refund_in_flight", waitMs: seconds * 1000 });
          await sleep(seconds * 1000, signal);
          continue;
        }
        if (isRateLimitedError(error) && attempt === 0) {
          const seconds = Math.min(retryAfter(error) ?? 15, 60);
          this.options.onRetry?.({ reason: "rate_limited", waitMs: seconds * 1000 });
          await sleep(seconds * 1000, signal);
          attempt += 1;
          continue;
        }
        if (isProviderUnavailableError(error) && providerRetries < PROVIDER_RETRIES) {
          const after = retryAfter(error) ?? 0;
          if (after > 15) throw error;
          providerRetries += 1;
          const waitMs = after > 0 ? after * 1000 : Math.round(Math.min(2000 * 3 ** (providerRetries - 1) * (0.8 + 0.4 * this.random()), 15_000));
          this.options.onRetry?.({ reason: "provider_unavailable", attempt: providerRetries + 1, total: 3, waitMs });
          await sleep(waitMs, signal);
          continue;
        }
        if (isBillingPauseError(error) && this.options.onBillingPause !== undefined) {
          await this.options.onBillingPause(error, signal);
          continue;
        }
        if (isBackendError(error) && error.code === "bad_response") {
          this.options.onTelemetry?.("model_response_unreadable", { status: error.status, details: error.details ?? null, call_id: callId });
        }
        if (isOfflineError(error) && attempt === 0) {
          attempt += 1;
          continue;
        }
        throw error;
      }
      this.lastGatewayUsage = reply.nivora ?? null;
      if (refundWaits > 0) {
        this.options.onTelemetry?.("model_refund_wait", { call_id: callId, attempts: refundWaits, waited_ms: refundWaited, resolved: true });
      }
      return reply;
    }
    throw lastError;
  }
}

// ---- Reading replies -------------------------------------------------------------------------------

/** Gives ids to calls without a usable one: empty, "tool_call", or a repeat within the reply. */
export function normaliseCallIds(calls: readonly ReplyToolCall[]): ReplyToolCall[] {
  const seen = new Set<string>();
  return calls.map((call) => {
    let id = typeof call.id === "string" ? call.id : "";
    if (id === "" || id === "tool_call" || seen.has(id)) id = `call_${newId().replace(/-/g, "")}`;
    seen.add(id);
    return { ...call, id };
  });
}

/** The assistant message kept in the history for a reply with calls; arguments re-written from the parsed objects. */
export function assistantMessage(
  content: string | undefined,
  reasoning: string | undefined,
  calls: readonly { id: string; name: string; args: Record<string, unknown> | null }[],
): ChatMessage {
  const message: ChatMessage = { role: "assistant", content: content ? content : null };
  if (reasoning !== undefined) message.reasoning_content = reasoning;
  if (calls.length > 0) {
    message.tool_calls = calls.map((call): ModelToolCallMessage => ({
      id: call.id,
      type: "function",
      function: { name: call.name, arguments: JSON.stringify(call.args ?? {}) },
    }));
  }
  return message;
}

const TIER_PATTERNS = [
  /(?:pdf\b|xlsx?\b|docx\b|excel|word\b|таблиц|таблич|документ|презентаци|отч[её]т|\b(?:spreadsheets?|tables?|documents?|presentations?|slides?|reports?)\b(?!\.\w))/i,
  /(?:проанализ|анализ|сравни|исследу|статистик|закономерност|вывод|обобщ|summariz|analy[sz]|compare|statistic|research|investigat|insights?\b|conclusions?\b|findings?\b|\btrends?\b|generali[sz])/i,
];

export function tierForText(text: string): Tier {
  return TIER_PATTERNS.some((pattern) => pattern.test(text)) ? "plus" : "flash";
}

// ---- Text decisions ---------------------------------------------------------------------------------

export interface TextDecision {
  plan?: string[];
  step?: string;
  action?: { tool: string; args: Record<string, unknown> };
  final?: { summary: string; artifacts?: { path: string }[] };
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** The decision the model wrote as JSON text: `{decision}`, `{error}`, or null for plain text. */
export function readTextDecision(text: string): { decision: TextDecision } | { error: string } | null {
  const trimmed = text.trim();
  if (!/^(?:\{|```(?:json)?\s*\{)/i.test(trimmed)) return null;
  let json: string;
  if (trimmed.startsWith("{")) json = trimmed;
  else {
    const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(trimmed);
    json = fenced ? fenced[1] : trimmed.slice(trimmed.indexOf("{"), trimmed.lastIndexOf("}") + 1);
  }
  let value: unknown;
  try {
    value = JSON.parse(json);
  } catch (error) {
    return { error: `Модель вернула невалидный JSON: ${error instanceof Error ? error.message : String(error)}` };
  }
  if (!isObject(value)) return { error: "Ответ модели должен быть JSON-объектом" };
  if (!("action" in value) && !("final" in value)) return null;
  const decision: TextDecision = {};
  if (value.plan !== undefined && value.plan !== null) {
    const plan = typeof value.plan === "string" ? [value.plan] : value.plan;
    if (!Array.isArray(plan) || !plan.every((item) => typeof item === "string")) return { error: "Некорректный формат plan: нужен массив строк" };
    decision.plan = plan;
  }
  if (value.step !== undefined && value.step !== null) {
    if (typeof value.step !== "string") return { error: "Некорректный формат step: нужна строка" };
    decision.step = value.step;
  }
  if (value.action !== undefined) {
    const action = value.action;
    if (!isObject(action) || typeof action.tool !== "string" || action.tool === "" || !isObject(action.args)) {
      return { error: "Некорректный формат action" };
    }
    decision.action = { tool: action.tool, args: action.args };
  }
  if (value.final !== undefined) {
    const final = typeof value.final === "string" ? { summary: value.final } : value.final;
    if (!isObject(final) || typeof final.summary !== "string") {
      return { error: 'Некорректный формат final: нужен объект {"summary":"текст итога"}' };
    }
    const result: TextDecision["final"] = { summary: final.summary };
    if (final.artifacts !== undefined && final.artifacts !== null) {
      if (!Array.isArray(final.artifacts)) return { error: "Некорректный формат final.artifacts: нужен массив файлов" };
      result.artifacts = final.artifacts.filter((item): item is { path: string } => isObject(item) && typeof item.path === "string");
    }
    decision.final = result;
  }
  return { decision };
}
