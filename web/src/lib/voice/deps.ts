// The dictation controller's real connections: the core's voice and wake-word commands, the page's
// microphone capture, and the window's telemetry for the failure events.
import { isDesktop } from "../ipc";
import { captureMicrophone } from "./capture";
import { onVoiceMessage, openMicrophoneSettings, voiceAudio, voiceCancel, voiceStart, voiceStop, wakeWordMicrophones, wakeWordSettings } from "./commands";
import type { VoiceDeps } from "./controller";

/** The microphone chosen in the wake-word settings, by name; none for the system's default or on failure. */
export async function chosenMicrophoneName(): Promise<string | null> {
  const settings = await wakeWordSettings();
  if (!settings.deviceId) return null;
  const microphones = await wakeWordMicrophones();
  const chosen = microphones.find((m) => m.id === settings.deviceId);
  return chosen && !chosen.isDefault ? chosen.name : null;
}

/** Where a window's telemetry events go (the main window's queue; the panel hands them to it). */
export type TelemetrySink = (event: string, properties: Record<string, unknown>) => void;

export const voiceDeps = (record: TelemetrySink): VoiceDeps => ({
  isDesktop,
  capture: captureMicrophone,
  voiceStart,
  voiceAudio,
  voiceStop,
  voiceCancel,
  onVoiceMessage,
  chosenMicrophoneName: () => chosenMicrophoneName(),
  openMicrophoneSettings: () => void openMicrophoneSettings().catch(() => undefined),
  telemetry: record,
  now: () => performance.now(),
});
