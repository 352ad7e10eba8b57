// Whether a shell command only reads, and how many of a task's commands may have changed files without being listed.
import type { TaskWithChanges } from "./file-changes";
import type { ToolCallRecord } from "../types";

const NULL_TARGETS = new Set(["nul", "/dev/null", "$null"]);
const MAX_NESTING = 3;

/** The words of each segment, and whether anything is written to a file; null when the command cannot be judged read-only. */
function split(command: string): { segments: string[][]; writes: boolean } | null {
  const segments: string[][] = [];
  let words: string[] = [];
  let word = "";
  let started = false;
  let writes = false;
  const endWord = () => {
    if (started) words.push(word);
    word = "";
    started = false;
  };
  const endSegment = () => {
    endWord();
    if (words.length > 0) segments.push(words);
    words = [];
  };
  let i = 0;
  const n = command.length;
  // Reads one quoted run starting at the quote; returns false for an unterminated quote or a substitution in it.
  const quoted = (): boolean => {
    const quote = command[i];
    i += 1;
    started = true;
    while (i < n && command[i] !== quote) {
      if (quote === '"' && (command[i] === "`" || command.startsWith("$(", i))) return false;
      word += command[i];
      i += 1;
    }
    if (i >= n) return false;
    i += 1;
    return true;
  };
  while (i < n) {
    const c = command[i];
    if (c === "`" || command.startsWith("$(", i)) return null;
    if (c === "'" || c === '"') {
      if (!quoted()) return null;
      continue;
    }
    if (c === ";" || c === "&" || c === "|" || c === "\n" || c === "\r") {
      endSegment();
      i += 1;
      continue;
    }
    if (/\s/.test(c) || c === "<") {
      endWord();
      i += 1;
      continue;
    }
    if (c === ">") {
      // A descriptor number right before the redirection belongs to it.
      if (started && /^\d+$/.test(word)) {
        word = "";
        started = false;
      } else endWord();
      i += 1;
      if (command[i] === ">") i += 1;
      if (command[i] === "&") {
        i += 1;
        while (i < n && /[\d-]/.test(command[i])) i += 1;
        continue;
      }
      while (i < n && /[ \t]/.test(command[i])) i += 1;
      let target = "";
      while (i < n && !/[\s;&|<>]/.test(command[i])) {
        if (command[i] === "`" || command.startsWith("$(", i)) return null;
        if (command[i] === "'" || command[i] === '"') {
          const saved: { word: string; started: boolean } = { word, started };
          word = "";
          if (!quoted()) return null;
          target += word;
          word = saved.word;
          started = saved.started;
          continue;
        }
        target += command[i];
        i += 1;
      }
      if (!NULL_TARGETS.has(target.toLowerCase())) writes = true;
      continue;
    }
    word += c;
    started = true;
    i += 1;
  }
  endSegment();
  return { segments, writes };
}

const PS_READING =
  /^(?:get-[a-z]+|select-(?:object|string|xml)|format-[a-z]+|convertto-[a-z]+|test-(?:path|connection|netconnection)|measure-object|where-object|sort-object|resolve-path|split-path|join-path|compare-object|out-string|out-host|write-output|write-host)$/;
const PS_ALIASES = new Set(["gci", "gc", "gi", "gl", "gp", "gps", "gsv", "sls", "select", "where", "sort", "ft", "fl", "measure", "?"]);
const READING = new Set(
  (
    "ls dir cat type head tail less more grep egrep fgrep rg findstr where which whereis whoami pwd cd chdir echo printf wc stat file du df " +
    "uname ver systeminfo tasklist ps printenv id uptime free lsof netstat ss ping nslookup dig host traceroute tracert md5sum sha1sum " +
    "sha256sum shasum basename dirname realpath readlink test true false column cut tr nl diff cmp comm jq od hexdump strings zcat nproc " +
    "lscpu lsblk getconf"
  ).split(" "),
);
const NPM_READING = ["ls", "list", "view", "info", "outdated", "-v", "--version", "root"];
const SUBCOMMANDS: Record<string, string[]> = {
  git: ["status", "log", "diff", "show", "ls-files", "rev-parse", "blame", "grep", "describe", "shortlog", "remote"],
  npm: [...NPM_READING, "prefix"],
  pnpm: NPM_READING,
  yarn: ["list", "info", "outdated", "-v", "--version"],
  pip: ["list", "show", "freeze", "-V", "--version"],
  pip3: ["list", "show", "freeze", "-V", "--version"],
  systemctl: ["status", "show", "list-units", "list-unit-files", "is-active", "is-enabled", "is-failed", "cat"],
  docker: ["ps", "images", "logs", "inspect", "version", "info", "stats"],
  kubectl: ["get", "describe", "logs", "version", "top"],
};
const RUNTIMES = new Set(["node", "python", "python3", "py", "java", "dotnet", "php", "ruby", "go", "cargo", "rustc", "gcc", "nginx", "deno", "bun"]);
const VERSION_SWITCHES = new Set(["-v", "-V", "--version", "version", "-version"]);
const SSH_VALUE_SWITCHES = new Set(["-b", "-c", "-D", "-E", "-e", "-F", "-I", "-i", "-J", "-L", "-l", "-m", "-O", "-o", "-p", "-Q", "-R", "-S", "-W", "-w"]);
const FIND_WRITING = new Set(["-delete", "-exec", "-execdir", "-ok", "-okdir", "-fprint", "-fprint0", "-fprintf", "-fls"]);
const CURL_WRITING = /^(?:-[a-zA-Z]*[oOXdFTK]|--(?:output|remote-name|request|data|form|upload-file|config|json))/;

