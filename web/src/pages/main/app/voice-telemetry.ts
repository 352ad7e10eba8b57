// The main window's voice failure events ("voice_start_failed" of the composer, the microphone page and,
// handed over, the floating panel) with the platform they happened on, asked of the core once per page.
import { backendInfo } from "../../../lib/backend/client";
import type { TelemetrySink } from "../../../lib/voice/deps";
import { track } from "./telemetry";

let platform: Promise<Record<string, string>> | null = null;
function platformProperties(): Promise<Record<string, string>> {
  platform ??= backendInfo()
    .then((info) => ({ platform: info.os, os_version: String(info.os_version).slice(0, 40) }))
    .catch(() => {
      const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
      return { platform: /Windows/i.test(agent) ? "windows" : /Mac OS/i.test(agent) ? "macos" : "other" };
    });
  return platform;
}

/** Records the event once the platform is known; never awaited by the caller. */
export function withPlatform(record: (event: string, properties: Record<string, unknown>) => void): TelemetrySink {
  return (event, properties) => void platformProperties().then((extra) => record(event, { ...properties, ...extra }));
}

export const voiceFailureTelemetry: TelemetrySink = withPlatform(track);
