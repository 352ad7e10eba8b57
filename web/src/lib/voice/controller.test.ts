// The dictation controller against scripted core calls and a scripted microphone.
import { afterEach, describe, expect, it, vi } from "vitest";
import { MicrophoneError, type CaptureOptions } from "./capture";
import { appendPhrase, VoiceController, type VoiceDeps, type VoiceOptions } from "./controller";

function rig(overrides: Partial<VoiceDeps> = {}, options: Partial<VoiceOptions> = {}) {
  let emitMessage: (payload: unknown) => void = () => undefined;
  let frame: CaptureOptions["onFrame"] = () => undefined;
  const calls: string[] = [];
  const telemetry: Record<string, unknown>[] = [];
  const phrases: string[] = [];
  let clock = 0;
  let captures = 0;
  let stops = 0;
  const deps: VoiceDeps = {
    isDesktop: () => true,
    capture: async (o) => {
      captures += 1;
      frame = o.onFrame;
      return { stop: () => void (stops += 1) };
    },
    voiceStart: async () => void calls.push("start"),
    voiceAudio: async (chunk) => void calls.push(`audio ${chunk}`),
    voiceStop: async () => void calls.push("stop"),
    voiceCancel: async () => void calls.push("cancel"),
    onVoiceMessage: (handler) => {
      emitMessage = handler;
      return () => undefined;
    },
    chosenMicrophoneName: async () => null,
    openMicrophoneSettings: () => void calls.push("settings"),
    telemetry: (_event, properties) => void telemetry.push(properties),
    now: () => clock,
    ...overrides,
  };
  const controller = new VoiceController(deps, {
    enabled: true,
    locked: false,
    sampleRate: 16000,
    surface: "main",
    onPhrase: (t) => phrases.push(t),
    ...options,
  });
  controller.attach();
  const pcm = (byte: number) => new Uint8Array([byte, 0]).buffer;
  return {
    controller,
    calls,
    telemetry,
    phrases,
    message: (payload: unknown) => emitMessage(payload),
    frame: (byte: number, rms = 0.1) => frame(pcm(byte), { peak: rms, rms }),
    advance: (ms: number) => void (clock += ms),
    captures: () => captures,
    stops: () => stops,
  };
}

describe("appendPhrase", () => {
  it.each([
    ["Привет", "мир", "Привет мир"],
    ["Привет ", "мир", "Привет мир"],
    ["", "  мир ", "мир"],
    ["Текст", "   ", "Текст"],
  ])("%j + %j", (text, phrase, expected) => expect(appendPhrase(text, phrase)).toBe(expected));
});

