// Microphone capture for dictation and the microphone test: the web view's media stream, through the
// capture worklet, as 16-bit PCM frames of 100 ms with their level.

export type MicrophoneErrorKind = "missing" | "denied" | "failed";

export class MicrophoneError extends Error {
  override name = "MicrophoneError";
  constructor(
    readonly kind: MicrophoneErrorKind,
    readonly errorName: string | null,
    readonly stage: "microphone" | "audio",
    readonly deniedBy: "system" | "app" | null = null,
  ) {
    super(`microphone ${kind}${errorName ? ` (${errorName})` : ""}`);
  }
}

/** The "voice_start_failed" properties of a microphone that would not start, for every surface. */
export function microphoneFailureProperties(error: MicrophoneError): Record<string, string> {
  return {
    reason: error.kind,
    stage: error.stage,
    ...(error.errorName ? { error_name: error.errorName } : {}),
    ...(error.deniedBy ? { denied_by: error.deniedBy } : {}),
  };
}

export interface FrameLevel {
  peak: number;
  rms: number;
}

export interface CaptureOptions {
  sampleRate: number;
  deviceName: string | null;
  onFrame: (pcm: ArrayBuffer, level: FrameLevel) => void;
}

export interface CaptureHandle {
  stop(): void;
}

const STREAM_LIMIT_MS = 20_000;

/** Names compared trimmed, in lower case, with runs of white space as one space. */
const normalise = (name: string) => name.trim().toLowerCase().replace(/\s+/g, " ");

/** The input whose label matches the wanted name: an equal name, else (4 characters or more) one containing the other. */
export function matchDevice(devices: readonly MediaDeviceInfo[], wanted: string): MediaDeviceInfo | null {
  const inputs = devices.filter(
    (d) => d.kind === "audioinput" && d.label !== "" && d.deviceId !== "" && d.deviceId !== "default" && d.deviceId !== "communications",
  );
  const target = normalise(wanted);
  const equal = inputs.find((d) => normalise(d.label) === target);
  if (equal) return equal;
  if (target.length < 4) return null;
  return (
    inputs.find((d) => {
      const label = normalise(d.label);
      return label.includes(target) || (label.length >= 4 && target.includes(label));
    }) ?? null
  );
}

/** A browser error as the capture's error kind. */
export function microphoneErrorOf(error: unknown, stage: "microphone" | "audio"): MicrophoneError {
  if (error instanceof MicrophoneError) return error;
  const name =
    error instanceof Error || (typeof error === "object" && error !== null && "name" in error) ? String((error as { name: unknown }).name).slice(0, 40) : null;
  const message = error instanceof Error ? error.message : "";
  if (name === "NotAllowedError" || name === "SecurityError") {
    const deniedBy = /denied by system/i.test(message) ? "system" : /^Permission denied\.?$/.test(message) ? "app" : null;
    return new MicrophoneError("denied", name, stage, deniedBy);
  }
  if (name === "NotFoundError" || name === "OverconstrainedError") return new MicrophoneError("missing", name, stage);
  return new MicrophoneError("failed", name, stage);
}

function withLimit(request: Promise<MediaStream>): Promise<MediaStream> {
  return new Promise((resolve, reject) => {
    let late = false;
    const timer = setTimeout(() => {
      late = true;
      reject(new MicrophoneError("failed", "Timeout", "microphone"));
    }, STREAM_LIMIT_MS);
    request.then(
      (stream) => {
        clearTimeout(timer);
        if (late)
          stream.getTracks().forEach((track) => track.stop()); // arrived after the limit
        else resolve(stream);
      },
      (error: unknown) => {
        clearTimeout(timer);
        if (!late) reject(microphoneErrorOf(error, "microphone"));
      },
    );
  });
}

const constraints = (deviceId?: string): MediaStreamConstraints => ({
  audio: {
    channelCount: 1,
    echoCancellation: true,
    noiseSuppression: true,
    autoGainControl: true,
    ...(deviceId ? { deviceId: { exact: deviceId } } : {}),
  },
});

async function openStream(media: MediaDevices, deviceName: string | null): Promise<MediaStream> {
  if (deviceName) {
    const device = matchDevice(await media.enumerateDevices().catch(() => []), deviceName);
    if (device) {
      try {
        return await withLimit(media.getUserMedia(constraints(device.deviceId)));
      } catch (error) {
        if (error instanceof MicrophoneError && error.kind === "denied") throw error;
        // Any other failure of the named device falls back to the default input.
      }
    }
  }
  const stream = await withLimit(media.getUserMedia(constraints()));
  if (!deviceName) return stream;
  // Labels are known only once a stream was granted: look again and switch to the named device.
  const device = matchDevice(await media.enumerateDevices().catch(() => []), deviceName);
  const current = stream.getAudioTracks()[0]?.getSettings().deviceId;
  if (device && device.deviceId !== current) {
    try {
      const named = await withLimit(media.getUserMedia(constraints(device.deviceId)));
      stream.getTracks().forEach((track) => track.stop());
      return named;
    } catch {
      // keep the default stream
    }
  }
  return stream;
}

/** Starts capturing; every full frame reaches `onFrame` in order. */
export async function captureMicrophone(options: CaptureOptions): Promise<CaptureHandle> {
  const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
  if (!media || typeof media.getUserMedia !== "function") throw new MicrophoneError("missing", "NoMediaDevices", "microphone");
  const stream = await openStream(media, options.deviceName);
  let context: AudioContext | null = null;
  const stopTracks = () => stream.getTracks().forEach((track) => track.stop());
  try {
    context = new AudioContext({ sampleRate: options.sampleRate });
    // A context made a few steps after the user's click may start suspended: nothing would be captured.
    if (context.state === "suspended") await context.resume();
    await context.audioWorklet.addModule("/voice-capture-worklet.js");
    const source = context.createMediaStreamSource(stream);
    const node = new AudioWorkletNode(context, "voice-capture", {
      numberOfInputs: 1,
      numberOfOutputs: 0,
      processorOptions: { frameSize: Math.round(options.sampleRate / 10) },
    });
    node.port.onmessage = (event: MessageEvent<{ pcm: ArrayBuffer; peak: number; rms: number }>) => {
      options.onFrame(event.data.pcm, { peak: event.data.peak, rms: event.data.rms });
    };
    source.connect(node);
    const running = context;
    return {
      stop() {
        node.port.onmessage = null;
        try {
          source.disconnect();
        } catch {
          // already detached
        }
        stopTracks();
        void running.close().catch(() => undefined);
      },
    };
  } catch (error) {
    stopTracks();
    if (context) void context.close().catch(() => undefined);
    // After the stream was obtained every failure is "failed" at the audio stage.
    throw error instanceof MicrophoneError ? error : new MicrophoneError("failed", microphoneErrorOf(error, "audio").errorName, "audio");
  }
}

/** Base64 of a frame's bytes, as `voice_audio` takes it. */
export function base64Of(buffer: ArrayBuffer): string {
  const bytes = new Uint8Array(buffer);
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
