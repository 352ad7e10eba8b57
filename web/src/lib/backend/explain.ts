// Explained errors: a backend-written sentence for an error the page has no specific text for, cached per page.
import { currentLanguage } from "../i18n/language";
import { apiRequest, backendPath } from "./client";
import { errorDiagnostic, isBackendError, isPresentable, userError } from "./errors";

export const EXPLAIN_TIMEOUT_MS = 4000;
const KEY_LIMIT = 300;

// Windows and Unix paths, quoted or bare; user names live inside them, so nothing of a path leaves the machine.
const WINDOWS_PATH = /(?:[A-Za-z]:|\\\\[^\\\s]+)\\(?:[^\\\s"'<>|:*?]+\\?)*/g;
const UNIX_PATH = /(?:~|(?<![\p{L}\p{N}_.:/]))\/(?:[^\s"'<>/]+\/?)+/gu;

/** The diagnostic without local paths (and so without the user names inside them). */
export function redactPaths(text: string): string {
  return text.replace(WINDOWS_PATH, "<path>").replace(UNIX_PATH, "<path>");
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
export async function explainError(
  error: unknown,
  surface: string,
  action: string | null = null,
  timeoutMs = EXPLAIN_TIMEOUT_MS,
): Promise<string> {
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
