// The window-level failure handlers every page installs: uncaught errors and unhandled rejections go to
// the page's crash reporter (which may load its code only then).
export type CrashKind = "render_crash" | "uncaught_error" | "unhandled_rejection";

export interface CrashReport {
  report(kind: CrashKind, thrown: unknown, componentStack?: string): Promise<boolean>;
}

/** Window-level "error" and "unhandledrejection" events of this page go to the reporter; returns the removal. */
export function installCrashHandlers(reporter: CrashReport, target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    if (event.error === undefined && !event.message) return;
    void reporter.report("uncaught_error", event.error ?? event.message);
  };
  const onRejection = (event: PromiseRejectionEvent) => void reporter.report("unhandled_rejection", event.reason);
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
