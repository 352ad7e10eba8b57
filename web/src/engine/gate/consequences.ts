// What makes a call consequential: destructive commands, broad paths, dangerous key combinations, form submissions, executables.
import type { ToolCall } from "../types";
import { extensionOf } from "../paths";
import { parseShellCommand, type SimpleCommand } from "./shell-parse";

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
// The command is read as the shell reads it (./shell-parse, the core's reading too) and each simple
// command that may run is judged; a fork bomb and decoded text run as code count as destructive.

export interface CommandContext {
  /** The user's home folder written out. */
  home?: string;
  /** The folder the command runs in. */
  cwd?: string;
}

const PLACEHOLDER_HOME = "/\u0001home";

function normalPath(path: string): string {
  const kept: string[] = [];
  for (const segment of path.split("/")) {
    if (segment === "..") kept.pop();
    else if (segment !== "" && segment !== ".") kept.push(segment);
  }
  return kept.length === 0 ? "/" : `/${kept.join("/")}`;
}

/** A last segment that names every entry of its folder ("*", ".*", "*.*", ".[!.]*"). */
function matchesEveryEntry(segment: string): boolean {
  if (segment === "") return false;
  if (/^[*.?]+$/.test(segment)) return segment.includes("*");
  return [".[!.]*", "..?*", "[!.]*", "{.,}*", "{,.}*"].includes(segment);
}

