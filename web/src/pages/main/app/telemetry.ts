// Product telemetry of the main window: each event goes to the page's event queue (sent to the backend in
// batches) and is noted in the native trace under its name.
import { telemetry } from "../../../lib/telemetry/recorder";
import { traceUiNote } from "../../../lib/wrappers";

export function track(event: string, props?: Record<string, unknown>, taskId?: string): void {
  telemetry.record(event, props, taskId);
  traceUiNote(props === undefined ? `telemetry ${event}` : `telemetry ${event} ${JSON.stringify(props)}`);
}

/** Sends the queued events now: before unload, at sign-out, before an update installs. */
export function flushTelemetry(): Promise<void> {
  return telemetry.flush();
}
