// The main window's crash reports: one reporter for the page's window handlers and its crash boundary.
// The reporter's code (redaction, the report itself) loads at the first failure, not with the first screen.
import type { CrashReporter } from "../../../lib/telemetry/errors";
import { installCrashHandlers, type CrashKind, type CrashReport } from "../../../lib/telemetry/handlers";
import { traceUiNote } from "../../../lib/wrappers";

let home: string | null = null;
let loaded: Promise<CrashReporter> | null = null;

/** The user's home folder, once the page knows it: its name is masked in crash texts too. */
export function setCrashHome(path: string): void {
  home = path;
}

function reporter(): Promise<CrashReporter> {
  return (loaded ??= import("../../../lib/telemetry/errors").then((errors) => {
    errors.setReportLog(traceUiNote);
    return new errors.CrashReporter({ surface: "main", home: () => home });
  }));
}

export const mainCrashReporter: CrashReport = {
  report: (kind: CrashKind, thrown: unknown, componentStack?: string): Promise<boolean> =>
    reporter().then((loadedReporter) => loadedReporter.report(kind, thrown, componentStack)),
};

/** The window's "error" and "unhandledrejection" handlers, installed once at the page's start. */
export function installMainCrashHandlers(): void {
  installCrashHandlers(mainCrashReporter);
}
