// Which files are a task's own to hand on without asking: those it was given, those in its work folder, and those it wrote.
//
// Results named in the final answer are adopted, and files go to the phone without a card, only when
// they are the task's own. A file becomes its own when one of the task's successful calls created or
// changed it, unpacked it, or reported it as a file the call produced; reading or inspecting a file
// (`file_info`, `read_file`, a look at an image…) never adopts it. A moved or renamed file stays what
// it was before the move, and a deleted one is no longer the task's. Paths are compared in their
// normalised form, so "/w/x/../a.txt" is "/w/a.txt".
//
// Ownership follows the content: a call that writes from a file that is not the task's own (a copy,
// an archive, a conversion, an extraction, pages cut out, a save under another name, an edit of the
// file itself) makes nothing of the task's own, wherever it writes, the work folder and an attached
// folder included. What a call reads and writes is taken from its tool's path arguments (the core's
// manifest, the engine's table for its own tools), so a tool added later follows the same rule, and
// from the files its reply says it read (`read_from`: the file an open document came from, which a
// live office save writes out under another name).
//
// A shell command may read any file and write anywhere, and nothing tells which: after one that may
// have changed files, no file is the task's own any longer (the work folder's included) but those the
// person gave, until a later call writes it.
import { commandMayHaveChangedFiles } from "../changes/commands";
import { fileChangesOf } from "../changes/file-changes";
import { comparablePath, isInside } from "../paths";
import { filePathArguments, pathArguments, pathValues } from "../registry/paths";
import type { ToolCallRecord } from "../types";

export interface OwnFilesInput {
  toolCalls: readonly ToolCallRecord[];
  /** The paths attached to the request and its amendments: given by the person. */
  attached: readonly string[];
  workspacePath?: string;
}

/** What one call decided about a path and everything below it: own or not, or nothing (undefined). */
type Decision = (key: string) => boolean | undefined;

const below = (key: string, folder: string) => key === folder || key.startsWith(folder === "/" ? "/" : `${folder}/`);

/** The test of one path: whether it is the task's own. */
export function ownFiles({ toolCalls, attached, workspacePath }: OwnFilesInput): (path: string) => boolean {
  // Later decisions hide earlier ones; a path no call decided is own when given or in the work folder.
  const decisions: Decision[] = [];
  const ownAt = (key: string, count: number): boolean => {
    for (let index = count - 1; index >= 0; index -= 1) {
      const decided = decisions[index](key);
      if (decided !== undefined) return decided;
    }
    if (attached.some((item) => isInside(key, item))) return true;
    return workspacePath !== undefined && isInside(key, workspacePath);
  };
  const isOwn = (path: string): boolean => {
    const key = comparablePath(path);
    return key !== null && ownAt(key, decisions.length);
  };

  for (const record of toolCalls) {
    if (commandMayHaveChangedFiles(record)) {
      const count = decisions.length;
      decisions.push((key) => (ownAt(key, count) && !attached.some((item) => isInside(key, item)) ? false : undefined));
      continue;
    }
    if (!record.result.ok) continue;
    const before = decisions.length;
    const ownBefore = (path: string) => {
      const key = comparablePath(path);
      return key !== null && ownAt(key, before);
    };
    const changes = fileChangesOf({ toolCalls: [record] });
    const produced = producedFiles(record, changes);
    // The content a call writes from: what it reads, a written argument it did not write to (the file
    // an edit saved under another name, the document pages were cut from), and a file it changed in place.
    const arguments_ = pathArguments(record.call.name);
    const readPaths = arguments_.filter((argument) => argument.use === "read").flatMap((argument) => pathValues(argument, record.call.args));
    const writePaths = arguments_.filter((argument) => argument.use === "write").flatMap((argument) => pathValues(argument, record.call.args));
    const touched = [...changes.flatMap((change) => [change.path, ...(change.from === undefined ? [] : [change.from])]), ...produced]
      .map(comparablePath)
      .filter((key): key is string => key !== null);
    const untouched = writePaths.filter((path) => {
      const key = comparablePath(path);
      return key === null || !touched.some((written) => below(written, key) || below(key, written));
    });
    const changedInPlace = changes.filter((change) => change.kind === "modified").map((change) => change.path);
    const sources = [...readPaths, ...untouched, ...changedInPlace, ...reportedSources(record)];
    const fromOthers = sources.some((path) => !ownBefore(path));

    const decide = (path: string, own: boolean) => {
      const folder = comparablePath(path);
      if (folder !== null) decisions.push((key) => (below(key, folder) ? own : undefined));
    };
    if (fromOthers && writePaths.length + produced.length + changes.length > 0) {
      // Nothing the call wrote is the task's own: every path it was asked to write, and what it reports.
      for (const path of [...writePaths, ...changes.flatMap((change) => [change.path]), ...produced]) decide(path, false);
      continue;
    }
    for (const change of changes) {
      switch (change.kind) {
        case "created":
        case "modified":
        case "unpacked":
          decide(change.path, true);
          break;
        case "moved": {
          const to = comparablePath(change.path);
          const from = change.from === undefined ? null : comparablePath(change.from);
          if (change.from !== undefined) decide(change.from, false);
          // What lies under the new path is what lay under the old one before the move.
          if (to !== null) decisions.push((key) => (below(key, to) ? from !== null && ownAt(from + key.slice(to.length), before) : undefined));
          break;
        }
        case "deleted":
          decide(change.path, false);
          break;
        default:
          // A restored file holds an earlier version: it is what it was before.
          break;
      }
    }
    for (const path of produced) decide(path, true);
  }
  return isOwn;
}

/**
 * Files the call reports it produced beyond its list of changes; a path the call was given is the file
 * it read, not one it made (any text argument counts, so a tool whose path arguments are not known here
 * adopts nothing it read).
 */
function producedFiles(record: ToolCallRecord, changes: readonly { path: string; from?: string }[]): string[] {
  const texts = Object.values(record.call.args).filter((value): value is string => typeof value === "string");
  const given = new Set([...filePathArguments(record.call), ...texts].map(comparablePath));
  const changed = new Set(changes.flatMap((change) => [change.path, ...(change.from === undefined ? [] : [change.from])]).map(comparablePath));
  return (record.result.artifacts ?? [])
    .map((artifact) => artifact.path)
    .filter((path) => {
      const key = comparablePath(path);
      return key !== null && !given.has(key) && !changed.has(key);
    });
}

/** The files the call's reply says it read what it wrote from, where no path argument names them. */
function reportedSources(record: ToolCallRecord): string[] {
  const data = record.result.data;
  const value = typeof data === "object" && data !== null ? (data as Record<string, unknown>).read_from : undefined;
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string" && item.trim() !== "") : [];
}
