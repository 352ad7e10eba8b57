// The steps of a task as the card shows them: log entries grouped by stage, each call with its outcome; and the card's title while it works.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import type { AgentTask, TaskLogEntry } from "../../../engine/contract";
import { stageLabel, stageLine, toolStage } from "../../common/stages";

export interface StepItem {
  kind: "call" | "note";
  title: string;
  detail?: string;
  durationMs?: number;
  pending: boolean;
  failed: boolean;
}

export interface StepGroup {
  id: string;
  label: string;
  target: string | null;
  status: "ok" | "failed" | "running";
  count: number;
  durationMs: number | null;
  items: StepItem[];
}

const OWN_GROUP = new Set(["plan", "permission", "question", "result"]);

/** Groups the task's log: successive calls of one stage form a group; plans, cards and results stand alone. */
export function stepGroups(task: Pick<AgentTask, "logs" | "toolCalls" | "status">, active: boolean): StepGroup[] {
  const groups: StepGroup[] = [];
  const byCall = new Map<string, { group: StepGroup; item: StepItem }>();
  const args = new Map((task.toolCalls ?? []).map((record) => [record.call.id, record.call.args]));
  let current: StepGroup | null = null;
  const open = (id: string, label: string, target: string | null): StepGroup => {
    const group: StepGroup = { id, label, target, status: "ok", count: 0, durationMs: null, items: [] };
    groups.push(group);
    return group;
  };
  for (const log of task.logs ?? []) {
    if (log.service) continue;
    if (log.kind === "tool" && log.toolCall !== undefined) {
      const stage = toolStage(log.toolCall.name, args.get(log.toolCall.callId) ?? {});
      if (current === null || current.label !== stage.label || OWN_GROUP.has(current.id.split(":")[0])) {
        current = open(`tool:${log.id}`, stage.label, stage.target);
      } else if (current.target !== stage.target) current.target = null;
      const item: StepItem = { kind: "call", title: stageLine(stage), pending: true, failed: false };
      current.items.push(item);
      current.count += 1;
      byCall.set(log.toolCall.callId, { group: current, item });
      continue;
    }
    if ((log.kind === "observation" || log.kind === "error") && log.toolCall !== undefined && byCall.has(log.toolCall.callId)) {
      const found = byCall.get(log.toolCall.callId);
      if (found !== undefined) complete(found.group, found.item, log);
      continue;
    }
    if (OWN_GROUP.has(log.kind)) {
      const group = open(`${log.kind}:${log.id}`, log.title, null);
      group.items.push(note(log));
      if (log.kind === "error") group.status = "failed";
      current = group;
      continue;
    }
    current ??= open(`note:${log.id}`, log.title, null);
    current.items.push(note(log));
    if (log.kind === "error") current.status = "failed";
  }
  if (active) {
    for (let index = groups.length - 1; index >= 0; index -= 1) {
      if (groups[index].items.some((item) => item.pending)) {
        groups[index].status = "running";
        break;
      }
    }
  }
  return groups;
}

function note(log: TaskLogEntry): StepItem {
  return { kind: "note", title: log.title, detail: log.detail, durationMs: log.durationMs, pending: false, failed: log.kind === "error" };
}

function complete(group: StepGroup, item: StepItem, log: TaskLogEntry): void {
  item.pending = false;
  item.failed = log.kind === "error";
  if (log.detail !== undefined && log.detail.trim() !== "") item.detail = log.detail;
  // A failure without a reason still says what happened to the step («Шаг не выполнен»), not only its name.
  else if (item.failed && log.title !== "" && log.title !== item.title) item.detail = log.title;
  if (log.durationMs !== undefined) {
    item.durationMs = log.durationMs;
    group.durationMs = (group.durationMs ?? 0) + log.durationMs;
  }
  if (item.failed) group.status = "failed";
}

/** A duration as the card shows it: milliseconds below 1 s, one decimal below 10 s, else whole seconds. */
export function formatDuration(ms: number): string {
  const texts = currentDictionary().chat.execution;
  if (ms < 1000) return texts.durationMs(Math.round(ms));
  if (ms < 10_000) return texts.durationSec((ms / 1000).toFixed(1));
  return texts.durationSec(String(Math.round(ms / 1000)));
}

const LONG_THINKING_MS = 15_000;
const LONG_THINKING_END_MS = 10 * 60_000;

/** The card's title: the waiting wording, the stage of the pending call, or the thinking wording (long after 15 s without news). */
export function cardTitle(task: AgentTask, now: number): { title: string; hint?: string } {
  const texts = currentDictionary().chat.execution;
  const actions = (task.toolCalls ?? []).length;
  const suffix = actions > 0 ? ` · ${actions}` : "";
  if (task.status === "waiting_resource" && task.resourceWait) {
    return { title: `${texts.waitingResource}: ${task.resourceWait.label}${task.resourceWait.ownerTitle ? ` (${task.resourceWait.ownerTitle})` : ""}` };
  }
  if (task.status === "completed" && (task.needsHuman?.length ?? 0) > 0) return { title: texts.needsHuman + suffix };
  if (task.status === "planning" || task.status === "running") {
    const pending = pendingCall(task);
    if (pending !== null) return { title: pending + suffix };
    const logs = task.logs ?? [];
    const lastAt = logs.length > 0 ? Date.parse(logs[logs.length - 1].at) : Date.parse(task.startedAt);
    const quiet = now - lastAt;
    if (quiet >= LONG_THINKING_MS && quiet < LONG_THINKING_END_MS) {
      const seconds = Math.floor(quiet / 1000);
      return { title: `${texts.longThinking} ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`, hint: texts.longThinkingHint };
    }
    return { title: texts.thinking + suffix };
  }
  return { title: texts.status[task.status] + suffix };
}

function pendingCall(task: AgentTask): string | null {
  const logs = task.logs ?? [];
  const answered = new Set(logs.filter((log) => (log.kind === "observation" || log.kind === "error") && log.toolCall).map((log) => log.toolCall?.callId));
  for (let index = logs.length - 1; index >= 0; index -= 1) {
    const log = logs[index];
    if (log.kind === "tool" && log.toolCall !== undefined && !answered.has(log.toolCall.callId)) return stageLabel(log.toolCall.name);
  }
  return null;
}
