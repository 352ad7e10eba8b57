// Permission cards, usage and credits, model tiers, advisory role calls and status answers of a run.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { currentLanguage } from "../../lib/i18n/language";
import { formatDuration } from "../../lib/i18n/format";
import { cancelTool } from "../../lib/wrappers";
import type { ModelReply, RetryReport } from "../model/router";
import { LOG } from "../texts";
import { linkedController, raceAbort } from "../signals";
import type { ChatMessage, PermissionRequest } from "../types";
import { numberOr0, numberOrNull, type RunState, type RuntimeServices } from "./run-state";

const ESCALATION_TEXTS: Record<string, string> = {
  empty_response: "Модель вернула пустой ответ",
  unparseable_response: "Ответы модели не удаётся разобрать",
  repeated_failure: "Модель повторяет неуспешный вызов",
  gui_loop: "Модель зациклилась при работе с интерфейсом",
  tool_protocol: "Модель несколько раз неправильно вызывала инструменты",
  verification_failed: "Проверка результата нашла недочёты",
};

export async function askPermission(rt: RuntimeServices, state: RunState, request: PermissionRequest): Promise<{ allowed: boolean; remember: boolean }> {
  const record = state.record;
  record.event("permission_required", request.title);
  record.log("permission", LOG.permissionRequired, request.details);
  const { answer, replaced } = await waitOnCard(rt, state, request);
  record.log("permission", replaced ? LOG.permissionReplaced : answer.allowed ? LOG.permissionAllowed : LOG.permissionDenied);
  record.emit();
  return answer;
}

/** A checkpoint question on the permission card; an amendment ends the wait. */
export async function askCard(rt: RuntimeServices, state: RunState, request: PermissionRequest): Promise<"allowed" | "denied" | "amended"> {
  const { answer, replaced } = await waitOnCard(rt, state, request);
  state.record.emit();
  return replaced ? "amended" : answer.allowed ? "allowed" : "denied";
}

/** Shows a permission card and waits for the answer; an amendment ends the wait as a refusal that was replaced. */
async function waitOnCard(
  rt: RuntimeServices,
  state: RunState,
  request: PermissionRequest,
): Promise<{ answer: { allowed: boolean; remember: boolean }; replaced: boolean }> {
  const record = state.record;
  const previous = record.status;
  record.patch({ status: "waiting_permission" });
  record.emit();
  let replaced = false;
  const ask = rt.callbacks.onPermission;
  const answer =
    ask === undefined
      ? { allowed: false, remember: false }
      : await raceAbort(
          ask(request).catch(() => ({ allowed: false, remember: false })),
          state.inputController.signal,
          () => {
            replaced = true;
            return { allowed: false, remember: false };
          },
        );
  if (!state.runController.signal.aborted && !record.final)
    record.patch({ status: previous === "planning" || previous === "waiting_permission" ? "running" : previous });
  return { answer, replaced };
}

export function addUsage(rt: RuntimeServices, state: RunState, reply: ModelReply): void {
  const record = state.record;
  const usage = { ...record.task.usage };
  const input = numberOr0(reply.input_tokens);
  const output = numberOr0(reply.output_tokens);
  usage.inputTokens += input;
  usage.cachedInputTokens += Math.min(input, numberOr0(reply.cached_input_tokens));
  usage.outputTokens += output;
  if (typeof reply.reasoning_tokens === "number") usage.reasoningTokens = (usage.reasoningTokens ?? 0) + Math.min(output, reply.reasoning_tokens);
  record.patch({ usage });
  const accounting = reply.nivora;
  if (accounting === undefined || accounting === null || typeof accounting !== "object") return;
  if (typeof accounting.task_credits_used === "number") record.patch({ creditsUsed: accounting.task_credits_used });
  if (typeof accounting.credits_written_off === "number" && accounting.credits_written_off > 0) {
    record.patch({ creditsWrittenOff: (record.task.creditsWrittenOff ?? 0) + accounting.credits_written_off });
  }
  if (accounting.finished_on_us === true && !record.task.events.some((event) => event.kind === "credits_finished_on_us")) {
    const credits = currentDictionary().run.credits;
    record.event("credits_finished_on_us");
    record.log("system", credits.finishOnUs, credits.finishOnUsDetail);
  }
  rt.callbacks.onGatewayUsage?.(accounting);
  if (accounting.soft_limit_exceeded === true) {
    const credits = currentDictionary().run.credits;
    record.log("system", credits.softLimit, credits.softLimitDetail);
  }
}

