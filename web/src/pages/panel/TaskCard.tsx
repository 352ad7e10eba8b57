// The shown task's card in the panel: a confirmation to decide, a question to answer, the result, the
// failure, or the work under way; the other unfinished tasks are listed under the result and the work.
import type { ReactNode } from "react";
import type { PanelTaskEntry, PanelView } from "../../lib/panel-protocol";
import { markdownPlain } from "../../lib/markdown-plain";
import { useDictionary } from "../common/use-dictionary";
import { isRunning } from "./panel-logic";
import { MicIcon } from "./MicIcon";

export function OtherTasks({ tasks, onChoose }: { tasks: PanelTaskEntry[]; onChoose: (chatId: string) => void }) {
  const d = useDictionary();
  if (tasks.length === 0) return null;
  return (
    <ul className="other-tasks" data-testid="other-tasks">
      {tasks.map((task) => (
        <li key={task.chatId}>
          <button type="button" className="link-button" onClick={() => onChoose(task.chatId)}>
            <span className={`task-dot task-${task.status}`} aria-label={d.panel.taskStatus[task.status]} />
            <span className="other-title">{task.title}</span>
            {task.stage !== "" && <span className="other-stage">{task.stage}</span>}
          </button>
        </li>
      ))}
    </ul>
  );
}

function ConfirmCard({ confirm, ready, onDecide }: { confirm: NonNullable<PanelView["confirm"]>; ready: boolean; onDecide: (allowed: boolean) => void }) {
  const d = useDictionary();
  return (
    <div className={`task-confirm${confirm.dangerous ? " dangerous" : ""}`} data-testid="confirm">
      <p className="question-prompt">{confirm.title || d.panel.confirm.title}</p>
      {confirm.note !== null && <p className="task-stage">{confirm.note}</p>}
      {confirm.command !== null && <code className="confirm-command">{confirm.command}</code>}
      <p className="confirm-scope">{d.panel.confirm.scope[confirm.scope]}</p>
      <div className="card-actions">
        <button type="button" className="text-button" disabled={!ready} onClick={() => onDecide(false)}>
          {d.panel.confirm.deny}
        </button>
        <button type="button" className="text-button primary" disabled={!ready} onClick={() => onDecide(true)}>
          {confirm.scope === "always" ? d.panel.confirm.allowAlways : d.panel.confirm.allow}
        </button>
      </div>
    </div>
  );
}

export interface QuestionProps {
  /** The answer typed so far, and its change. */
  answerDraft: string;
  onAnswerDraft: (text: string) => void;
  onAnswer: (text: string) => void;
  /** An answer is on its way: the buttons wait. */
  sending: boolean;
  /** The last send got no receipt: the send button offers to retry. */
  retry: boolean;
  /** Dictation is offered (the voice input is available). */
  canDictate: boolean;
  onDictate: () => void;
  /** Lets the window take the keyboard. */
  activatable: (active: boolean) => Promise<unknown>;
}

function QuestionCard({ question, onOpenMain, ...props }: QuestionProps & { question: NonNullable<PanelView["question"]>; onOpenMain: () => void }) {
  const d = useDictionary();
  const { answerDraft, sending } = props;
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
            <button type="button" className="text-button" onClick={onOpenMain}>
              {d.panel.question.openTasks}
            </button>
          </>
        ) : (
          <>
            <div className="card-actions">
              {question.options.slice(0, 3).map((option) => (
                <button key={option} type="button" className="text-button" disabled={sending} onClick={() => props.onAnswer(option)}>
                  {option}
                </button>
              ))}
            </div>
            <form
              className="composer"
              onSubmit={(event) => {
                event.preventDefault();
                props.onAnswer(answerDraft.trim());
              }}
            >
              <input
                className="composer-field"
                aria-label={d.panel.question.answerAria}
                placeholder={d.panel.question.placeholder}
                value={answerDraft}
                onPointerDown={(event) => {
                  const input = event.currentTarget;
                  void props.activatable(true).then(() => input.focus());
                }}
                onChange={(event) => props.onAnswerDraft(event.target.value)}
              />
              {props.canDictate && (
                <button
                  type="button"
                  className="icon-button dictate-button"
                  aria-label={d.panel.question.dictate}
                  title={d.panel.question.dictate}
                  onClick={props.onDictate}
                >
                  <MicIcon />
                </button>
              )}
              <button type="submit" className="send-button" disabled={answerDraft.trim() === "" || sending}>
                {sending ? d.panel.composer.sending : props.retry ? d.panel.composer.retrySend : d.panel.question.send}
              </button>
            </form>
          </>
        )}
      </div>
    </>
  );
}

