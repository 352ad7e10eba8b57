// The file changes of a task, derived from its tool calls: the merged list, the calls that undo each change, and the chat's created files.
//
// Paths are compared in one key form: backslashes as "/", trailing slashes removed, and lower case
// only for a Windows path (drive or UNC). On Linux two names that differ in case are two files.
import { baseName } from "../paths";
import { toolFacts, type ChangeReading } from "../registry/definitions";
import type { AgentTask, ToolCall, ToolCallRecord } from "../types";

export type FileChangeKind = "created" | "modified" | "deleted" | "moved" | "restored" | "unpacked";

/** One entry of a task's list of changes. */
export interface FileChange {
  /** "<kind>:<key of the path>"; stable for a task, kept in `fileChangesReview.reverted`. */
  key: string;
  kind: FileChangeKind;
  /** The path as the tool reported it (for a move, the new path). */
  path: string;
  /** For a move, the path before it. */
  from?: string;
  backupId?: string;
  directory?: boolean;
  /** For an unpacked archive, the number of files written when known. */
  files?: number;
}

/** What the user decided about a task's changes. */
export interface FileChangesReview {
  reverted?: string[];
  confirmedAt?: string;
}

/** The fields of a task record this module reads; the stored list and the review live beside the engine's fields. */
export type TaskWithChanges = Pick<AgentTask, "toolCalls"> & {
  fileChanges?: FileChange[];
  fileChangesReview?: FileChangesReview;
};

const WINDOWS_PATH = /^(?:[A-Za-z]:[\\/]|\\\\)/;

/** The key of a path: "/" separators, no trailing slash, lower case for a Windows path only. */
export function changePathKey(path: string): string {
  let text = path.replace(/\\/g, "/");
  while (text.length > 1 && text.endsWith("/")) text = text.slice(0, -1);
  return WINDOWS_PATH.test(path) ? text.toLowerCase() : text;
}

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);
const first = (...values: unknown[]): string | null => {
  for (const value of values) {
    const found = text(value);
    if (found !== null) return found;
  }
  return null;
};
const objectOf = (value: unknown): Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
const listOf = (value: unknown): unknown[] => (Array.isArray(value) ? value : []);

interface Entry {
  kind: Exclude<FileChangeKind, "unpacked">;
  path: string;
  from?: string;
  backupId?: string;
  directory?: boolean;
}

/** Builds the list by walking the calls in order. */
class ChangeList {
  private readonly entries = new Map<string, Entry>();
  private readonly order: string[] = [];
  private unpacked: FileChange[] = [];
  private readonly createdFolders: string[] = [];

  private see(path: string): string {
    const key = changePathKey(path);
    if (!this.order.includes(key)) this.order.push(key);
    return key;
  }

  written(path: string, backupId: string | null, modifiedHint = false): void {
    const key = this.see(path);
    const entry = this.entries.get(key);
    if (entry === undefined) {
      this.entries.set(key, { kind: backupId !== null || modifiedHint ? "modified" : "created", path, ...(backupId === null ? {} : { backupId }) });
      return;
    }
    if (entry.kind === "deleted") {
      const kept = entry.backupId === undefined ? {} : { backupId: entry.backupId };
      this.entries.set(key, { kind: entry.backupId !== undefined ? "modified" : "created", path, ...kept });
      return;
    }
    this.entries.set(key, { ...entry, path });
  }

  deleted(path: string, backupId: string | null, directory: boolean): void {
    const key = changePathKey(path);
    if (this.createdFolders.some((folder) => key === folder || key.startsWith(`${folder}/`))) {
      this.unpacked = this.unpacked.filter((item) => {
        const inner = changePathKey(item.path);
        return inner !== key && !inner.startsWith(`${key}/`);
      });
      return;
    }
    this.see(path);
    const entry = this.entries.get(key);
    if (entry?.kind === "created") {
      this.entries.delete(key);
      return;
    }
    const backup = entry !== undefined && entry.kind !== "moved" && entry.backupId !== undefined ? entry.backupId : (backupId ?? undefined);
    this.entries.set(key, {
      kind: "deleted",
      path,
      ...(entry?.kind === "moved" && entry.from !== undefined ? { from: entry.from } : {}),
      ...(backup === undefined ? {} : { backupId: backup }),
      ...(directory ? { directory: true } : {}),
    });
  }

