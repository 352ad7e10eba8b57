// Backend errors in the pages: recognising the error record, user texts, the presentable test and the predicates.
import type { BackendError } from "../ipc";
import { currentDictionary } from "../i18n/dictionary";
import { currentLanguage, type Language } from "../i18n/language";
import type { CoreErrorCode } from "../wrappers";

export type { BackendError } from "../ipc";

/** A value is a backend error when it is an object whose `code` and `message` are strings. */
export function isBackendError(value: unknown): value is BackendError {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.code === "string" && typeof record.message === "string";
}

function details(error: BackendError): Record<string, unknown> {
  return typeof error.details === "object" && error.details !== null ? error.details : {};
}

function codeOf(value: unknown): string | null {
  return isBackendError(value) ? value.code : null;
}

function statusOf(value: unknown): number {
  return isBackendError(value) && typeof value.status === "number" ? value.status : 0;
}

export const isOfflineError = (e: unknown) => ["network_unavailable", "timeout"].includes(codeOf(e) ?? "");
export const isRateLimitedError = (e: unknown) => codeOf(e) === "rate_limited";
export function isTransientBackendError(e: unknown): boolean {
  if (!isBackendError(e)) return false;
  const status = statusOf(e);
  return isOfflineError(e) || isRateLimitedError(e) || status === 404 || status === 408 || status >= 500;
}
export const isCallInFlightError = (e: unknown) => isBackendError(e) && e.code === "conflict" && details(e).reason === "call_in_flight";
export const isRefundInFlightError = (e: unknown) => isBackendError(e) && e.code === "conflict" && details(e).reason === "refund_in_flight";
export function isProviderUnavailableError(e: unknown): boolean {
  if (!isBackendError(e)) return false;
  return ["provider_error", "provider_timeout", "internal"].includes(e.code) || (e.code === "http_error" && statusOf(e) >= 500);
}
export const isGenerationTimeoutError = (e: unknown) => codeOf(e) === "generation_timeout";
export const isContentRejectedError = (e: unknown) => codeOf(e) === "content_rejected";
export const isCreditsExhaustedError = (e: unknown) => ["insufficient_credits", "free_budget_exhausted", "free_seat_unavailable"].includes(codeOf(e) ?? "");
export const isCostCheckpointError = (e: unknown) => codeOf(e) === "task_cost_checkpoint";
export const isBillingPauseError = (e: unknown) => isCreditsExhaustedError(e) || isCostCheckpointError(e);
const TERMINAL = new Set([
  "service_disabled",
  "app_update_required",
  "user_disabled",
  "unauthorized",
  "insufficient_credits",
  "task_cost_limit",
  "daily_cost_limit",
  "free_seat_unavailable",
  "free_budget_exhausted",
]);
export const isTerminalBackendError = (e: unknown) => TERMINAL.has(codeOf(e) ?? "");

/** Seconds to wait from `details.retryAfterSeconds`: rounded up, at most 60; else the fallback. */
export function retryAfterSeconds(error: unknown, fallback = 15): number {
  if (!isBackendError(error)) return fallback;
  const value = details(error).retryAfterSeconds;
  if (typeof value !== "number" || !Number.isFinite(value) || value <= 0) return fallback;
  return Math.min(60, Math.ceil(value));
}

// ---- Presentable test --------------------------------------------------------------------------

