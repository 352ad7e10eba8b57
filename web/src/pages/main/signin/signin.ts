// Rules of the sign-in form that do not depend on rendering: code fields, phone numbers, waits, hints, error lines.
import type { Dictionary } from "../../../lib/i18n/dictionary";
import { formatDuration } from "../../../lib/i18n/format";
import type { Language } from "../../../lib/i18n/language";

export type EmailStep = "email" | "code" | "password" | "reset-code" | "reset-password";
export type CodeWayDown = "mail_failed" | "code_disabled" | null;
export const MIN_PASSWORD = 8;
export const EMAIL_CODE_LENGTH = 6;
export const PHONE_CODE_LENGTH = 4;
export const SLOW_SIGN_IN_MS = 10_000;

/** What a code field keeps of typed or pasted text: digits only, at most `length` of them. */
export function codeDigits(text: string, length: number): string {
  return text.replace(/\D/g, "").slice(0, length);
}

/** A number typed from its first digit gets the international "+". */
export function normalisePhone(text: string): string {
  const trimmed = text.trim();
  return /^\d/.test(trimmed) ? `+${trimmed}` : trimmed;
}

/** A wait as m:ss from a minute up, else in seconds. */
export function formatWait(seconds: number, language: Language): string {
  const whole = Math.max(0, Math.ceil(seconds));
  if (whole >= 60) return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
  return formatDuration(whole * 1000, language);
}

export interface HintInput {
  freeSeats: boolean;
  step: EmailStep;
  registering: boolean;
  guestsAllowed: boolean;
  upgrade: boolean;
}

/** The hint under the form, or null when none is shown: a guest saving the account sees only the no-seats one. */
export function stepHint(dictionary: Dictionary, input: HintInput): string | null {
  const login = dictionary.account.login;
  if (!input.freeSeats) return login.hintNoSeats;
  if (input.upgrade) return null;
  if (input.step === "email") return login.hintEmailStep;
  if (input.registering) return login.hintRegister;
  if (input.guestsAllowed) return login.hintGuest;
  return login.hintContact;
}

interface FailureLike {
  message?: unknown;
  code?: unknown;
  details?: Record<string, unknown>;
}

/** The line under the form for a failed operation; a wrong code also tells how many tries are left. */
export function failureLine(dictionary: Dictionary, failure: unknown): string {
  const record = (typeof failure === "object" && failure !== null ? failure : {}) as FailureLike;
  const text = typeof record.message === "string" ? record.message : dictionary.chat.errors.generic;
  const left = record.details?.attemptsLeft;
  if (record.code === "code_invalid" && typeof left === "number" && left > 0) {
    return `${text} ${dictionary.account.login.attemptsLeft(left)}`;
  }
  return text;
}

export function failureCode(failure: unknown): string | null {
  const code = (failure as FailureLike | null)?.code;
  return typeof code === "string" ? code : null;
}

/** Seconds until `at` (ms since the epoch), never below zero. */
export function secondsLeft(at: number | null, now: number): number {
  return at === null ? 0 : Math.max(0, Math.ceil((at - now) / 1000));
}

/** The resend wait a reply asks for, else the configured one. */
export function resendSeconds(reply: unknown, fallback: number): number {
  const value = (reply as { resend_after?: unknown } | null)?.resend_after;
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : fallback;
}
