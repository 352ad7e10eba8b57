// The dictation controller's real connections: the core's voice and wake-word commands, the page's
// microphone capture and the failure telemetry (noted in the native trace with the platform).
import { backendInfo } from "../backend/client";
import { isDesktop } from "../ipc";
import {
  onVoiceMessage, openMicrophoneSettings, traceUiNote, voiceAudio, voiceCancel, voiceStart, voiceStop, wakeWordMicrophones,
  wakeWordSettings,
} from "../wrappers";
import { captureMicrophone } from "./capture";
import type { VoiceDeps } from "./controller";

/** The microphone chosen in the wake-word settings, by name; none for the system's default or on failure. */
export async function chosenMicrophoneName(): Promise<string | null> {
  const settings = await wakeWordSettings();
  if (!settings.deviceId) return null;
  const microphones = await wakeWordMicrophones();
  const chosen = microphones.find((m) => m.id === settings.deviceId);
  return chosen && !chosen.isDefault ? chosen.name : null;
}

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

/** "voice_start_failed" and its properties, never awaited by the caller. */
export function voiceFailureTelemetry(event: string, properties: Record<string, unknown>): void {
  void platformProperties().then((extra) => traceUiNote(`telemetry ${event} ${JSON.stringify({ ...properties, ...extra })}`));
}

export const realVoiceDeps: VoiceDeps = {
  isDesktop,
  capture: captureMicrophone,
  voiceStart,
  voiceAudio,
  voiceStop,
  voiceCancel,
  onVoiceMessage,
  chosenMicrophoneName: () => chosenMicrophoneName(),
  openMicrophoneSettings: () => void openMicrophoneSettings().catch(() => undefined),
  telemetry: voiceFailureTelemetry,
  now: () => performance.now(),
};
