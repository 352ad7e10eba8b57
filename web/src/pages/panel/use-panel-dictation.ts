// The panel's dictation: the voice card takes over the panel; what is heard goes to the task shown at
// the start (or answers its question), to a new task when it begins with the words "новая задача".
// The wake word and the demonstration script start it too.
import { useEffect, useRef, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import type { Dictionary } from "../../lib/i18n/dictionary";
import { newId } from "../../lib/ids";
import { emitTo, invoke, listen } from "../../lib/ipc";
import { MAIN_LABEL, PANEL_EVENTS, type PanelState } from "../../lib/panel-protocol";
import { useVoiceInput } from "../common/use-voice-input";
import {
  answerDraftKey,
  dictatedText,
  draftKey,
  voiceRetarget,
  withPhrase,
  type Dictation,
  type Mode,
  type Selection,
  type ShownTask,
  type TypedTarget,
} from "./panel-logic";
import type { PanelSends, PendingSend } from "./use-panel-sends";

// A dictation with a transcript and nothing still being heard is sent after this long without change;
// one that stopped having heard nothing closes after the second.
const VOICE_SEND_MS = 1200;
const VOICE_CLOSE_MS = 1500;
const ignore = () => undefined;

type DictateOptions = { simulated?: string; snapshot?: Promise<unknown> };

/** The panel has no telemetry queue of its own: its events go to the main window's. */
const toPanelTelemetry = (event: string, properties: Record<string, unknown>) =>
  void emitTo(MAIN_LABEL, PANEL_EVENTS.telemetry, { event, properties }).catch(ignore);

export interface DictationScope {
  d: Dictionary;
  state: PanelState | null;
  shown: ShownTask;
  mode: Mode;
  modeRef: MutableRefObject<Mode>;
  setMode: Dispatch<SetStateAction<Mode>>;
  setSelection: Dispatch<SetStateAction<Selection>>;
  dictation: Dictation | null;
  setDictation: Dispatch<SetStateAction<Dictation | null>>;
  sends: PanelSends;
  /** The user hid the panel from its menu: the wake word no longer brings it back. */
  hiddenByUser: MutableRefObject<boolean>;
  dismissTip: () => void;
}

export function usePanelDictation({
  d,
  state,
  shown,
  mode,
  modeRef,
  setMode,
  setSelection,
  dictation,
  setDictation,
  sends,
  hiddenByUser,
  dismissTip,
}: DictationScope) {
  const { pending, setPending, pendingRef, setNote, sendWithReceipt, sendToTarget, target } = sends;
  const view = shown.view;
  const dictationRef = useRef<Dictation | null>(null);
  dictationRef.current = dictation;
  const dictateRef = useRef<(options?: DictateOptions) => void>(() => undefined);
  const endDictationRef = useRef<() => void>(() => undefined);
  // The panel's own dictation controller; the keys open and close the voice card like its buttons.
  const voice = useVoiceInput(
    {
      enabled: state?.voice?.enabled === true,
      locked: false,
      sampleRate: state?.voice?.sampleRate ?? 16000,
      surface: "panel",
      onPhrase: (phrase) => setDictation((current) => (current === null ? current : { ...current, transcript: withPhrase(current.transcript, phrase) })),
    },
    toPanelTelemetry,
    { toggle: () => dictateRef.current(), cancel: () => endDictationRef.current() },
  );
  const voiceRef = useRef(voice);
  voiceRef.current = voice;

  const startDictation = (options: DictateOptions = {}) => {
    const current = pendingRef.current;
    if (current !== null && !current.stale) {
      if (current.kind === "voice") setMode("voice");
      return;
    }
    if (current !== null) {
      pendingRef.current = null;
      setPending(null);
    }
    dismissTip();
    const question =
      view.status === "waiting_answer" && view.question !== null && !view.question.tooComplex && shown.chatId !== null
        ? { chatId: shown.chatId, id: view.question.id, prompt: view.question.prompt }
        : null;
    setDictation({ transcript: "", question, target, context: state?.context ?? null, snapshot: options.snapshot ?? null, recorded: false });
    if (target.chatId !== null) setSelection({ kind: "chat", chatId: target.chatId });
    setNote(null);
    setMode("voice");
    if (options.simulated !== undefined) voice.simulateDictation(options.simulated);
    else voice.start();
  };
  dictateRef.current = (options) => (voiceRef.current.recording ? voiceRef.current.toggle() : startDictation(options));

  const endDictation = () => {
    voiceRef.current.cancel();
    const current = pendingRef.current;
    if (current !== null && !current.stale) {
      setMode("capsule");
      return;
    }
    const answering = dictationRef.current?.question ?? null;
    setDictation(null);
    setNote(null);
    setMode(answering !== null ? "dialog" : "capsule");
  };
  endDictationRef.current = endDictation;

  const sendDictation = async () => {
    const heard = dictationRef.current;
    if (heard === null) return;
    const current = pendingRef.current;
    if (current !== null && !current.stale) return;
    if (current?.stale === true && current.kind === "voice") {
      sendWithReceipt(current); // the retry: the same intent, answered from the main window's cache
      return;
    }
    pendingRef.current = null;
    const said = dictatedText(heard.transcript, voiceRef.current.draft);
    const { newTask, text } = voiceRetarget(said);
    // What was heard is being sent: the microphone goes quiet, the phrase it was still hearing joins
    // the transcript (which stays until the main window has taken the message).
    voiceRef.current.cancel();
    setDictation({ ...heard, transcript: said });
    if (text === "") {
      setPending(null);
      setNote(newTask ? d.panel.send.voiceNewTaskEmpty : null);
      return;
    }
    const id = newId();
    const question = newTask ? null : heard.question;
    if (question !== null) {
      sendWithReceipt({
        id,
        kind: "voice",
        key: answerDraftKey(question.chatId, question.id),
        intent: { kind: "answer", id, chatId: question.chatId, questionId: question.id, answers: { [question.prompt]: text } },
        text,
        stale: false,
        chatId: question.chatId,
        carryTarget: heard.target,
      });
      return;
    }
    const to: TypedTarget = newTask ? { ...heard.target, chatId: null, taskId: null, mode: "new" } : heard.target;
    const placeholder: PendingSend = {
      id,
      kind: "voice",
      key: draftKey(to),
      intent: { kind: "hidden" },
      text,
      stale: false,
      chatId: to.chatId,
      carryTarget: to,
    };
    await sendToTarget(placeholder, to, "voice", heard.snapshot, d.panel.send.voiceFailed);
  };
  const sendDictationRef = useRef(sendDictation);
  sendDictationRef.current = sendDictation;

  // The voice input's first recording in this dictation.
  useEffect(() => {
    if (voice.recording && dictation !== null && !dictation.recorded) setDictation({ ...dictation, recorded: true });
  }, [voice.recording, dictation, setDictation]);

  // Heard something and nothing more is coming: sent after a pause.
  const transcript = dictation?.transcript ?? "";
  useEffect(() => {
    if (mode !== "voice" || !voiceRef.current.recording || transcript === "" || voice.draft !== "") return;
    const timer = setTimeout(() => void sendDictationRef.current(), VOICE_SEND_MS);
    return () => clearTimeout(timer);
  }, [mode, transcript, voice.draft]);

  // The recording ended without a word and without a problem to show: the card closes by itself.
  const voiceEndedEmpty =
    mode === "voice" &&
    dictation?.recorded === true &&
    !voice.recording &&
    transcript === "" &&
    voice.draft === "" &&
    voice.status === null &&
    (pending === null || pending.stale);
  useEffect(() => {
    if (!voiceEndedEmpty) return;
    const timer = setTimeout(() => endDictationRef.current(), VOICE_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [voiceEndedEmpty]);

  // The wake word brings the panel up and starts listening, unless the user hid the panel.
  useEffect(
    () =>
      listen("wake-word-detected", () => {
        if (hiddenByUser.current || modeRef.current === "voice") return;
        const snapshot = invoke("context_snapshot", { trigger: "wake_word" }).catch(() => undefined);
        invoke("panel_show", {}).catch(ignore);
        dictateRef.current({ snapshot });
      }),
    [hiddenByUser, modeRef],
  );

  // The demonstration script: each Ctrl+Alt+Shift+D dictates its next request as simulated speech.
  useEffect(() => {
    let next = 0;
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey && event.altKey && event.shiftKey && event.code === "KeyD")) return;
      event.preventDefault();
      if (voiceRef.current.recording || hiddenByUser.current) return;
      invoke<{ items?: unknown } | null>("demo_script_read", {}).then((script) => {
        const items = Array.isArray(script?.items) ? script.items.filter((item): item is string => typeof item === "string") : [];
        if (items.length === 0) return;
        const item = items[next % items.length];
        next += 1;
        invoke("panel_show", {}).catch(ignore);
        dictateRef.current({ simulated: item });
      }, ignore);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [hiddenByUser]);

  return {
    voice,
    startDictation,
    endDictation,
    sendDictation,
    /** The capsule's and the keys' press: stops a recording, else starts a dictation. */
    dictate: (options?: DictateOptions) => dictateRef.current(options),
    /** Closes the voice card if one is open (the panel collapses or opens the main window). */
    endIfOpen: () => {
      if (dictationRef.current !== null) endDictationRef.current();
    },
  };
}
