// Page transport: command calls and events through the bridge that the desktop shell installs in every page.
import type { CommandName } from "./commands";

/** The bridge object the shell puts on `window` before any page script runs. */
export interface NivoraIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  label: string;
}

declare global {
  interface Window {
    __NIVORA_IPC__?: NivoraIpc;
    __NIVORA_PROFILE__?: string;
  }
}

/** Error record of the backend and of page-side failures; crosses the page/core bridge unchanged. */
export interface BackendError {
  code: string;
  message: string;
  status: number;
  details?: Record<string, unknown>;
}

export const NOT_DESKTOP_MESSAGE = "НИВОРА работает только в desktop-приложении.";

/** The failure every core-bound call gets when the page is opened outside the desktop shell. */
export function notDesktopError(): BackendError {
  return { code: "not_desktop", message: NOT_DESKTOP_MESSAGE, status: 0 };
}

function bridge(): NivoraIpc | undefined {
  return (globalThis as { __NIVORA_IPC__?: NivoraIpc }).__NIVORA_IPC__;
}

/** True when the page runs inside the desktop shell (its bridge exists). */
export function isDesktop(): boolean {
  return bridge() !== undefined;
}

/** This window's label as the shell knows it; null outside the shell. */
export function windowLabel(): string | null {
  return bridge()?.label ?? null;
}

/**
 * Calls a core command. Resolves with the decoded reply; rejects with the command's error
 * (a message string or a backend error record), or with `not_desktop` outside the shell.
 */
export function invoke<T = unknown>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  const ipc = bridge();
  if (ipc === undefined) return Promise.reject(notDesktopError());
  if (early.size > 0) {
    const key = earlyKey(cmd, args);
    const pending = early.get(key);
    if (pending !== undefined) {
      early.delete(key);
      return pending as Promise<T>;
    }
  }
  try {
    return ipc.invoke(cmd, args) as Promise<T>;
  } catch (error) {
    // The shell's bridge serialises the arguments before it returns a promise, so arguments it
    // cannot encode throw here; callers must still get a rejection, never a synchronous throw.
    return Promise.reject(error);
  }
}

// Calls sent at page start before the code that makes them has loaded, by command and arguments.
const early = new Map<string, Promise<unknown>>();
const earlyKey = (cmd: string, args: Record<string, unknown>) => `${cmd} ${JSON.stringify(args)}`;

/**
 * Sends calls whose answers the page's first screen waits for while the rest of its code still loads.
 * The first `invoke` with the same command and arguments takes the answer under way instead of calling
 * again; calls nobody has taken by `endEarlyCalls` are dropped, so no later caller gets an old answer.
 */
export function invokeEarly(calls: readonly (readonly [CommandName, Record<string, unknown>])[]): void {
  const ipc = bridge();
  if (ipc === undefined) return;
  for (const [cmd, args] of calls) {
    const pending = invoke(cmd, args);
    // A failure goes to the caller that takes the call; one nobody takes is not an unhandled rejection.
    pending.catch(() => undefined);
    early.set(earlyKey(cmd, args), pending);
  }
}

/** Drops the early calls that were not taken (their answers are not handed to anyone); returns what they were. */
export function endEarlyCalls(): string[] {
  const untaken = [...early.keys()];
  early.clear();
  return untaken;
}

/** The shell's operations on the calling window that pages use (granted per window like commands). */
export const WINDOW_OPERATIONS = [
  "start_dragging",
  "minimize",
  "toggle_maximize",
  "close",
  "is_maximized",
  "show",
  "is_visible",
  "unminimize",
  "request_attention",
  "clear_attention",
] as const;
export type WindowOperation = (typeof WINDOW_OPERATIONS)[number];

/**
 * Runs a shell operation on this window ("window.minimize", …). Resolves with its result (the state
 * for "is_maximized"); rejects like `invoke`, with `not_desktop` outside the shell.
 */
export function windowOperation<T = void>(operation: WindowOperation): Promise<T> {
  const ipc = bridge();
  if (ipc === undefined) return Promise.reject(notDesktopError());
  return ipc.invoke(`window.${operation}`, {}) as Promise<T>;
}

/** Subscribes to an event sent to every window or to this one; returns the function that ends it. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  const ipc = bridge();
  if (ipc === undefined) return () => {};
  return ipc.listen(event, handler as (payload: unknown) => void);
}

/** Sends an event to every window; does nothing outside the shell. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await bridge()?.emit(event, payload);
}

/** Sends an event to the window with the given label; does nothing outside the shell. */
export async function emitTo(label: string, event: string, payload?: unknown): Promise<void> {
  await bridge()?.emitTo(label, event, payload);
}

/** A one-line text for a rejected call: the message string, or the record's message and code. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null) {
    const record = error as Partial<BackendError>;
    if (typeof record.message === "string" && typeof record.code === "string") {
      return `${record.message} (${record.code})`;
    }
    if (typeof record.message === "string") return record.message;
  }
  return JSON.stringify(error) ?? String(error);
}
