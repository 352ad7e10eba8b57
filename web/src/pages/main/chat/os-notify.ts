// Desktop notifications of the main window: a task that ends while the window is hidden or in the background is announced by the system.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { invoke, isDesktop, listen } from "../../../lib/ipc";
import { markdownPlain } from "../../../lib/markdown-plain";
import { traceUiNote } from "../../../lib/wrappers";
import type { AgentTask } from "../../../engine/contract";

const DETAIL_LIMIT = 140;

/** Whether the person is not looking at the window: it is hidden, minimised or not focused. */
export function windowAway(doc: Pick<Document, "visibilityState" | "hasFocus"> = document): boolean {
  return doc.visibilityState !== "visible" || !doc.hasFocus();
}

/** The id of a task's notification; a click on it names the task back. */
export const notificationId = (task: Pick<AgentTask, "id" | "status">) => `task:${task.id}:${task.status}`;

/** The task id a notification id names, or null. */
export function taskOfNotification(id: unknown): string | null {
  if (typeof id !== "string") return null;
  const match = /^task:(.+):[a-z_]+$/.exec(id);
  return match === null ? null : match[1];
}

/** The title and text of the notification of an ended task. */
export function endedNotice(chatTitle: string, task: Pick<AgentTask, "status" | "summary" | "needsHuman">): { title: string; body: string } {
  const words = currentDictionary().chat.notifications.status;
  const status =
    task.status === "completed"
      ? (task.needsHuman?.length ?? 0) > 0
        ? words.needsHuman
        : words.completed
      : task.status === "failed"
        ? words.failed
        : words.stopped;
  // The desktop shows the text as it is: the marks go, as in the notification list.
  const summary = markdownPlain(task.summary ?? "")
    .replace(/\s+/g, " ")
    .trim();
  const detail = summary.length > DETAIL_LIMIT ? `${summary.slice(0, DETAIL_LIMIT)}…` : summary;
  return { title: `${status} · ${chatTitle}`, body: detail };
}

/** The system's notification commands. */
export interface Notifier {
  permission(): Promise<unknown>;
  show(args: { id: string; title: string; body: string }): Promise<unknown>;
}

const systemNotifier: Notifier = {
  permission: () => invoke("notifications_permission", {}),
  show: (args) => invoke("notifications_show", { ...args }),
};

/**
 * Shows the system notification of an ended task. Answers whether it was shown; a desktop that shows
 * none answers false, and the caller keeps its in-page notice.
 */
export async function notifyTaskEnded(chatTitle: string, task: AgentTask, notifier: Notifier = systemNotifier): Promise<boolean> {
  try {
    if ((await notifier.permission()) !== "granted") return false;
    await notifier.show({ id: notificationId(task), ...endedNotice(chatTitle, task) });
    return true;
  } catch (error) {
    traceUiNote(`notifications_show failed: ${error instanceof Error ? error.message : String(error)}`);
    return false;
  }
}

/** Calls `open` with the task of each system notification the person clicks; returns the function that stops listening. */
export function onNotificationClicked(open: (taskId: string) => void): () => void {
  if (!isDesktop()) return () => undefined;
  return listen<{ id?: unknown }>("notification://activated", (payload) => {
    const taskId = taskOfNotification(payload?.id);
    if (taskId !== null) open(taskId);
  });
}