// Product and file-format names that may stand in a Russian sentence as they are.
const ALLOWED_LATIN = ["Excel", "Word", "PowerPoint", "PDF", "Windows", "macOS", "Mac", "Telegram", "MAX", "VPN", "Wi-Fi", "ZIP", "USB", "Outlook", "Gmail"];
const ALLOWED_LATIN_RE = new RegExp(`(?<!\\p{Script=Latin})(?:${ALLOWED_LATIN.join("|")})(?!\\p{Script=Latin})`, "gu");
// Any Latin letter, accented ones included: "café" is as foreign to a Russian sentence as "cafe".
const LATIN_LETTER = /\p{Script=Latin}/u;
// Words that give away the machinery behind a message, including the shell, JSON and HTTP libraries of this app.
const TECHNICAL = [
  /провайдер/i,
  /provider/i,
  /эндпоинт/i,
  /endpoint/i,
  /токен/i,
  /token/i,
  /json/i,
  /api(?![\p{L}\p{N}_])/iu,
  /http/i,
  /stack/i,
  /exception/i,
  /undefined/i,
  /(?<![\p{L}\p{N}_])null(?![\p{L}\p{N}_])/iu,
  /аргумент/i,
  /argument/i,
  /qwen/i,
  /alibaba/i,
  /dashscope/i,
  /deepseek/i,
  /lockbox/i,
  /ydb/i,
  /invoke/i,
  /set_task_title/i,
  /enable_tools/i,
  /tool(?![\p{L}\p{N}_])/iu,
  /webkit/i,
  /gtk/i,
  /nlohmann/i,
  /libcurl/i,
  /curl/i,
];
const CODE_MENTION = /(?<![\p{L}\p{N}_])(?:код|кода|кодом|code|status)\s*[:(]?\s*[\p{L}\p{N}_-]*\d/iu;
const UNIT_WORDS = [
  "₽",
  "руб",
  "кредит",
  "тыс",
  "млн",
  "мб",
  "гб",
  "кб",
  "мбит",
  "мин",
  "сек",
  "час",
  "дн",
  "%",
  "×",
  "строк",
  "файл",
  "страниц",
  "слов",
  "знак",
  "шаг",
  "действ",
  "задач",
  "rub",
  "credit",
  "thousand",
  "million",
  "mb",
  "gb",
  "kb",
  "mbps",
  "min",
  "sec",
  "hour",
  "day",
  "row",
  "line",
  "file",
  "page",
  "word",
  "char",
  "step",
  "action",
  "task",
];
const SINGLE_LETTER_UNITS = ["k", "m", "s", "h"];
const DIGIT_RUN = /\d(?:[\d \u00a0\u202f]*\d)?/g;

function followedByUnit(rest: string): boolean {
  const text = rest.replace(/^[\s\u00a0\u202f]+/, "").toLowerCase();
  if (UNIT_WORDS.some((unit) => text.startsWith(unit))) return true;
  return SINGLE_LETTER_UNITS.some((letter) => text.startsWith(letter) && !/^\p{L}/u.test(text.slice(1)));
}

function hasHttpLikeNumber(text: string): boolean {
  for (const match of text.matchAll(DIGIT_RUN)) {
    const digits = match[0].replace(/[\s\u00a0\u202f]/g, "");
    if (digits.length !== 3) continue;
    const value = Number(digits);
    if (value < 400 || value > 599) continue;
    if (!followedByUnit(text.slice(match.index + match[0].length))) return true;
  }
  return false;
}

/** Whether a text from the backend or the explainer may be shown to the user as it is. */
export function isPresentable(text: string, ui: Language = currentLanguage()): boolean {
  const trimmed = text.trim();
  if (trimmed === "" || trimmed.length > 400) return false;
  if (ui === "en") {
    if (/\p{Script=Cyrillic}/u.test(trimmed)) return false;
  } else if (LATIN_LETTER.test(trimmed.replace(ALLOWED_LATIN_RE, ""))) {
    return false;
  }
  if (TECHNICAL.some((pattern) => pattern.test(trimmed))) return false;
  if (CODE_MENTION.test(trimmed)) return false;
  return !hasHttpLikeNumber(trimmed);
}

// ---- User texts --------------------------------------------------------------------------------

export interface UserError {
  text: string;
  known: boolean;
  generic: boolean;
  diagnostic: string;
}

// Codes whose message the backend may word itself for the user.
const OWN_WORDING = new Set([
  "bad_request",
  "conflict",
  "unauthorized",
  "forbidden",
  "user_disabled",
  "insufficient_credits",
  "task_cost_limit",
  "task_cost_checkpoint",
  "daily_cost_limit",
  "guest_disabled",
  "registration_disabled",
  "guest_linked",
  "guest_session_lost",
  "signup_limited",
  "free_seat_unavailable",
  "free_budget_exhausted",
  "app_update_required",
  "code_invalid",
  "code_send_limited",
  "code_resend_too_soon",
  "code_disabled",
  "flash_call_disabled",
  "flash_call_unavailable",
  "remote_disabled",
  "voice_disabled",
  "vision_disabled",
]);
// The domain may be written in any script (почта.рф).
const MASKED_EMAIL = /^[^\s@]{1,3}\*\*\*@[\p{L}\p{N}_.-]+$/u;
const DIAGNOSTIC_LIMIT = 2000;

type NativeKind = keyof ReturnType<typeof currentDictionary>["chat"]["errors"]["native"];
// Failures of native operations, by the code the core gave them (a tool reply's `errorCode`); the words
// of the message are never read.
const NATIVE_KINDS: Partial<Record<CoreErrorCode, NativeKind>> = {
  needs_program: "noApp",
  locked: "fileBusy",
  access_denied: "accessDenied",
  not_found: "notFound",
  disk_full: "diskFull",
  already_exists: "alreadyExists",
  timeout: "timedOut",
};

function nativeCodeOf(error: unknown): string | null {
  if (typeof error !== "object" || error === null) return null;
  const code = (error as Record<string, unknown>).errorCode;
  return typeof code === "string" ? code : null;
}

// A circular or BigInt-holding value cannot be written as JSON; its string form still says something.
function jsonOrString(value: unknown): string {
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // Falls through to the string form.
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** The text for logs and reports: what the error is, as it came. */
export function errorDiagnostic(error: unknown): string {
  let text: string;
  if (isBackendError(error)) {
    const status = typeof error.status === "number" && error.status > 0 ? ` ${error.status}` : "";
    text = `${error.code}${status}: ${error.message}`;
  } else if (error instanceof Error) {
    text = `${error.name}: ${error.message}`;
  } else if (typeof error === "string") {
    text = error;
  } else {
    text = jsonOrString(error);
  }
  return text.length > DIAGNOSTIC_LIMIT ? `${text.slice(0, DIAGNOSTIC_LIMIT)}…` : text;
}

/** The sentence the user sees for an error, and whether it says something specific. */
export function userError(error: unknown): UserError {
  const dictionary = currentDictionary();
  const errors = dictionary.chat.errors;
  const diagnostic = errorDiagnostic(error);
  const generic = { text: errors.generic, known: false, generic: true, diagnostic };
  if (isBackendError(error)) {
    const masked = details(error).masked_email;
    if (error.code === "guest_linked" && typeof masked === "string" && MASKED_EMAIL.test(masked)) {
      return { text: errors.guestLinkedTo(masked), known: true, generic: false, diagnostic };
    }
    if (OWN_WORDING.has(error.code) && isPresentable(error.message)) {
      return { text: error.message.trim(), known: true, generic: false, diagnostic };
    }
    if (error.code === "internal") return { ...generic, known: true };
    const byCode = (errors.codes as Record<string, string>)[error.code];
    if (typeof byCode === "string") return { text: byCode, known: true, generic: false, diagnostic };
    if (statusOf(error) >= 500) return { text: errors.serverUnavailable, known: true, generic: false, diagnostic };
    return generic;
  }
  const code = nativeCodeOf(error);
  const kind = code !== null && Object.hasOwn(NATIVE_KINDS, code) ? NATIVE_KINDS[code as CoreErrorCode] : undefined;
  return kind === undefined ? generic : { text: errors.native[kind], known: true, generic: false, diagnostic };
}

/** The user text alone. */
export function describeBackendError(error: unknown): string {
  return userError(error).text;
}

/** A prefix, then the user text unless it is only the generic sentence. */
export function prefixedErrorMessage(prefix: string, error: unknown): string {
  const result = userError(error);
  return result.generic ? `${prefix}.` : `${prefix}. ${result.text}`;
}

/** A thrown error whose message is the user text and which keeps the record's code, status and details. */
export class BackendFailure extends Error {
  constructor(
    message: string,
    readonly code?: string,
    readonly status?: number,
    readonly details?: Record<string, unknown>,
  ) {
    super(message);
    this.name = "BackendFailure";
  }
}

export function backendFailure(error: unknown): BackendFailure {
  const text = describeBackendError(error);
  if (!isBackendError(error)) return new BackendFailure(text);
  return new BackendFailure(text, error.code, error.status, error.details);
}
