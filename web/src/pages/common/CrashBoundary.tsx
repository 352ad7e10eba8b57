// The crash boundary of a window's page: a render failure becomes one error report and the crash screen,
// whose restart button waits for the report (3 s at most) and loads the page again.
import "./crash.css";
import { Component, useEffect, useState, type ErrorInfo, type ReactNode } from "react";
import type { CrashReport } from "../../lib/telemetry/handlers";
import { useDictionary } from "./use-dictionary";

export const RESTART_WAIT_MS = 3000;

export interface CrashBoundaryProps {
  reporter: CrashReport;
  /** "window" for the main window's wording, "panel" for the floating panel's. */
  kind: "window" | "panel";
  /** The window's own title bar (the main window draws its own); nothing for the panel. */
  header?: ReactNode;
  /** Loads the page again; `location.reload` by default. */
  reload?: () => void;
  children: ReactNode;
}

interface CrashState {
  error: unknown;
  report: Promise<boolean> | null;
}

type ReportState = "sending" | "sent" | "failed";

function CrashScreen({ report, kind, header, reload }: { report: Promise<boolean> | null; kind: "window" | "panel"; header?: ReactNode; reload: () => void }) {
  const texts = useDictionary().chat.crash;
  const [state, setState] = useState<ReportState>("sending");
  const [restarting, setRestarting] = useState(false);
  useEffect(() => {
    let live = true;
    void (report ?? Promise.resolve(false)).then(
      (sent) => live && setState(sent ? "sent" : "failed"),
      () => live && setState("failed"),
    );
    return () => {
      live = false;
    };
  }, [report]);
  const restart = () => {
    setRestarting(true);
    const waited = new Promise((resolve) => setTimeout(resolve, RESTART_WAIT_MS));
    void Promise.race([(report ?? Promise.resolve(false)).catch(() => false), waited]).then(reload);
  };
  return (
    <div className={`crash-screen crash-${kind}`} role="alert">
      {header}
      <div className="crash-body">
        <h1 className="crash-title">{texts.title}</h1>
        <p className="crash-text">{kind === "panel" ? texts.panelBody : texts.windowBody}</p>
        <p className="crash-report" data-state={state}>
          {state === "sending" ? texts.reportSending : state === "sent" ? texts.reportSent : texts.reportFailed}
        </p>
        <button type="button" className="crash-restart" disabled={restarting} onClick={restart}>
          {restarting ? texts.restarting : texts.restart}
        </button>
      </div>
    </div>
  );
}

export class CrashBoundary extends Component<CrashBoundaryProps, CrashState> {
  state: CrashState = { error: null, report: null };

  static getDerivedStateFromError(error: unknown): Partial<CrashState> {
    return { error: error ?? new Error("render failed") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    this.setState({ report: this.props.reporter.report("render_crash", error, info.componentStack ?? undefined) });
  }

  render(): ReactNode {
    if (this.state.error === null) return this.props.children;
    return (
      <CrashScreen
        report={this.state.report}
        kind={this.props.kind}
        header={this.props.header}
        reload={this.props.reload ?? (() => window.location.reload())}
      />
    );
  }
}

declare global {
  interface Window {
    __NIVORA_E2E__?: boolean;
    /** End-to-end test mode only: makes the page's next render throw, as a broken component would. */
    __NIVORA_E2E_CRASH__?: () => void;
  }
}

/**
 * In the end-to-end test mode a test can break the page's rendering on purpose (to see its crash
 * boundary and report); elsewhere this renders nothing and offers nothing.
 */
export function E2eCrashTrigger() {
  const [broken, setBroken] = useState(false);
  useEffect(() => {
    if (window.__NIVORA_E2E__ !== true) return;
    window.__NIVORA_E2E_CRASH__ = () => setBroken(true);
    return () => {
      delete window.__NIVORA_E2E_CRASH__;
    };
  }, []);
  if (broken) throw new Error("Проверочный сбой отрисовки");
  return null;
}
