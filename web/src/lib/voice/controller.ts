// The dictation controller one window uses: microphone capture, the core's recognition session and
// what the user is shown. Frames wait for the service's "ready" (at most 100), phrases go to the
// window's text, silence stops the dictation, every failure ends idle with a status saying what happened.
import { base64Of, MicrophoneError, microphoneFailureProperties, type CaptureHandle, type CaptureOptions } from "./capture";

export type VoiceTextKey =
  | "listening"
  | "cancel"
  | "minutesOut"
  | "topUp"
  | "updateRequired"
  | "rateLimited"
  | "linesBusy"
  | "connectionLost"
  | "retry"
  | "pausedAfterSilence"
  | "continue"
  | "heardNothing"
  | "again"
  | "micMissing"
  | "micDenied"
  | "micFailed"
  | "openSettings"
  | "signInRequired"
  | "startFailed"
  | "unavailable"
  | "dismiss";

export interface VoiceStatus {
  tone: "rec" | "warning" | "error" | "quiet";
  icon: "level" | "limit" | "error" | "paused" | "silent" | "denied";
  text: VoiceTextKey;
  action?: { label: VoiceTextKey; run: () => void };
}

export interface VoiceSnapshot {
  available: boolean;
  recording: boolean;
  /** Recording, but the service has not yet said it takes the audio. */
  connecting: boolean;
  draft: string;
  status: VoiceStatus | null;
}

export interface VoiceOptions {
  enabled: boolean;
  locked: boolean;
  sampleRate: number;
  surface: "main" | "panel" | "settings";
  onPhrase: (text: string) => void;
  onOpenPlan?: () => void;
}

export interface VoiceDeps {
  isDesktop: () => boolean;
  capture: (options: CaptureOptions) => Promise<CaptureHandle>;
  voiceStart: () => Promise<void>;
  voiceAudio: (chunk: string) => Promise<void>;
  voiceStop: () => Promise<void>;
  voiceCancel: () => Promise<void>;
  onVoiceMessage: (handler: (payload: unknown) => void) => () => void;
  chosenMicrophoneName: () => Promise<string | null>;
  openMicrophoneSettings: () => void;
  telemetry: (event: string, properties: Record<string, unknown>) => void;
  now: () => number;
}

const QUEUE_LIMIT = 100;
const SOUND_RMS = 0.012;
const SILENCE_MS = 10_000;
// A simulated dictation: the first words after a second, then a word or two every 240–560 ms, the
// phrase 250 ms after the last word.
const SIMULATED_FIRST_MS = 1000;
const SIMULATED_STEP_MS = 240;
const SIMULATED_JITTER_MS = 320;
const SIMULATED_END_MS = 250;

type StopReason = "user" | "silence" | "error";

/** The windows' rule for adding a recognised phrase to their text. */
export function appendPhrase(text: string, phrase: string): string {
  const trimmed = phrase.trim();
  if (trimmed === "") return text;
  if (text === "") return trimmed;
  return /\s$/.test(text) ? text + trimmed : `${text} ${trimmed}`;
}

const codeOf = (error: unknown): string | null =>
  typeof error === "object" && error !== null && typeof (error as { code?: unknown }).code === "string" ? (error as { code: string }).code : null;

const UNAVAILABLE = new Set(["voice_disabled", "service_disabled", "forbidden"]);
const MINUTES_OUT = new Set(["insufficient_credits", "free_seat_unavailable"]);

export class VoiceController {
  private options: VoiceOptions;
  private listeners = new Set<() => void>();
  private state: VoiceSnapshot;
  private capture: CaptureHandle | null = null;
  private starting = false;
  private active = false;
  private ready = false;
  private queue: string[] = [];
  private phrases = 0;
  private reason: StopReason = "user";
  private lastSound = 0;
  private startedAt = 0;
  private unavailable = false;
  // Raised by every start and cancel: a start that finds it changed after a wait was cancelled meanwhile.
  private attempt = 0;
  private simulated: ReturnType<typeof setTimeout> | null = null;
  // This window's sessions whose end the core has not announced yet: each ends with one
  // "disconnected", sent to the window that started it; a start the core refused opened none. A
  // cancelled session still ends after a newer one has started, and its end is not the newer one's.
  private unended = 0;
  level = 0;

  constructor(
    private readonly deps: VoiceDeps,
    options: VoiceOptions,
  ) {
    this.options = options;
    this.state = { available: this.computeAvailable(), recording: false, connecting: false, draft: "", status: null };
  }

  /** Hears the service's messages for the window's life; the returned cleanup (the window closing)
   * cancels a running capture and stops hearing them. */
  attach(): () => void {
    const unsubscribe = this.deps.onVoiceMessage((payload) => this.onMessage(payload));
    return () => {
      this.cancel();
      unsubscribe();
    };
  }

  snapshot = (): VoiceSnapshot => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  setOptions(options: VoiceOptions): void {
    const becameLocked = options.locked && !this.options.locked;
    this.options = options;
    if (becameLocked && this.capture !== null) this.cancel();
    this.update({});
  }

