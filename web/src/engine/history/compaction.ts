// In-task compaction of the working message list, the action journal, and the content-filter redaction.
import type { ChatMessage, ToolCallRecord } from "../types";
import { cutMiddle } from "../execution/shrink";
import { MODEL } from "../texts";

export const TASK_COMPACT_ABOVE = 180_000;
export const TASK_COMPACT_TARGET = 108_000;
export const RECENT_WINDOW = 60_000;
export const MIN_TAIL = 20_000;
export const OLD_RESULT_LIMIT = 4000;
export const OLD_RESULT_CUT = 1500;
export const JOURNAL_LIMIT = 24_000;
export const KEPT_AMENDMENTS = 20_000;

// Messages are never changed in place (a changed message is a new object), so a size is measured once.
const sizes = new WeakMap<ChatMessage, number>();

/** Size of a message or a list: characters of its JSON text. */
export function messageSize(message: ChatMessage): number {
  let size = sizes.get(message);
  if (size === undefined) {
    size = JSON.stringify(message).length;
    sizes.set(message, size);
  }
  return size;
}

/** The length of the list's JSON text: the brackets, the messages and the commas between them. */
export function listSize(messages: readonly ChatMessage[]): number {
  let size = 2 + Math.max(0, messages.length - 1);
  for (const message of messages) size += messageSize(message);
  return size;
}

/** Object keys sorted, recursively; arrays in order: the canonical JSON of arguments. */
export function canonicalJson(value: unknown): string {
  return JSON.stringify(sortKeys(value));
}

function sortKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(sortKeys);
  if (value === null || typeof value !== "object") return value;
  return Object.fromEntries(
    Object.keys(value as Record<string, unknown>)
      .sort()
      .map((key) => [key, sortKeys((value as Record<string, unknown>)[key])]),
  );
}

