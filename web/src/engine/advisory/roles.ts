// What the advisory roles share: one tool-less model call raced against a time limit, tolerant JSON reading, and the call outcome.
import { windowLabel } from "../prompt/executor";
import type { ChatMessage, DesktopContext } from "../types";
import type { StageContext } from "../runtime/hooks";

/** The outcome of one advisory role call. */
export type RoleOutcome<T> =
  | { status: "applied"; decision: T; durationMs: number; response: string }
  | { status: "invalid"; error: string; durationMs: number }
  | { status: "timeout"; durationMs: number }
  | { status: "error"; error: string; durationMs: number };

export interface RoleSpec<T> {
  suffix: string;
  model: string;
  maxTokens: number;
  timeoutMs: number;
  system: string;
  user: string;
  parse(text: string): T | null;
}

/** Trimmed; when longer than n characters, the first n−1 followed by "…". */
export function clip(text: string, n: number): string {
  const trimmed = text.trim();
  return trimmed.length > n ? `${trimmed.slice(0, n - 1)}…` : trimmed;
}

/** The JSON object of a reply: fences and surrounding text dropped; anything but an object gives null. */
export function extractJsonObject(text: string): Record<string, unknown> | null {
  const body = text
    .trim()
    .replace(/^```(?:json)?\s*/i, "")
    .replace(/\s*```$/, "")
    .trim();
  const start = body.indexOf("{");
  const end = body.lastIndexOf("}");
  if (start < 0 || end < start) return null;
  try {
    const value: unknown = JSON.parse(body.slice(start, end + 1));
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/**
 * One role call through the run: the core cancels it when the time limit or the task's stop comes
 * first (the run's role call does the cancelling); a reply the parser refuses is "invalid".
 */
export async function runRole<T>(context: StageContext, spec: RoleSpec<T>, now: () => number = Date.now): Promise<RoleOutcome<T>> {
  if (context.signal.aborted) return { status: "timeout", durationMs: 0 };
  const started = now();
  const messages: ChatMessage[] = [
    { role: "system", content: spec.system },
    { role: "user", content: spec.user },
  ];
  let failure: string | null = null;
  let overran = false;
  const timer = setTimeout(() => (overran = true), spec.timeoutMs);
  const reply = await context
    .roleCall({ model: spec.model, maxTokens: spec.maxTokens, callId: `${context.taskId}${spec.suffix}`, messages, timeoutMs: spec.timeoutMs })
    .catch((error: unknown) => {
      failure = error instanceof Error ? error.message : String(error);
      return null;
    })
    .finally(() => clearTimeout(timer));
  const durationMs = now() - started;
  if (failure !== null) return { status: "error", error: failure, durationMs };
  // The run's role call answers null for a time-out, a stop and a failed call alike.
  if (reply === null) return overran || context.signal.aborted ? { status: "timeout", durationMs } : { status: "error", error: "Вызов не удался", durationMs };
  const decision = spec.parse(reply.content);
  if (decision === null) return { status: "invalid", error: clip(reply.content, 200), durationMs };
  return { status: "applied", decision, durationMs, response: reply.content };
}

/** The dialogue tail of a role's message: the last four messages, 600 characters each. */
export function dialogueTail(conversation: readonly { role: string; content: string }[]): string | null {
  if (conversation.length === 0) return null;
  const lines = conversation.slice(-4).map((message) => `${message.role === "user" ? "Пользователь: " : "НИВОРА: "}${clip(message.content, 600)}`);
  return `Хвост диалога:\n${lines.join("\n")}`;
}

/** The context line of a role's message. */
export function contextLine(context: DesktopContext | undefined): string {
  if (context?.omittedByUser) {
    return "Рабочий контекст: пользователь исключил окно из этой задачи — на это окно не опирайся, needs_screen=false. Если задача сама прямо просит открыть программу или управлять окном, группу computer всё равно включи.";
  }
  const label = windowLabel(context);
  if (label === null) return "Рабочий контекст: неизвестен, окно пользователя не определено.";
  return `Рабочий контекст: пользователь работал в окне ${label}${context?.foreground?.stillOpen === false ? " — окно уже закрыто, смотреть в него нельзя" : ""}.`;
}

/** The workspace line of a role's message. */
export function workspaceLine(path: string | undefined, autoCreated: boolean): string {
  if (!path) return "Рабочая папка: не выбрана.";
  return autoCreated
    ? `Рабочая папка: ${path} — создана приложением автоматически, пользователь её не выбирал и файлов задачи там может не быть.`
    : `Рабочая папка: ${path} — выбрана пользователем.`;
}

/** A list of non-empty strings, at most `max` items, each clipped to `length`; anything else gives []. */
export function stringList(value: unknown, max: number, length: number): string[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((item): item is string => typeof item === "string" && item.trim() !== "")
    .slice(0, max)
    .map((item) => clip(item, length));
}
