// Explained errors: a backend-written sentence for an error the page has no specific text for, cached per page.
import { currentLanguage } from "../i18n/language";
import { apiRequest, backendPath } from "./client";
import { errorDiagnostic, isBackendError, isPresentable, userError } from "./errors";

export const EXPLAIN_TIMEOUT_MS = 4000;
const KEY_LIMIT = 300;

// One name in a path: no separator, blank, quote, or character a Windows name cannot hold.
const SEGMENT = String.raw`[^\\/\s"'<>|*?:]+`;
// Names inside a path may hold blanks ("C:\Users\Ivan Petrov\"): taken with their blanks when a separator follows.
const INNER_SEGMENTS = String.raw`(?:${SEGMENT}(?: ${SEGMENT})*[\\/])*(?:${SEGMENT})?`;
const FILE_URL = /file:\/\/[^\s"'<>]*/giu;
// A drive, a UNC share or a long-path prefix, then either separator.
const WINDOWS_PATH = new RegExp(String.raw`(?:\\\\\?\\)?(?:(?<![\p{L}\p{N}_])[A-Za-z]:|\\\\[^\\/\s]+)[\\/]${INNER_SEGMENTS}`, "gu");
// A "/" that starts a path, not one inside a word, a number, a fraction or an address.
const UNIX_PATH = new RegExp(String.raw`(?:~|(?<![\p{L}\p{N}_.:/\\]))/(?=${SEGMENT})${INNER_SEGMENTS}`, "gu");
// The user's own name as the profile folder gives it; it is blanked wherever else it shows up too.
const PROFILE_NAME = new RegExp(String.raw`[\\/](?:home|Users|Documents and Settings)[\\/](?:(${SEGMENT}(?: ${SEGMENT})*)(?=[\\/])|(${SEGMENT}))`, "giu");

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** The diagnostic without local paths, and without the user name that the profile folder reveals. */
export function redactPaths(text: string): string {
  const names = new Set<string>();
  for (const match of text.matchAll(PROFILE_NAME)) {
    const name = match[1] ?? match[2];
    if (name !== undefined && name.length > 1) names.add(name);
  }
  let redacted = text.replace(FILE_URL, "<path>").replace(WINDOWS_PATH, "<path>").replace(UNIX_PATH, "<path>");
  for (const name of names) {
    const word = new RegExp(`(?<![\\p{L}\\p{N}_])${escapeRegExp(name)}(?![\\p{L}\\p{N}_])`, "giu");
    redacted = redacted.replace(word, "<user>");
  }
  return redacted;
}

const cache = new Map<string, string>();

function kindOf(error: unknown): string {
  if (isBackendError(error)) return error.code;
  if (error instanceof Error) return error.name;
  return typeof error;
}

function cacheKey(error: unknown, surface: string, diagnostic: string): string {
  const normalised = redactPaths(diagnostic).replace(/\d+/g, "#").slice(0, KEY_LIMIT);
  return [currentLanguage(), surface, kindOf(error), normalised].join("|");
}

/**
 * The user text when it is specific; else the backend's explanation (raced against a timer and
 * shown only when presentable), cached for the page's life. Never throws.
 */
export async function explainError(error: unknown, surface: string, action: string | null = null, timeoutMs = EXPLAIN_TIMEOUT_MS): Promise<string> {
  const local = userError(error);
  if (local.known) return local.text;
  const key = cacheKey(error, surface, local.diagnostic);
  const cached = cache.get(key);
  if (cached !== undefined) return cached;
  let timer: ReturnType<typeof setTimeout> | undefined;
  try {
    const request = apiRequest<{ text?: unknown } | null>("POST", backendPath`/errors/explain`, {
      code: isBackendError(error) ? error.code : null,
      message: redactPaths(errorDiagnostic(error)),
      surface,
      action,
    });
    const timeout = new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), timeoutMs);
    });
    const reply = await Promise.race([request, timeout]);
    const text = reply?.text;
    if (typeof text === "string" && isPresentable(text)) {
      cache.set(key, text.trim());
      return text.trim();
    }
  } catch {
    // The explainer is a nicety: its failure leaves the local text.
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
  return local.text;
}

export function clearExplanationsForTests(): void {
  cache.clear();
}