  toggle(): void {
    if (this.simulated !== null) this.stopSimulated();
    else if (this.capture !== null) this.stop("user");
    else void this.start();
  }

  /** Whether a dictation runs or is starting (a simulated one too). */
  get busy(): boolean {
    return this.capture !== null || this.starting || this.simulated !== null;
  }

  async start(): Promise<void> {
    if (this.busy || this.unavailable || !this.deps.isDesktop()) return;
    if (!this.options.enabled || this.options.locked) return;
    const attempt = ++this.attempt;
    this.starting = true;
    this.startedAt = this.deps.now();
    this.lastSound = this.startedAt;
    this.phrases = 0;
    this.reason = "user";
    this.ready = false;
    this.queue = [];
    this.level = 0;
    this.update({ status: null, draft: "" });
    try {
      const deviceName = await this.deps.chosenMicrophoneName().catch(() => null);
      if (attempt !== this.attempt) return;
      const capture = await this.deps.capture({
        sampleRate: this.options.sampleRate,
        deviceName,
        onFrame: (pcm, level) => this.onFrame(pcm, level.peak, level.rms),
      });
      if (attempt !== this.attempt) {
        capture.stop(); // cancelled while the microphone was opening
        return;
      }
      this.capture = capture;
      this.active = true;
      this.update({ recording: true, connecting: true, status: this.recordingStatus() });
      this.unended += 1;
      try {
        await this.deps.voiceStart();
      } catch (error) {
        this.unended = Math.max(0, this.unended - 1);
        throw error;
      }
      // The core opens its session only now: one cancelled or stopped meanwhile must not stay open.
      if (attempt !== this.attempt) void this.deps.voiceCancel().catch(() => undefined);
      else if (this.capture === null && this.active) void this.deps.voiceStop().catch(() => undefined);
    } catch (error) {
      if (attempt !== this.attempt) return;
      this.active = false;
      this.failureTelemetry(error);
      this.releaseCapture();
      this.update({ recording: false, connecting: false, status: this.startFailureStatus(error) });
    } finally {
      if (attempt === this.attempt) this.starting = false;
    }
  }

  /** Shows a dictation of `text` as if it were heard (demonstrations): nothing reaches the core. */
  simulateDictation(text: string): void {
    const words = text.trim().split(/\s+/).filter(Boolean);
    if (words.length === 0 || this.busy) return;
    this.update({ recording: true, connecting: false, draft: "", status: this.recordingStatus() });
    let shown = 0;
    const step = () => {
      shown = Math.min(words.length, shown + (Math.random() < 0.5 ? 1 : 2));
      this.update({ draft: words.slice(0, shown).join(" ") });
      this.simulated =
        shown < words.length
          ? setTimeout(step, SIMULATED_STEP_MS + Math.random() * SIMULATED_JITTER_MS)
          : setTimeout(() => {
              this.simulated = null;
              this.update({ recording: false, draft: "", status: null });
              this.options.onPhrase(words.join(" "));
            }, SIMULATED_END_MS);
    };
    this.simulated = setTimeout(step, SIMULATED_FIRST_MS);
  }

  private stopSimulated(): void {
    if (this.simulated !== null) clearTimeout(this.simulated);
    this.simulated = null;
    this.update({ recording: false, draft: "", status: null });
  }

  cancel(): void {
    this.attempt += 1;
    this.starting = false;
    if (this.simulated !== null) {
      this.stopSimulated();
      return;
    }
    this.update({ draft: "", status: null });
    if (!this.active) {
      this.releaseCapture();
      this.update({ recording: false, connecting: false });
      return;
    }
    this.reason = "user";
    this.active = false;
    this.ready = false;
    this.queue = [];
    this.releaseCapture();
    this.update({ recording: false, connecting: false });
    void this.deps.voiceCancel().catch(() => undefined);
  }

  private stop(reason: StopReason): void {
    this.reason = reason;
    this.releaseCapture();
    this.update({ recording: false, connecting: false, status: null });
    void this.deps.voiceStop().catch(() => undefined);
  }

  private onFrame(pcm: ArrayBuffer, peak: number, rms: number): void {
    if (this.capture === null) return;
    const chunk = base64Of(pcm);
    if (this.ready) {
      void this.deps.voiceAudio(chunk).catch(() => undefined);
    } else {
      if (this.queue.length >= QUEUE_LIMIT) this.queue.shift();
      this.queue.push(chunk);
    }
    this.level = Math.min(1, Math.max(peak, this.level * 0.6));
    const now = this.deps.now();
    if (rms >= SOUND_RMS) this.lastSound = now;
    else if (now - this.lastSound >= SILENCE_MS) this.stop("silence");
  }

