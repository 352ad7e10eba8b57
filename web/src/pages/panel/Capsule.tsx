// The capsule, the panel's one part always on screen: its state at a glance, the label, and one round
// button (stop while a task works, dictation otherwise); the first-use tip stands beside it.
import { useDictionary } from "../common/use-dictionary";
import type { PanelStatus } from "../../lib/panel-protocol";
import { isRunning, type CapsuleIndicator } from "./panel-logic";
import { MicIcon } from "./MicIcon";

export interface CapsuleProps {
  status: PanelStatus;
  label: string;
  attention: boolean;
  indicator: CapsuleIndicator;
  /** The version of an update ready to install, drawn as a dot. */
  updateVersion: string | null;
  roundButton: "stop" | "dictate";
  /** Whether the wake word listens (null until known). */
  listening: boolean | null;
  recording: boolean;
  canDictate: boolean;
  onBodyClick: () => void;
  onStop: () => void;
  onDictate: () => void;
}

export function Capsule({ status, label, attention, indicator, updateVersion, roundButton, listening, recording, canDictate, ...on }: CapsuleProps) {
  const d = useDictionary();
  return (
    <div
      className={`capsule${attention ? " attention" : ""}`}
      role="button"
      tabIndex={0}
      aria-label={d.panel.capsule.aria}
      data-status={status}
      onClick={on.onBodyClick}
      onKeyDown={(event) => {
        if (event.key === "Enter" || event.key === " ") on.onBodyClick();
      }}
    >
      <span className="grip" aria-hidden="true" />
      {indicator !== null && <span className={`indicator indicator-${indicator}`} data-testid="indicator" data-indicator={indicator} aria-hidden="true" />}
      {(status === "idle" || isRunning(status)) && <span className="brand-mark" aria-hidden="true" />}
      {updateVersion !== null && <span className="update-dot" data-testid="update-dot" title={d.panel.update.ready(updateVersion)} />}
      <span className="capsule-label">{label}</span>
      {roundButton === "stop" ? (
        <button
          type="button"
          className="round-button"
          aria-label={d.panel.capsule.stopTask}
          onClick={(event) => {
            event.stopPropagation();
            on.onStop();
          }}
        >
          ■
        </button>
      ) : (
        // Drawn muted while the wake word does not listen (and nothing records); a press dictates either way.
        <button
          type="button"
          className={`round-button capsule-dictate${recording ? " recording" : listening === false ? " muted" : ""}`}
          aria-label={d.panel.capsule.dictate}
          aria-pressed={recording}
          title={!recording && listening === false ? d.panel.capsule.dictateMuted : d.panel.capsule.dictate}
          disabled={!canDictate && !recording}
          onClick={(event) => {
            event.stopPropagation();
            on.onDictate();
          }}
        >
          <MicIcon />
        </button>
      )}
    </div>
  );
}

export function PanelTip({ listening, onDismiss }: { listening: boolean | null; onDismiss: () => void }) {
  const d = useDictionary();
  return (
    <div className="panel-tip" data-testid="tip">
      <p className="tip-title">{d.panel.tip.title}</p>
      {/* The wake phrase only while the wake word listens: nothing else answers to it. */}
      <p>{listening === true ? `${d.panel.tip.sayBefore} ${d.panel.tip.wakePhrase} ${d.panel.tip.sayAfter}` : d.panel.tip.press}</p>
      <p className="note">{d.panel.tip.drag}</p>
      <button type="button" className="text-button" onClick={onDismiss}>
        {d.panel.tip.gotIt}
      </button>
    </div>
  );
}
