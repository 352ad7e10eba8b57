// The main page's session and what it learns of the previous run: a page that comes back in the same
// process (its web view crashed) says so, and a previous process that ended unexpectedly is reported
// once, with the facts the core kept of it.
import { newId } from "../../../lib/ids";
import { readStored, readStoredJson, removeStored, writeStored, writeStoredJson } from "../../../lib/storage";

export const LIVE_SESSION_KEY = "nivora-live-session";
export const REPORTED_EXIT_KEY = "nivora-reported-exit";

export interface PageSessionRecord {
  id: string;
  startedAt: number;
  /** The core's session id of the process before this one, as this page learnt it. */
  previousProcess?: string;
}

export interface PageSessionDeps {
  record(event: string, properties?: Record<string, unknown>): void;
  previousExit(): Promise<unknown>;
  now(): number;
}

const list = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);
const number = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/** Starts this page's session; the returned function ends it (at unload). */
export async function startPageSession(deps: PageSessionDeps): Promise<() => void> {
  const stored = readStoredJson<PageSessionRecord>(LIVE_SESSION_KEY);
  const previous = await deps.previousExit();
  const exit = previous !== null && typeof previous === "object" ? (previous as Record<string, unknown>) : null;
  const processId = typeof exit?.session_id === "string" && exit.session_id !== "" ? exit.session_id : null;
  const record: PageSessionRecord = { id: newId(), startedAt: deps.now(), ...(processId === null ? {} : { previousProcess: processId }) };
  writeStoredJson(LIVE_SESSION_KEY, record);
  deps.record("app_session_started");
  if (stored !== null && processId !== null && stored.previousProcess === processId) {
    // The last page of this same process never reached its unload: its web view went down.
    deps.record("app_session_crash_recovered", { same_process: true, previous_age_ms: Math.max(0, deps.now() - (number(stored.startedAt) ?? deps.now())) });
  }
  if (exit !== null && processId !== null && processId !== readStored(REPORTED_EXIT_KEY) && exit.classification !== "expected_exit") {
    deps.record("app_previous_exit", {
      classification: exit.classification ?? null,
      source: exit.source ?? null,
      exit_code: exit.exit_code ?? null,
      expected_exit: exit.expected_exit === true,
      active_tasks: list(exit.active_tasks).length,
      panics: number(exit.panics) ?? list(exit.panics).length,
      ui_ready: exit.ui_ready ?? null,
      antivirus: exit.antivirus ?? null,
      harness_kill: list(exit.external_exit_requests).length > 0,
      app_memory_mb: exit.app_memory_mb ?? null,
      webview_memory_mb: exit.webview_memory_mb ?? null,
      webview_failures: number(exit.webview_failures) ?? list(exit.webview_failures).length,
      exit_requested: exit.exit_requested ?? null,
      exit_request_code: exit.exit_request_code ?? null,
    });
    writeStored(REPORTED_EXIT_KEY, processId);
  }
  return () => removeStored(LIVE_SESSION_KEY);
}
