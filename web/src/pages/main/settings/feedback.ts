// The app feedback: what may be sent, the platform it names, the post, and the local history of what was sent.
import { apiRequest, backendPath } from "../../../lib/backend/client";
import { readStoredJson, writeStoredJson } from "../../../lib/storage";

export const FEEDBACK_KINDS = ["suggestion", "complaint", "praise", "other"] as const;
export type FeedbackKind = (typeof FEEDBACK_KINDS)[number];
export const FEEDBACK_LIMIT = 4000;
export const HISTORY_KEY = "nivora.appFeedback.sent";
export const HISTORY_LIMIT = 10;
export const PREVIEW_LIMIT = 80;

export interface SentFeedback {
  sentAt: string;
  kind: FeedbackKind;
  preview: string;
}

/** An address the team can answer: no blanks, one "@", a dot in the domain with something on both sides. */
export function contactEmailValid(email: string): boolean {
  return /^[^\s@]+@[^\s@.]+\.[^\s@]+$/.test(email);
}

export interface FeedbackDraft {
  kind: FeedbackKind | null;
  message: string;
  allowContact: boolean;
  email: string;
}

export function canSendFeedback(draft: FeedbackDraft): boolean {
  if (draft.kind === null || draft.message.trim() === "") return false;
  return !draft.allowContact || contactEmailValid(draft.email.trim());
}

/**
 * The platform the feedback names. The backend takes "linux" beside "windows", "macos" and "other",
 * so a Linux desktop says so instead of hiding among the others.
 */
export function feedbackPlatform(platform: string): "windows" | "macos" | "linux" | "other" {
  const text = platform.toLowerCase();
  if (text.includes("win")) return "windows";
  if (text.includes("mac") || text.includes("darwin")) return "macos";
  if (text.includes("linux") || text.includes("x11")) return "linux";
  return "other";
}

/** The browser's own platform string. */
export function browserPlatform(): string {
  const nav = globalThis.navigator as (Navigator & { userAgentData?: { platform?: string } }) | undefined;
  return nav?.userAgentData?.platform || nav?.platform || nav?.userAgent || "";
}

/** The body of `POST /feedback/app`. */
export function feedbackBody(draft: FeedbackDraft & { kind: FeedbackKind }, platform: string) {
  const email = draft.email.trim();
  return {
    kind: draft.kind,
    message: draft.message.trim().slice(0, FEEDBACK_LIMIT),
    ...(draft.allowContact && contactEmailValid(email) ? { contact_email: email } : {}),
    platform: feedbackPlatform(platform),
  };
}

export function sentHistory(): SentFeedback[] {
  const stored = readStoredJson<unknown>(HISTORY_KEY);
  if (!Array.isArray(stored)) return [];
  return stored
    .filter(
      (item): item is SentFeedback =>
        item !== null && typeof item === "object" && typeof item.sentAt === "string" && typeof item.preview === "string" && FEEDBACK_KINDS.includes(item.kind),
    )
    .slice(0, HISTORY_LIMIT);
}

/** The entry of a sent message: newest first, ten kept. */
export function rememberSent(kind: FeedbackKind, message: string, now: Date): SentFeedback[] {
  const collapsed = message.replace(/\s+/g, " ").trim();
  const entry: SentFeedback = { sentAt: now.toISOString(), kind, preview: collapsed.slice(0, PREVIEW_LIMIT) };
  const next = [entry, ...sentHistory()].slice(0, HISTORY_LIMIT);
  writeStoredJson(HISTORY_KEY, next);
  return next;
}

/** Sends the feedback; resolves the backend's id of it. */
export async function sendFeedback(draft: FeedbackDraft & { kind: FeedbackKind }, platform = browserPlatform()): Promise<string | null> {
  const reply = await apiRequest<{ id?: unknown } | null>("POST", backendPath`/feedback/app`, feedbackBody(draft, platform));
  return typeof reply?.id === "string" ? reply.id : null;
}
