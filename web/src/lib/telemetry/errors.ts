// Error reports of the pages and the crash handling every window installs: uncaught errors, unhandled
// rejections and render failures become one report each (redacted, deduplicated, at most five per
// page), each with the `app_ui_crashed` event and a flush of the event queue.
import { errorDiagnostic } from "../backend/errors";
import { isDesktop } from "../ipc";
import type { CrashKind } from "./handlers";
import { maskHomePaths, redactText } from "./redaction";
import { postReport as postToBackend, type ReportPath } from "./report-paths";
import { telemetry, type TelemetryRecorder } from "./recorder";

export interface ErrorReport {
  component: string;
  errorType: string;
  message: string;
  stack?: string;
  taskId?: string;
}

export const MESSAGE_LIMIT = 2000;
export const STACK_LIMIT = 8000;
/** Reports a page sends at most, whatever else goes wrong in it. */
export const CRASH_REPORTS_PER_PAGE = 5;

export interface ReportTransport {
  post(path: ReportPath, body: unknown): Promise<unknown>;
}

export const backendReports: ReportTransport = {
  post: (path, body) => (isDesktop() ? postToBackend(path, body) : Promise.resolve(null)),
};

// Where failed reports are logged: the console, unless the page has a trace of its own (the main window's).
let reportLog: (message: string) => void = (message) => console.warn(message);

export function setReportLog(log: (message: string) => void): void {
  reportLog = log;
}

/** Posts a report; a failure is logged ("telemetry <path> failed: …") and never thrown. */
export async function postReport(transport: ReportTransport, path: ReportPath, body: unknown): Promise<boolean> {
  try {
    await transport.post(path, body);
    return true;
  } catch (error) {
    reportLog(`telemetry ${path} failed: ${errorDiagnostic(error)}`);
    return false;
  }
}

/** Sends an error report together with the queued events. */
export function reportError(report: ErrorReport, transport: ReportTransport = backendReports, recorder: TelemetryRecorder = telemetry): Promise<boolean> {
  void recorder.flush();
  return postReport(transport, "/telemetry/error", {
    component: report.component,
    error_type: report.errorType,
    message: report.message.slice(0, MESSAGE_LIMIT),
    ...(report.stack === undefined ? {} : { stack: report.stack.slice(0, STACK_LIMIT) }),
    ...(report.taskId === undefined ? {} : { task_id: report.taskId }),
  });
}

export type CrashSurface = "main" | "panel" | "panel_menu";
export type { CrashKind } from "./handlers";

/** "<name>: <message>" of what was thrown: errors by name, other objects as "Object" or their type, non-strings as JSON. */
export function crashMessage(thrown: unknown): string {
  if (thrown instanceof Error) return `${thrown.name || "Error"}: ${thrown.message || "(без сообщения)"}`;
  const name = thrown === null ? "null" : typeof thrown === "object" ? "Object" : typeof thrown;
  let text: string;
  if (typeof thrown === "string") text = thrown;
  else {
    try {
      text = JSON.stringify(thrown) ?? String(thrown);
    } catch {
      text = String(thrown);
    }
  }
  return `${name}: ${text === "" ? "(без сообщения)" : text}`;
}

/** Redacts a crash text as traces are redacted, and takes the user's name out of home paths. */
function crashText(text: string, limit: number, home: string | null): string {
  return maskHomePaths(redactText(text, limit), home).slice(0, limit);
}

export interface CrashReporterDeps {
  surface: CrashSurface;
  transport?: ReportTransport;
  recorder?: TelemetryRecorder;
  /** This user's home folder, when known: its name is masked too. */
  home?: () => string | null;
}

/** One page's crash reports: the same kind and message once, five at most. */
export class CrashReporter {
  private readonly seen = new Set<string>();
  private sent = 0;

  constructor(private readonly deps: CrashReporterDeps) {}

  /** Reports a crash; resolves whether the report went (false also when it was a repeat or over the limit). */
  report(kind: CrashKind, thrown: unknown, componentStack?: string): Promise<boolean> {
    const home = this.deps.home?.() ?? null;
    const message = crashText(crashMessage(thrown), MESSAGE_LIMIT, home);
    const key = `${kind}\n${message}`;
    if (this.seen.has(key) || this.sent >= CRASH_REPORTS_PER_PAGE) return Promise.resolve(false);
    this.seen.add(key);
    this.sent += 1;
    const stackOf = thrown instanceof Error && typeof thrown.stack === "string" ? thrown.stack : "";
    const stackText = componentStack ? `${stackOf}${stackOf ? "\n\n" : ""}Component stack:${componentStack}` : stackOf;
    const recorder = this.deps.recorder ?? telemetry;
    recorder.record("app_ui_crashed", { surface: this.deps.surface, kind });
    return reportError(
      {
        component: `ui:${this.deps.surface}`,
        errorType: kind,
        message,
        ...(stackText === "" ? {} : { stack: crashText(stackText, STACK_LIMIT, home) }),
      },
      this.deps.transport,
      recorder,
    );
  }
}
