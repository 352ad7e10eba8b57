// `useVoiceInput`: the dictation controller of one window, with its keys (Ctrl+Shift+Space toggles,
// Escape cancels a running capture).
import { useEffect, useRef, useSyncExternalStore } from "react";
import { VoiceController, type VoiceOptions, type VoiceSnapshot } from "../../lib/voice/controller";
import { voiceDeps, type TelemetrySink } from "../../lib/voice/deps";

export interface VoiceInputState extends VoiceSnapshot {
  /** The live level (0..1) for the recording indicator. */
  level: () => number;
  start: () => void;
  toggle: () => void;
  cancel: () => void;
  simulateDictation: (text: string) => void;
}

/** What the window's keys do instead of the controller's own toggle and cancel (the panel's dictation
 * card opens and closes with them). */
export interface VoiceKeys {
  toggle?: () => void;
  cancel?: () => void;
}

/** `telemetry` receives the window's failure events ("voice_start_failed"). */
export function useVoiceInput(options: VoiceOptions, telemetry: TelemetrySink, keys: VoiceKeys = {}): VoiceInputState {
  const onPhrase = useRef(options.onPhrase);
  onPhrase.current = options.onPhrase;
  const onOpenPlan = useRef(options.onOpenPlan);
  onOpenPlan.current = options.onOpenPlan;
  const controllerRef = useRef<VoiceController | null>(null);
  const withCallbacks = (o: VoiceOptions): VoiceOptions => ({
    ...o,
    onPhrase: (text) => onPhrase.current(text),
    onOpenPlan: o.onOpenPlan ? () => onOpenPlan.current?.() : undefined,
  });
  controllerRef.current ??= new VoiceController(voiceDeps(telemetry), withCallbacks(options));
  const controller = controllerRef.current;

  useEffect(() => controller.attach(), [controller]);
  useEffect(() => {
    controller.setOptions(withCallbacks(options));
  }, [controller, options.enabled, options.locked, options.sampleRate, options.surface, options.onOpenPlan !== undefined]);

  const snapshot = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const live = useRef(snapshot);
  live.current = snapshot;
  const keysRef = useRef(keys);
  keysRef.current = keys;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const state = live.current;
      if (event.code === "Space" && event.ctrlKey && event.shiftKey && !event.altKey && (state.available || state.recording)) {
        event.preventDefault();
        event.stopPropagation();
        (keysRef.current.toggle ?? (() => controller.toggle()))();
      } else if (event.key === "Escape" && state.recording) {
        event.preventDefault();
        event.stopPropagation();
        (keysRef.current.cancel ?? (() => controller.cancel()))();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [controller]);

  return {
    ...snapshot,
    level: () => controller.level,
    start: () => void controller.start(),
    toggle: () => controller.toggle(),
    cancel: () => controller.cancel(),
    simulateDictation: (text) => controller.simulateDictation(text),
  };
}