  moved(from: string, to: string, backupId: string | null): void {
    const oldKey = changePathKey(from);
    const removed = this.entries.get(oldKey);
    this.entries.delete(oldKey);
    const newKey = this.see(to);
    const earlier = this.entries.get(newKey);
    const backup = earlier?.backupId ?? backupId ?? undefined;
    const withBackup = backup === undefined ? {} : { backupId: backup };
    if (removed?.kind === "created") {
      const modified = earlier !== undefined ? earlier.kind !== "created" : backupId !== null;
      this.entries.set(newKey, { kind: modified ? "modified" : "created", path: to, ...withBackup });
      return;
    }
    this.entries.set(newKey, { kind: "moved", path: to, from: removed?.from ?? from, ...withBackup });
  }

  restored(path: string, backupId: string | null): void {
    const key = this.see(path);
    const entry = this.entries.get(key);
    const backup = entry?.backupId ?? backupId ?? undefined;
    this.entries.set(key, { kind: "restored", path, ...(backup === undefined ? {} : { backupId: backup }) });
  }

  folderCreated(path: string): void {
    this.createdFolders.push(changePathKey(path));
  }

  unpackedInto(destination: string, files: number | null): void {
    this.folderCreated(destination);
    const key = `unpacked:${changePathKey(destination)}`;
    this.unpacked = this.unpacked.filter((item) => item.key !== key);
    this.unpacked.push({ key, kind: "unpacked", path: destination, ...(files === null ? {} : { files }) });
  }

  result(): FileChange[] {
    const merged: FileChange[] = [];
    for (const key of this.order) {
      const entry = this.entries.get(key);
      if (entry === undefined) continue;
      merged.push({ key: `${entry.kind}:${key}`, ...entry });
    }
    return [...merged, ...this.unpacked];
  }
}

type Reading = (list: ChangeList, record: ToolCallRecord) => void;

/** A written path with the reply's backup: the first of the texts that names it. */
const writeFirst =
  (paths: (data: Record<string, unknown>, args: Record<string, unknown>) => unknown[], withBackup = true): Reading =>
  (list, record) => {
    const data = objectOf(record.result.data);
    const path = first(...paths(data, record.call.args));
    if (path !== null) list.written(path, withBackup ? text(data.backup_id) : null);
  };

const movedFrom =
  (from: (args: Record<string, unknown>) => unknown): Reading =>
  (list, { call, result }) => {
    const data = objectOf(result.data);
    const to = text(data.path);
    const source = text(from(call.args));
    if (to !== null && source !== null) list.moved(source, to, text(data.backup_id));
  };

