// What the reports send of a task or a crash, made safe to leave the computer: long texts cut, secrets
// masked, secret-looking arguments and the contents of secret files left out, deep or long structures
// cut, user names taken out of home paths, and a whole trace kept under its size cap.
import { REDACTED, redactSecrets } from "../redact";

export const STRING_LIMIT = 4000;
export const TRUNCATED_MARK = "…[truncated]";
/** Objects this many levels down (the arguments themselves are level 1) are replaced. */
export const MAX_DEPTH = 6;
export const DEEP = "[deep]";
export const ARRAY_LIMIT = 50;
/** The trace's JSON text must stay within 4 MiB of characters. */
export const TRACE_LIMIT = 4 * 1024 * 1024;

/** A string cut at the limit (with the mark) and then masked. */
export function redactText(text: string, limit = STRING_LIMIT): string {
  const cut = text.length > limit ? `${text.slice(0, limit)}${TRUNCATED_MARK}` : text;
  return redactSecrets(cut);
}

// Key names that hold secrets: any key whose name contains one of these words.
const SECRET_KEY = /authorization|api[-_]?key|secret|password|passwd|token|cookie|session|credential|private[-_ ]?key|access[-_ ]?key/i;
const PRIVATE_KEY_BLOCK = /-----BEGIN [A-Z ]*PRIVATE KEY-----/;
const ASSIGNMENT_LINE = /^\s*(?:export\s+)?[A-Za-z_][A-Za-z0-9_]*\s*=/;
// A file whose content is secrets, named at the start of a string or after a slash or backslash.
const SECRET_FILE =
  /(?:^|[\\/])(?:\.env(?:\.[\w.-]+)?|\.npmrc|\.netrc|id_rsa|id_ed25519|credentials|secrets?\.(?:json|ya?ml|toml))(?:$|[\\/"'\s])|(?:^|[\\/])\.(?:aws|ssh)(?:$|[\\/])/i;

/** Whether a file text looks like secrets: a private-key block, or 3 or more NAME= lines and a secret word. */
function secretContent(text: string): boolean {
  if (PRIVATE_KEY_BLOCK.test(text)) return true;
  const assignments = text.split(/\r?\n/).filter((line) => ASSIGNMENT_LINE.test(line)).length;
  return assignments >= 3 && SECRET_KEY.test(text);
}

/** Whether some string anywhere in the value names a secret file. */
function namesSecretFile(value: unknown, depth = 1): boolean {
  if (typeof value === "string") return SECRET_FILE.test(value);
  if (depth > MAX_DEPTH || value === null || typeof value !== "object") return false;
  const items = Array.isArray(value) ? value : Object.values(value);
  return items.some((item) => namesSecretFile(item, depth + 1));
}

function sanitize(value: unknown, depth: number, dropContent: boolean): unknown {
  if (typeof value === "string") return redactText(value);
  if (value === null || typeof value !== "object") return value;
  if (depth > MAX_DEPTH) return DEEP;
  if (Array.isArray(value)) return value.slice(0, ARRAY_LIMIT).map((item) => sanitize(item, depth + 1, dropContent));
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    if (SECRET_KEY.test(key)) {
      out[key] = REDACTED;
    } else if ((key === "content" || key === "text") && typeof item === "string" && (dropContent || secretContent(item))) {
      out[key] = REDACTED;
    } else {
      out[key] = sanitize(item, depth + 1, dropContent);
    }
  }
  return out;
}

/** A tool call's arguments as a report may carry them. */
export function redactArgs(tool: string, args: unknown): unknown {
  // What the memory tool was told is the user's own; its command says enough.
  if (tool === "memory") {
    const command = (args as { command?: unknown } | null)?.command;
    return command === undefined ? {} : { command: sanitize(command, 2, false) };
  }
  return sanitize(args, 1, namesSecretFile(args));
}

// The user's name in a home folder: Windows profiles and Linux homes.
const WINDOWS_PROFILE = /([A-Za-z]:[\\/]+(?:Users|Documents and Settings)[\\/]+)[^\\/"'`:*?<>|\r\n]+/gi;
const LINUX_HOME = /(\/home\/)[^/\s"'`:]+/g;

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/**
 * The text with the user's name taken out of home paths ("…" in its place): Windows profile paths,
 * /home/<name>, and this user's own home folder wherever it lies (its last part is the name).
 */
export function maskHomePaths(text: string, home?: string | null): string {
  let result = text.replace(WINDOWS_PROFILE, "$1…").replace(LINUX_HOME, "$1…");
  const own = home?.replace(/\/+$/, "");
  if (own && own.includes("/") && !own.startsWith("/home/")) {
    const cut = own.lastIndexOf("/");
    const name = own.slice(cut + 1);
    if (name !== "") result = result.replace(new RegExp(`${escapeRegExp(own)}(?=$|[/\\s"'\`:])`, "g"), `${own.slice(0, cut + 1)}…`);
  }
  return result;
}

export interface TraceEventLike {
  type: string;
  at: string;
}

const ALWAYS_KEPT = new Set(["error", "model_call", "result"]);

/**
 * The trace within its size cap: when its JSON is larger, every error, model call and result event is
 * kept and the others are taken from the newest back while they fit; the trace then says it was cut.
 */
export function fitTrace<T extends { events: E[] }, E extends TraceEventLike>(trace: T, limit = TRACE_LIMIT): T & { truncated?: true } {
  if (JSON.stringify(trace).length <= limit) return trace;
  const kept = trace.events.filter((event) => ALWAYS_KEPT.has(event.type));
  const others = trace.events.filter((event) => !ALWAYS_KEPT.has(event.type));
  const shell = { ...trace, events: kept, truncated: true as const };
  // Each added event costs its JSON and a comma.
  let size = JSON.stringify(shell).length;
  const added = new Set<E>();
  for (let index = others.length - 1; index >= 0; index -= 1) {
    const cost = JSON.stringify(others[index]).length + 1;
    if (size + cost > limit) break;
    size += cost;
    added.add(others[index]);
  }
  const events = trace.events.filter((event) => ALWAYS_KEPT.has(event.type) || added.has(event));
  return { ...trace, events, truncated: true };
}
