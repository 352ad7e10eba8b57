// The floating panel: capsule, composer and task card; it sends intents to the main window and draws
// the state the main window publishes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { emitTo, invoke, listen, windowOperation } from "../../lib/ipc";
import { newId } from "../../lib/ids";
import { saveWakeWordSettings, wakeWordSettings } from "../../lib/voice/commands";
import { markdownPlain } from "../../lib/markdown-plain";
import { MAIN_LABEL, PANEL_EVENTS, type PanelIntent, type PanelState, type PanelTaskEntry, type Receipt } from "../../lib/panel-protocol";
import { capsuleOverride } from "../common/stages";
import { useDictionary } from "../common/use-dictionary";
import { useVoiceInput } from "../common/use-voice-input";
import {
  attentionLink,
  capsuleButton,
  capsuleIndicator,
  dictatedText,
  effectiveStatus,
  isDoublePress,
  answerDraftKey,
  carryRejectedAnswer,
  draftKey,
  isRunning,
  modeAfterBodyClick,
  modeAfterStatus,
  opaqueParts,
  otherUnfinished,
  selectorTasks,
  showsUpdateDot,
  shownView,
  suggestionKind,
  typedTarget,
  updateOffer,
  voiceRetarget,
  withDraft,
  withPhrase,
  type ComposerDrafts,
  type Mode,
  type Selection,
  type TypedTarget,
} from "./panel-logic";

const RECEIPT_TIMEOUT_MS = 5000;
const DRAG_START_PX = 4;
const DRAG_END_MS = 400;
const CONFIRM_DELAY_MS = 400;
const ATTENTION_MS = 1400;
// A dictation with a transcript and nothing still being heard is sent after this long without change;
// one that stopped having heard nothing closes after the second.
const VOICE_SEND_MS = 1200;
const VOICE_CLOSE_MS = 1500;
export const TIP_SEEN_KEY = "nivora-panel-tip-seen";
const NEW_TASK_VALUE = "";

interface PendingSend {
  id: string;
  kind: "command" | "answer" | "voice";
  /** The draft the text came from: a composer key, or an answer draft's key. */
  key: string;
  intent: PanelIntent;
  text: string;
  stale: boolean;
  /** The selection's chat when the message left; a receipt's chat replaces only this one. */
  chatId: string | null;
  /** The composer target current when the message left: a rejected answer waits in its draft. */
  carryTarget: TypedTarget;
}

/** The dictation the voice card shows: what was heard, and where it goes, as of its start. */
interface Dictation {
  transcript: string;
  /** The question it answers: the shown one at the start, unless too complex for the panel. */
  question: { chatId: string; id: string; prompt: string } | null;
  target: TypedTarget;
  context: PanelState["context"];
  /** The desktop context taken when the wake word was heard, for the request it leads to. */
  snapshot: Promise<unknown> | null;
  /** The voice input has recorded in this dictation (its end closes the card when nothing was heard). */
  recorded: boolean;
}

function readTipSeen(): boolean {
  try {
    return window.localStorage.getItem(TIP_SEEN_KEY) !== null;
  } catch {
    return false;
  }
}

const ignore = () => undefined;
/** The panel has no telemetry queue of its own: its events go to the main window's. */
const toPanelTelemetry = (event: string, properties: Record<string, unknown>) =>
  void emitTo(MAIN_LABEL, PANEL_EVENTS.telemetry, { event, properties }).catch(ignore);

function MicIcon() {
  return (
    <svg width="14" height="16" viewBox="0 0 14 16" aria-hidden="true">
      <rect x="4" y="1" width="6" height="9" rx="3" fill="currentColor" />
      <path d="M1.5 7.5a5.5 5.5 0 0 0 11 0M7 13v2" stroke="currentColor" strokeWidth="1.5" fill="none" strokeLinecap="round" />
    </svg>
  );
}

