// The floating panel: capsule, composer and task card; it sends intents to the main window and draws
// the state the main window publishes.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { emitTo, invoke, listen, windowOperation } from "../../lib/ipc";
import { newId } from "../../lib/ids";
import { MAIN_LABEL, PANEL_EVENTS, type PanelIntent, type PanelState, type Receipt } from "../../lib/panel-protocol";
import { useDictionary } from "../common/use-dictionary";
import { isDoublePress, isRunning, modeAfterBodyClick, modeAfterStatus, showsUpdateDot, shownView, suggestionKind, updateOffer, type Mode, type Selection } from "./panel-logic";

const RECEIPT_TIMEOUT_MS = 5000;
const DRAG_START_PX = 4;
const DRAG_END_MS = 400;
const CONFIRM_DELAY_MS = 400;

interface PendingSend {
  id: string;
  intent: PanelIntent;
  text: string;
  stale: boolean;
}

const ignore = () => undefined;

export function PanelApp() {
  const d = useDictionary();
  const [boot, setBoot] = useState<boolean | null>(null);
  const [state, setState] = useState<PanelState | null>(null);
  const [mode, setMode] = useState<Mode>("capsule");
  const [selection, setSelection] = useState<Selection>({ kind: "follow" });
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [draft, setDraft] = useState("");
  const [pending, setPending] = useState<PendingSend | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [side, setSide] = useState({ above: true, pinRight: true });
  const [attention, setAttention] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const [showInCapture, setShowInCapture] = useState(false);
  const content = useRef<HTMLDivElement>(null);
  const field = useRef<HTMLInputElement>(null);
  const receiptTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastPress = useRef<{ x: number; y: number; at: number } | null>(null);
  const shownStatus = useRef(shownView(null, selection, null).view.status);

  const shown = shownView(state, selection, dismissed);
  const view = shown.view;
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
        setAttention(true);
        setTimeout(() => setAttention(false), 1400);
      }),
      listen(PANEL_EVENTS.menuClosed, () => setMenuOpen(false)),
      listen(PANEL_EVENTS.dragDone, askSide),
    ];
    invoke<{ showInCapture?: boolean } | null>("panel_get_prefs", {}).then((prefs) => setShowInCapture(prefs?.showInCapture === true), ignore);
    invoke("panel_menu_close", {}).catch(ignore);
    return () => stops.forEach((stop) => stop());
  }, [askSide]);

  // The window follows the content's size.
  useLayoutEffect(() => {
    const element = content.current;
    if (element === null) return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        const box = element.getBoundingClientRect();
        const width = Math.ceil(box.width);
        const height = Math.ceil(box.height);
        if (width > 0 && height > 0) invoke("panel_resize", { width, height }).catch(ignore);
      });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const activatable = (active: boolean) => invoke("panel_set_activatable", { active }).catch(ignore);

  const openMain = useCallback(
    (chatId?: string) => {
      if (shown.taskId !== null && (shown.view.status === "done" || shown.view.status === "error")) {
        setDismissed(shown.taskId);
        setSelection({ kind: "new" });
      }
      activatable(false);
      setMode("capsule");
      emitTo(MAIN_LABEL, PANEL_EVENTS.intent, chatId === undefined ? { kind: "open-main" } : { kind: "open-main", chatId }).catch(ignore);
      invoke("panel_show_main", {}).catch(ignore);
    },
    [shown.taskId, shown.view.status],
  );

  const sendWithReceipt = useCallback((send: PendingSend) => {
    setPending({ ...send, stale: false });
    setNote(null);
    clearTimeout(receiptTimer.current);
    const stale = () => {
      setPending((current) => (current?.id === send.id ? { ...current, stale: true } : current));
      setNote(d.panel.send.noReceipt);
    };
    receiptTimer.current = setTimeout(stale, RECEIPT_TIMEOUT_MS);
    emitTo(MAIN_LABEL, PANEL_EVENTS.intent, send.intent).catch(stale);
  }, [d]);

  useEffect(
    () =>
      listen<Receipt>(PANEL_EVENTS.receipt, (receipt) => {
        setPending((current) => {
          if (current === null || receipt?.id !== current.id) return current;
          clearTimeout(receiptTimer.current);
          if (receipt.status !== "accepted") {
            setNote(receipt.message ?? d.panel.send.recipientChanged);
            return null;
          }
          setDraft((text) => (text.trim() === current.text ? "" : text));
          if (typeof receipt.chatId === "string") {
            const chatId = receipt.chatId;
            setSelection((s) => (s.kind === "chat" ? s : { kind: "chat", chatId }));
          }
          setMode("dialog");
          return null;
        });
      }),
    [d],
  );

  const submit = async () => {
    const text = draft.trim();
    if (text === "" || state?.blockedReason) return;
    if (pending !== null && !pending.stale) return;
    if (shown.view.status === "waiting_answer" || shown.view.status === "waiting_consequence") {
      setNote(shown.view.status === "waiting_answer" ? d.panel.send.holdAnswer : d.panel.send.holdConfirm);
      return;
    }
    const id = pending?.stale === true && pending.text === text ? pending.id : newId();
    let context: unknown = null;
    try {
      context = await invoke("context_snapshot", { trigger: "submit" });
    } catch {
      setNote(d.panel.send.failed);
      return;
    }
    const steer = shown.chatId !== null && shown.taskId !== null && isRunning(shown.view.status);
    const intent: PanelIntent = steer
      ? { kind: "steer", id, chatId: shown.chatId as string, taskId: shown.taskId as string, text, source: "text", context }
      : { kind: "submit", id, chatId: selection.kind === "chat" ? selection.chatId : null, text, source: "text", context };
    sendWithReceipt({ id, intent, text, stale: false });
  };

  const sendForShown = (kind: "stop" | "undo") => {
    if (shown.chatId !== null) emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind, chatId: shown.chatId }).catch(ignore);
  };
  const stopTask = () => sendForShown("stop");

  const sendAnswer = (text: string) => {
    const question = view.question;
    if (question === null || shown.chatId === null || (pending !== null && !pending.stale)) return;
    const id = newId();
    activatable(false);
    sendWithReceipt({ id, intent: { kind: "answer", id, chatId: shown.chatId, questionId: question.id, answers: { [question.prompt]: text } }, text, stale: false });
  };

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
    invoke("panel_menu_open", { state: { micMuted: true, showInCapture } }).then(() => setMenuOpen(true), ignore);
  };

  useEffect(
    () =>
      listen<{ kind?: string }>(PANEL_EVENTS.menuAction, (action) => {
        const kind = action?.kind;
        if (kind === "capture") {
          setShowInCapture((current) => {
            invoke("panel_set_capture_visibility", { visible: !current }).catch(ignore);
            return !current;
          });
        } else if (kind === "open-main") {
          openMain(shown.chatId ?? undefined);
        } else if (kind === "settings") {
          setMode("capsule");
          emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "open-main" }).catch(ignore);
          invoke("panel_show_main", {}).catch(ignore);
        } else if (kind === "hide") {
          setMode("capsule");
          emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "hidden" }).catch(ignore);
          invoke("panel_hide", {}).catch(ignore);
        } else if (kind === "exit") {
          if (isRunning(shown.view.status) && shown.chatId !== null) {
            emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "stop", chatId: shown.chatId }).catch(ignore);
          }
          invoke("panel_exit", {}).catch(ignore);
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

  const capsuleLabel = shown.view.status === "idle" ? d.panel.name : shown.view.capsuleLabel || d.panel.name;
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

  return (
    <div
      className={anchorClass}
      ref={content}
      onPointerDown={onPointerDown}
      onContextMenu={(event) => {
        event.preventDefault();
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
          {mode !== "capsule" && (
            <div className="panel-card" data-testid={`card-${mode}`}>
              <div className="card-header">
                <span className="card-title">{mode === "input" ? d.panel.composer.greeting : capsuleLabel}</span>
                <button type="button" className="icon-button" aria-label={d.panel.frame.expand} onClick={() => openMain(shown.chatId ?? undefined)}>
                  ⤢
                </button>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={d.panel.frame.collapse}
                  onClick={() => {
                    activatable(false);
                    setMode("capsule");
                  }}
                >
                  ▾
                </button>
              </div>
              {mode === "dialog" && (
                <div className="task-card">
                  {view.taskText !== null && <p className="task-request">{view.taskText}</p>}
                  {view.currentStage !== null && <p className="task-stage">{view.currentStage}</p>}
                  {view.question !== null && (
                    <div className="task-question" data-testid="question">
                      <p className="question-prompt">{view.question.prompt}</p>
                      {view.question.tooComplex ? (
                        <p className="note">{d.panel.question.tooComplex}</p>
                      ) : (
                        view.question.options.map((option) => (
                          <button key={option} type="button" className="text-button" onClick={() => sendAnswer(option)}>
                            {option}
                          </button>
                        ))
                      )}
                    </div>
                  )}
                  {view.confirm !== null && (
                    <div className="task-confirm" data-testid="confirm">
                      <p className="question-prompt">{view.confirm.title}</p>
                      {(view.confirm.note ?? view.confirm.command) !== null && <p className="task-stage">{view.confirm.note ?? view.confirm.command}</p>}
                      <button type="button" className="text-button" disabled={!confirmReady} onClick={() => decide(false)}>
                        {d.panel.confirm.deny}
                      </button>
                      <button type="button" className="text-button" disabled={!confirmReady} onClick={() => decide(true)}>
                        {d.panel.confirm.allow}
                      </button>
                    </div>
                  )}
                  {view.status === "done" && <p className="task-summary">{view.result?.summary ?? d.panel.view.doneSummary}</p>}
                  {view.status === "done" && view.result?.canUndo === true && (
                    <button type="button" className="text-button" onClick={() => sendForShown("undo")}>
                      {d.panel.done.undo}
                    </button>
                  )}
                  {view.status === "error" && <p className="task-error">{view.error ?? d.panel.failed.fallback}</p>}
                  {isRunning(view.status) && (
                    <button type="button" className="text-button" onClick={stopTask}>
                      {d.panel.working.stop}
                    </button>
                  )}
                </div>
              )}
              {mode === "input" && context !== null && (
                <div className="context-chip" data-testid="context-chip" title={[context.appName, context.windowTitle].filter(Boolean).join(" — ")}>
                  <span className="context-app">{context.appName}</span>
                  {context.windowTitle ? <span className="context-title">{context.windowTitle}</span> : null}
                </div>
              )}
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
                  placeholder={isRunning(shown.view.status) ? d.panel.composer.placeholderRunning : d.panel.composer.placeholderNew}
                  value={draft}
                  ref={field}
                  onPointerDown={() => {
                    // The window takes the keyboard only now; the field gets the focus once it may.
                    void activatable(true).then(() => field.current?.focus());
                  }}
                  onChange={(event) => setDraft(event.target.value)}
                />
                <button type="submit" className="send-button" disabled={draft.trim() === "" || (pending !== null && !pending.stale)}>
                  {pending !== null && !pending.stale ? d.panel.composer.sending : pending?.stale ? d.panel.composer.retrySend : d.panel.composer.send}
                </button>
              </form>
              {mode === "input" && draft === "" && suggestions.length > 0 && (
                <div className="suggestions" role="group" aria-label={d.panel.composer.suggestionsAria}>
                  {suggestions.map((text) => (
                    <button key={text} type="button" className="suggestion" onClick={() => setDraft(text)}>
                      {text}
                    </button>
                  ))}
                </div>
              )}
              {note !== null && <p className="note">{note}</p>}
              {mode === "input" && update !== null && (
                <div className="update-notice" data-testid="update-notice">
                  <span>{update.installing ? d.panel.update.installing : d.panel.update.ready(update.version)}</span>
                  <button type="button" className="text-button" disabled={update.installing} onClick={installUpdate}>
                    {d.panel.update.install}
                  </button>
                </div>
              )}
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
            <span className={`indicator status-${shown.view.status}`} aria-hidden="true" />
            {updateDot && update !== null && <span className="update-dot" data-testid="update-dot" title={d.panel.update.ready(update.version)} />}
            <span className="capsule-label">{capsuleLabel}</span>
            {isRunning(shown.view.status) && shown.view.status !== "waiting_answer" && shown.view.status !== "waiting_consequence" && (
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
            )}
          </div>
        </>
      )}
    </div>
  );
}
