// Keeping tool results within what the model can take: cuts in the middle, walked results, previews and record trimming.
import type { ToolCallRecord, ToolResult } from "../types";

/** The text cut to `max` characters in the middle, with the count of removed characters between the halves. */
export function cutMiddle(text: string, max: number, note = ""): string {
  if (text.length <= max) return text;
  let head = Math.ceil(0.7 * max);
  let tail = text.length - (max - head);
  // Neither cut splits a surrogate pair.
  if (head > 0 && isHighSurrogate(text.charCodeAt(head - 1))) head -= 1;
  if (tail < text.length && isLowSurrogate(text.charCodeAt(tail))) tail += 1;
  const removed = tail - head;
  return `${text.slice(0, head)}…[пропущено символов: ${removed}${note}]…${text.slice(tail)}`;
}

const isHighSurrogate = (code: number) => code >= 0xd800 && code <= 0xdbff;
const isLowSurrogate = (code: number) => code >= 0xdc00 && code <= 0xdfff;

function walk(value: unknown, cap: number, depth: number): unknown {
  if (typeof value === "string") return value.length > cap ? cutMiddle(value, cap) : value;
  if (value === null || typeof value !== "object") return value;
  if (depth >= 6) return "[nested data omitted]";
  if (Array.isArray(value)) {
    const kept = value.slice(0, 60).map((item) => walk(item, cap, depth + 1));
    if (value.length > 60) kept.push(`[${value.length - 60} more items omitted]`);
    return kept;
  }
  const entries = Object.entries(value as Record<string, unknown>);
  const out: Record<string, unknown> = {};
  for (const [key, item] of entries.slice(0, 80)) out[key] = walk(item, cap, depth + 1);
  if (entries.length > 80) out._omitted_keys = entries.length - 80;
  return out;
}

/** The text of a tool message: the walked result when it fits the limit, else a preview of it. */
export function shrinkToolResult(answer: ToolResult, limit: number): string {
  // The undo entries of a section write are for the section pages, not for the model.
  const result: ToolResult = { ...answer };
  delete result.undo;
  const cap = limit > 12_000 ? limit - 2000 : 6000;
  const walked = JSON.stringify(walk(result, cap, 0));
  if (walked.length <= limit) return walked;
  const full = JSON.stringify(result);
  let room = Math.max(0, limit - 220);
  for (;;) {
    const preview = JSON.stringify({
      ok: result.ok,
      error: result.error,
      artifacts: result.artifacts,
      truncated: true,
      original_chars: full.length,
      preview: cutMiddle(full, room),
    });
    if (preview.length <= limit) return preview;
    if (room <= 0) break;
    room = Math.floor(room * 0.75);
  }
  return JSON.stringify({ ok: result.ok, truncated: true, original_chars: full.length });
}

/** The size limit of a tool's message: more for image looks and PDF reading. */
export function resultLimitFor(toolName: string): number {
  return toolName === "look_at_image" || toolName === "read_pdf" ? 48_000 : 12_000;
}

/** "Результат <tool>: " and the shrunk result: the answer to a tool run asked for in the old JSON form. */
export function legacyToolResultMessage(toolName: string, result: ToolResult): string {
  return `Результат ${toolName}: ${shrinkToolResult(result, resultLimitFor(toolName))}`;
}

const RECORD_STRING_LIMIT = 20_000;

function trimStrings(value: unknown, depth: number): unknown {
  if (typeof value === "string") {
    return value.length > RECORD_STRING_LIMIT ? `${value.slice(0, RECORD_STRING_LIMIT)}…[сокращено, было ${value.length} зн.]` : value;
  }
  if (value === null || typeof value !== "object" || depth >= 6) return value;
  if (Array.isArray(value)) return value.map((item) => trimStrings(item, depth + 1));
  return Object.fromEntries(Object.entries(value as Record<string, unknown>).map(([key, item]) => [key, trimStrings(item, depth + 1)]));
}

/** Appends a record; the one that becomes 31st from the end keeps its arguments and data with long strings cut. */
export function appendToolRecord(records: readonly ToolCallRecord[], record: ToolCallRecord): ToolCallRecord[] {
  const next = [...records, record];
  const index = next.length - 31;
  if (index >= 0) {
    const old = next[index];
    next[index] = {
      ...old,
      call: { ...old.call, args: trimStrings(old.call.args, 0) as Record<string, unknown> },
      result: { ...old.result, data: trimStrings(old.result.data, 0) },
    };
  }
  return next;
}
