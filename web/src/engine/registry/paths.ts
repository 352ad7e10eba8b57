// Which arguments of a tool are file paths, and which tools write or move files: for the core's tools
// the tool manifest (the core's registry, read by its workspace guard too), for the engine's own tools
// their declarations (registry/definitions.ts); never a guess from an argument's name.
import { TOOL_DECLARATIONS } from "./definitions";
import { corePathArguments, type PathArgument } from "./served";
import type { ToolCall } from "../types";

/** The path arguments of the tools the engine runs itself (in the page, or over several core calls): their facts' `paths`. */
const ENGINE_TOOL_PATHS: ReadonlyMap<string, readonly PathArgument[]> = new Map(
  TOOL_DECLARATIONS.flatMap((declaration) => (declaration.paths === undefined ? [] : [[declaration.name, declaration.paths] as const])),
);

/** The path arguments of a tool: the core's registry for its tools, the engine's table for its own. */
export function pathArguments(name: string): readonly PathArgument[] {
  return corePathArguments(name) ?? ENGINE_TOOL_PATHS.get(name) ?? [];
}

/** The engine's own tools that take paths (for the tests that hold the table against the schemas). */
export const ENGINE_PATH_TOOLS: readonly string[] = [...ENGINE_TOOL_PATHS.keys()];

/** Whether a tool writes or moves files: one of its path arguments is written. */
export function writesFiles(name: string): boolean {
  return pathArguments(name).some((argument) => argument.use === "write");
}

const text = (value: unknown): string | null => (typeof value === "string" && value.trim() !== "" ? value : null);

/** The texts an argument holds in the call's arguments, in order; the same reading as the core's guard. */
export function pathValues(argument: PathArgument, args: Record<string, unknown>): string[] {
  const brackets = argument.key.indexOf("[]");
  const value = args[brackets < 0 ? argument.key : argument.key.slice(0, brackets)];
  if (brackets < 0) return text(value) === null ? [] : [value as string];
  if (!Array.isArray(value)) return [];
  const member = argument.key.slice(brackets + 3);
  const items =
    member === "" ? value : value.map((item) => (typeof item === "object" && item !== null ? (item as Record<string, unknown>)[member] : undefined));
  return items.filter((item): item is string => text(item) !== null);
}

/** The path texts of a call: the values of its tool's path arguments. */
export function filePathArguments(call: ToolCall): string[] {
  return pathArguments(call.name).flatMap((argument) => pathValues(argument, call.args));
}