  private onMessage(payload: unknown): void {
    const message = (typeof payload === "object" && payload !== null ? payload : {}) as { type?: unknown; text?: unknown; code?: unknown };
    const text = typeof message.text === "string" ? message.text : "";
    switch (message.type) {
      case "ready":
        if (!this.active) return;
        this.ready = true;
        for (const chunk of this.queue.splice(0)) void this.deps.voiceAudio(chunk).catch(() => undefined);
        this.update({ connecting: false });
        return;
      case "partial":
        if (this.active) this.update({ draft: text });
        return;
      case "phrase":
        if (!this.active) return;
        this.phrases += 1;
        this.update({ draft: "" });
        this.options.onPhrase(text);
        return;
      case "eou":
        if (this.active) this.update({ draft: "" });
        return;
      case "error": {
        // Every window hears every session: another window's failure is not this one's.
        if (!this.active) return;
        const code = typeof message.code === "string" ? message.code : "";
        if (!this.ready) {
          this.telemetry({ reason: "service", stage: "session", code: code.slice(0, 40) });
        }
        this.reason = "error";
        this.update({ status: this.sessionErrorStatus(code) });
        return;
      }
      case "closed":
      case "disconnected":
        if (message.type === "disconnected") this.unended = Math.max(0, this.unended - 1);
        // The service's "closed" comes before its session's "disconnected".
        if (!this.active || this.unended > (message.type === "closed" ? 1 : 0)) return;
        this.active = false;
        this.ready = false;
        this.queue = [];
        this.releaseCapture();
        this.update({ draft: "", recording: false, connecting: false, status: this.endStatus() });
        return;
      default:
        return;
    }
  }

  private endStatus(): VoiceStatus | null {
    if (this.reason === "error") return this.state.status;
    if (this.reason === "user") return null;
    const again = { run: () => void this.start() };
    return this.phrases > 0
      ? { tone: "quiet", icon: "paused", text: "pausedAfterSilence", action: { label: "continue", ...again } }
      : { tone: "quiet", icon: "silent", text: "heardNothing", action: { label: "again", ...again } };
  }

  private sessionErrorStatus(code: string): VoiceStatus {
    if (UNAVAILABLE.has(code)) return this.unavailableStatus();
    if (MINUTES_OUT.has(code)) return this.minutesOutStatus();
    if (code === "app_update_required") return { tone: "warning", icon: "limit", text: "updateRequired" };
    if (code === "rate_limited") return { tone: "warning", icon: "limit", text: "rateLimited" };
    if (code === "session_limit") return { tone: "warning", icon: "limit", text: "linesBusy" };
    return { tone: "error", icon: "error", text: "connectionLost", action: { label: "retry", run: () => void this.start() } };
  }

  private startFailureStatus(error: unknown): VoiceStatus {
    const openSettings = { label: "openSettings" as const, run: () => this.deps.openMicrophoneSettings() };
    if (error instanceof MicrophoneError) {
      if (error.kind === "missing") return { tone: "warning", icon: "denied", text: "micMissing", action: openSettings };
      if (error.kind === "denied") return { tone: "warning", icon: "denied", text: "micDenied", action: openSettings };
      return { tone: "error", icon: "error", text: "micFailed", action: { label: "retry", run: () => void this.start() } };
    }
    const code = codeOf(error);
    if (code !== null && UNAVAILABLE.has(code)) return this.unavailableStatus();
    if (code !== null && MINUTES_OUT.has(code)) return this.minutesOutStatus();
    if (code === "unauthorized") return { tone: "error", icon: "error", text: "signInRequired" };
    return { tone: "error", icon: "error", text: "startFailed", action: { label: "retry", run: () => void this.start() } };
  }

  private unavailableStatus(): VoiceStatus {
    this.unavailable = true;
    this.update({ available: false });
    return { tone: "warning", icon: "limit", text: "unavailable", action: { label: "dismiss", run: () => this.update({ status: null }) } };
  }

  private minutesOutStatus(): VoiceStatus {
    const plan = this.options.onOpenPlan;
    return plan
      ? { tone: "warning", icon: "limit", text: "minutesOut", action: { label: "topUp", run: plan } }
      : { tone: "warning", icon: "limit", text: "minutesOut" };
  }

  private recordingStatus(): VoiceStatus {
    return { tone: "rec", icon: "level", text: "listening", action: { label: "cancel", run: () => this.cancel() } };
  }

  private failureTelemetry(error: unknown): void {
    if (error instanceof MicrophoneError) {
      this.telemetry(microphoneFailureProperties(error));
      return;
    }
    const code = codeOf(error);
    if (code !== null) {
      this.telemetry({ reason: "service", stage: "connect", code: code.slice(0, 40) });
      return;
    }
    const name = error instanceof Error ? error.name.slice(0, 40) : null;
    this.telemetry({ reason: "failed", stage: "connect", ...(name ? { error_name: name } : {}) });
  }

  private telemetry(properties: Record<string, unknown>): void {
    const elapsed = Math.max(0, Math.round(this.deps.now() - this.startedAt));
    this.deps.telemetry("voice_start_failed", { ...properties, surface: this.options.surface, elapsed_ms: elapsed });
  }

  private releaseCapture(): void {
    const capture = this.capture;
    this.capture = null;
    this.level = 0;
    capture?.stop();
  }

  private computeAvailable(): boolean {
    return this.deps.isDesktop() && this.options.enabled && !this.options.locked && !this.unavailable;
  }

  private update(change: Partial<VoiceSnapshot>): void {
    this.state = { ...this.state, ...change, available: change.available ?? this.computeAvailable() };
    for (const listener of this.listeners) listener();
  }
}
