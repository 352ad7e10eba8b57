// The usage of the last 30 days on the billing page: rows from the backend (else from this computer's
// tasks), their headline, the daily bars and the table grouped by chat.
import type { UsageRow } from "../../../lib/billing/api";
import type { Chat } from "../chat/chats";

export const USAGE_DAYS = 30;
export const BAR_MAX_PX = 56;
export const BAR_MIN_PX = 3;
export const GROUPS_SHOWN = 5;
const DAY_MS = 24 * 3_600_000;

export type UsageStatus = "done" | "finished_on_us" | "stopped" | "failed" | "paused" | "running" | "unfinished";
const STATUSES = new Set<string>(["done", "finished_on_us", "stopped", "failed", "paused", "running", "unfinished"]);

/** A task's status as the usage table words it. */
export function usageStatus(status: string, writtenOff = 0): UsageStatus {
  if (STATUSES.has(status)) return status as UsageStatus;
  if (status === "completed") return writtenOff > 0 ? "finished_on_us" : "done";
  if (status === "stopped" || status === "failed") return status;
  if (status === "waiting_credits") return "paused";
  if (["queued", "planning", "running", "waiting_resource", "waiting_permission", "waiting_input"].includes(status)) return "running";
  return "unfinished";
}

/** The rows made of this computer's tasks of the last 30 days that spent credits (when the backend has none). */
export function localUsageRows(chats: readonly Chat[], now: number): UsageRow[] {
  const rows: UsageRow[] = [];
  for (const chat of chats) {
    for (const message of chat.messages) {
      const task = message.task;
      if (task === undefined || !(Number(task.creditsUsed) > 0)) continue;
      const started = Date.parse(task.startedAt);
      if (!Number.isFinite(started) || now - started > USAGE_DAYS * DAY_MS) continue;
      rows.push({
        task_id: task.id,
        created_at: task.startedAt,
        finished_at: task.finishedAt ?? null,
        duration_ms: Math.max(0, task.workMs ?? task.durationMs ?? 0),
        credits_used: Number(task.creditsUsed),
        status: usageStatus(task.status, task.creditsWrittenOff ?? 0),
        this_device: true,
      });
    }
  }
  return rows;
}

export interface UsageGroup {
  key: string;
  /** The chat's id, or null for a task this computer does not know. */
  chatId: string | null;
  title: string | null;
  /** For an unknown task: whether it ran on this computer (then it was deleted here). */
  thisDevice: boolean;
  status: UsageStatus;
  credits: number;
  workMs: number;
  /** The newest start among its tasks, ms. */
  start: number;
  tasks: number;
}

/** Rows grouped by chat (a task unknown here is a group of its own): most credits first, then the newest. */
export function groupUsage(rows: readonly UsageRow[], chats: readonly Chat[], titleOf: (chat: Chat) => string): UsageGroup[] {
  const chatOfTask = new Map<string, Chat>();
  for (const chat of chats) for (const message of chat.messages) if (message.task !== undefined) chatOfTask.set(message.task.id, chat);
  const groups = new Map<string, UsageGroup>();
  for (const row of rows) {
    const chat = chatOfTask.get(row.task_id);
    const key = chat === undefined ? `task:${row.task_id}` : `chat:${chat.id}`;
    const start = Date.parse(row.created_at);
    const at = Number.isFinite(start) ? start : 0;
    const status = usageStatus(row.status);
    const group = groups.get(key);
    if (group === undefined) {
      groups.set(key, {
        key,
        chatId: chat?.id ?? null,
        title: chat === undefined ? null : titleOf(chat),
        thisDevice: row.this_device,
        status,
        credits: row.credits_used,
        workMs: row.duration_ms,
        start: at,
        tasks: 1,
      });
    } else {
      group.credits += row.credits_used;
      group.workMs += row.duration_ms;
      group.tasks += 1;
      // The group shows the state of its newest task.
      if (at >= group.start) {
        group.start = at;
        group.status = status;
      }
    }
  }
  return [...groups.values()].sort((a, b) => b.credits - a.credits || b.start - a.start);
}

export interface UsageHeadline {
  /** The first row's day when the history is shorter than 30 days, else null (the last 30 days). */
  since: number | null;
  credits: number;
  tasks: number;
  workMs: number;
}

export function usageHeadline(rows: readonly UsageRow[], now: number): UsageHeadline {
  const starts = rows.map((row) => Date.parse(row.created_at)).filter(Number.isFinite);
  const first = starts.length === 0 ? null : Math.min(...starts);
  return {
    since: first !== null && now - first < (USAGE_DAYS - 1) * DAY_MS ? first : null,
    credits: rows.reduce((sum, row) => sum + row.credits_used, 0),
    tasks: rows.length,
    workMs: rows.reduce((sum, row) => sum + row.duration_ms, 0),
  };
}

export interface UsageBar {
  /** Local midnight of the day, ms. */
  day: number;
  credits: number;
  heightPx: number;
}

const localDay = (at: number) => {
  const date = new Date(at);
  return new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
};

/** One bar per day for the last max(14, days since the first row) days, at most 30, today last. */
export function usageBars(rows: readonly UsageRow[], now: number): UsageBar[] {
  const today = localDay(now);
  const starts = rows.map((row) => Date.parse(row.created_at)).filter(Number.isFinite);
  const first = starts.length === 0 ? today : localDay(Math.min(...starts));
  const span = Math.round((today - first) / DAY_MS) + 1;
  const count = Math.min(USAGE_DAYS, Math.max(14, span));
  const days: UsageBar[] = [];
  for (let index = count - 1; index >= 0; index -= 1) {
    const date = new Date(today);
    date.setDate(date.getDate() - index);
    days.push({ day: date.getTime(), credits: 0, heightPx: 0 });
  }
  const byDay = new Map(days.map((bar) => [bar.day, bar]));
  for (const row of rows) {
    const at = Date.parse(row.created_at);
    if (!Number.isFinite(at)) continue;
    const bar = byDay.get(localDay(at));
    if (bar !== undefined) bar.credits += row.credits_used;
  }
  const most = Math.max(0, ...days.map((bar) => bar.credits));
  for (const bar of days) bar.heightPx = bar.credits > 0 && most > 0 ? Math.max(BAR_MIN_PX, (bar.credits / most) * BAR_MAX_PX) : 0;
  return days;
}
