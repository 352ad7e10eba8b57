// The main window's screen, launch surface, banner and navigation history: pure decisions the app root renders.
import type { SessionState } from "../session/session";

export type FirstRunFrame = "intro" | "access" | null;

/** The first-run frame due now: the terms first, then the computer-access choice. */
export function firstRunFrame(state: SessionState, computerDecided: boolean): FirstRunFrame {
  if (state.phase !== "signed_in" || state.legal === null) return null;
  if (!state.legal.accepted && state.legal.previously_accepted !== true) return "intro";
  if (state.legal.accepted && !computerDecided) return "access";
  return null;
}

/** Terms accepted once and changed since: the updated-terms dialog over the shell. */
export function updatedTermsDue(state: SessionState): boolean {
  return state.phase === "signed_in" && state.legal !== null && !state.legal.accepted && state.legal.previously_accepted === true;
}

export type Screen = "boot" | "sign-in" | "me-unavailable" | "first-run" | "guest-upgrade" | "shell";

export function chooseScreen(state: SessionState, frame: FirstRunFrame, guestUpgrade: boolean, activeChat: string | null): Screen {
  if (state.phase === "loading") return "boot";
  if (state.phase === "signed_out" && state.signedOutReason !== "offline") return "sign-in";
  if (state.phase === "signed_in" && state.legal === null) return state.meUnavailable ? "me-unavailable" : "boot";
  if (frame !== null) return "first-run";
  if (guestUpgrade) return "guest-upgrade";
  if (activeChat === null) return "boot";
  return "shell";
}

export type LaunchSurface = "wait" | "main" | "tray";

export function launchSurface(state: SessionState, frame: FirstRunFrame, autostart: boolean): LaunchSurface {
  if (state.phase === "loading") return "wait";
  if (state.phase === "signed_in" && state.legal === null && !state.meUnavailable) return "wait";
  if (state.phase === "signed_out" || frame !== null) return "main";
  return autostart ? "tray" : "main";
}

export type BannerKind = "offline" | "service" | "blocked-offline" | "blocked" | "update-ready" | "update-available" | "email-problem";

export interface Banner {
  kind: BannerKind;
  text?: string;
  /** update-ready: it installs now; it installs when the app is closed. */
  installing?: boolean;
  onExit?: boolean;
}

/** An update the updater holds: downloaded (ready) or installing, and whether it installs at exit. */
export interface HeldUpdate {
  version: string;
  installing: boolean;
  onExit: boolean;
}

/** The one banner above the timeline, first match wins. */
export function chooseBanner(state: SessionState, dismissedEmail: string | null, held: HeldUpdate | null = null): Banner | null {
  if (state.phase === "signed_out" && state.signedOutReason === "offline") return { kind: "offline" };
  if (state.config?.serviceEnabled === false) return { kind: "service", text: state.config.serviceMessage || undefined };
  if (state.blockedReason !== null) {
    return state.configState?.expired ? { kind: "blocked-offline" } : { kind: "blocked", text: state.blockedReason };
  }
  if (held !== null) return { kind: "update-ready", text: held.version, installing: held.installing, onExit: held.onExit };
  if (state.updateReady) return { kind: "update-available", text: state.config?.latestAppVersion };
  if (state.emailProblem !== null && state.emailProblem.email !== dismissedEmail) {
    return { kind: "email-problem", text: state.emailProblem.email };
  }
  return null;
}

// ---- Navigation history ------------------------------------------------------------------------

export interface History {
  entries: string[];
  index: number;
}

export const HISTORY_LIMIT = 100;
export const sectionEntry = (section: string) => `view:${section}`;

/** Showing a chat or section: pushed unless it is the current entry; later entries are dropped. */
export function pushHistory(history: History, entry: string): History {
  if (history.entries[history.index] === entry) return history;
  const entries = [...history.entries.slice(0, history.index + 1), entry].slice(-HISTORY_LIMIT);
  return { entries, index: entries.length - 1 };
}

/** Drops entries that no longer exist and merges the duplicates that then stand side by side. */
export function pruneHistory(history: History, exists: (entry: string) => boolean): History {
  const entries: string[] = [];
  let index = -1;
  history.entries.forEach((entry, position) => {
    if (!exists(entry)) return;
    if (entries[entries.length - 1] !== entry) entries.push(entry);
    if (position <= history.index) index = entries.length - 1;
  });
  return { entries, index: entries.length === 0 ? -1 : Math.max(0, index) };
}

/** The nearest earlier (-1) or later (+1) entry that still exists, or null. */
export function moveHistory(history: History, direction: -1 | 1, exists: (entry: string) => boolean): History | null {
  for (let index = history.index + direction; index >= 0 && index < history.entries.length; index += direction) {
    if (exists(history.entries[index])) return { entries: history.entries, index };
  }
  return null;
}
