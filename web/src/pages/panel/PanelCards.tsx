// The panel's cards around the task: the start-up card, the question before exiting, the frame of the
// open card with its header, the offline card and the update notice.
import type { ReactNode } from "react";
import { useDictionary } from "../common/use-dictionary";

export function BootCard() {
  const d = useDictionary();
  return (
    <div className="panel-card boot-card" data-testid="boot-card">
      <div className="brand">{d.panel.name}</div>
      <div className="progress" aria-label={d.panel.loading}>
        <div className="progress-bar" />
      </div>
    </div>
  );
}

/** Asked when the menu's exit would end a running task. */
export function ExitQuestion({ onStay, onExit }: { onStay: () => void; onExit: () => void }) {
  const d = useDictionary();
  return (
    <div className="panel-card" data-testid="exit-question" role="alertdialog" aria-label={d.panel.exit.title}>
      <div className="card-header">
        <span className="card-title">{d.panel.exit.title}</span>
      </div>
      <p className="task-request">{d.panel.exit.body}</p>
      <div className="card-actions">
        <button type="button" className="text-button" onClick={onStay}>
          {d.panel.exit.stay}
        </button>
        <button type="button" className="text-button primary" onClick={onExit}>
          {d.panel.exit.confirm}
        </button>
      </div>
    </div>
  );
}

/** The open card: a header to drag it by, with its title and the buttons to expand it into the main window or collapse it. */
export function PanelCard({
  mode,
  title,
  onExpand,
  onCollapse,
  children,
}: {
  mode: string;
  title: string;
  onExpand: () => void;
  onCollapse: () => void;
  children: ReactNode;
}) {
  const d = useDictionary();
  return (
    <div className="panel-card" data-testid={`card-${mode}`}>
      <div className="card-header">
        <span className="grip" aria-hidden="true" />
        <span className="card-title">{title}</span>
        <button type="button" className="icon-button" aria-label={d.panel.frame.expand} onClick={onExpand}>
          ⤢
        </button>
        <button type="button" className="icon-button" aria-label={d.panel.frame.collapse} onClick={onCollapse}>
          ▾
        </button>
      </div>
      {children}
    </div>
  );
}

export function OfflineCard() {
  const d = useDictionary();
  return (
    <div className="offline-card" data-testid="offline">
      <p>{d.panel.offline.body}</p>
      <p className="note">{d.panel.offline.note}</p>
    </div>
  );
}

export function UpdateNotice({ update, onInstall }: { update: { version: string; installing: boolean }; onInstall: () => void }) {
  const d = useDictionary();
  return (
    <div className="update-notice" data-testid="update-notice">
      <span>{update.installing ? d.panel.update.installing : d.panel.update.ready(update.version)}</span>
      <button type="button" className="text-button" disabled={update.installing} onClick={onInstall}>
        {d.panel.update.install}
      </button>
    </div>
  );
}
