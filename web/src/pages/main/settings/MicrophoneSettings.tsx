// The microphone page of the settings: which microphone dictation and the wake word listen to, and a
// ten-second test with a level meter. Self-contained: it reads and saves through the core's wake-word
// commands and brings its own styles, so a host (the settings window's voice section) mounts it as
// `<MicrophoneSettings />` inside the page's Mantine and dictionary providers.
import { useEffect, useRef, useState } from "react";
import { Button, Loader, Select, Stack, Text } from "@mantine/core";
import { captureMicrophone, MicrophoneError, microphoneFailureProperties, type CaptureHandle } from "../../../lib/voice/capture";
import { saveWakeWordSettings, wakeWordMetadata, wakeWordMicrophones, wakeWordSettings, wakeWordStatus, type WakeWordSettings } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import { voiceFailureTelemetry } from "../app/voice-telemetry";
import "./microphone.css";

export interface Microphone {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface MicrophoneServices {
  settings: () => Promise<WakeWordSettings>;
  save: (settings: WakeWordSettings) => Promise<unknown>;
  microphones: () => Promise<Microphone[]>;
  status: () => Promise<unknown>;
  metadata: () => Promise<unknown>;
  capture: typeof captureMicrophone;
  telemetry: (event: string, properties: Record<string, unknown>) => void;
  now: () => number;
}

export const realMicrophoneServices: MicrophoneServices = {
  settings: wakeWordSettings,
  save: saveWakeWordSettings,
  microphones: wakeWordMicrophones,
  status: wakeWordStatus,
  metadata: wakeWordMetadata,
  capture: captureMicrophone,
  telemetry: voiceFailureTelemetry,
  now: () => performance.now(),
};

const TEST_MS = 10_000;
const SYSTEM = "";

/** Saves only the device: the settings are read again just before, so that a change made meanwhile
 * (the wake word switched from the panel or the tray) is kept. */
export async function saveDevice(services: Pick<MicrophoneServices, "settings" | "save">, deviceId: string | null): Promise<WakeWordSettings> {
  const fresh = await services.settings();
  const next = { ...fresh, deviceId };
  await services.save(next);
  return next;
}

export function MicrophoneSettings({ services = realMicrophoneServices }: { services?: MicrophoneServices }) {
  const texts = useDictionary().account.voice;
  const [loaded, setLoaded] = useState<{ settings: WakeWordSettings; microphones: Microphone[]; listFailed: boolean } | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveFailed, setSaveFailed] = useState(false);
  const [testing, setTesting] = useState(false);
  const [level, setLevel] = useState(0);
  const [result, setResult] = useState<string | null>(null);
  const test = useRef<{ handle: CaptureHandle | null; timer: ReturnType<typeof setTimeout> | null; peak: number; level: number } | null>(null);

  useEffect(() => {
    let live = true;
    // Only the settings are needed to draw the page: a sound server that cannot be reached leaves the
    // list of microphones empty and is said, it does not hide what loaded.
    void services.status().catch(() => null);
    void services.metadata().catch(() => null);
    Promise.all([
      services.settings(),
      services.microphones().then(
        (list) => ({ list, failed: false }),
        () => ({ list: [] as Microphone[], failed: true }),
      ),
    ]).then(
      ([settings, microphones]) => live && setLoaded({ settings, microphones: microphones.list, listFailed: microphones.failed }),
      () => live && setLoadFailed(true),
    );
    return () => {
      live = false;
      stopTest(false);
    };
  }, []);

  function stopTest(report: boolean) {
    const running = test.current;
    if (!running) return;
    test.current = null;
    if (running.timer !== null) clearTimeout(running.timer);
    running.handle?.stop();
    setTesting(false);
    setLevel(0);
    if (report) setResult(running.peak < 0.02 ? texts.testSilent : null);
  }