function WorkingCard({
  view,
  onCancelQueue,
  onDetails,
  onStop,
  others,
}: {
  view: PanelView;
  onCancelQueue: () => void;
  onDetails: () => void;
  onStop: () => void;
  others: ReactNode;
}) {
  const d = useDictionary();
  const title = view.status === "queued" ? d.panel.working.queued : view.status === "understanding" ? d.panel.working.understanding : d.panel.working.acting;
  const amendmentLine =
    view.statusReply ??
    (view.amendmentStatus === "applied"
      ? d.panel.working.amendmentApplied
      : view.amendmentStatus === "accepted"
        ? d.panel.working.amendmentAccepted
        : view.amendmentStatus === "answering"
          ? d.panel.working.statusAnswering
          : null);
  return (
    <div className="task-working" data-testid="working">
      <p className="card-kicker">{title}</p>
      {view.taskText !== null && <p className="task-request">{view.taskText}</p>}
      {view.doneStage !== null && <p className="task-stage done-stage">✓ {view.doneStage}</p>}
      {view.currentStage !== null && <p className="task-stage">{view.currentStage}</p>}
      {amendmentLine !== null && <p className="amendment-line">{amendmentLine}</p>}
      {view.queuedText !== null && (
        <div className="queued-strip" data-testid="queued-strip">
          <span className="queued-label">{d.panel.working.queuedNext}</span>
          <span className="queued-text">{view.queuedText}</span>
          <button type="button" className="link-button" onClick={onCancelQueue}>
            {d.panel.working.cancelQueue}
          </button>
        </div>
      )}
      <div className="card-actions">
        <button type="button" className="text-button" onClick={onDetails}>
          {d.panel.working.details}
        </button>
        {isRunning(view.status) && (
          <button type="button" className="text-button" onClick={onStop}>
            {d.panel.working.stop}
          </button>
        )}
      </div>
      {others}
    </div>
  );
}

export interface TaskCardProps {
  view: PanelView;
  /** The confirmation's buttons are alive, and the decision on it. */
  confirmReady: boolean;
  onDecide: (allowed: boolean) => void;
  question: QuestionProps;
  /** The other unfinished tasks, and the choice of one of them. */
  others: PanelTaskEntry[];
  onChoose: (chatId: string) => void;
  /** Opens the main window at the shown task. */
  onOpenMain: () => void;
  /** An intent about the shown task. */
  onIntent: (kind: "stop" | "undo" | "cancel-queue") => void;
  onContinue: () => void;
  onRetry: () => void;
  onClose: () => void;
}

export function TaskCard({ view, ...props }: TaskCardProps) {
  const d = useDictionary();
  const others = <OtherTasks tasks={props.others} onChoose={props.onChoose} />;
  if (view.status === "waiting_consequence" && view.confirm !== null)
    return <ConfirmCard confirm={view.confirm} ready={props.confirmReady} onDecide={props.onDecide} />;
  if (view.status === "waiting_answer" && view.question !== null)
    return <QuestionCard question={view.question} onOpenMain={props.onOpenMain} {...props.question} />;
  if (view.status === "done") {
    return (
      <div className="task-done" data-testid="done">
        <p className="card-kicker">{d.panel.done.title}</p>
        <p className="task-summary">{view.result?.summary ? markdownPlain(view.result.summary) : d.panel.view.doneSummary}</p>
        <div className="card-actions">
          <button type="button" className="text-button" onClick={props.onContinue}>
            {d.panel.done.continue}
          </button>
          {view.result?.canUndo === true && (
            <button type="button" className="text-button" onClick={() => props.onIntent("undo")}>
              {d.panel.done.undo}
            </button>
          )}
        </div>
        {others}
      </div>
    );
  }
  if (view.status === "error") {
    return (
      <div className="task-failed" data-testid="failed">
        <p className="card-kicker">{d.panel.failed.title}</p>
        <p className="task-error">{view.error ?? d.panel.failed.fallback}</p>
        <div className="card-actions">
          <button type="button" className="text-button" onClick={props.onClose}>
            {d.panel.failed.close}
          </button>
          <button type="button" className="text-button primary" onClick={props.onRetry}>
            {d.panel.failed.retry}
          </button>
        </div>
      </div>
    );
  }
  return (
    <WorkingCard
      view={view}
      onCancelQueue={() => props.onIntent("cancel-queue")}
      onDetails={props.onOpenMain}
      onStop={() => props.onIntent("stop")}
      others={others}
    />
  );
}