export function PanelApp() {
  const d = useDictionary();
  const [boot, setBoot] = useState<boolean | null>(null);
  const [state, setState] = useState<PanelState | null>(null);
  const [mode, setMode] = useState<Mode>("capsule");
  const [selection, setSelection] = useState<Selection>({ kind: "follow" });
  const [dismissed, setDismissed] = useState<string | null>(null);
  // Composer drafts per target and answer drafts per question: they outlive mode changes and task
  // switches, not the page.
  const [drafts, setDrafts] = useState<ComposerDrafts>({});
  const draftsRef = useRef(drafts);
  draftsRef.current = drafts;
  const [answerDrafts, setAnswerDrafts] = useState<Readonly<Record<string, string>>>({});
  const [pending, setPending] = useState<PendingSend | null>(null);
  // The pending send as the event handlers see it between renders.
  const pendingRef = useRef<PendingSend | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [side, setSide] = useState({ above: true, pinRight: true });
  const [attention, setAttention] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [showInCapture, setShowInCapture] = useState(false);
  const [online, setOnline] = useState(() => navigator.onLine);
  const [tipSeen, setTipSeen] = useState(readTipSeen);
  // Whether the wake word listens: true, false, or unknown (null) until the core has answered.
  const [listening, setListening] = useState<boolean | null>(null);
  const [exitAsked, setExitAsked] = useState(false);
  const [dictation, setDictation] = useState<Dictation | null>(null);
  const dictationRef = useRef<Dictation | null>(null);
  dictationRef.current = dictation;
  // The user hid the panel from its menu: the wake word no longer brings it back.
  const hiddenByUser = useRef(false);
  const content = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const receiptTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const attentionTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastPress = useRef<{ x: number; y: number; at: number } | null>(null);
  const shownStatus = useRef(shownView(null, selection, null).view.status);

  const rawShown = shownView(state, selection, dismissed);
  const shown = { ...rawShown, view: { ...rawShown.view, status: effectiveStatus(rawShown.view.status, online) } };
  const view = shown.view;
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;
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
  const dictateRef = useRef<(options?: { simulated?: string; snapshot?: Promise<unknown> }) => void>(() => undefined);
  const endDictationRef = useRef<() => void>(() => undefined);
  const [confirmReady, setConfirmReady] = useState(false);
  const confirmId = view.confirm?.id ?? null;
  // The decision buttons come alive 400 ms after a confirmation shows, so a click meant for what was
  // there before does not decide it.
  useEffect(() => {
    setConfirmReady(false);
    if (confirmId === null) return;
    const timer = setTimeout(() => setConfirmReady(true), CONFIRM_DELAY_MS);
    return () => clearTimeout(timer);
  }, [confirmId]);

  const askSide = useCallback(() => {
    invoke<{ side?: string; pinRight?: boolean }>("panel_popover_side", {}).then(
      (reply) => setSide({ above: reply?.side === "above", pinRight: reply?.pinRight === true }),
      () => setSide({ above: false, pinRight: false }),
    );
  }, []);

  // Start-up card: the main window's decision, then the core's own answer when none came yet.
  useEffect(() => {
    let decided = false;
    const stop = listen<{ surface?: string }>(PANEL_EVENTS.launch, (payload) => {
      if (decided) return;
      decided = true;
      if (payload?.surface !== "capsule") {
        setBoot(false);
        return;
      }
      invoke("panel_boot_done", {}).then(
        () => setBoot(false),
        () => {
          setBoot(false);
          invoke("panel_show_main", {}).catch(ignore);
        },
      );
    });
    invoke<{ boot?: boolean }>("panel_launch_state", {}).then(
      (reply) => setBoot((current) => (current === null ? reply?.boot === true : current)),
      () => setBoot((current) => current ?? false),
    );
    return stop;
  }, []);

  useEffect(() => {
    if (boot === false) askSide();
  }, [boot, askSide]);

  // State intake, then the announcement that the panel listens.
  useEffect(() => {
    const stop = listen<PanelState>(PANEL_EVENTS.state, (payload) => {
      if (payload !== null && typeof payload === "object") setState(payload);
    });
    emitTo(MAIN_LABEL, PANEL_EVENTS.ready, {}).catch(ignore);
    return stop;
  }, []);

  useEffect(() => {
    const from = shownStatus.current;
    shownStatus.current = shown.view.status;
    setMode((current) => modeAfterStatus(current, from, shown.view.status));
  }, [shown.view.status]);

  useEffect(() => {
    const stops = [
      listen(PANEL_EVENTS.attention, () => {
        setAttention(false);
        requestAnimationFrame(() => setAttention(true));
        clearTimeout(attentionTimer.current);
        attentionTimer.current = setTimeout(() => setAttention(false), ATTENTION_MS);
      }),
      listen(PANEL_EVENTS.menuClosed, () => setMenuOpen(false)),
      listen(PANEL_EVENTS.dragDone, askSide),
    ];
    invoke<{ showInCapture?: boolean } | null>("panel_get_prefs", {}).then((prefs) => setShowInCapture(prefs?.showInCapture === true), ignore);
    invoke("panel_menu_close", {}).catch(ignore);
    const goOnline = () => setOnline(true);
    const goOffline = () => setOnline(false);
    window.addEventListener("online", goOnline);
    window.addEventListener("offline", goOffline);
    return () => {
      stops.forEach((stop) => stop());
      window.removeEventListener("online", goOnline);
      window.removeEventListener("offline", goOffline);
    };
  }, [askSide]);

  // The window follows the content's size; without a compositor it shows only the parts the page draws
  // opaque (the card, the capsule), so the room between and beside them is the desktop.
  useLayoutEffect(() => {
    const element = content.current;
    if (element === null) return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        for (const child of element.children) observer.observe(child);
        const box = element.getBoundingClientRect();
        const width = Math.ceil(box.width);
        const height = Math.ceil(box.height);
        if (width > 0 && height > 0) invoke("panel_resize", { width, height, opaque: opaqueParts(element) }).catch(ignore);
      });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const activatable = (active: boolean) => invoke("panel_set_activatable", { active }).catch(ignore);

  // Closing a finished task's card puts it away: the panel then offers a new task.
  const dismissFinished = useCallback(() => {
    if (shown.taskId !== null && (shown.view.status === "done" || shown.view.status === "error")) {
      setDismissed(shown.taskId);
      setSelection({ kind: "new" });
    }
  }, [shown.taskId, shown.view.status]);

  useEffect(() => {
    let live = true;
    Promise.all([invoke<{ enabled?: boolean }>("wake_word_get_settings", {}), invoke<{ state?: string }>("wake_word_get_status", {})])
      .then(([settings, status]) => {
        if (live) setListening(settings?.enabled === true && status?.state !== "error");
      })
      .catch(() => undefined);
    const stop = listen("wake-word-status", (payload) => {
      const state = (payload as { state?: unknown } | null)?.state;
      setListening(state === "listening" || state === "starting");
    });
    return () => {
      live = false;
      stop();
    };
  }, []);

  const dismissTip = () => {
    if (tipSeen) return;
    setTipSeen(true);
    try {
      window.localStorage.setItem(TIP_SEEN_KEY, new Date().toISOString());
    } catch {
      // Storage may be off; the tip stays away for this page's life.
    }
  };

  const collapse = () => {
    if (dictationRef.current !== null) endDictationRef.current();
    dismissFinished();
    activatable(false);
    setMode("capsule");
  };

  const openMain = useCallback(
    (chatId?: string) => {
      if (dictationRef.current !== null) endDictationRef.current();
      dismissFinished();
      activatable(false);
      setMode("capsule");
      emitTo(MAIN_LABEL, PANEL_EVENTS.intent, chatId === undefined ? { kind: "open-main" } : { kind: "open-main", chatId }).catch(ignore);
      invoke("panel_show_main", {}).catch(ignore);
    },
    [dismissFinished],
  );

  const sendWithReceipt = useCallback(
    (send: PendingSend) => {
      setPending({ ...send, stale: false });
      pendingRef.current = { ...send, stale: false };
      setNote(null);
      clearTimeout(receiptTimer.current);
      const stale = () => {
        if (pendingRef.current?.id === send.id) pendingRef.current = { ...pendingRef.current, stale: true };
        setPending((current) => (current?.id === send.id ? { ...current, stale: true } : current));
        setNote(d.panel.send.noReceipt);
      };
      receiptTimer.current = setTimeout(stale, RECEIPT_TIMEOUT_MS);
      emitTo(MAIN_LABEL, PANEL_EVENTS.intent, send.intent).catch(stale);
    },
    [d],
  );

  useEffect(
    () =>
      listen<Receipt>(PANEL_EVENTS.receipt, (receipt) => {
        const current = pendingRef.current;
        if (current === null || receipt?.id !== current.id) return;
        clearTimeout(receiptTimer.current);
        pendingRef.current = null;
        setPending(null);
        if (receipt.status !== "accepted") {
          const message = receipt.message ?? d.panel.send.recipientChanged;
          if (current.kind === "voice") {
            // What was said is not lost: it stays in the transcript, to send again or drop.
            setNote(message);
          } else if (current.kind === "answer") {
            // The answer is not lost: it waits in the composer of the task it was meant for, unless the
            // user already typed there.
            const key = draftKey(current.carryTarget);
            const carried = carryRejectedAnswer(draftsRef.current, key, current.carryTarget, current.text);
            if (carried !== null) {
              draftsRef.current = carried;
              setDrafts(carried);
            }
            setNote(carried !== null ? `${d.panel.send.carried}: ${message}` : message);
          } else {
            setNote(message);
          }
          return;
        }
        setNote(null);
        if (current.kind === "voice") {
          setDictation(null);
        } else if (current.kind === "answer") {
          setAnswerDrafts((all) => {
            const next = { ...all };
            delete next[current.key];
            return next;
          });
        } else {
          setDrafts((all) => (all[current.key]?.text.trim() === current.text ? withDraft(all, current.key, all[current.key].target, "") : all));
        }
        if (typeof receipt.chatId === "string") {
          const chatId = receipt.chatId;
          const selected = selectionRef.current;
          if (
            selected.kind === "follow" ||
            (selected.kind === "chat" && selected.chatId === current.chatId) ||
            (selected.kind === "new" && current.chatId === null)
          )
            setSelection({ kind: "chat", chatId });
        }
        if (current.kind === "voice" || modeRef.current === "input") setMode("dialog");
      }),
    [d],
  );

  const typed = typedTarget(state, selection, shown);
  const composerKey = draftKey(typed);
  const draft = drafts[composerKey]?.text ?? "";
  // A task that left the list keeps the title its draft was written for.
  const target: TypedTarget = { ...typed, title: typed.title ?? drafts[composerKey]?.target.title ?? null };
  const setDraft = (text: string) => setDrafts((all) => withDraft(all, composerKey, target, text));
  // A chat chosen in the selector that the main window no longer publishes cannot take a message.
  const targetGone = selection.kind === "chat" && state !== null && state.taskViews[selection.chatId] === undefined;

  /** Sends the placeholder's text to `to` as a new task or an amendment of its running one, with the
   * context of `moment` (the snapshot taken when the user began, for dictation) or else of now; the
   * placeholder holds the composer until the main window's receipt. */
  const sendToTarget = async (placeholder: PendingSend, to: TypedTarget, source: "text" | "voice", moment: Promise<unknown> | null, failed: string) => {
    pendingRef.current = placeholder;
    setPending(placeholder);
    let context: unknown = moment === null ? undefined : await moment;
    try {
      context ??= await invoke("context_snapshot", { trigger: "submit" });
    } catch {
      pendingRef.current = null;
      setPending(null);
      setNote(failed);
      return;
    }
    const { id, text } = placeholder;
    const intent: PanelIntent =
      to.mode === "steer" && to.chatId !== null && to.taskId !== null
        ? { kind: "steer", id, chatId: to.chatId, taskId: to.taskId, text, source, context }
        : { kind: "submit", id, chatId: to.mode === "new" ? null : to.chatId, text, source, context };
    sendWithReceipt({ ...placeholder, intent });
  };

  const submit = async () => {
    const text = draft.trim();
    if (text === "" || state?.blockedReason) return;
    const current = pendingRef.current;
    if (current !== null && !current.stale) return;
    if (current?.stale === true && current.kind === "command" && current.text === text) {
      // The retry: the very same intent, so the main window answers it from its cache.
      sendWithReceipt(current);
      return;
    }
    pendingRef.current = null;
    if (targetGone) {
      setNote(d.panel.send.taskUnavailable);
      return;
    }
    if (shown.view.status === "waiting_answer" || shown.view.status === "waiting_consequence") {
      setNote(shown.view.status === "waiting_answer" ? d.panel.send.holdAnswer : d.panel.send.holdConfirm);
      return;
    }
    const id = newId();
    const placeholder: PendingSend = {
      id,
      kind: "command",
      key: composerKey,
      intent: { kind: "hidden" },
      text,
      stale: false,
      chatId: target.chatId,
      carryTarget: target,
    };
    await sendToTarget(placeholder, target, "text", null, d.panel.send.failed);
  };

  const sendForShown = (kind: "stop" | "undo" | "cancel-queue") => {
    if (shown.chatId !== null) emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind, chatId: shown.chatId }).catch(ignore);
  };
  const stopTask = () => sendForShown("stop");

  const sendAnswer = (text: string) => {
    const question = view.question;
    const current = pendingRef.current;
    if (question === null || shown.chatId === null || text.trim() === "" || (current !== null && !current.stale)) return;
    const id = current?.stale === true && current.kind === "answer" && current.text === text ? current.id : newId();
    activatable(false);
    sendWithReceipt({
      id,
      kind: "answer",
      key: answerDraftKey(shown.chatId, question.id),
      intent: { kind: "answer", id, chatId: shown.chatId, questionId: question.id, answers: { [question.prompt]: text } },
      text,
      stale: false,
      chatId: shown.chatId,
      carryTarget: target,
    });
  };

  // Dictation: the voice card takes over the panel; what is heard goes to the task shown at the start
  // (or answers its question), to a new task when it begins with the words "новая задача".
  const startDictation = (options: { simulated?: string; snapshot?: Promise<unknown> } = {}) => {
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
  }, [voice.recording, dictation]);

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
    [],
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
  }, []);

  const decide = (allowed: boolean) => {
    const confirm = view.confirm;
    if (confirm === null || shown.chatId === null || !confirmReady) return;
    setConfirmReady(false);
    emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "decision", chatId: shown.chatId, permissionId: confirm.id, allowed }).catch(ignore);
  };

  const toggleMenu = () => {
    if (menuOpen) {
      setMenuOpen(false);
      invoke("panel_menu_close", {}).catch(ignore);
      return;
    }
    invoke("panel_menu_open", { state: { micMuted: listening === false, showInCapture } }).then(() => setMenuOpen(true), ignore);
  };

  useEffect(
    () =>
      listen<{ kind?: string }>(PANEL_EVENTS.menuAction, (action) => {
        const kind = action?.kind;
        if (kind === "mute") {
          // The wake word on or off: the settings as the core holds them, only the switch turned.
          wakeWordSettings()
            .then((settings) => saveWakeWordSettings({ ...settings, enabled: !settings.enabled }))
            .then((status) => setListening(status.state === "listening" || status.state === "starting"), ignore);
        } else if (kind === "capture") {
          setShowInCapture((current) => {
            invoke("panel_set_capture_visibility", { visible: !current }).catch(ignore);
            return !current;
          });
        } else if (kind === "open-main") {
          openMain(shown.chatId ?? undefined);
        } else if (kind === "settings") {
          // The main window opens with its settings window, at the first section.
          setMode("capsule");
          emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "open-main", settings: "general" }).catch(ignore);
          invoke("panel_show_main", {}).catch(ignore);
        } else if (kind === "hide") {
          hiddenByUser.current = true;
          if (dictationRef.current !== null) endDictationRef.current();
          setMode("capsule");
          emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "hidden" }).catch(ignore);
          invoke("panel_hide", {}).catch(ignore);
        } else if (kind === "exit") {
          // A running task is not ended behind the user's back: ask first.
          if (isRunning(shown.view.status)) setExitAsked(true);
          else invoke("panel_exit", {}).catch(ignore);
        }
        setMenuOpen(false);
        invoke("panel_menu_close", {}).catch(ignore);
      }),
    [openMain, shown.chatId, shown.view.status],
  );

  // Dragging: a press on the frame (not on a control) that moves more than 4 px starts the shell's
  // window drag; the drag has ended once the window has stood still for 400 ms.
  const onPointerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    if (menuOpen) {
      setMenuOpen(false);
      invoke("panel_menu_close", {}).catch(ignore);
    }
    const press = { x: event.screenX, y: event.screenY, at: Date.now() };
    if (isDoublePress(lastPress.current, press)) {
      lastPress.current = null;
      openMain(shown.chatId ?? undefined);
      return;
    }
    lastPress.current = press;
    if ((event.target as Element).closest("button, input, textarea, a, [data-no-drag]") !== null) return;
    const move = (moved: PointerEvent) => {
      if (Math.hypot(moved.screenX - press.x, moved.screenY - press.y) <= DRAG_START_PX) return;
      cleanup();
      invoke("panel_menu_close", {}).catch(ignore);
      windowOperation("start_dragging").then(() => followDrag(), ignore);
    };
    const cleanup = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", cleanup);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", cleanup);
  };

  const followDrag = () => {
    let last = `${window.screenX},${window.screenY}`;
    let still = 0;
    const timer = setInterval(() => {
      const now = `${window.screenX},${window.screenY}`;
      still = now === last ? still + 100 : 0;
      last = now;
      if (still < DRAG_END_MS) return;
      clearInterval(timer);
      invoke("panel_drag_done", {}).catch(ignore).finally(askSide);
    }, 100);
  };

  const onBodyClick = () => setMode((current) => modeAfterBodyClick(current, shown.view.status));

  const capsuleLabel =
    shown.view.status === "offline"
      ? d.panel.status.offline
      : (capsuleOverride(shown.view, state?.overview ?? null) ?? (shown.view.status === "idle" ? d.panel.name : shown.view.capsuleLabel || d.panel.name));
  const context = state?.context ?? null;
  const suggestions = (() => {
    const kind = suggestionKind(context);
    return kind === null ? [] : d.panel.composer.suggestions[kind].slice(0, 3);
  })();
  const update = updateOffer(state);
  const updateDot = showsUpdateDot(state, shown.view.status);
  const installUpdate = () => {
    if (update === null || update.installing) return;
    emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "install-update" }).catch(ignore);
  };
  const anchorClass = `panel-content ${side.above ? "anchor-bottom" : "anchor-top"} ${side.pinRight ? "anchor-right" : "anchor-left"}`;
  const indicator = capsuleIndicator(shown.view.status, state);
  const roundButton = capsuleButton(shown.view.status);
  const selectedForList: Selection =
    selection.kind === "follow" && shown.chatId !== null && shown.taskId !== null ? { kind: "chat", chatId: shown.chatId } : selection;
  const selectorEntries = selectorTasks(state, selectedForList);
  const selectorValue = selectedForList.kind === "chat" ? selectedForList.chatId : NEW_TASK_VALUE;
  const attentionTask = attentionLink(state, selection, shown.chatId);
  const others = otherUnfinished(state, shown.chatId);
  const sendBusy = pending !== null && !pending.stale;
  const waitingDecision = view.status === "waiting_answer" || view.status === "waiting_consequence";
  const chooseChat = (chatId: string | null) => {
    setSelection(chatId === null ? { kind: "new" } : { kind: "chat", chatId });
    setNote(null);
  };
  const continueTask = () => {
    if (shown.chatId !== null) setSelection({ kind: "chat", chatId: shown.chatId });
    setMode("input");
  };
  const retryTask = () => {
    const taskText = view.taskText;
    const retryTarget = { ...target, chatId: shown.chatId, taskId: shown.taskId, mode: shown.chatId === null ? "new" : "continue" } as const;
    if (taskText !== null) setDrafts((all) => withDraft(all, draftKey(retryTarget), retryTarget, taskText));
    if (shown.chatId !== null) setSelection({ kind: "chat", chatId: shown.chatId });
    setMode("input");
  };
  const workingTitle =
    view.status === "queued" ? d.panel.working.queued : view.status === "understanding" ? d.panel.working.understanding : d.panel.working.acting;
  const amendmentLine =
    view.statusReply ??
    (view.amendmentStatus === "applied"
      ? d.panel.working.amendmentApplied
      : view.amendmentStatus === "accepted"
        ? d.panel.working.amendmentAccepted
        : view.amendmentStatus === "answering"
          ? d.panel.working.statusAnswering
          : null);
  const taskStatusWord = (status: PanelTaskEntry["status"] | null) => (status === null ? d.panel.selector.selected : d.panel.taskStatus[status]);

  const otherTasksList =
    others.length > 0 ? (
      <ul className="other-tasks" data-testid="other-tasks">
        {others.map((task) => (
          <li key={task.chatId}>
            <button type="button" className="link-button" onClick={() => chooseChat(task.chatId)}>
              <span className={`task-dot task-${task.status}`} aria-label={d.panel.taskStatus[task.status]} />
              <span className="other-title">{task.title}</span>
              {task.stage !== "" && <span className="other-stage">{task.stage}</span>}
            </button>
          </li>
        ))}
      </ul>
    ) : null;

  const dialogCard = (() => {
    if (view.status === "waiting_consequence" && view.confirm !== null) {
      const confirm = view.confirm;
      return (
        <div className={`task-confirm${confirm.dangerous ? " dangerous" : ""}`} data-testid="confirm">
          <p className="question-prompt">{confirm.title || d.panel.confirm.title}</p>
          {confirm.note !== null && <p className="task-stage">{confirm.note}</p>}
          {confirm.command !== null && <code className="confirm-command">{confirm.command}</code>}
          <p className="confirm-scope">{d.panel.confirm.scope[confirm.scope]}</p>
          <div className="card-actions">
            <button type="button" className="text-button" disabled={!confirmReady} onClick={() => decide(false)}>
              {d.panel.confirm.deny}
            </button>
            <button type="button" className="text-button primary" disabled={!confirmReady} onClick={() => decide(true)}>
              {confirm.scope === "always" ? d.panel.confirm.allowAlways : d.panel.confirm.allow}
            </button>
          </div>
        </div>
      );
    }
    if (view.status === "waiting_answer" && view.question !== null) {
      const question = view.question;
      const answerKey = answerDraftKey(shown.chatId ?? "", question.id);
      const answerDraft = answerDrafts[answerKey] ?? "";
      return (
        <>
          <p className="card-kicker">
            {d.panel.question.title}
            {question.step !== null && <span className="question-step"> · {d.panel.question.step(question.step.index, question.step.total)}</span>}
          </p>
          <div className="task-question" data-testid="question">
            <p className="question-prompt">{question.prompt}</p>
            {question.tooComplex ? (
              <>
                <p className="note">{d.panel.question.tooComplex}</p>
                <button type="button" className="text-button" onClick={() => openMain(shown.chatId ?? undefined)}>
                  {d.panel.question.openTasks}
                </button>
              </>
            ) : (
              <>
                <div className="card-actions">
                  {question.options.slice(0, 3).map((option) => (
                    <button key={option} type="button" className="text-button" disabled={sendBusy} onClick={() => sendAnswer(option)}>
                      {option}
                    </button>
                  ))}
                </div>
                <form
                  className="composer"
                  onSubmit={(event) => {
                    event.preventDefault();
                    sendAnswer(answerDraft.trim());
                  }}
                >
                  <input
                    className="composer-field"
                    aria-label={d.panel.question.answerAria}
                    placeholder={d.panel.question.placeholder}
                    value={answerDraft}
                    onPointerDown={(event) => {
                      const input = event.currentTarget;
                      void activatable(true).then(() => input.focus());
                    }}
                    onChange={(event) => {
                      const text = event.target.value;
                      setAnswerDrafts((all) => ({ ...all, [answerKey]: text }));
                    }}
                  />
                  {voice.available && (
                    <button
                      type="button"
                      className="icon-button dictate-button"
                      aria-label={d.panel.question.dictate}
                      title={d.panel.question.dictate}
                      onClick={() => startDictation()}
                    >
                      <MicIcon />
                    </button>
                  )}
                  <button type="submit" className="send-button" disabled={answerDraft.trim() === "" || sendBusy}>
                    {sendBusy ? d.panel.composer.sending : pending?.stale ? d.panel.composer.retrySend : d.panel.question.send}
                  </button>
                </form>
              </>
            )}
          </div>
        </>
      );
    }
    if (view.status === "done") {
      return (
        <div className="task-done" data-testid="done">
          <p className="card-kicker">{d.panel.done.title}</p>
          <p className="task-summary">{view.result?.summary ? markdownPlain(view.result.summary) : d.panel.view.doneSummary}</p>
          <div className="card-actions">
            <button type="button" className="text-button" onClick={continueTask}>
              {d.panel.done.continue}
            </button>
            {view.result?.canUndo === true && (
              <button type="button" className="text-button" onClick={() => sendForShown("undo")}>
                {d.panel.done.undo}
              </button>
            )}
          </div>
          {otherTasksList}
        </div>
      );
    }
    if (view.status === "error") {
      return (
        <div className="task-failed" data-testid="failed">
          <p className="card-kicker">{d.panel.failed.title}</p>
          <p className="task-error">{view.error ?? d.panel.failed.fallback}</p>
          <div className="card-actions">
            <button type="button" className="text-button" onClick={collapse}>
              {d.panel.failed.close}
            </button>
            <button type="button" className="text-button primary" onClick={retryTask}>
              {d.panel.failed.retry}
            </button>
          </div>
        </div>
      );
    }
    return (
      <div className="task-working" data-testid="working">
        <p className="card-kicker">{workingTitle}</p>
        {view.taskText !== null && <p className="task-request">{view.taskText}</p>}
        {view.doneStage !== null && <p className="task-stage done-stage">✓ {view.doneStage}</p>}
        {view.currentStage !== null && <p className="task-stage">{view.currentStage}</p>}
        {amendmentLine !== null && <p className="amendment-line">{amendmentLine}</p>}
        {view.queuedText !== null && (
          <div className="queued-strip" data-testid="queued-strip">
            <span className="queued-label">{d.panel.working.queuedNext}</span>
            <span className="queued-text">{view.queuedText}</span>
            <button type="button" className="link-button" onClick={() => sendForShown("cancel-queue")}>
              {d.panel.working.cancelQueue}
            </button>
          </div>
        )}
        <div className="card-actions">
          <button type="button" className="text-button" onClick={() => openMain(shown.chatId ?? undefined)}>
            {d.panel.working.details}
          </button>
          {isRunning(view.status) && (
            <button type="button" className="text-button" onClick={stopTask}>
              {d.panel.working.stop}
            </button>
          )}
        </div>
        {otherTasksList}
      </div>
    );
  })();

  const taskSelector = (
    <div className="task-selector">
      <select
        className="selector-select"
        aria-label={d.panel.selector.aria}
        value={selectorValue}
        onChange={(event) => chooseChat(event.target.value === NEW_TASK_VALUE ? null : event.target.value)}
      >
        <option value={NEW_TASK_VALUE}>{d.panel.composer.newTask}</option>
        {selectorEntries.map((task) => (
          <option key={task.chatId} value={task.chatId}>
            {`${taskStatusWord(task.status)} · ${task.title || d.panel.composer.fallbackTitle}`}
          </option>
        ))}
      </select>
      <button type="button" className="icon-button" aria-label={d.panel.composer.newTask} title={d.panel.composer.newTask} onClick={() => chooseChat(null)}>
        +
      </button>
      {attentionTask !== null && (
        <button type="button" className="link-button attention-link" data-testid="attention-link" onClick={() => chooseChat(attentionTask.chatId)}>
          {`${d.panel.overview.needAttention}: ${attentionTask.title}`}
        </button>
      )}
    </div>
  );

  const routeChip = (
    <span className="route-chip" data-testid="route-chip" data-route={target.mode} aria-label={d.panel.composer.routeAria}>
      {target.mode === "new" ? d.panel.composer.newTask : `${d.panel.composer.toTask}: ${target.title ?? d.panel.composer.fallbackTitle}`}
    </span>
  );

  const heardText = dictation === null ? "" : dictatedText(dictation.transcript, voice.draft);
  const voicePending = pending !== null && pending.kind === "voice" ? pending : null;
  const voiceCard =
    dictation === null ? null : (
      <div className="voice-card" data-testid="voice">
        <p className="voice-target" data-testid="voice-target">
          {dictation.question !== null
            ? `${d.panel.composer.answerTo}: ${dictation.question.prompt}`
            : dictation.target.mode === "new"
              ? d.panel.composer.newTask
              : `${d.panel.composer.toTask}: ${dictation.target.title ?? d.panel.composer.fallbackTitle}`}
        </p>
        {dictation.context !== null && (
          <p className="voice-context">
            <span className="voice-context-label">{d.panel.voice.context}</span>{" "}
            {[dictation.context.appName, dictation.context.windowTitle].filter(Boolean).join(" — ")}
          </p>
        )}
        <p className={`voice-state${voice.recording && !voice.connecting ? " live" : ""}`} role="status">
          {voicePending !== null && !voicePending.stale && dictation.question !== null
            ? d.panel.voice.sendingAnswer
            : voice.recording
              ? voice.connecting
                ? d.panel.voice.connecting
                : d.panel.voice.listening
              : d.panel.voice.stopped}
        </p>
        {heardText !== "" ? (
          <p className="voice-transcript" aria-label={d.panel.voice.transcript}>
            «{dictation.transcript}
            {voice.draft !== "" && <span className="voice-unfinished">{dictation.transcript === "" ? voice.draft : ` ${voice.draft}`}</span>}»
          </p>
        ) : (
          dictation.question === null && <p className="voice-hint">{d.panel.voice.newTaskHint}</p>
        )}
        {note !== null ? (
          <p className="note">{note}</p>
        ) : (
          voice.status !== null &&
          voice.status.tone !== "rec" && (
            <p className="note voice-status">
              {d.chat.voice[voice.status.text]}
              {voice.status.action && (
                <button type="button" className="link-button" onClick={voice.status.action.run}>
                  {d.chat.voice[voice.status.action.label]}
                </button>
              )}
            </p>
          )
        )}
        <div className="card-actions">
          <button type="button" className="text-button" onClick={endDictation}>
            {d.panel.voice.cancel}
          </button>
          <button
            type="button"
            className="text-button primary"
            disabled={heardText === "" || (voicePending !== null && !voicePending.stale)}
            onClick={() => void sendDictation()}
          >
            {voicePending !== null && !voicePending.stale
              ? d.panel.voice.sending
              : voicePending?.stale === true
                ? d.panel.voice.retry
                : dictation.question !== null
                  ? d.panel.voice.sendAnswer
                  : d.panel.voice.send}
          </button>
        </div>
      </div>
    );

  const showComposer = mode === "input" || !(waitingDecision && draft === "");
  const composer = showComposer ? (
    <>
      {mode === "input" && taskSelector}
      <div className="chips">
        {routeChip}
        {mode === "input" && context !== null && (
          <span className="context-chip" data-testid="context-chip" title={[context.appName, context.windowTitle].filter(Boolean).join(" — ")}>
            <span className="context-app">{context.appName}</span>
            {context.windowTitle ? <span className="context-title">{context.windowTitle}</span> : null}
          </span>
        )}
      </div>
      <form
        className="composer"
        onSubmit={(event) => {
          event.preventDefault();
          void submit();
        }}
      >
        <input
          className="composer-field"
          aria-label={d.panel.composer.fieldAria}
          placeholder={
            target.mode === "steer"
              ? d.panel.composer.placeholderRunning
              : target.mode === "continue"
                ? d.panel.composer.placeholderContinue
                : d.panel.composer.placeholderNew
          }
          value={draft}
          ref={field}
          onPointerDown={() => {
            // The window takes the keyboard only now; the field gets the focus once it may.
            void activatable(true).then(() => field.current?.focus());
          }}
          onChange={(event) => setDraft(event.target.value)}
        />
        {voice.available && (
          <button
            type="button"
            className="icon-button dictate-button"
            aria-label={d.panel.composer.dictate}
            title={d.panel.composer.dictate}
            onClick={() => startDictation()}
          >
            <MicIcon />
          </button>
        )}
        <button type="submit" className="send-button" disabled={draft.trim() === "" || sendBusy || Boolean(state?.blockedReason)}>
          {sendBusy ? d.panel.composer.sending : pending?.stale && pending.kind === "command" ? d.panel.composer.retrySend : d.panel.composer.send}
        </button>
      </form>
      {state?.blockedReason ? <p className="note">{state.blockedReason}</p> : targetGone ? <p className="note">{d.panel.send.taskUnavailable}</p> : null}
      {mode === "input" && draft === "" && suggestions.length > 0 && (
        <div className="suggestions" role="group" aria-label={d.panel.composer.suggestionsAria}>
          {suggestions.map((text) => (
            <button key={text} type="button" className="suggestion" onClick={() => setDraft(text)}>
              {text}
            </button>
          ))}
        </div>
      )}
    </>
  ) : null;

  return (
    <div
      className={anchorClass}
      ref={content}
      onPointerDown={onPointerDown}
      // Any press puts the tip away, once the press has ended: the capsule must not move under a click.
      onClickCapture={dismissTip}
      onKeyDown={(event) => {
        if (event.key === "Escape" && mode !== "capsule") collapse();
      }}
      onContextMenu={(event) => {
        event.preventDefault();
        dismissTip();
        toggleMenu();
      }}
    >
      {boot === true ? (
        <div className="panel-card boot-card" data-testid="boot-card">
          <div className="brand">{d.panel.name}</div>
          <div className="progress" aria-label={d.panel.loading}>
            <div className="progress-bar" />
          </div>
        </div>
      ) : boot === null ? null : (
        <>
          {exitAsked && (
            <div className="panel-card" data-testid="exit-question" role="alertdialog" aria-label={d.panel.exit.title}>
              <div className="card-header">
                <span className="card-title">{d.panel.exit.title}</span>
              </div>
              <p className="task-request">{d.panel.exit.body}</p>
              <div className="card-actions">
                <button type="button" className="text-button" onClick={() => setExitAsked(false)}>
                  {d.panel.exit.stay}
                </button>
                <button
                  type="button"
                  className="text-button primary"
                  onClick={() => {
                    setExitAsked(false);
                    if (shown.chatId !== null) emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "stop", chatId: shown.chatId }).catch(ignore);
                    invoke("panel_exit", {}).catch(ignore);
                  }}
                >
                  {d.panel.exit.confirm}
                </button>
              </div>
            </div>
          )}
          {!exitAsked && mode !== "capsule" && (
            <div className="panel-card" data-testid={`card-${mode}`}>
              <div className="card-header">
                <span className="grip" aria-hidden="true" />
                <span className="card-title">
                  {mode === "voice"
                    ? d.panel.voice.title
                    : shown.view.status === "offline"
                      ? d.panel.offline.title
                      : mode === "input"
                        ? d.panel.composer.greeting
                        : capsuleLabel}
                </span>
                <button type="button" className="icon-button" aria-label={d.panel.frame.expand} onClick={() => openMain(shown.chatId ?? undefined)}>
                  ⤢
                </button>
                <button type="button" className="icon-button" aria-label={d.panel.frame.collapse} onClick={collapse}>
                  ▾
                </button>
              </div>
              {mode === "voice" ? (
                voiceCard
              ) : shown.view.status === "offline" ? (
                <div className="offline-card" data-testid="offline">
                  <p>{d.panel.offline.body}</p>
                  <p className="note">{d.panel.offline.note}</p>
                </div>
              ) : (
                <>
                  {mode === "dialog" && <div className="task-card">{dialogCard}</div>}
                  {composer}
                  {note !== null && <p className="note">{note}</p>}
                  {mode === "input" && update !== null && (
                    <div className="update-notice" data-testid="update-notice">
                      <span>{update.installing ? d.panel.update.installing : d.panel.update.ready(update.version)}</span>
                      <button type="button" className="text-button" disabled={update.installing} onClick={installUpdate}>
                        {d.panel.update.install}
                      </button>
                    </div>
                  )}
                </>
              )}
            </div>
          )}
          {mode === "capsule" && !tipSeen && (
            <div className="panel-tip" data-testid="tip">
              <p className="tip-title">{d.panel.tip.title}</p>
              {/* The wake phrase only while the wake word listens: nothing else answers to it. */}
              <p>{listening === true ? `${d.panel.tip.sayBefore} ${d.panel.tip.wakePhrase} ${d.panel.tip.sayAfter}` : d.panel.tip.press}</p>
              <p className="note">{d.panel.tip.drag}</p>
              <button type="button" className="text-button" onClick={dismissTip}>
                {d.panel.tip.gotIt}
              </button>
            </div>
          )}
          <div
            className={`capsule${attention ? " attention" : ""}`}
            role="button"
            tabIndex={0}
            aria-label={d.panel.capsule.aria}
            data-status={shown.view.status}
            onClick={onBodyClick}
            onKeyDown={(event) => {
              if (event.key === "Enter" || event.key === " ") onBodyClick();
            }}
          >
            <span className="grip" aria-hidden="true" />
            {indicator !== null && (
              <span className={`indicator indicator-${indicator}`} data-testid="indicator" data-indicator={indicator} aria-hidden="true" />
            )}
            {(shown.view.status === "idle" || isRunning(shown.view.status)) && <span className="brand-mark" aria-hidden="true" />}
            {updateDot && update !== null && <span className="update-dot" data-testid="update-dot" title={d.panel.update.ready(update.version)} />}
            <span className="capsule-label">{capsuleLabel}</span>
            {roundButton === "stop" ? (
              <button
                type="button"
                className="round-button"
                aria-label={d.panel.capsule.stopTask}
                onClick={(event) => {
                  event.stopPropagation();
                  stopTask();
                }}
              >
                ■
              </button>
            ) : (
              // Drawn muted while the wake word does not listen (and nothing records); a press dictates either way.
              <button
                type="button"
                className={`round-button capsule-dictate${voice.recording ? " recording" : listening === false ? " muted" : ""}`}
                aria-label={d.panel.capsule.dictate}
                aria-pressed={voice.recording}
                title={!voice.recording && listening === false ? d.panel.capsule.dictateMuted : d.panel.capsule.dictate}
                disabled={!voice.available && !voice.recording}
                onClick={(event) => {
                  event.stopPropagation();
                  dictateRef.current();
                }}
              >
                <MicIcon />
              </button>
            )}
          </div>
        </>
      )}
    </div>
  );
}
