// The short line of what a tool call does (its stage, a fact of its tool), one label for the task log, the chat's steps and the panel.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { toolFacts } from "../registry/definitions";

export type StageKey = Exclude<keyof ReturnType<typeof currentDictionary>["agent"]["stages"], "installAdmin">;

// A name without facts (a step of a chat stored before its tool was renamed or removed) is labelled by its prefix.
const PREFIXES: [string, StageKey][] = [
  ["email_", "mail"],
  ["excel_", "excel"],
  ["word_", "word"],
  ["ui_", "inspectWindow"],
  ["browser_", "browser"],
  ["mouse_", "mouse"],
  ["keyboard_", "keyboard"],
  ["read_", "readFile"],
  ["list_", "lookAround"],
  ["get_", "lookAround"],
];
const FILE_PREFIXES = ["write_", "create_", "copy_", "move_", "rename_", "delete_", "extract_", "restore_", "batch_"];

function stageKey(name: string, args: Record<string, unknown> = {}): StageKey {
  if (name === "browser_open" && args.where === "user") return "openSiteInUserBrowser";
  const declared = toolFacts(name)?.stage;
  if (declared !== undefined) return declared;
  for (const [prefix, key] of PREFIXES) if (name.startsWith(prefix)) return key;
  if (FILE_PREFIXES.some((prefix) => name.startsWith(prefix))) return "files";
  return "generic";
}

/** The label of a tool alone. */
export const stageLabel = (name: string, args?: Record<string, unknown>): string => currentDictionary().agent.stages[stageKey(name, args)];