  async function startTest() {
    if (!loaded || test.current) return;
    const chosen = loaded.microphones.find((m) => m.id === loaded.settings.deviceId);
    const started = services.now();
    const running = { handle: null as CaptureHandle | null, timer: null as ReturnType<typeof setTimeout> | null, peak: 0, level: 0 };
    test.current = running;
    setResult(null);
    setTesting(true);
    try {
      running.handle = await services.capture({
        sampleRate: 16000,
        deviceName: chosen && !chosen.isDefault ? chosen.name : null,
        onFrame: (_pcm, frame) => {
          running.peak = Math.max(running.peak, frame.peak);
          running.level = Math.min(1, Math.max(frame.peak, running.level * 0.7));
          setLevel(running.level);
        },
      });
      if (test.current !== running) {
        running.handle.stop(); // stopped while the microphone was opening
        return;
      }
      running.timer = setTimeout(() => stopTest(true), TEST_MS);
    } catch (error) {
      if (test.current === running) {
        test.current = null;
        setTesting(false);
      }
      const kind = error instanceof MicrophoneError ? error.kind : "failed";
      setResult(kind === "denied" ? texts.noAccess : kind === "missing" ? texts.notFound : texts.testFailed);
      services.telemetry("voice_start_failed", {
        ...(error instanceof MicrophoneError ? microphoneFailureProperties(error) : { reason: "failed", stage: "microphone" }),
        surface: "settings",
        elapsed_ms: Math.max(0, Math.round(services.now() - started)),
      });
    }
  }

  async function choose(value: string | null) {
    if (!loaded) return;
    stopTest(false);
    const deviceId = value === null || value === SYSTEM ? null : value;
    setSaving(true);
    setSaveFailed(false);
    try {
      const settings = await saveDevice(services, deviceId);
      setLoaded({ ...loaded, settings });
    } catch {
      setSaveFailed(true);
    } finally {
      setSaving(false);
    }
  }

  if (loadFailed) return <Text c="red">{texts.errorLoad}</Text>;
  if (!loaded) {
    return (
      <Text c="dimmed" size="sm">
        <Loader size="xs" /> {texts.loadingMicrophones}
      </Text>
    );
  }
  const { settings, microphones, listFailed } = loaded;
  const missing = !listFailed && settings.deviceId !== null && !microphones.some((m) => m.id === settings.deviceId);
  const systemDefault = microphones.find((m) => m.isDefault);
  const options = [
    { value: SYSTEM, label: texts.systemMicrophone },
    ...(missing && settings.deviceId !== null ? [{ value: settings.deviceId, label: texts.missingMicrophone }] : []),
    ...(listFailed && settings.deviceId !== null ? [{ value: settings.deviceId, label: texts.chosenMicrophone }] : []),
    ...microphones.map((m) => ({ value: m.id, label: m.name })),
  ];
  const note = listFailed
    ? texts.microphonesFailed
    : missing
      ? texts.missingMicrophoneNote
      : settings.deviceId === null && systemDefault
        ? texts.microphoneNoteSystem(systemDefault.name)
        : texts.microphoneNote;
  return (
    <Stack gap="sm" className="microphone-settings">
      <Select
        label={texts.microphone}
        description={note}
        data={options}
        value={settings.deviceId ?? SYSTEM}
        onChange={(value) => void choose(value)}
        allowDeselect={false}
        disabled={saving}
      />
      {saving && (
        <Text size="sm" c="dimmed">
          {texts.saving}
        </Text>
      )}
      {saveFailed && (
        <Text size="sm" c="red">
          {texts.errorSave}
        </Text>
      )}
      <Text fw={600}>{texts.testTitle}</Text>
      <Text size="sm" c="dimmed">
        {texts.testNote}
      </Text>
      <div className="microphone-level" role="meter" aria-label={texts.testLevel} aria-valuemin={0} aria-valuemax={1} aria-valuenow={level}>
        <div className="microphone-level-bar" style={{ width: `${Math.sqrt(level) * 100}%` }} />
      </div>
      <Button variant="default" onClick={() => (testing ? stopTest(true) : void startTest())}>
        {testing ? texts.testStop : texts.testStart}
      </Button>
      {result !== null && (
        <Text size="sm" role="status">
          {result}
        </Text>
      )}
    </Stack>
  );
}