/** How each reading of the tools' facts (registry/definitions.ts) puts a successful call into the list. */
const READINGS: Record<ChangeReading, Reading> = {
  written: writeFirst((data, args) => [data.path, args.path, args.to, args.destination]),
  output: writeFirst((data, args) => [data.output, args.output]),
  edited: (list, { call, result }) => {
    const data = objectOf(result.data);
    const path = first(data.path, call.args.output, call.args.path);
    if (path !== null) list.written(path, text(data.backup_id), text(call.args.output) === null);
  },
  downloaded: writeFirst((data, args) => [data.path, args.destination]),
  saved: writeFirst((data, args) => [data.saved, args.output]),
  savedOrPath: writeFirst((data, args) => [data.saved, data.path, args.output]),
  converted: writeFirst((data, args) => [data.path, args.output]),
  convertedFiles: (list, { result }) => {
    for (const path of listOf(objectOf(result.data).paths)) {
      const found = text(path);
      if (found !== null) list.written(found, null);
    }
  },
  pages: (list, { result }) => {
    const data = objectOf(result.data);
    const main = text(data.path);
    for (const item of listOf(data.paths)) {
      const path = text(item);
      if (path !== null) list.written(path, main !== null && changePathKey(path) === changePathKey(main) ? text(data.backup_id) : null);
    }
  },
  moved: movedFrom((args) => args.from),
  renamed: movedFrom((args) => args.path),
  renamedInBatch: (list, { result }) => {
    for (const item of listOf(objectOf(result.data).renamed)) {
      const pair = objectOf(item);
      const from = text(pair.from);
      const to = text(pair.to);
      if (from !== null && to !== null) list.moved(from, to, null);
    }
  },
  planMoves: (list, { result }) => {
    for (const item of listOf(objectOf(result.data).moved_files)) {
      const move = objectOf(item);
      const from = text(move.from);
      const to = text(move.to);
      if (from !== null && to !== null) list.moved(from, to, text(move.backup_id));
    }
  },
  deleted: (list, { call, result }) => {
    const data = objectOf(result.data);
    const path = first(data.deleted, call.args.path);
    if (path !== null) list.deleted(path, text(data.backup_id), data.kind === "directory");
  },
  duplicatesRemoved: (list, { result }) => {
    for (const item of listOf(objectOf(result.data).deleted_files)) {
      const removed = objectOf(item);
      const path = text(removed.path);
      if (path !== null) list.deleted(path, text(removed.backup_id), false);
    }
  },
  folder: (list, { call, result }) => {
    const path = first(objectOf(result.data).path, call.args.path);
    if (path !== null) list.folderCreated(path);
  },
  restored: (list, { call, result }) => {
    const data = objectOf(result.data);
    const path = first(data.path, call.args.path);
    if (path !== null) list.restored(path, text(data.backup_id));
  },
  unpacked: (list, { call, result }) => {
    const data = objectOf(result.data);
    const destination = first(data.destination, call.args.destination);
    if (destination !== null) list.unpackedInto(destination, typeof data.files_written === "number" ? data.files_written : null);
    for (const item of listOf(data.replaced)) {
      const replaced = objectOf(item);
      const path = text(replaced.path);
      if (path !== null) list.written(path, text(replaced.backup_id));
    }
  },
  none: () => undefined,
};

/** The task's list of changes: the stored one when it has entries, else derived from its tool calls. */
export function fileChangesOf(task: TaskWithChanges, { forSourceChecks = false }: { forSourceChecks?: boolean } = {}): FileChange[] {
  if (!forSourceChecks && Array.isArray(task.fileChanges) && task.fileChanges.length > 0) return task.fileChanges;
  const list = new ChangeList();
  for (const record of task.toolCalls ?? []) {
    if (!record?.result?.ok) continue;
    const facts = toolFacts(record.call.name);
    if (facts?.change === undefined || (forSourceChecks && facts.notOwnForCopies === true)) continue;
    READINGS[facts.change](list, record);
  }
  return list.result();
}

/** The tool calls that undo one change, in order; none when it cannot be undone. */
export function revertOperations(change: FileChange): Omit<ToolCall, "id">[] {
  switch (change.kind) {
    case "created":
      return [{ name: "delete_file", args: { path: change.path } }];
    case "modified":
    case "restored":
    case "deleted":
      return change.backupId === undefined ? [] : [{ name: "restore_file_backup", args: { backup_id: change.backupId, path: change.path } }];
    case "moved": {
      const calls: Omit<ToolCall, "id">[] = [];
      if (change.from !== undefined) calls.push({ name: "move_file", args: { from: change.path, to: change.from } });
      if (change.backupId !== undefined) calls.push({ name: "restore_file_backup", args: { backup_id: change.backupId, path: change.path } });
      return calls;
    }
    default:
      return [];
  }
}

