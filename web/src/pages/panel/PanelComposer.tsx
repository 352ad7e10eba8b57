// The panel's composer: which task a typed message goes to (the selector, the route chip, the foreground
// window it is about), the field with its send and dictation buttons, and example requests.
import { useRef } from "react";
import type { PanelState, PanelTaskEntry } from "../../lib/panel-protocol";
import { useDictionary } from "../common/use-dictionary";
import { suggestionKind, type TypedTarget } from "./panel-logic";
import { MicIcon } from "./MicIcon";

const NEW_TASK_VALUE = "";

export interface SelectorProps {
  entries: { chatId: string; title: string; status: PanelTaskEntry["status"] | null }[];
  /** The selected chat, or none for a new task. */
  selected: string | null;
  /** The first task that needs attention, offered as a link. */
  attentionTask: PanelTaskEntry | null;
  onChoose: (chatId: string | null) => void;
}

function TaskSelector({ entries, selected, attentionTask, onChoose }: SelectorProps) {
  const d = useDictionary();
  const statusWord = (status: PanelTaskEntry["status"] | null) => (status === null ? d.panel.selector.selected : d.panel.taskStatus[status]);
  return (
    <div className="task-selector">
      <select
        className="selector-select"
        aria-label={d.panel.selector.aria}
        value={selected ?? NEW_TASK_VALUE}
        onChange={(event) => onChoose(event.target.value === NEW_TASK_VALUE ? null : event.target.value)}
      >
        <option value={NEW_TASK_VALUE}>{d.panel.composer.newTask}</option>
        {entries.map((task) => (
          <option key={task.chatId} value={task.chatId}>
            {`${statusWord(task.status)} · ${task.title || d.panel.composer.fallbackTitle}`}
          </option>
        ))}
      </select>
      <button type="button" className="icon-button" aria-label={d.panel.composer.newTask} title={d.panel.composer.newTask} onClick={() => onChoose(null)}>
        +
      </button>
      {attentionTask !== null && (
        <button type="button" className="link-button attention-link" data-testid="attention-link" onClick={() => onChoose(attentionTask.chatId)}>
          {`${d.panel.overview.needAttention}: ${attentionTask.title}`}
        </button>
      )}
    </div>
  );
}

export interface PanelComposerProps {
  /** The composer card itself (selector, context and examples); else only the field under a task's card. */
  full: boolean;
  selector: SelectorProps;
  target: TypedTarget;
  context: PanelState["context"];
  draft: string;
  onDraft: (text: string) => void;
  onSubmit: () => void;
  /** The message waits for its receipt. */
  sending: boolean;
  /** The last message got no receipt: the button offers to send it again. */
  retry: boolean;
  /** Why nothing can be sent now (the main window's blocked reason). */
  blockedReason: string | null;
  /** The chosen chat is no longer published. */
  targetGone: boolean;
  canDictate: boolean;
  onDictate: () => void;
  /** Lets the window take the keyboard. */
  activatable: (active: boolean) => Promise<unknown>;
}

export function PanelComposer({ full, selector, target, context, draft, onDraft, sending, retry, blockedReason, targetGone, ...props }: PanelComposerProps) {
  const d = useDictionary();
  const field = useRef<HTMLInputElement>(null);
  const suggestions = (() => {
    const kind = suggestionKind(context);
    return kind === null ? [] : d.panel.composer.suggestions[kind].slice(0, 3);
  })();
  return (
    <>
      {full && <TaskSelector {...selector} />}
      <div className="chips">
        <span className="route-chip" data-testid="route-chip" data-route={target.mode} aria-label={d.panel.composer.routeAria}>
          {target.mode === "new" ? d.panel.composer.newTask : `${d.panel.composer.toTask}: ${target.title ?? d.panel.composer.fallbackTitle}`}
        </span>
        {full && context !== null && (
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
          props.onSubmit();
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
            void props.activatable(true).then(() => field.current?.focus());
          }}
          onChange={(event) => onDraft(event.target.value)}
        />
        {props.canDictate && (
          <button
            type="button"
            className="icon-button dictate-button"
            aria-label={d.panel.composer.dictate}
            title={d.panel.composer.dictate}
            onClick={props.onDictate}
          >
            <MicIcon />
          </button>
        )}
        <button type="submit" className="send-button" disabled={draft.trim() === "" || sending || Boolean(blockedReason)}>
          {sending ? d.panel.composer.sending : retry ? d.panel.composer.retrySend : d.panel.composer.send}
        </button>
      </form>
      {blockedReason ? <p className="note">{blockedReason}</p> : targetGone ? <p className="note">{d.panel.send.taskUnavailable}</p> : null}
      {full && draft === "" && suggestions.length > 0 && (
        <div className="suggestions" role="group" aria-label={d.panel.composer.suggestionsAria}>
          {suggestions.map((text) => (
            <button key={text} type="button" className="suggestion" onClick={() => onDraft(text)}>
              {text}
            </button>
          ))}
        </div>
      )}
    </>
  );
}
