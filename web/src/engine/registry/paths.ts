// Which arguments of a tool are file paths, and which tools write or move files: read from the schemas, not listed by hand.
import { isReadOnlyTool, toolByName } from "./registry";
import type { ToolCall } from "../types";

/** Text arguments that name a file or folder. */
export const PATH_ARGUMENT_KEYS = ["path", "from", "to", "destination", "cwd", "output", "source"] as const;
/** List arguments whose items name files or folders. */
export const PATH_LIST_KEYS = ["paths", "attachments"] as const;

const isPathProperty = (key: string) => (PATH_ARGUMENT_KEYS as readonly string[]).includes(key) || (PATH_LIST_KEYS as readonly string[]).includes(key);

/** Tools that never change files although a path stands in their arguments. */
const OPENS_ONLY = new Set(["open_file", "open_folder", "print_file", "look_at_image", "browser_upload", "email_send", "email_draft", "send_to_phone", "list_file_backups"]);

/**
 * Whether a tool writes or moves files: it is not read-only, not one that only opens or sends a
 * file, and its schema has a path argument (or it is the file plan, whose moves carry the paths).
 */
export function writesFiles(name: string): boolean {
  if (isReadOnlyTool(name) || OPENS_ONLY.has(name) || name === "run_command") return false;
  if (name === "apply_file_plan") return true;
  const definition = toolByName(name);
  if (definition === undefined) return false;
  return Object.keys(definition.schema.properties).some(isPathProperty);
}

/** The path texts of a call: its path arguments, the items of its path lists, and the file plan's moves. */
export function filePathArguments(call: ToolCall): string[] {
  const paths: string[] = [];
  for (const key of PATH_ARGUMENT_KEYS) {
    const value = call.args[key];
    if (typeof value === "string" && value.trim() !== "") paths.push(value);
  }
  for (const key of PATH_LIST_KEYS) {
    const value = call.args[key];
    if (Array.isArray(value)) for (const item of value) if (typeof item === "string" && item.trim() !== "") paths.push(item);
  }
  if (call.name === "apply_file_plan" && Array.isArray(call.args.moves)) {
    for (const move of call.args.moves) {
      if (typeof move !== "object" || move === null) continue;
      for (const key of ["from", "to"]) {
        const value = (move as Record<string, unknown>)[key];
        if (typeof value === "string" && value.trim() !== "") paths.push(value);
      }
    }
  }
  return paths;
}