export const canPreview = (change: FileChange) => change.kind !== "unpacked" && change.directory !== true;

/** Whether the entry can be undone now: the review is open, it is not reverted yet, and something undoes it. */
export function canRevert(change: FileChange, review: FileChangesReview | undefined): boolean {
  return review?.confirmedAt === undefined && !(review?.reverted ?? []).includes(change.key) && revertOperations(change).length > 0;
}

/** The segments of a path without trailing separators. */
function segments(path: string): string[] {
  return path.replace(/[\\/]+$/, "").split(/[\\/]/);
}

export const changeName = (change: FileChange) => baseName(change.path);

/** The folder shown beside the name: up to three segments, else "…" and the last two. */
export function changeFolder(change: FileChange): string {
  return folderOf(change.path);
}

function folderOf(path: string): string {
  const parts = segments(path);
  parts.pop();
  if (parts.length === 0) return "";
  const separator = path.includes("\\") ? "\\" : "/";
  if (parts.length === 1) return parts[0] === "" ? separator : parts[0];
  if (parts.length <= 3) return parts.join(separator);
  return `…${separator}${parts.slice(-2).join(separator)}`;
}

/** Whether a move kept its folder (a rename). */
export function isRename(change: FileChange): boolean {
  return change.kind === "moved" && change.from !== undefined && changePathKey(parentOf(change.from)) === changePathKey(parentOf(change.path));
}

function parentOf(path: string): string {
  const parts = segments(path);
  parts.pop();
  return parts.join("/");
}

/** For a move: the old name when only the name changed, else the old folder. */
export function movedFromLabel(change: FileChange): string {
  if (change.from === undefined) return "";
  return isRename(change) ? baseName(change.from) : folderOf(change.from);
}

/** The path a click on the entry opens, or none. */
export function openablePath(change: FileChange, reverted: boolean): string | null {
  if (reverted) return change.kind === "modified" || change.kind === "restored" || change.kind === "deleted" ? change.path : null;
  return change.kind === "deleted" ? null : change.path;
}

/** Whether an undo failed because another program holds the file. */
export const isLockedFailure = (result: { errorCode?: string }) => result.errorCode === "locked";

/** The files that the chat's tasks created and that still exist as created, as they were reported. */
export function chatCreatedFiles(messages: readonly { task?: TaskWithChanges | null }[]): string[] {
  const present = new Map<string, string>();
  for (const message of messages) {
    const task = message.task;
    if (task === undefined || task === null) continue;
    const reverted = new Set(task.fileChangesReview?.reverted ?? []);
    for (const change of fileChangesOf(task)) {
      if (reverted.has(change.key) || change.directory === true) continue;
      const key = changePathKey(change.path);
      if (change.kind === "created") present.set(key, change.path);
      else if (change.kind === "deleted") present.delete(key);
      else if (change.kind === "moved" && change.from !== undefined) {
        const old = changePathKey(change.from);
        if (present.has(old)) {
          present.delete(old);
          present.set(key, change.path);
        }
      }
    }
  }
  return [...present.values()];
}

export const isTerminalStatus = (status: string) => status === "completed" || status === "failed" || status === "stopped";

/**
 * The task's result files that are still there after the user's undo: a file the task made (or moved
 * or unpacked there) whose change was reverted is gone from that path, so it leaves the result list.
 */
export function resultFilesAfterUndo<T extends { path: string }>(task: TaskWithChanges, artifacts: readonly T[]): T[] {
  const reverted = new Set(task.fileChangesReview?.reverted ?? []);
  if (reverted.size === 0) return [...artifacts];
  const gone = new Set(
    fileChangesOf(task)
      .filter((change) => reverted.has(change.key) && (change.kind === "created" || change.kind === "moved" || change.kind === "unpacked"))
      .map((change) => change.path),
  );
  return artifacts.filter((artifact) => !gone.has(artifact.path));
}
