// The floating panel: capsule, composer and task card; it sends intents to the main window and draws
// the state the main window publishes. The hooks beside it hold its concerns (the window, the sends and
// their receipts, dictation, the menu); the components beside it draw its parts.
import { useCallback, useEffect, useRef, useState } from "react";
import { emitTo, invoke, listen } from "../../lib/ipc";
import { IDLE_VIEW, MAIN_LABEL, PANEL_EVENTS, type PanelState, type PanelStatus } from "../../lib/panel-protocol";
import { capsuleOverride } from "../common/stages";
import { useDictionary } from "../common/use-dictionary";
import {
  answerDraftKey,
  attentionLink,
  capsuleButton,
  capsuleIndicator,
  draftKey,
  effectiveStatus,
  isRunning,
  modeAfterBodyClick,
  modeAfterStatus,
  otherUnfinished,
  selectorTasks,
  showsUpdateDot,
  shownView,
  updateOffer,
  withDraft,
  type Dictation,
  type Mode,
  type Selection,
} from "./panel-logic";
import { Capsule, PanelTip } from "./Capsule";
import { BootCard, ExitQuestion, OfflineCard, PanelCard, UpdateNotice } from "./PanelCards";
import { PanelComposer } from "./PanelComposer";
import { TaskCard } from "./TaskCard";
import { VoiceCard } from "./VoiceCard";
import { usePanelDictation } from "./use-panel-dictation";
import { useWakeWordListening, usePanelMenu } from "./use-panel-menu";
import { useDecision, usePanelSends } from "./use-panel-sends";
import { useAttention, useFitWindow, useOnline, usePanelDrag, usePanelLaunch, useTip } from "./use-panel-window";

const ignore = () => undefined;
const activatable = (active: boolean) => invoke("panel_set_activatable", { active }).catch(ignore);

