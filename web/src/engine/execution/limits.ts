// Per-tool time limits and the summaries of calls and results written into the task log.
import { baseName } from "../paths";
import { toolFacts } from "../registry/definitions";
import type { ToolCall, ToolResult } from "../types";

/** How long a call may run before it is cancelled: run_command by its own limit, any other tool by its facts. */
export function toolTimeoutMs(call: ToolCall): number {
  const name = call.name;
  if (name === "run_command") {
    const seconds = typeof call.args.timeout_seconds === "number" && Number.isFinite(call.args.timeout_seconds) ? call.args.timeout_seconds : 180;
    return Math.min(1_860_000, Math.max(30_000, seconds * 1000 + 15_000));
  }
  return toolFacts(name)?.timeoutMs ?? 300_000;
}

/** The stage label of a tool: the one table the chat and the panel show too. */
export { stageLabel } from "./stage-labels";

/** What a call acts on, for the log: a file name, an address or a command. */
export function callTarget(call: ToolCall): string {
  const a = call.args;
  for (const key of ["path", "destination", "to", "from", "output"]) {
    if (typeof a[key] === "string" && a[key] !== "") return baseName(a[key] as string);
  }
  if (typeof a.url === "string") return a.url;
  if (typeof a.command === "string") return a.command.slice(0, 120);
  if (typeof a.application === "string") return a.application;
  return "";
}

/** The arguments' JSON, at most 700 characters. */
export function argumentSummary(call: ToolCall): string {
  const text = JSON.stringify(call.args);
  return text.length > 700 ? `${text.slice(0, 700)}…[truncated]` : text;
}

/** The error, or the data's JSON cut to 500 characters. */
export function resultSummary(result: ToolResult): string {
  if (!result.ok) return result.error ?? "";
  const text = JSON.stringify(result.data ?? null) ?? "";
  return text.length > 500 ? `${text.slice(0, 500)}…` : text;
}
