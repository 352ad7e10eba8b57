// The task record of a run: patches, log lines and events, the waiting clock, and the progress note of stop and failure summaries.
import { newId } from "../../lib/ids";
import { ruPlural } from "../../lib/i18n/plural";
import { WAITING_STATUSES, isFinalStatus, type AgentTask, type LogKind, type TaskEventKind, type TaskStatus, type ToolCallReference } from "../types";
import { LOG } from "../texts";
import { isBookkeeping } from "../registry/definitions";

/** A change of a file made by the task, as the file-changes list gives it. */
export interface FileChange {
  kind: "created" | "modified" | "deleted" | "moved" | "restored" | "unpacked";
  name: string;
}

const KIND_WORDS: Record<FileChange["kind"], string> = {
  created: "создано",
  modified: "изменено",
  deleted: "удалено",
  moved: "перемещено",
  restored: "восстановлено",
  unpacked: "распаковано",
};

const actions = (n: number) => `${n} ${ruPlural(n, "действие", "действия", "действий")}`;
const commands = (n: number) => `${n} ${ruPlural(n, "команда", "команды", "команд")}`;

/**
 * The sentence appended to stop and failure summaries: what the task did and whether files changed.
 * Commands that may have had effects are counted apart, since the revert button cannot undo them.
 */
export function progressNote(task: AgentTask, changes: readonly FileChange[], chatHasHistory: boolean): string {
  const calls = task.toolCalls.filter((record) => !isBookkeeping(record.call.name));
  const effectful = calls.filter((record) => record.call.name === "run_command" && record.result.ok).length;
  if (calls.length === 0 && changes.length === 0) return chatHasHistory ? LOG.progressNothingHistory : LOG.progressNothing;
  if (changes.length === 0) {
    return effectful > 0
      ? `Выполнено ${actions(calls.length)}, в том числе ${commands(effectful)}: что они изменили, этот итог не перечисляет.`
      : `Выполнено ${actions(calls.length)}, файлы не изменены.`;
  }
  const groups: string[] = [];
  for (const kind of Object.keys(KIND_WORDS) as FileChange["kind"][]) {
    const names = changes.filter((change) => change.kind === kind).map((change) => change.name);
    if (names.length === 0) continue;
    const shown = names.slice(0, 4).join(", ");
    groups.push(`${KIND_WORDS[kind]} ${names.length}: ${shown}${names.length > 4 ? ` и ещё ${names.length - 4}` : ""}`);
  }
  const tail = effectful > 0 ? ` Ещё выполнено команд: ${effectful} — их изменения этой кнопкой не вернуть.` : "";
  return `Выполнено ${actions(calls.length)}; ${groups.join("; ")}. Изменения можно вернуть кнопкой «Отменить изменения».${tail}`;
}

/** Holds the record of one run; every change replaces the record and is pushed to the page at once. */
export class TaskRecord {
  private waitedMs = 0;
  private waitStart: number | null = null;

  constructor(
    public task: AgentTask,
    private readonly onUpdate: (task: AgentTask) => void,
    private readonly now: () => number,
  ) {}

  get status(): TaskStatus {
    return this.task.status;
  }

  get final(): boolean {
    return isFinalStatus(this.task.status);
  }

  /** Starts the waiting clock (the time since the start already counts as waiting, e.g. in the queue). */
  startWaitingSince(startedAt: number): void {
    this.waitedMs = Math.max(0, this.now() - startedAt);
  }

  /**
   * Merges fields; a status change first moves the waiting clock. A final status never changes: a card
   * or question that returns after a stop or a failure cannot put the task back to work.
   */
  patch(fields: Partial<AgentTask>): void {
    if (fields.status !== undefined && fields.status !== this.task.status) {
      if (this.final) fields = { ...fields, status: this.task.status };
      else this.clock(fields.status);
    }
    this.task = { ...this.task, ...fields };
  }

  private clock(next: TaskStatus): void {
    const now = this.now();
    if (this.waitStart !== null) {
      this.waitedMs += now - this.waitStart;
      this.waitStart = null;
    }
    if (WAITING_STATUSES.includes(next)) this.waitStart = now;
  }

  private iso(): string {
    return new Date(this.now()).toISOString();
  }

  log(kind: LogKind, title: string, detail?: string, durationMs?: number, toolCall?: ToolCallReference): void {
    const entry = {
      id: newId(),
      at: this.iso(),
      kind,
      title,
      ...(detail === undefined ? {} : { detail }),
      ...(durationMs === undefined ? {} : { durationMs }),
      ...(toolCall === undefined ? {} : { toolCall }),
    };
    this.task = { ...this.task, logs: [...this.task.logs, entry] };
  }

  logService(title: string, detail?: string): void {
    const entry = { id: newId(), at: this.iso(), kind: "system" as const, title, ...(detail === undefined ? {} : { detail }), service: true };
    this.task = { ...this.task, logs: [...this.task.logs, entry] };
  }

  event(kind: TaskEventKind, label?: string, resource?: string): void {
    const entry = { id: newId(), kind, at: this.iso(), ...(label === undefined ? {} : { label }), ...(resource === undefined ? {} : { resource }) };
    this.task = { ...this.task, events: [...this.task.events, entry] };
  }

  emit(): void {
    this.onUpdate(this.task);
  }

  /** Work time: wall time since the start less every wait. */
  workMsNow(now = this.now()): number {
    const started = Date.parse(this.task.startedAt);
    const current = this.waitStart === null ? 0 : now - this.waitStart;
    return Math.max(0, now - started - this.waitedMs - current);
  }

  finishTiming(): void {
    const now = this.now();
    const started = Date.parse(this.task.startedAt);
    this.task = { ...this.task, finishedAt: new Date(now).toISOString(), durationMs: Math.max(0, now - started), workMs: this.workMsNow(now) };
  }
}