describe("VoiceController", () => {
  it("queues frames until ready, then sends them in order, then each at once", async () => {
    const r = rig();
    await r.controller.start();
    expect(r.controller.snapshot().recording).toBe(true);
    expect(r.controller.snapshot().status?.text).toBe("listening");
    r.frame(1);
    r.frame(2);
    r.message({ type: "ready" });
    r.frame(3);
    expect(r.calls).toEqual(["start", "audio AQA=", "audio AgA=", "audio AwA="]);
  });

  it("keeps only the newest 100 frames before ready", async () => {
    const r = rig();
    await r.controller.start();
    for (let i = 0; i < 105; i += 1) r.frame(i);
    r.message({ type: "ready" });
    const sent = r.calls.filter((c) => c.startsWith("audio"));
    expect(sent).toHaveLength(100);
    expect(sent[0]).toBe(`audio ${btoa(String.fromCharCode(5, 0))}`);
  });

  it("partial, phrase and the end of the session", async () => {
    const r = rig();
    await r.controller.start();
    r.message({ type: "partial", text: "при" });
    expect(r.controller.snapshot().draft).toBe("при");
    r.message({ type: "phrase", text: "привет" });
    expect(r.phrases).toEqual(["привет"]);
    expect(r.controller.snapshot().draft).toBe("");
    r.controller.toggle();
    expect(r.calls.at(-1)).toBe("stop");
    r.message({ type: "disconnected" });
    expect(r.controller.snapshot()).toMatchObject({ recording: false, status: null });
    r.message({ type: "phrase", text: "поздно" });
    expect(r.phrases).toEqual(["привет"]);
  });

  it.each([
    [0, "heardNothing", "again"],
    [1, "pausedAfterSilence", "continue"],
  ])("ten seconds of silence stop it (%i phrases heard)", async (heard, text, action) => {
    const r = rig();
    await r.controller.start();
    r.message({ type: "ready" });
    for (let i = 0; i < heard; i += 1) r.message({ type: "phrase", text: "слово" });
    r.advance(9_900);
    r.frame(0, 0.005);
    expect(r.calls).not.toContain("stop");
    r.advance(100);
    r.frame(0, 0.005);
    expect(r.calls.at(-1)).toBe("stop");
    r.message({ type: "disconnected" });
    expect(r.controller.snapshot().status).toMatchObject({ tone: "quiet", text, action: { label: action } });
  });

  it.each([
    ["session_limit", "linesBusy", undefined, true],
    ["rate_limited", "rateLimited", undefined, true],
    ["voice_disabled", "unavailable", "dismiss", false],
    ["insufficient_credits", "minutesOut", undefined, true],
    ["something_else", "connectionLost", "retry", true],
  ])("a session error %s shows %s", async (code, text, action, stillAvailable) => {
    const r = rig();
    await r.controller.start();
    r.message({ type: "error", code });
    r.message({ type: "closed" });
    const status = r.controller.snapshot().status;
    expect(status?.text).toBe(text);
    expect(status?.action?.label).toBe(action);
    expect(r.controller.snapshot().available).toBe(stillAvailable);
    expect(r.telemetry[0]).toMatchObject({ reason: "service", stage: "session", code, surface: "main" });
  });

  it.each([
    [new MicrophoneError("missing", "NotFoundError", "microphone"), "micMissing", "openSettings", { reason: "missing", error_name: "NotFoundError" }],
    [new MicrophoneError("denied", "NotAllowedError", "microphone", "app"), "micDenied", "openSettings", { reason: "denied", denied_by: "app" }],
    [new MicrophoneError("failed", "Timeout", "microphone"), "micFailed", "retry", { reason: "failed" }],
  ])("a microphone failure %#", async (error, text, action, properties) => {
    const r = rig({ capture: async () => Promise.reject(error) });
    await r.controller.start();
    expect(r.controller.snapshot()).toMatchObject({ recording: false, status: { text, action: { label: action } } });
    expect(r.telemetry[0]).toMatchObject(properties);
    expect(r.calls).not.toContain("start");
  });

  it.each([
    [{ code: "unauthorized" }, "signInRequired", true],
    [{ code: "forbidden" }, "unavailable", false],
    [{ code: "network_unavailable" }, "startFailed", true],
  ])("a start refused with %j", async (error, text, stillAvailable) => {
    const r = rig({ voiceStart: async () => Promise.reject(error) });
    await r.controller.start();
    expect(r.controller.snapshot().status?.text).toBe(text);
    expect(r.controller.snapshot().available).toBe(stillAvailable);
    expect(r.stops()).toBe(1); // the microphone is released
    expect(r.telemetry[0]).toMatchObject({ reason: "service", stage: "connect", code: error.code });
  });

  it("cancel sends one cancel and drops the draft", async () => {
    const r = rig();
    await r.controller.start();
    r.message({ type: "partial", text: "abc" });
    r.controller.cancel();
    r.controller.cancel();
    expect(r.calls.filter((c) => c === "cancel")).toHaveLength(1);
    expect(r.controller.snapshot()).toMatchObject({ draft: "", recording: false, status: null });
  });

  it("the end of a cancelled session does not end the newer one", async () => {
    const r = rig();
    await r.controller.start();
    r.controller.cancel();
    await r.controller.start();
    r.message({ type: "disconnected" }); // the cancelled one's
    expect(r.controller.snapshot().recording).toBe(true);
    r.message({ type: "ready" });
    r.message({ type: "phrase", text: "дальше" });
    expect(r.phrases).toEqual(["дальше"]);
    r.message({ type: "closed" });
    r.message({ type: "disconnected" });
    expect(r.controller.snapshot().recording).toBe(false);
    // A start the core refused opened no session: the next one's end is its own.
    let attempts = 0;
    const refused = rig({ voiceStart: async () => (++attempts === 1 ? Promise.reject({ code: "network_unavailable" }) : undefined) });
    await refused.controller.start();
    expect(refused.controller.snapshot().status?.text).toBe("startFailed");
    await refused.controller.start();
    refused.message({ type: "disconnected" });
    expect(refused.controller.snapshot().recording).toBe(false);
  });

  it("a cancel while the core is still connecting closes the session it then opens", async () => {
    let connected: () => void = () => undefined;
    const r = rig({
      voiceStart: () =>
        new Promise<void>(
          (resolve) =>
            (connected = () => {
              r.calls.push("start");
              resolve();
            }),
        ),
    });
    const starting = r.controller.start();
    await vi.waitFor(() => expect(r.controller.snapshot().recording).toBe(true));
    expect(r.controller.snapshot().connecting).toBe(true);
    r.controller.cancel();
    expect(r.stops()).toBe(1);
    connected();
    await starting;
    // The first cancel found no session yet; the one after the core's answer closes it.
    expect(r.calls).toEqual(["cancel", "start", "cancel"]);
    expect(r.controller.snapshot()).toMatchObject({ recording: false, status: null });
  });

  it("a cancel while the microphone opens releases it at once", async () => {
    let opened: ((handle: { stop: () => void }) => void) | null = null;
    let released = 0;
    const r = rig({ capture: () => new Promise((resolve) => (opened = resolve)) });
    const starting = r.controller.start();
    await vi.waitFor(() => expect(opened).not.toBeNull());
    r.controller.cancel();
    opened!({ stop: () => void (released += 1) });
    await starting;
    expect(released).toBe(1);
    expect(r.calls).toEqual([]);
    expect(r.controller.snapshot().recording).toBe(false);
  });

  describe("a simulated dictation", () => {
    afterEach(() => vi.useRealTimers());
    it("shows the words as they come and gives the whole text as one phrase, without the core", () => {
      vi.useFakeTimers();
      const r = rig();
      r.controller.simulateDictation("  Сделай сводку   продаж за март ");
      expect(r.controller.snapshot()).toMatchObject({ recording: true, connecting: false, draft: "" });
      vi.advanceTimersByTime(999);
      expect(r.controller.snapshot().draft).toBe("");
      vi.advanceTimersByTime(1);
      expect(["Сделай", "Сделай сводку"]).toContain(r.controller.snapshot().draft);
      r.controller.simulateDictation("другое"); // ignored while one runs
      // A word or two every 240–560 ms: four more steps at the most.
      let waited = 0;
      while (r.controller.snapshot().draft !== "Сделай сводку продаж за март" && waited < 4 * 560) {
        vi.advanceTimersByTime(10);
        waited += 10;
      }
      expect(r.controller.snapshot().draft).toBe("Сделай сводку продаж за март");
      expect(r.phrases).toEqual([]);
      vi.advanceTimersByTime(250);
      expect(r.phrases).toEqual(["Сделай сводку продаж за март"]);
      expect(r.controller.snapshot()).toMatchObject({ recording: false, draft: "" });
      expect(r.calls).toEqual([]);
      expect(r.captures()).toBe(0);
    });

    it("is only stopped by a cancel", () => {
      vi.useFakeTimers();
      const r = rig();
      r.controller.simulateDictation("Сделай сводку");
      vi.advanceTimersByTime(1000);
      r.controller.cancel();
      vi.advanceTimersByTime(5000);
      expect(r.phrases).toEqual([]);
      expect(r.controller.snapshot()).toMatchObject({ recording: false, draft: "" });
      expect(r.calls).toEqual([]);
    });
  });

  it("does not start while locked or disabled, and a lock cancels a running capture", async () => {
    const locked = rig({}, { locked: true });
    await locked.controller.start();
    expect(locked.captures()).toBe(0);
    const r = rig();
    await r.controller.start();
    r.controller.setOptions({ enabled: true, locked: true, sampleRate: 16000, surface: "main", onPhrase: () => undefined });
    expect(r.calls).toContain("cancel");
    expect(r.controller.snapshot().available).toBe(false);
  });
});
