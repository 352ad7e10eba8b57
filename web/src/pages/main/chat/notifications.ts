// The notification list of the title bar: open permission requests and questions, then the tasks that ended in the last seven days.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { markdownPlain } from "../../../lib/markdown-plain";
import { readStored, readStoredJson, writeStored, writeStoredJson } from "../../../lib/storage";
import { instant, isVisible, type Chat } from "./chats";

export const SEEN_KEY = "nivora-notifications-seen";
export const SINCE_KEY = "nivora-notifications-since";
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;
const SEEN_LIMIT = 300;

export interface NotificationItem {
  id: string;
  kind: "task_waiting" | "task_completed" | "task_failed" | "task_stopped" | "update";
  title: string;
  status: string;
  detail?: string;
  at: string;
  chatId?: string;
}

export interface OpenWait {
  chatId: string;
  callId: string;
  kind: "permission" | "question";
  detail: string;
  at: string;
}

const clip = (text: string) => {
  const flat = text.replace(/\s+/g, " ").trim();
  return flat.length > 140 ? `${flat.slice(0, 140)}…` : flat;
};

/** The collection start; set to now on the first run. */
export function notificationsSince(now: Date): string {
  const stored = readStored(SINCE_KEY);
  if (stored !== null && !Number.isNaN(Date.parse(stored))) return stored;
  const value = now.toISOString();
  writeStored(SINCE_KEY, value);
  return value;
}

export function buildNotifications(chats: readonly Chat[], waits: readonly OpenWait[], since: string, now: Date): NotificationItem[] {
  const texts = currentDictionary().chat.notifications;
  // Looked up only when something waits: the maps of every chat cost about 3 ms at 10,000 chats, on each
  // change of the list.
  const byId = waits.length === 0 ? null : new Map(chats.map((chat) => [chat.id, chat]));
  const items: NotificationItem[] = waits.flatMap((wait): NotificationItem[] => {
    const chat = byId?.get(wait.chatId);
    if (chat === undefined || !isVisible(chat)) return [];
    return [
      {
        id: `wait:${wait.callId}`,
        kind: "task_waiting",
        title: chat.title,
        status: wait.kind === "permission" ? texts.status.waitingPermission : texts.status.waitingAnswer,
        detail: clip(wait.detail),
        at: wait.at,
        chatId: wait.chatId,
      },
    ];
  });
  const finished: NotificationItem[] = [];
  const start = Math.max(instant(since), now.getTime() - WEEK_MS);
  for (const chat of chats) {
    if (!isVisible(chat)) continue;
    for (const message of chat.messages) {
      const task = message.task;
      if (task === undefined || !["completed", "failed", "stopped"].includes(task.status) || task.finishedAt === undefined) continue;
      if (instant(task.finishedAt) < start) continue;
      const status = task.status as "completed" | "failed" | "stopped";
      const needs = (task.needsHuman?.length ?? 0) > 0;
      const errorTitle = [...(task.logs ?? [])].reverse().find((log) => log.kind === "error")?.title;
      const detail = task.summary || (status !== "completed" ? errorTitle : undefined);
      finished.push({
        id: `task:${task.id}:${status}`,
        kind: `task_${status}`,
        title: chat.title || texts.task,
        status: needs ? texts.status.needsHuman : texts.status[status],
        ...(detail ? { detail: clip(markdownPlain(detail)) } : {}),
        at: task.finishedAt,
        chatId: chat.id,
      });
    }
  }
  finished.sort((a, b) => instant(b.at) - instant(a.at));
  return [...items, ...finished];
}

export function readSeen(): string[] {
  const value = readStoredJson<unknown>(SEEN_KEY);
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

/** Stores the seen ids that are still listed, the last 300 at most. */
export function storeSeen(seen: readonly string[], listed: readonly NotificationItem[]): string[] {
  const ids = new Set(listed.map((item) => item.id));
  const kept = [...new Set(seen)].filter((id) => ids.has(id)).slice(-SEEN_LIMIT);
  writeStoredJson(SEEN_KEY, kept);
  return kept;
}
