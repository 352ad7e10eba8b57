// Product telemetry of the main window: each event is noted in the native trace under its name.
import { traceUiNote } from "../../../lib/wrappers";

export function track(event: string, props?: Record<string, unknown>): void {
  traceUiNote(props === undefined ? `telemetry ${event}` : `telemetry ${event} ${JSON.stringify(props)}`);
}
