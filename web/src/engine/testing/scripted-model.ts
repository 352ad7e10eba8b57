// The scripted model for the page tests: the fake backend's script format answered through the fake command layer.
//
// A script is a list of steps (see tests/model/scripted_model.hpp, whose format this mirrors). Each
// `gateway_chat_completion` request takes the first step not used yet whose `when` matches; a step
// with `repeat` is never used up; with no step left the reply is the text "ok". A reply comes back
// reduced as the core reduces it; an error as the core's backend error record. `cancel_tool` with a
// step's call id ends its wait with the core's stop record, as the real command does.
import type { FakeIpc } from "../../lib/fake-ipc";
import { canonicalJson } from "../history/compaction";

export interface ScriptWhen {
  call_id_suffix?: string;
  task_id?: string;
  model?: string;
  has_tools?: boolean;
  last_role?: string;
  last_contains?: string;
  any_contains?: string;
}

export interface ScriptReply {
  content?: string;
  reasoning_content?: string;
  finish_reason?: string;
  tool_calls?: { id?: string; name: string; arguments?: unknown }[];
  input_tokens?: number;
  cached_input_tokens?: number;
  output_tokens?: number;
  reasoning_tokens?: number;
  nivora?: Record<string, unknown>;
}

export interface ScriptError {
  status?: number;
  code?: string;
  message?: string;
  details?: Record<string, unknown>;
}

export interface ScriptStep {
  when?: ScriptWhen;
  repeat?: boolean;
  delay_ms?: number;
  reply?: ScriptReply;
  error?: ScriptError;
}

export interface GatewayRequestRecord {
  task_id: string;
  call_id: string;
  messages: { role: string; content: unknown; name?: string; tool_call_id?: string }[];
  tools?: unknown[];
  max_tokens?: number | null;
  model?: string;
}

const contentText = (message: { content?: unknown } | undefined) =>
  message === undefined ? "" : typeof message.content === "string" ? message.content : JSON.stringify(message.content ?? "");

export function requestMatches(when: ScriptWhen | undefined, request: GatewayRequestRecord): boolean {
  if (when === undefined) return true;
  const last = request.messages[request.messages.length - 1];
  for (const [key, expected] of Object.entries(when)) {
    switch (key) {
      case "call_id_suffix":
        if (!request.call_id.endsWith(expected as string)) return false;
        break;
      case "task_id":
      case "model":
        if (request[key] !== expected) return false;
        break;
      case "has_tools":
        if ((Array.isArray(request.tools) && request.tools.length > 0) !== expected) return false;
        break;
      case "last_role":
        if (last?.role !== expected) return false;
        break;
      case "last_contains":
        if (!contentText(last).includes(expected as string)) return false;
        break;
      case "any_contains":
        if (!request.messages.some((message) => contentText(message).includes(expected as string))) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

/** The reply as the core reduces the gateway's chat-completions body. */
export function reducedReply(reply: ScriptReply): Record<string, unknown> {
  const out: Record<string, unknown> = { content: reply.content ?? "" };
  if (reply.reasoning_content !== undefined) out.reasoning_content = reply.reasoning_content;
  out.finish_reason = reply.finish_reason ?? "stop";
  out.tool_calls = (reply.tool_calls ?? []).map((call) => ({
    id: call.id ?? "tool_call",
    name: call.name,
    arguments: typeof call.arguments === "string" ? call.arguments : canonicalJson(call.arguments ?? {}),
  }));
  out.input_tokens = reply.input_tokens ?? 0;
  out.cached_input_tokens = reply.cached_input_tokens ?? 0;
  out.output_tokens = reply.output_tokens ?? 0;
  if (reply.reasoning_tokens !== undefined) out.reasoning_tokens = reply.reasoning_tokens;
  if (reply.nivora !== undefined) out.nivora = reply.nivora;
  return out;
}

/** The backend error record the core makes of a scripted error. */
export function errorRecord(error: ScriptError): Record<string, unknown> {
  return {
    code: error.code ?? "http_error",
    message: error.message ?? "",
    status: error.status ?? 500,
    ...(error.details === undefined ? {} : { details: error.details }),
  };
}

const CANCELLED = { code: "cancelled", message: "Запрос к модели остановлен пользователем", status: 0 };

export class ScriptedModel {
  /** Every request, in arrival order. */
  readonly requests: GatewayRequestRecord[] = [];
  private readonly used = new Set<number>();
  private readonly waiting = new Map<string, () => void>();

  constructor(private readonly steps: readonly ScriptStep[]) {}

  /**
   * Answers `gateway_chat_completion` and `cancel_tool` on the fake command layer; `onCancel` hears
   * every cancelled call id too (the core cancels tool calls by the same command).
   */
  install(fake: FakeIpc, onCancel?: (callId: string) => void): this {
    fake.handle("gateway_chat_completion", (args) => this.answer((args?.request ?? {}) as GatewayRequestRecord));
    fake.handle("cancel_tool", (args) => {
      const callId = String(args?.callId ?? "");
      this.cancel(callId);
      onCancel?.(callId);
      return null;
    });
    return this;
  }

  /** Ends the wait of a delayed step with the core's stop record. */
  cancel(callId: string): void {
    this.waiting.get(callId)?.();
  }

  /** Steps not used yet (repeating ones do not count). */
  get remaining(): number {
    return this.steps.filter((step, index) => !step.repeat && !this.used.has(index)).length;
  }

  async answer(request: GatewayRequestRecord): Promise<unknown> {
    this.requests.push(structuredClone(request));
    const index = this.steps.findIndex((step, position) => !this.used.has(position) && requestMatches(step.when, request));
    const step = index < 0 ? { reply: { content: "ok" } } : this.steps[index];
    if (index >= 0 && !step.repeat) this.used.add(index);
    if (step.delay_ms) {
      const cancelled = await new Promise<boolean>((resolve) => {
        const timer = setTimeout(() => {
          this.waiting.delete(request.call_id);
          resolve(false);
        }, step.delay_ms);
        this.waiting.set(request.call_id, () => {
          clearTimeout(timer);
          this.waiting.delete(request.call_id);
          resolve(true);
        });
      });
      if (cancelled) throw CANCELLED;
    }
    if (step.error !== undefined) throw errorRecord(step.error);
    return reducedReply(step.reply ?? {});
  }
}
