// The file changes of a task, derived from its tool calls: the merged list, the calls that undo each change, and the chat's created files.
//
// Paths are compared in one key form: backslashes as "/", trailing slashes removed, and lower case
// only for a Windows path (drive or UNC). On Linux two names that differ in case are two files.
import { baseName } from "../paths";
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

const WRITERS = new Set(["write_file", "copy_file", "create_docx", "create_xlsx", "create_archive", "csv_write", "xlsx_edit", "docx_edit"]);
const QUERY_WRITERS = new Set(["table_query_to_xlsx", "csv_to_xlsx", "duplicates_report"]);
const SOURCE_CHECK_SKIPPED = new Set(["edit_file", "browser_download", "video_render"]);

function applyCall(list: ChangeList, record: ToolCallRecord): void {
  const { name, args } = record.call;
  const data = objectOf(record.result.data);
  const backup = text(data.backup_id);
  const write = (path: string | null, withBackup = true, hint = false) => {
    if (path !== null) list.written(path, withBackup ? backup : null, hint);
  };
  if (WRITERS.has(name)) return write(first(data.path, args.path, args.to, args.destination));
  if (QUERY_WRITERS.has(name)) return write(first(data.output, args.output));
  switch (name) {
    case "edit_file":
      return write(first(data.path, args.output, args.path), true, text(args.output) === null);
    case "browser_download":
    case "email_get_attachment":
      return write(first(data.path, args.destination));
    case "video_render":
      return write(first(data.output, args.output));
    case "excel_save":
      return write(first(data.saved, args.output));
    case "word_save":
    case "word_compare":
      return write(first(data.saved, data.path, args.output));
    case "convert_document":
      return write(first(data.path, args.output));
    case "convert_file":
      for (const path of listOf(data.paths)) write(text(path), false);
      return;
    case "pdf_pages": {
      const main = text(data.path);
      for (const item of listOf(data.paths)) {
        const path = text(item);
        if (path !== null) list.written(path, main !== null && changePathKey(path) === changePathKey(main) ? backup : null);
      }
      return;
    }
    case "move_file":
    case "rename_file": {
      const to = text(data.path);
      const from = text(name === "move_file" ? args.from : args.path);
      if (to !== null && from !== null) list.moved(from, to, backup);
      return;
    }
    case "batch_rename":
      for (const item of listOf(data.renamed)) {
        const pair = objectOf(item);
        const from = text(pair.from);
        const to = text(pair.to);
        if (from !== null && to !== null) list.moved(from, to, null);
      }
      return;
    case "apply_file_plan":
      for (const item of listOf(data.moved_files)) {
        const move = objectOf(item);
        const from = text(move.from);
        const to = text(move.to);
        if (from !== null && to !== null) list.moved(from, to, text(move.backup_id));
      }
      return;
    case "delete_file": {
      const path = first(data.deleted, args.path);
      if (path !== null) list.deleted(path, backup, data.kind === "directory");
      return;
    }
    case "remove_duplicates":
      for (const item of listOf(data.deleted_files)) {
        const removed = objectOf(item);
        const path = text(removed.path);
        if (path !== null) list.deleted(path, text(removed.backup_id), false);
      }
      return;
    case "create_directory": {
      const path = first(data.path, args.path);
      if (path !== null) list.folderCreated(path);
      return;
    }
    case "restore_file_backup": {
      const path = first(data.path, args.path);
      if (path !== null) list.restored(path, backup);
      return;
    }
    case "extract_archive": {
      const destination = first(data.destination, args.destination);
      if (destination !== null) list.unpackedInto(destination, typeof data.files_written === "number" ? data.files_written : null);
      for (const item of listOf(data.replaced)) {
        const replaced = objectOf(item);
        const path = text(replaced.path);
        if (path !== null) list.written(path, text(replaced.backup_id));
      }
      return;
    }
    default:
      return;
  }
}

/** The task's list of changes: the stored one when it has entries, else derived from its tool calls. */
export function fileChangesOf(task: TaskWithChanges, { forSourceChecks = false }: { forSourceChecks?: boolean } = {}): FileChange[] {
  if (!forSourceChecks && Array.isArray(task.fileChanges) && task.fileChanges.length > 0) return task.fileChanges;
  const list = new ChangeList();
  for (const record of task.toolCalls ?? []) {
    if (!record?.result?.ok) continue;
    if (forSourceChecks && SOURCE_CHECK_SKIPPED.has(record.call.name)) continue;
    applyCall(list, record);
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