function cutTo(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}…[truncated]` : text;
}

/** One line per call of the last 100: arguments, outcome and artifacts; the newest that fit `limit`. */
export function actionJournal(toolCalls: readonly ToolCallRecord[], limit?: number): string {
  if (toolCalls.length === 0) return "- Исполненных native tools пока нет.";
  const recent = toolCalls.slice(-100);
  const lines = recent.map((record) => {
    const outcome = record.result.ok ? "ok" : `error=${cutTo(record.result.error ?? "", 300)}`;
    const artifacts = record.result.artifacts?.length ? `; artifacts=${record.result.artifacts.map((artifact) => artifact.path).join(", ")}` : "";
    return `- ${record.call.name}(${cutTo(canonicalJson(record.call.args), 500)}): ${outcome}${artifacts}`;
  });
  if (limit === undefined) return lines.join("\n");
  const room = limit - 100;
  const kept: string[] = [];
  let size = 0;
  for (let index = lines.length - 1; index >= 0; index -= 1) {
    const added = lines[index].length + (kept.length > 0 ? 1 : 0);
    if (kept.length > 0 && size + added > room) break;
    kept.unshift(lines[index]);
    size += added;
  }
  const omitted = toolCalls.length - kept.length;
  if (omitted === 0) return kept.join("\n");
  return [`- Ранних вызовов опущено: ${omitted}, ниже — последние ${kept.length}.`, ...kept].join("\n");
}

function shrinkToolMessage(message: ChatMessage, note: string): ChatMessage {
  if (message.role !== "tool" || typeof message.content !== "string" || message.content.length <= OLD_RESULT_LIMIT) return message;
  return { ...message, content: cutMiddle(message.content, OLD_RESULT_CUT, note) };
}

const TASK_NOTE = "; старый результат сокращён при сжатии истории";

/**
 * Compacts the working list before an executor call: old tool results first, then, when that is
 * not enough, a rebuild around a journal of the task's calls. Null when nothing changes.
 */
export function compactTaskMessages(
  messages: readonly ChatMessage[],
  base: readonly ChatMessage[],
  anchorLength: number,
  toolCalls: readonly ToolCallRecord[],
  amendmentMessages: ReadonlySet<ChatMessage>,
): { messages: ChatMessage[]; anchorLength: number } | null {
  const startSize = listSize(messages);
  if (startSize <= TASK_COMPACT_ABOVE) return null;

  // 1. Shrink tool results between the anchor and the recent window.
  let windowStart = messages.length;
  let recent = 0;
  for (let index = messages.length - 1; index >= anchorLength; index -= 1) {
    if (amendmentMessages.has(messages[index])) continue;
    const size = messageSize(messages[index]);
    if (recent + size > RECENT_WINDOW) break;
    recent += size;
    windowStart = index;
  }
  const shrunk = messages.map((message, index) => (index >= anchorLength && index < windowStart ? shrinkToolMessage(message, TASK_NOTE) : message));
  const shrunkSize = listSize(shrunk);
  if (shrunkSize <= TASK_COMPACT_TARGET) return { messages: shrunk, anchorLength };

  // 2. Rebuild: base, journal, the newest tail, the newest amendments. The amendments come from the
  // task's whole set, so one that an earlier rebuild put into its journal keeps its line in this one.
  const amendments = [...amendmentMessages];
  const keptAmendments: ChatMessage[] = [];
  let amendmentSize = 0;
  for (let index = amendments.length - 1; index >= 0; index -= 1) {
    const size = messageSize(amendments[index]);
    if (keptAmendments.length > 0 && amendmentSize + size > KEPT_AMENDMENTS) break;
    keptAmendments.unshift(amendments[index]);
    amendmentSize += size;
  }
  const older = amendments.slice(0, amendments.length - keptAmendments.length);
  const olderText =
    older.length === 0
      ? ""
      : `\nРанние уточнения пользователя, уже учтённые (сокращённо):\n${older.map((message) => `- ${(message.content ?? "").slice(0, 300)}`).join("\n")}`;
  const journal: ChatMessage = {
    role: "user",
    content: `Сжатая история предыдущих действий. Считай её достоверным журналом:\n${actionJournal(toolCalls, JOURNAL_LIMIT)}${olderText}`,
  };
  const budget = Math.min(RECENT_WINDOW, Math.max(MIN_TAIL, TASK_COMPACT_TARGET - listSize(base) - messageSize(journal) - amendmentSize));
  const candidates = shrunk.slice(anchorLength).filter((message) => !amendmentMessages.has(message));
  let tailStart = candidates.length;
  let tailSize = 0;
  for (let index = candidates.length - 1; index >= 0; index -= 1) {
    const size = messageSize(candidates[index]);
    if (tailStart < candidates.length && tailSize + size > budget) break;
    tailSize += size;
    tailStart = index;
  }
  const fitted = tailStart;
  if (tailStart < candidates.length && candidates[tailStart].role === "tool") {
    let caller = tailStart - 1;
    while (caller >= 0 && candidates[caller].role === "tool") caller -= 1;
    if (caller >= 0 && candidates[caller].role === "assistant" && (candidates[caller].tool_calls?.length ?? 0) > 0) {
      tailStart = caller;
    } else {
      while (tailStart < candidates.length && candidates[tailStart].role === "tool") tailStart += 1;
    }
  }
  const tail = candidates.slice(tailStart).map((message, index) => (tailStart + index < fitted ? shrinkToolMessage(message, TASK_NOTE) : message));
  const rebuilt = [...base, journal, ...tail, ...keptAmendments];
  const rebuiltSize = listSize(rebuilt);
  if (rebuiltSize < shrunkSize) return { messages: rebuilt, anchorLength: base.length + 1 };
  if (shrunkSize < startSize) return { messages: shrunk, anchorLength };
  return null;
}

/** Replaces the tool results after the last assistant message with the content-filter notice; the count of replaced ones. */
export function redactRejectedResults(messages: ChatMessage[]): number {
  let replaced = 0;
  for (let index = messages.length - 1; index >= 0; index -= 1) {
    const message = messages[index];
    if (message.role === "assistant") break;
    if (message.role === "tool" && message.content !== MODEL.contentFiltered) {
      messages[index] = { ...message, content: MODEL.contentFiltered };
      replaced += 1;
    }
  }
  return replaced;
}