function programName(word: string): string {
  const base = word.split(/[\\/]/).pop() ?? word;
  return base.toLowerCase().replace(/\.exe$/, "");
}

function segmentReadOnly(words: string[], depth: number): boolean {
  let index = 0;
  while (index < words.length && (["sudo", "command", "env"].includes(words[index]) || /^[A-Za-z_][A-Za-z0-9_]*=/.test(words[index]))) index += 1;
  if (index >= words.length) return false;
  const program = programName(words[index]);
  const args = words.slice(index + 1);
  const lower = args.map((arg) => arg.toLowerCase());
  const nested = (text: string) => depth < MAX_NESTING && commandReadOnly(text, depth + 1);

  switch (program) {
    case "cmd": {
      const at = lower.findIndex((arg) => arg === "/c" || arg === "/k");
      return at >= 0 && nested(args.slice(at + 1).join(" "));
    }
    case "sh":
    case "bash":
    case "zsh":
    case "dash": {
      const at = args.indexOf("-c");
      return at >= 0 && at + 1 < args.length && nested(args.slice(at + 1).join(" "));
    }
    case "powershell":
    case "pwsh": {
      if (lower.some((arg) => arg === "-e" || arg === "-ec" || arg.startsWith("-en") || arg === "-file" || arg === "-f")) return false;
      const at = lower.findIndex((arg) => arg === "-command" || arg === "-c");
      let start = at + 1;
      if (at < 0) {
        start = 0;
        while (start < args.length && args[start].startsWith("-")) start += 1;
      }
      const text = args.slice(start).join(" ").trim();
      return text !== "" && nested(text);
    }
    case "ssh": {
      let at = 0;
      while (at < args.length && args[at].startsWith("-")) at += SSH_VALUE_SWITCHES.has(args[at]) ? 2 : 1;
      const text = args
        .slice(at + 1)
        .join(" ")
        .trim();
      return text !== "" && nested(text);
    }
    case "sed":
      return !lower.some((arg) => /^-[a-z]*i/.test(arg) || arg.startsWith("--in-place"));
    case "find":
      return !lower.some((arg) => FIND_WRITING.has(arg));
    case "sort":
      return !args.some((arg) => arg === "-o" || arg.startsWith("--output"));
    case "curl":
      return !args.some((arg) => CURL_WRITING.test(arg));
    case "ipconfig":
      return lower.length === 0 || (lower.length === 1 && lower[0] === "/all");
    case "hostname":
      return args.every((arg) => arg.startsWith("-"));
    case "tree":
      return !args.includes("-o");
    case "journalctl":
      return !lower.some((arg) => arg.startsWith("--vacuum") || arg === "--rotate" || arg === "--flush");
    default:
      break;
  }
  if (PS_READING.test(program) || PS_ALIASES.has(program) || READING.has(program)) return true;
  const reading = SUBCOMMANDS[program];
  if (reading !== undefined) {
    const at = args.findIndex((arg) => !arg.startsWith("-") || reading.includes(arg));
    if (at < 0 || !reading.includes(args[at])) return false;
    if (program === "git" && args[at] === "remote") {
      const rest = args.slice(at + 1);
      return rest.length === 0 || (rest.length === 1 && rest[0] === "-v");
    }
    return true;
  }
  if (RUNTIMES.has(program)) return args.length === 1 && VERSION_SWITCHES.has(args[0]);
  return false;
}

function commandReadOnly(command: string, depth: number): boolean {
  const parsed = split(command);
  if (parsed === null || parsed.writes || parsed.segments.length === 0) return false;
  return parsed.segments.every((words) => segmentReadOnly(words, depth));
}

/** Whether a shell command only reads: no substitution, no redirection into a file, every segment a reading program. */
export const isReadOnlyCommand = (command: string) => commandReadOnly(command, 0);

/**
 * Whether a failed command may have run: it was stopped or ran out of time. A failure without a code
 * (kept before failures carried one) may have run too, as nothing tells otherwise.
 */
const mayHaveRun = (errorCode: string | undefined) => errorCode === undefined || errorCode === "stopped" || errorCode === "timeout";

/** Whether a call is a `run_command` that may have changed files: one that ran or may have run, unless read-only. */
export function commandMayHaveChangedFiles(record: ToolCallRecord): boolean {
  if (record.call.name !== "run_command") return false;
  const command = typeof record.call.args.command === "string" ? record.call.args.command.trim() : "";
  if (command === "" || isReadOnlyCommand(command)) return false;
  return record.result.ok || mayHaveRun(record.result.errorCode);
}

/** How many `run_command` calls may have changed files: successful ones and those stopped or timed out, unless read-only. */
export function changingCommandCount(task: TaskWithChanges): number {
  return (task.toolCalls ?? []).filter(commandMayHaveChangedFiles).length;
}