export function addRoleUsage(rt: RuntimeServices, state: RunState, reply: unknown): void {
  if (typeof reply === "object" && reply !== null) addUsage(rt, state, reply as ModelReply);
}

export function escalateModelTier(rt: RuntimeServices, state: RunState, reason: string): boolean {
  const step = state.router.escalateTier();
  if (step === null) return false;
  rt.hooks.budget?.escalate(reason, numberOrNull(state.record.task.creditsUsed), state.context);
  state.record.log("system", LOG.escalated, `${ESCALATION_TEXTS[reason] ?? reason}. Уровень: ${step.from} → ${step.to}.`);
  state.record.emit();
  rt.callbacks.onTierEscalated?.({ ...step, reason });
  return true;
}

export function logRetry(rt: RuntimeServices, report: RetryReport): void {
  const state = rt.current();
  if (state === null) return;
  const retry = currentDictionary().run.retry;
  const seconds = Math.max(1, Math.round(report.waitMs / 1000));
  if (report.reason === "provider_unavailable") state.record.log("system", retry.providerTitle(report.attempt, report.total), retry.providerDetail(seconds));
  else if (report.reason === "call_in_flight") state.record.log("system", retry.connectionTitle, retry.connectionDetail(seconds));
  else if (report.reason === "rate_limited") state.record.log("system", retry.rateLimitTitle, retry.rateLimitDetail(seconds));
  else state.record.log("system", retry.refundTitle, retry.refundDetail(seconds));
  state.record.emit();
}

/** A call of an advisory role: no tools, no retries, a time limit after which the core is told to cancel. */
export async function roleCall(
  rt: RuntimeServices,
  state: RunState,
  request: { model: string; maxTokens: number; callId: string; messages: ChatMessage[]; timeoutMs?: number; signal?: AbortSignal },
): Promise<{ content: string; finishReason?: string } | null> {
  const { controller, dispose } = linkedController(state.runController.signal, ...(request.signal ? [request.signal] : []));
  const timer = request.timeoutMs === undefined ? undefined : setTimeout(() => controller.abort(), request.timeoutMs);
  const onAbort = () => void cancelTool(request.callId);
  controller.signal.addEventListener("abort", onAbort, { once: true });
  try {
    const reply = await raceAbort(
      rt.send({ task_id: state.taskId, call_id: request.callId, messages: request.messages, max_tokens: request.maxTokens, model: request.model }),
      controller.signal,
      () => null,
    );
    if (reply === null) return null;
    addUsage(rt, state, reply);
    return { content: reply.content ?? "", finishReason: reply.finish_reason };
  } catch {
    return null;
  } finally {
    if (timer !== undefined) clearTimeout(timer);
    controller.signal.removeEventListener("abort", onAbort);
    dispose();
  }
}

export async function answerStatus(rt: RuntimeServices, state: RunState, amendmentId: string, text: string): Promise<void> {
  const started = rt.now();
  const answer = (await rt.hooks.answerStatus?.(state.context, text).catch(() => null)) ?? null;
  if (rt.current() !== state || state.record.final) return;
  const record = state.record;
  const reply = answer ?? statusFallback(state, started);
  const at = new Date(rt.now()).toISOString();
  record.patch({ amendments: record.task.amendments.map((item) => (item.id === amendmentId ? { ...item, reply, repliedAt: at, appliedAt: at } : item)) });
  record.log("system", currentDictionary().run.statusReply.answered, reply);
  record.emit();
}

function statusFallback(state: RunState, now: number): string {
  const task = state.record.task;
  const minutes = Math.max(0, now - Date.parse(task.startedAt));
  const active = task.plan.find((step) => step.status === "active") ?? task.plan.find((step) => step.status === "pending");
  const duration = formatDuration(minutes, currentLanguage());
  return currentDictionary().run.statusReply.fallback(duration, task.toolCalls.length, active?.title);
}
