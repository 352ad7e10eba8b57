// The app root's reports: the task finaliser, the page session with the previous run's exit, and the
// tasks the previous page left interrupted, finalised once the account is signed in. Their code loads
// when first needed, never with the first screen.
import { useEffect, useMemo, useRef } from "react";
import type { AgentTask } from "../../../engine/contract";
import { requestTaskRefund } from "../../../lib/backend/client";
import { isDesktop } from "../../../lib/ipc";
// Static, as the rest of the page has them: a module loaded with import() keeps every one of its exports.
import { lifecycleLiveTasks, lifecyclePreviousExit, lifecycleTaskFinished } from "../../../lib/wrappers";
import type { ChatStore, ChatTask } from "../chat/chats";
import type { SessionController } from "../session/session";
import type { TaskFinalizer } from "./finalize";

type Track = (event: string, props?: Record<string, unknown>, taskId?: string) => void;

/** Tasks of this page's chats that its start found interrupted (the previous page never saw them end). */
export function interruptedSince(store: ChatStore, since: number): ChatTask[] {
  const found: ChatTask[] = [];
  for (const chat of store.getSnapshot().chats) {
    for (const message of chat.messages) {
      const task = message.task;
      if (task?.interruptedAt === undefined) continue;
      const at = Date.parse(task.interruptedAt);
      if (Number.isFinite(at) && at >= since) found.push(task);
    }
  }
  return found;
}

/** The finaliser as the app root holds it: each call loads the reports' code first. */
export interface TaskReports {
  started(taskId: string): void;
  finished(task: AgentTask): Promise<void>;
}

export function useTaskTelemetry({
  store,
  session,
  signedIn,
  track,
  flush,
}: {
  store: ChatStore;
  session: SessionController;
  signedIn: boolean;
  track: Track;
  flush: () => Promise<void>;
}): TaskReports {
  // The chat store stamps what it finds interrupted while this page loads: from its navigation on.
  const pageStart = useRef(typeof performance !== "undefined" && performance.timeOrigin > 0 ? Math.floor(performance.timeOrigin) : Date.now());
  const reports = useMemo(() => {
    let loaded: Promise<TaskFinalizer> | null = null;
    const finalizer = () =>
      (loaded ??= Promise.all([import("./finalize"), import("../../../lib/telemetry/errors")]).then(
        ([{ TaskFinalizer }, { backendReports }]) =>
          new TaskFinalizer({
            record: (event, properties, taskId) => track(event, properties, taskId),
            flush,
            transport: backendReports,
            requestRefund: requestTaskRefund,
            patchTask: (taskId, patch) => store.patchTask(taskId, patch),
            refreshBalance: () => void session.refreshBalance(),
            now: () => new Date(),
            lifecycleTaskFinished,
          }),
      ));
    return {
      finalizer,
      started: (taskId: string) => void finalizer().then((loadedFinalizer) => loadedFinalizer.started(taskId)),
      finished: (task: AgentTask) => finalizer().then((loadedFinalizer) => loadedFinalizer.finished(task)),
    };
  }, [store, session, track, flush]);
  const started = useRef(false);
  useEffect(() => {
    if (!signedIn || started.current || !isDesktop()) return;
    started.current = true;
    let end: (() => void) | null = null;
    const onUnload = () => end?.();
    window.addEventListener("beforeunload", onUnload);
    void import("./page-session").then(async ({ startPageSession }) => {
      end = await startPageSession({ record: (event, properties) => track(event, properties), previousExit: lifecyclePreviousExit, now: () => Date.now() });
      const live = await lifecycleLiveTasks();
      const ids = new Set(
        live
          .map((entry) => (entry as { id?: unknown; taskId?: unknown } | null)?.id ?? (entry as { taskId?: unknown } | null)?.taskId)
          .filter((id): id is string => typeof id === "string"),
      );
      const interrupted = interruptedSince(store, pageStart.current);
      if (interrupted.length > 0) await (await reports.finalizer()).finishInterrupted(interrupted, ids);
    });
  }, [signedIn, reports, store, track]);
  return reports;
}
