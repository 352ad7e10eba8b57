// What makes a call consequential: destructive commands, broad paths, dangerous key combinations, form submissions, executables.
import type { ToolCall } from "../types";
import { extensionOf } from "../paths";

const str = (value: unknown): string => (typeof value === "string" ? value : "");
const strs = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

// ---- Broad paths ------------------------------------------------------------------------------------

/** Whether a path (as delete_file or a command names it) covers a drive, the home folder or a top folder. */
export function isBroadPath(text: string): boolean {
  let path = text.trim().toLowerCase();
  for (const prefix of ["$env:userprofile", "%userprofile%", "${home}", "$home"]) {
    if (path.startsWith(prefix)) {
      path = `~${path.slice(prefix.length)}`;
      break;
    }
  }
  path = path.replace(/\\/g, "/");
  path = path.replace(/(?:\/\*|\/\.|\/)$/, "");
  if (path === "") path = "/";
  const segment = "[^/]+";
  return [
    /^~$/,
    /^\/$/,
    new RegExp(`^~/${segment}$`),
    /^[a-z]:$/,
    new RegExp(`^[a-z]:/${segment}$`),
    new RegExp(`^/${segment}$`),
    new RegExp(`^/users/${segment}$`),
    new RegExp(`^/home/${segment}$`),
    new RegExp(`^[a-z]:/users/${segment}$`),
  ].some((pattern) => pattern.test(path));
}

// ---- Destructive commands --------------------------------------------------------------------------------

const WRAPPERS = new Set(["sudo", "doas", "env", "nohup", "time", "command", "busybox", "xargs"]);
const SHELLS = new Set(["sh", "bash", "zsh", "dash", "ksh", "cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh"]);

function programName(word: string): string {
  const parts = word.split(/[\\/]/);
  return parts[parts.length - 1];
}

