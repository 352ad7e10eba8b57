// The update hook of the main window: starts the update flow after the first render, feeds it the
// configuration and the user's activity, and shows its ready update in the floating panel.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { noteUpdateInstalling, noteUpdateReady, setUpdateInstaller, updateNotice } from "../panel/update-notice";
import { flushTelemetry, track } from "../app/telemetry";
import type { NotificationItem } from "../chat/notifications";
import { UpdateFlow, type UpdatePhase } from "./flow";
import { updateNotificationItem } from "./notification";

export interface UpdateHook {
  state: UpdatePhase;
  installsOnExit: boolean;
  /** The notifications' item for a staged update, or null. */
  notification: NotificationItem | null;
  checkForUpdate: () => void;
  installUpdate: () => void;
  reportActivity: (activity: { busy: boolean; typing: boolean }) => void;
}

/** The panel's update notice follows the phase: ready offers it, installing marks it, anything else takes it away. */
export function notePanelUpdate(state: UpdatePhase): void {
  if (state.phase === "ready") {
    noteUpdateReady(state.version);
  } else if (state.phase === "installing") {
    if (updateNotice()?.version !== state.version) noteUpdateReady(state.version);
    noteUpdateInstalling(true);
  } else {
    noteUpdateReady(null);
  }
}

/** Links a running flow to the panel: its notice and its install intent. Returns the unlink. */
export function linkUpdateFlowToPanel(flow: UpdateFlow): () => void {
  let last: UpdatePhase | null = null;
  const follow = () => {
    const state = flow.snapshot().state;
    if (state === last) return;
    last = state;
    notePanelUpdate(state);
  };
  const stop = flow.subscribe(follow);
  setUpdateInstaller(() => flow.installUpdate());
  follow();
  return () => {
    stop();
    setUpdateInstaller(null);
  };
}

/**
 * `enabled`: the configuration's automatic-install flag, null until the configuration is known.
 * `busy` and `typing`: the user's activity as the app root sees it.
 */
export function useUpdateFlow({ enabled, busy, typing }: { enabled: boolean | null; busy: boolean; typing: boolean }): UpdateHook {
  const [flow] = useState(() => new UpdateFlow({ track, flush: flushTelemetry }));
  const shown = useSyncExternalStore(flow.subscribe, flow.snapshot);
  const notification = useMemo(() => updateNotificationItem(shown), [shown]);
  useEffect(() => {
    flow.start();
    const unlink = linkUpdateFlowToPanel(flow);
    return () => {
      unlink();
      flow.stop();
    };
  }, [flow]);
  useEffect(() => {
    if (enabled !== null) flow.setEnabled(enabled);
  }, [flow, enabled]);
  useEffect(() => flow.reportActivity({ busy, typing }), [flow, busy, typing]);
  return {
    state: shown.state,
    installsOnExit: shown.installsOnExit,
    notification,
    checkForUpdate: () => void flow.check(),
    installUpdate: () => flow.installUpdate(),
    reportActivity: (activity) => flow.reportActivity(activity),
  };
}