export function PanelApp() {
  const d = useDictionary();
  const [state, setState] = useState<PanelState | null>(null);
  const [mode, setMode] = useState<Mode>("capsule");
  const [selection, setSelection] = useState<Selection>({ kind: "follow" });
  const [dismissed, setDismissed] = useState<string | null>(null);
  const [dictation, setDictation] = useState<Dictation | null>(null);
  // The user hid the panel from its menu: the wake word no longer brings it back.
  const hiddenByUser = useRef(false);
  const content = useRef<HTMLDivElement>(null);
  const modeRef = useRef(mode);
  modeRef.current = mode;
  const selectionRef = useRef(selection);
  selectionRef.current = selection;

  const online = useOnline();
  const rawShown = shownView(state, selection, dismissed);
  const shown = { ...rawShown, view: { ...rawShown.view, status: effectiveStatus(rawShown.view.status, online) } };
  const view = shown.view;
  const decision = useDecision(shown);
  const { boot, side, askSide } = usePanelLaunch();

  // State intake, then the announcement that the panel listens.
  useEffect(() => {
    const stop = listen<PanelState>(PANEL_EVENTS.state, (payload) => {
      if (payload !== null && typeof payload === "object") setState(payload);
    });
    emitTo(MAIN_LABEL, PANEL_EVENTS.ready, {}).catch(ignore);
    return stop;
  }, []);

  const shownStatus = useRef<PanelStatus>(IDLE_VIEW.status);
  useEffect(() => {
    const from = shownStatus.current;
    shownStatus.current = view.status;
    setMode((current) => modeAfterStatus(current, from, view.status));
  }, [view.status]);

  const attention = useAttention();
  const { tipSeen, dismissTip } = useTip();
  useFitWindow(content);
  const [listening, setListening] = useWakeWordListening();

  const sends = usePanelSends({ d, state, selection, shown, selectionRef, setSelection, modeRef, setMode, setDictation, activatable });
  const { pending, note, setNote, draft, target } = sends;
  const voiceInput = usePanelDictation({ d, state, shown, mode, modeRef, setMode, setSelection, dictation, setDictation, sends, hiddenByUser, dismissTip });
  const { voice } = voiceInput;

  // Closing a finished task's card puts it away: the panel then offers a new task.
  const dismissFinished = useCallback(() => {
    if (shown.taskId !== null && (view.status === "done" || view.status === "error")) {
      setDismissed(shown.taskId);
      setSelection({ kind: "new" });
    }
  }, [shown.taskId, view.status]);

  const collapse = () => {
    voiceInput.endIfOpen();
    dismissFinished();
    void activatable(false);
    setMode("capsule");
  };

  const openMain = (chatId?: string) => {
    voiceInput.endIfOpen();
    dismissFinished();
    void activatable(false);
    setMode("capsule");
    emitTo(MAIN_LABEL, PANEL_EVENTS.intent, chatId === undefined ? { kind: "open-main" } : { kind: "open-main", chatId }).catch(ignore);
    invoke("panel_show_main", {}).catch(ignore);
  };
  const openShown = () => openMain(shown.chatId ?? undefined);

  const menu = usePanelMenu({
    listening,
    setListening,
    setMode,
    running: isRunning(view.status),
    openMain: openShown,
    hiddenByUser,
    endDictation: voiceInput.endIfOpen,
  });
  const onPointerDown = usePanelDrag({ closeMenu: menu.closeMenu, onDoublePress: openShown, askSide });

  const capsuleLabel =
    view.status === "offline"
      ? d.panel.status.offline
      : (capsuleOverride(view, state?.overview ?? null) ?? (view.status === "idle" ? d.panel.name : view.capsuleLabel || d.panel.name));
  const context = state?.context ?? null;
  const update = updateOffer(state);
  const installUpdate = () => {
    if (update === null || update.installing) return;
    emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "install-update" }).catch(ignore);
  };
  const anchorClass = `panel-content ${side.above ? "anchor-bottom" : "anchor-top"} ${side.pinRight ? "anchor-right" : "anchor-left"}`;
  const selectedForList: Selection =
    selection.kind === "follow" && shown.chatId !== null && shown.taskId !== null ? { kind: "chat", chatId: shown.chatId } : selection;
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
    if (taskText !== null) sends.setDrafts((all) => withDraft(all, draftKey(retryTarget), retryTarget, taskText));
    if (shown.chatId !== null) setSelection({ kind: "chat", chatId: shown.chatId });
    setMode("input");
  };
  const answerKey = view.question === null ? "" : answerDraftKey(shown.chatId ?? "", view.question.id);

  const showComposer = mode === "input" || !(waitingDecision && draft === "");
  const composer = showComposer ? (
    <PanelComposer
      full={mode === "input"}
      selector={{
        entries: selectorTasks(state, selectedForList),
        selected: selectedForList.kind === "chat" ? selectedForList.chatId : null,
        attentionTask: attentionLink(state, selection, shown.chatId),
        onChoose: chooseChat,
      }}
      target={target}
      context={context}
      draft={draft}
      onDraft={sends.setDraft}
      onSubmit={() => void sends.submit()}
      sending={sendBusy}
      retry={pending?.stale === true && pending.kind === "command"}
      blockedReason={state?.blockedReason ?? null}
      targetGone={sends.targetGone}
      canDictate={voice.available}
      onDictate={() => voiceInput.startDictation()}
      activatable={activatable}
    />
  ) : null;

  const cardTitle =
    mode === "voice" ? d.panel.voice.title : view.status === "offline" ? d.panel.offline.title : mode === "input" ? d.panel.composer.greeting : capsuleLabel;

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
        menu.toggleMenu();
      }}
    >
      {boot === true ? (
        <BootCard />
      ) : boot === null ? null : (
        <>
          {menu.exitAsked && (
            <ExitQuestion
              onStay={() => menu.setExitAsked(false)}
              onExit={() => {
                menu.setExitAsked(false);
                if (shown.chatId !== null) emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "stop", chatId: shown.chatId }).catch(ignore);
                invoke("panel_exit", {}).catch(ignore);
              }}
            />
          )}
          {!menu.exitAsked && mode !== "capsule" && (
            <PanelCard mode={mode} title={cardTitle} onExpand={openShown} onCollapse={collapse}>
              {mode === "voice" ? (
                dictation !== null && (
                  <VoiceCard
                    dictation={dictation}
                    voice={voice}
                    pending={pending !== null && pending.kind === "voice" ? pending : null}
                    note={note}
                    onCancel={voiceInput.endDictation}
                    onSend={() => void voiceInput.sendDictation()}
                  />
                )
              ) : view.status === "offline" ? (
                <OfflineCard />
              ) : (
                <>
                  {mode === "dialog" && (
                    <div className="task-card">
                      <TaskCard
                        view={view}
                        confirmReady={decision.ready}
                        onDecide={decision.decide}
                        question={{
                          answerDraft: sends.answerDrafts[answerKey] ?? "",
                          onAnswerDraft: (text) => sends.setAnswerDrafts((all) => ({ ...all, [answerKey]: text })),
                          onAnswer: sends.sendAnswer,
                          sending: sendBusy,
                          retry: pending?.stale === true,
                          canDictate: voice.available,
                          onDictate: () => voiceInput.startDictation(),
                          activatable,
                        }}
                        others={otherUnfinished(state, shown.chatId)}
                        onChoose={chooseChat}
                        onOpenMain={openShown}
                        onIntent={sends.sendForShown}
                        onContinue={continueTask}
                        onRetry={retryTask}
                        onClose={collapse}
                      />
                    </div>
                  )}
                  {composer}
                  {note !== null && <p className="note">{note}</p>}
                  {mode === "input" && update !== null && <UpdateNotice update={update} onInstall={installUpdate} />}
                </>
              )}
            </PanelCard>
          )}
          {mode === "capsule" && !tipSeen && <PanelTip listening={listening} onDismiss={dismissTip} />}
          <Capsule
            status={view.status}
            label={capsuleLabel}
            attention={attention}
            indicator={capsuleIndicator(view.status, state)}
            updateVersion={showsUpdateDot(state, view.status) && update !== null ? update.version : null}
            roundButton={capsuleButton(view.status)}
            listening={listening}
            recording={voice.recording}
            canDictate={voice.available}
            onBodyClick={() => setMode((current) => modeAfterBodyClick(current, view.status))}
            onStop={() => sends.sendForShown("stop")}
            onDictate={() => voiceInput.dictate()}
          />
        </>
      )}
    </div>
  );
}
