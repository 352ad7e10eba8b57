// The page wrappers of the voice and wake-word commands, and the microphone's settings page. Kept apart
// from the other wrappers so a page that dictates (the floating panel) names only the commands it is
// granted.
import { invoke, isDesktop, listen } from "../ipc";

/** Commands whose reply the caller does not need: nothing happens outside the desktop application. */
async function inDesktop(call: () => Promise<unknown>): Promise<void> {
  if (!isDesktop()) return;
  await call();
}

export const openMicrophoneSettings = () => inDesktop(() => invoke("open_path", { path: "ms-settings:privacy-microphone" }));

export interface WakeWordSettings {
  enabled: boolean;
  deviceId: string | null;
  sensitivity: number;
  logInferences: boolean;
  thresholdOverride: number | null;
}

export interface WakeWordStatus {
  state: string;
  message: string | null;
  deviceId: string | null;
  deviceName: string | null;
  lastScore: number | null;
}

export const onVoiceMessage = (handler: (payload: unknown) => void) => listen("voice://message", handler);
/** Always asks the core: outside the shell the caller must see the `not_desktop` failure. */
export const voiceStart = () => invoke<void>("voice_start", {});
export const voiceAudio = (chunk: string) => inDesktop(() => invoke("voice_audio", { chunk }));
export const voiceStop = () => inDesktop(() => invoke("voice_stop", {}));
export const voiceCancel = () => inDesktop(() => invoke("voice_cancel", {}));

export async function wakeWordSettings(): Promise<WakeWordSettings> {
  if (!isDesktop()) return { enabled: false, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null };
  return invoke<WakeWordSettings>("wake_word_get_settings", {});
}

export async function saveWakeWordSettings(settings: WakeWordSettings): Promise<WakeWordStatus> {
  if (!isDesktop()) throw new Error("Wake word доступен только в desktop-приложении");
  return invoke<WakeWordStatus>("wake_word_set_settings", { settings });
}

export async function wakeWordStatus(): Promise<WakeWordStatus> {
  if (!isDesktop()) return { state: "disabled", message: null, deviceId: null, deviceName: null, lastScore: null };
  return invoke<WakeWordStatus>("wake_word_get_status", {});
}

export async function wakeWordMicrophones(): Promise<{ id: string; name: string; isDefault: boolean }[]> {
  if (!isDesktop()) return [];
  return invoke("wake_word_list_microphones", {});
}

export const onWakeWordDetected = (handler: (payload: unknown) => void) => listen("wake-word-detected", handler);
export const onWakeWordTelemetry = (handler: (payload: unknown) => void) => listen("wake-word-telemetry", handler);