const hasGlob = (text: string) => /[*?[]/.test(text);

function globSegment(pattern: string, name: string): boolean {
  let source = "^";
  for (let i = 0; i < pattern.length; i += 1) {
    const c = pattern[i];
    if (c === "*") source += ".*";
    else if (c === "?") source += ".";
    else if (c === "[") {
      const close = pattern.indexOf("]", i + 2);
      if (close < 0) {
        source += "\\[";
        continue;
      }
      let set = pattern.slice(i + 1, close);
      const negate = set.startsWith("!") || set.startsWith("^");
      if (negate) set = set.slice(1);
      source += `[${negate ? "^" : ""}${set.replace(/[\\\]^]/g, "\\$&")}]`;
      i = close;
    } else source += c.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  }
  return new RegExp(`${source}$`).test(name);
}

function globPath(pattern: string, path: string): boolean {
  const p = pattern.split("/").filter((segment) => segment !== "");
  const n = path.split("/").filter((segment) => segment !== "");
  return p.length === n.length && p.every((segment, i) => globSegment(segment, n[i]));
}

/**
 * The path a command's word names, absolute and normalised, with a folder's "*" or ".*" read as the
 * folder; a drive path of the other system as written (with "/"); null when it names nothing known.
 */
function resolvedTarget(word: string, cwd: string, home: string | undefined): string | null {
  let w = word;
  for (const form of ["$env:userprofile", "%userprofile%"]) {
    const at = w.toLowerCase().indexOf(form);
    if (at >= 0) w = `${w.slice(0, at)}~${w.slice(at + form.length)}`;
  }
  w = w.replace(/\\/g, "/");
  if (w === "") return null;
  if (/^[a-z]:/i.test(w)) return w.toLowerCase();
  const homePath = home ? normalPath(home) : PLACEHOLDER_HOME;
  if (w === "~" || w.startsWith("~/")) w = homePath + w.slice(1);
  else if (!w.startsWith("/")) {
    if (cwd === "") return null;
    w = `${cwd}/${w}`;
  }
  let path = w;
  for (;;) {
    while (path.length > 1 && path.endsWith("/")) path = path.slice(0, -1);
    const slash = path.lastIndexOf("/");
    if (slash < 0 || !matchesEveryEntry(path.slice(slash + 1))) break;
    path = slash === 0 ? "/" : path.slice(0, slash);
  }
  return normalPath(path);
}

/** The word names the root, the home folder or a folder above it, or a drive root: the core's refusal. */
export function isRootOrHomeTarget(word: string, cwd: string, home: string | undefined): boolean {
  const path = resolvedTarget(word, cwd, home);
  if (path === null) return false;
  if (/^[a-z]:/.test(path)) {
    const rest = path.slice(2);
    return rest === "" || rest === "/" || (rest.startsWith("/") && matchesEveryEntry(rest.slice(1)));
  }
  const covered = ["/"];
  for (let at = home ? normalPath(home) : PLACEHOLDER_HOME; at.length > 1; at = at.slice(0, Math.max(1, at.lastIndexOf("/")))) covered.push(at);
  return covered.some((c) => (hasGlob(path) ? globPath(path, c) : path === c));
}

/** The word names a broad path (as `isBroadPath` tells), read in the command's folder with the home written out as "~". */
function isBroadTarget(word: string, cwd: string, home: string | undefined): boolean {
  if (isRootOrHomeTarget(word, cwd, home)) return true;
  const path = resolvedTarget(word, cwd, home);
  if (path === null) return false;
  const homePath = home ? normalPath(home) : PLACEHOLDER_HOME;
  if (path === homePath || path.startsWith(`${homePath}/`)) return isBroadPath(`~${path.slice(homePath.length)}`);
  return isBroadPath(path);
}

const isRecursiveFlag = (arg: string) =>
  arg === "--recursive" || arg === "--no-preserve-root" || (arg.startsWith("-") && !arg.startsWith("--") && arg.includes("r"));

function destroys(command: SimpleCommand, home: string | undefined): boolean {
  let name = command.words[0].text.replace(/^.*[\\/]/, "").toLowerCase();
  while (name.endsWith(".exe")) name = name.slice(0, -4);
  const raw = command.words.slice(1).map((word) => word.text);
  const args = raw.map((word) => word.toLowerCase());
  const broad = (i: number) => isBroadTarget(raw[i], command.cwd, home);
  const anyBroad = (keep: (arg: string) => boolean = () => true) => args.some((arg, i) => keep(arg) && broad(i));
  if (command.words[0].dynamic && command.words[0].text === "") return args.some(isRecursiveFlag) && anyBroad();
  switch (name) {
    case "rm": {
      let recursive = false;
      let operands = false;
      const paths: number[] = [];
      args.forEach((arg, i) => {
        if (!operands && arg === "--") operands = true;
        else if (!operands && arg.startsWith("-") && arg.length > 1) recursive = recursive || isRecursiveFlag(arg);
        else paths.push(i);
      });
      return recursive && paths.some(broad);
    }
    case "find": {
      const starts: number[] = [];
      for (let i = 0; i < args.length && !args[i].startsWith("-") && args[i] !== "(" && args[i] !== "!"; i += 1) starts.push(i);
      const deletes =
        args.includes("-delete") ||
        args.some(
          (arg, i) =>
            ["-exec", "-execdir", "-ok", "-okdir"].includes(arg) && ["rm", "rmdir", "shred", "unlink"].includes((args[i + 1] ?? "").replace(/^.*\//, "")),
        );
      return deletes && starts.some(broad);
    }
    case "dd":
      return args.some((arg) => arg.startsWith("of=/dev/"));
    case "shred":
      return args.some((arg) => arg.startsWith("/dev/"));
    case "diskutil":
      return args.some((arg) => arg.startsWith("erase") || ["reformat", "zerodisk", "partitiondisk"].includes(arg));
    case "format":
    case "format.com":
      return args.some((arg) => /^[a-z]:\\?$/.test(arg));
    case "rd":
    case "rmdir":
    case "del":
    case "erase": {
      const isSwitch = (arg: string) => /^[/-][a-z?]$/.test(arg);
      return args.some((arg) => arg === "/s" || arg === "-s") && anyBroad((arg) => !isSwitch(arg));
    }
    case "remove-item":
    case "ri":
      return args.some((arg) => arg.startsWith("-recurse")) && anyBroad((arg) => !arg.startsWith("-"));
    case "chmod":
    case "chown":
    case "chgrp":
      // Stripping permissions or owners is judged as the core does: over the whole root or home.
      return args.some(isRecursiveFlag) && raw.some((word) => isRootOrHomeTarget(word, command.cwd, home));
    default:
      return name.startsWith("mkfs");
  }
}

/** A command that destroys data on a broad path, starts a fork bomb, or runs decoded text as code. */
export function isDestructiveCommand(command: string, context: CommandContext = {}): boolean {
  const home = context.home?.replace(/\\/g, "/");
  const user = home
    ?.split("/")
    .filter((segment) => segment !== "")
    .pop();
  const parsed = parseShellCommand(command, { home, user, cwd: context.cwd?.startsWith("/") ? context.cwd : undefined });
  return parsed.forkBomb || parsed.hiddenCode || parsed.commands.some((simple) => destroys(simple, home));
}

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
  cmd: "cmd",
  command: "cmd",
  meta: "cmd",
  super: "cmd",
  win: "cmd",
  windows: "cmd",
  ctrl: "ctrl",
  control: "ctrl",
  alt: "alt",
  option: "alt",
  opt: "alt",
  shift: "shift",
  escape: "esc",
  backspace: "delete",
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
  const modifiers = mapped
    .slice(0, -1)
    .filter((key) => MODIFIERS.has(key))
    .sort();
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
  "exe",
  "bat",
  "cmd",
  "com",
  "msi",
  "msp",
  "ps1",
  "psm1",
  "vbs",
  "vbe",
  "js",
  "jse",
  "wsf",
  "wsh",
  "scr",
  "pif",
  "hta",
  "cpl",
  "lnk",
  "reg",
  "jar",
  // Linux
  "desktop",
  "sh",
  "bash",
  "zsh",
  "run",
  "appimage",
  "bin",
  "py",
  "pl",
  "rb",
]);

/** Whether the path names a program or script (by extension); the core's `file_info` tells about the execute bit. */
export const looksExecutable = (path: string) => EXECUTABLE_EXTENSIONS.has(extensionOf(path));

/** Whether `open_application` names a path rather than a program's name. */
export const applicationIsPath = (application: string) => /[\\/]/.test(application) || /^[a-z]:/i.test(application);
