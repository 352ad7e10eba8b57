// The voice card: where the dictation goes, whether the microphone hears, what was heard so far, and
// its send and cancel buttons.
import type { VoiceInputState } from "../common/use-voice-input";
import { useDictionary } from "../common/use-dictionary";
import { dictatedText, type Dictation } from "./panel-logic";

export interface VoiceCardProps {
  dictation: Dictation;
  voice: VoiceInputState;
  /** The dictation's send waiting for its receipt: `stale` when none came in time. */
  pending: { stale: boolean } | null;
  note: string | null;
  onCancel: () => void;
  onSend: () => void;
}

export function VoiceCard({ dictation, voice, pending, note, onCancel, onSend }: VoiceCardProps) {
  const d = useDictionary();
  const heardText = dictatedText(dictation.transcript, voice.draft);
  const sending = pending !== null && !pending.stale;
  return (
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
        {sending && dictation.question !== null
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
        <button type="button" className="text-button" onClick={onCancel}>
          {d.panel.voice.cancel}
        </button>
        <button type="button" className="text-button primary" disabled={heardText === "" || sending} onClick={onSend}>
          {sending
            ? d.panel.voice.sending
            : pending?.stale === true
              ? d.panel.voice.retry
              : dictation.question !== null
                ? d.panel.voice.sendAnswer
                : d.panel.voice.send}
        </button>
      </div>
    </div>
  );
}
