// The microphone page against scripted services: loading, the choices, saving only the device, and the test.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MicrophoneError, type CaptureOptions } from "../../../lib/voice/capture";
import { ru } from "../../../lib/i18n/ru";
import type { WakeWordSettings } from "../../../lib/wrappers";
import { renderInPage } from "../../common/render";
import { MicrophoneSettings, saveDevice, type Microphone, type MicrophoneServices } from "./MicrophoneSettings";

const texts = ru.account.voice;
const base: WakeWordSettings = { enabled: false, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null };
const mics: Microphone[] = [
  { id: "pulse:builtin", name: "Встроенный", isDefault: true },
  { id: "pulse:usb", name: "USB-гарнитура", isDefault: false },
];

function services(overrides: Partial<MicrophoneServices> = {}) {
  let stored = { ...base };
  let frame: CaptureOptions["onFrame"] = () => undefined;
  const saved: WakeWordSettings[] = [];
  const stops = { count: 0 };
  const s: MicrophoneServices = {
    settings: async () => ({ ...stored }),
    save: async (next) => {
      saved.push(next);
      stored = next;
    },
    microphones: async () => mics,
    status: async () => ({ state: "disabled" }),
    metadata: async () => Promise.reject(new Error("no model")),
    capture: async (o) => {
      frame = o.onFrame;
      return { stop: () => void (stops.count += 1) };
    },
    telemetry: vi.fn(),
    now: () => 0,
    ...overrides,
  };
  return { s, saved, stops, set: (next: WakeWordSettings) => void (stored = next), frame: (peak: number) => frame(new ArrayBuffer(2), { peak, rms: peak }) };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("saveDevice", () => {
  it("re-reads the settings and changes only the device", async () => {
    const r = services();
    r.set({ ...base, enabled: true, sensitivity: 70 }); // switched on from the panel meanwhile
    const next = await saveDevice(r.s, "pulse:usb");
    expect(r.saved).toEqual([{ ...base, enabled: true, sensitivity: 70, deviceId: "pulse:usb" }]);
    expect(next.enabled).toBe(true);
  });
});

describe("MicrophoneSettings", () => {
  it("names the system's microphone when none is chosen", async () => {
    renderInPage(<MicrophoneSettings services={services().s} />);
    expect(await screen.findByText("Сейчас в системе выбран «Встроенный».")).toBeTruthy();
    expect(screen.getByDisplayValue("Как в системе")).toBeTruthy();
  });

  it("keeps an unplugged choice as the not-connected entry", async () => {
    const r = services();
    r.set({ ...base, deviceId: "pulse:gone" });
    renderInPage(<MicrophoneSettings services={r.s} />);
    expect(await screen.findByText(texts.missingMicrophoneNote)).toBeTruthy();
    expect(screen.getByDisplayValue("Выбранный ранее — не подключён")).toBeTruthy();
  });

  it("a settings failure says so; a sound server out of reach leaves the chosen device and says the list failed", async () => {
    renderInPage(<MicrophoneSettings services={services({ settings: async () => Promise.reject(new Error("core")) }).s} />);
    expect(await screen.findByText(texts.errorLoad)).toBeTruthy();
    cleanup();

    const r = services({ microphones: async () => Promise.reject(new Error("pulse")), status: async () => Promise.reject(new Error("pulse")) });
    r.set({ ...base, deviceId: "pulse:usb" });
    renderInPage(<MicrophoneSettings services={r.s} />);
    expect(await screen.findByText(texts.microphonesFailed)).toBeTruthy();
    expect(screen.queryByText(texts.errorLoad)).toBeNull();
    expect(screen.getByDisplayValue(texts.chosenMicrophone)).toBeTruthy();
    expect(screen.getByText(texts.testStart)).toBeTruthy();
  });

  it("a test in a silent room ends after ten seconds with the no-sound text", async () => {
    const r = services();
    renderInPage(<MicrophoneSettings services={r.s} />);
    await screen.findByText(texts.testStart);
    vi.useFakeTimers();
    await act(async () => fireEvent.click(screen.getByText(texts.testStart)));
    act(() => r.frame(0.01));
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(screen.getByText("Звука не было. Проверьте, тот ли микрофон выбран и не выключен ли он.")).toBeTruthy();
    expect(r.stops.count).toBe(1);
  });

  it.each([
    [
      new MicrophoneError("denied", "NotAllowedError", "microphone", "app"),
      "Нет доступа к микрофону.",
      { reason: "denied", stage: "microphone", error_name: "NotAllowedError", denied_by: "app" },
    ],
    [new MicrophoneError("missing", "NotFoundError", "microphone"), "Микрофон не найден.", { reason: "missing", error_name: "NotFoundError" }],
    [new MicrophoneError("failed", null, "audio"), "Не удалось включить микрофон.", { reason: "failed", stage: "audio" }],
    [new Error("boom"), "Не удалось включить микрофон.", { reason: "failed", stage: "microphone" }],
  ])("a failed test start: %s", async (error, text, properties) => {
    const r = services({ capture: async () => Promise.reject(error) });
    renderInPage(<MicrophoneSettings services={r.s} />);
    fireEvent.click(await screen.findByText(texts.testStart));
    await waitFor(() => expect(screen.getByText(text)).toBeTruthy());
    expect(r.s.telemetry).toHaveBeenCalledWith("voice_start_failed", expect.objectContaining({ ...properties, surface: "settings" }));
  });
});
