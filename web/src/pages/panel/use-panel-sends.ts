// What the panel sends to the main window: the composer's drafts, the one send that waits for the main
// window's receipt, and what a receipt does (the draft cleared, or a rejected answer carried over).
import { useCallback, useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import type { Dictionary } from "../../lib/i18n/dictionary";
import { newId } from "../../lib/ids";
import { emitTo, invoke, listen } from "../../lib/ipc";
import { MAIN_LABEL, PANEL_EVENTS, type PanelIntent, type PanelState, type Receipt } from "../../lib/panel-protocol";
import {
  answerDraftKey,
  carryRejectedAnswer,
  draftKey,
  typedTarget,
  withDraft,
  type ComposerDrafts,
  type Dictation,
  type Mode,
  type Selection,
  type ShownTask,
  type TypedTarget,
} from "./panel-logic";

const RECEIPT_TIMEOUT_MS = 5000;
const CONFIRM_DELAY_MS = 400;

const ignore = () => undefined;

export interface PendingSend {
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

/** The panel's state that a receipt moves: the selection, the mode and the dictation. */
export interface SendsScope {
  d: Dictionary;
  state: PanelState | null;
  selection: Selection;
  shown: ShownTask;
  selectionRef: MutableRefObject<Selection>;
  setSelection: Dispatch<SetStateAction<Selection>>;
  modeRef: MutableRefObject<Mode>;
  setMode: Dispatch<SetStateAction<Mode>>;
  setDictation: Dispatch<SetStateAction<Dictation | null>>;
  /** Lets the window take the keyboard (or gives it back). */
  activatable: (active: boolean) => Promise<unknown>;
}

export function usePanelSends({ d, state, selection, shown, selectionRef, setSelection, modeRef, setMode, setDictation, activatable }: SendsScope) {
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
  const receiptTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const view = shown.view;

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
    [d, selectionRef, setSelection, modeRef, setMode, setDictation],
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

  const sendAnswer = (text: string) => {
    const question = view.question;
    const current = pendingRef.current;
    if (question === null || shown.chatId === null || text.trim() === "" || (current !== null && !current.stale)) return;
    const id = current?.stale === true && current.kind === "answer" && current.text === text ? current.id : newId();
    void activatable(false);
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

  /** An intent about the shown task that needs no receipt. */
  const sendForShown = (kind: "stop" | "undo" | "cancel-queue") => {
    if (shown.chatId !== null) emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind, chatId: shown.chatId }).catch(ignore);
  };

  return {
    drafts,
    setDrafts,
    answerDrafts,
    setAnswerDrafts,
    pending,
    setPending,
    pendingRef,
    note,
    setNote,
    draft,
    setDraft,
    target,
    targetGone,
    sendWithReceipt,
    sendToTarget,
    submit,
    sendAnswer,
    sendForShown,
  };
}

export type PanelSends = ReturnType<typeof usePanelSends>;

/** A decision on the shown confirmation; its buttons come alive 400 ms after it shows, so a click meant
 *  for what was there before does not decide it. */
export function useDecision(shown: ShownTask) {
  const [ready, setReady] = useState(false);
  const confirmId = shown.view.confirm?.id ?? null;
  useEffect(() => {
    setReady(false);
    if (confirmId === null) return;
    const timer = setTimeout(() => setReady(true), CONFIRM_DELAY_MS);
    return () => clearTimeout(timer);
  }, [confirmId]);
  const decide = (allowed: boolean) => {
    const confirm = shown.view.confirm;
    if (confirm === null || shown.chatId === null || !ready) return;
    setReady(false);
    emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "decision", chatId: shown.chatId, permissionId: confirm.id, allowed }).catch(ignore);
  };
  return { ready, decide };
}