function splitWords(segment: string): string[] {
  return segment
    .split(/\s+/)
    // The shell joins quoted and bare runs of a word: "$HOME"/* names what $HOME/* names.
    .map((word) => word.replace(/["']/g, ""))
    .filter((word) => word !== "");
}

function hasRecursiveFlag(operands: string[]): { recursive: boolean; paths: string[] } {
  let recursive = false;
  const paths: string[] = [];
  let flagsDone = false;
  for (const word of operands) {
    if (!flagsDone && word === "--") {
      flagsDone = true;
      continue;
    }
    if (!flagsDone && word.startsWith("--")) {
      if (word === "--recursive" || word === "--no-preserve-root") recursive = true;
      continue;
    }
    if (!flagsDone && word.startsWith("-") && word.length > 1) {
      if (word.slice(1).includes("r")) recursive = true;
      continue;
    }
    paths.push(word);
  }
  return { recursive, paths };
}

function destructiveWords(words: string[], depth: number): boolean {
  let index = 0;
  while (index < words.length && (WRAPPERS.has(programName(words[index])) || /^[a-z_][a-z0-9_]*=/.test(words[index]))) index += 1;
  if (index >= words.length) return false;
  const program = programName(words[index]);
  const operands = words.slice(index + 1);
  if (SHELLS.has(program)) {
    if (depth >= 3) return false;
    let rest = 0;
    while (rest < operands.length && (operands[rest].startsWith("-") || operands[rest].startsWith("/"))) rest += 1;
    return destructiveCommandText(operands.slice(rest).join(" "), depth + 1);
  }
  switch (program) {
    case "rm": {
      const { recursive, paths } = hasRecursiveFlag(operands);
      return recursive && paths.some(isBroadPath);
    }
    case "find": {
      const first = operands[0];
      const deletes = operands.includes("-delete") || operands.some((word, i) => word === "-exec" && ["rm", "rmdir", "shred"].includes(programName(operands[i + 1] ?? "")));
      return first !== undefined && deletes && isBroadPath(first);
    }
    case "dd":
      return operands.some((word) => word.startsWith("of=/dev/"));
    case "shred":
      return operands.some((word) => word.startsWith("/dev/"));
    case "diskutil":
      return operands.some((word) => word.startsWith("erase") || ["reformat", "zerodisk", "partitiondisk"].includes(word));
    case "format":
    case "format.com":
      return operands.some((word) => /^[a-z]:\\?$/.test(word));
    case "rd":
    case "rmdir":
    case "del":
    case "erase": {
      const isSwitch = (word: string) => /^[/-][a-z?]$/.test(word);
      return operands.some((word) => word === "/s" || word === "-s") && operands.filter((word) => !isSwitch(word)).some(isBroadPath);
    }
    case "remove-item":
    case "ri":
      return operands.some((word) => word.startsWith("-recurse")) && operands.filter((word) => !word.startsWith("-")).some(isBroadPath);
    default:
      return program.startsWith("mkfs");
  }
}

function destructiveCommandText(command: string, depth: number): boolean {
  return command
    .toLowerCase()
    .split(/&&|\|\||;|\||&|\n/)
    .some((segment) => destructiveWords(splitWords(segment), depth));
}

/** A command that destroys data on a broad path. */
export const isDestructiveCommand = (command: string) => destructiveCommandText(command, 0);

const KILLS = [/\btaskkill(?:\.exe)?\b[^&|;\n]*\/im\b/i, /\bStop-Process\b[^&|;\n]*-Name\b/i, /\b(?:pkill|killall)\s/i];
const REGISTRY = [
  /\breg(?:\.exe)?\s+(?:add|delete|import|copy|restore|load|unload)\b/i,
  /\b(?:Set|New|Remove|Rename)-ItemProperty\b[^&|;\n]*(?:HK(?:CU|LM|CR|U)|Registry::)/i,
  /\bdefaults\s+(?:write|delete)\b/i,
];

export const killsProgramsByName = (command: string) => KILLS.some((pattern) => pattern.test(command));
export const writesRegistry = (command: string) => REGISTRY.some((pattern) => pattern.test(command));

// ---- Key combinations ---------------------------------------------------------------------------------------

const KEY_NAMES: Record<string, string> = {
  cmd: "cmd", command: "cmd", meta: "cmd", super: "cmd", win: "cmd", windows: "cmd",
  ctrl: "ctrl", control: "ctrl", alt: "alt", option: "alt", opt: "alt", shift: "shift", escape: "esc", backspace: "delete",
};
const MODIFIERS = new Set(["cmd", "ctrl", "alt", "shift"]);

/** The normalised combination of a keyboard call ("alt+ctrl+delete"), or null for other tools. */
export function keyCombination(call: ToolCall): string | null {
  let keys: string[];
  if (call.name === "keyboard_hotkey") keys = strs(call.args.keys);
  else if (call.name === "keyboard_press") keys = [...strs(call.args.modifiers), str(call.args.key)];
  else return null;
  const mapped = keys.map((key) => {
    const lower = key.trim().toLowerCase();
    return KEY_NAMES[lower] ?? lower;
  });
  if (mapped.length === 0) return "";
  const last = mapped[mapped.length - 1];
  const modifiers = mapped.slice(0, -1).filter((key) => MODIFIERS.has(key)).sort();
  return [...modifiers, last].join("+");
}

export const DANGEROUS_HOTKEYS: Readonly<Record<string, string>> = {
  "cmd+q": "quitApp",
  "cmd+shift+q": "logOut",
  "cmd+w": "closeWindowUnsaved",
  "cmd+delete": "moveToTrash",
  "cmd+shift+delete": "emptyTrash",
  "alt+cmd+esc": "forceQuit",
  "cmd+ctrl+q": "lockScreen",
  "alt+f4": "closeWindow",
  "alt+ctrl+delete": "securityMenu",
  "ctrl+shift+w": "closeWindow",
};

// ---- Form submissions ----------------------------------------------------------------------------------------

export function isFormSubmission(call: ToolCall): boolean {
  const args = call.args;
  if (call.name === "browser_type") return args.press_enter === true;
  if (call.name === "browser_press_key") return /(^|\+)\s*enter\s*$/i.test(str(args.key));
  if (call.name !== "browser_click") return false;
  const selector = str(args.selector).toLowerCase();
  if (/\bform\b/.test(selector) && /(^|[\s>])(button|input)\b[^>]*$/.test(selector)) return true;
  if (selector.includes("submit")) return true;
  return /отправ|подтверд|оформ|заказ|записаться|подписаться|submit|send|apply|checkout/i.test(str(args.text));
}

// ---- Executables and scripts ------------------------------------------------------------------------------------

const EXECUTABLE_EXTENSIONS = new Set([
  // Windows
  "exe", "bat", "cmd", "com", "msi", "msp", "ps1", "psm1", "vbs", "vbe", "js", "jse", "wsf", "wsh", "scr", "pif", "hta", "cpl", "lnk", "reg", "jar",
  // Linux
  "desktop", "sh", "bash", "zsh", "run", "appimage", "bin", "py", "pl", "rb",
]);

/** Whether the path names a program or script (by extension); the core's `file_info` tells about the execute bit. */
export const looksExecutable = (path: string) => EXECUTABLE_EXTENSIONS.has(extensionOf(path));

/** Whether `open_application` names a path rather than a program's name. */
export const applicationIsPath = (application: string) => /[\\/]/.test(application) || /^[a-z]:/i.test(application);
