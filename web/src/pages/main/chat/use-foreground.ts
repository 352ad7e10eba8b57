// The window in front, as the capture context will name it, and whether the person left it out of the next
// request (asked again once another window comes to the front).
import { useEffect, useState } from "react";
import type { ForegroundWindow } from "../../../engine/contract";
import { isDesktop } from "../../../lib/ipc";
import { currentContext, onForegroundContext, traceFailure } from "../../../lib/wrappers";

export function useForeground() {
  const [foreground, setForeground] = useState<ForegroundWindow | null>(null);
  const [omitted, setOmitted] = useState(false);
  useEffect(() => {
    if (!isDesktop()) return;
    // A failed read leaves the chip out; it must not reach the crash handlers as an unhandled rejection.
    currentContext()
      .then((value) => setForeground((value as { foreground?: ForegroundWindow } | null)?.foreground ?? null))
      .catch(traceFailure("context_current"));
    return onForegroundContext((payload) => {
      const next = (payload as { foreground?: ForegroundWindow } | null)?.foreground ?? null;
      setForeground((previous) => {
        if (next === null || previous === null || previous.windowId !== next.windowId || previous.appName !== next.appName) setOmitted(false);
        return next;
      });
    });
  }, []);
  return { foreground, omitted, setOmitted };
}
