// Which files are a task's own to hand on without asking: those it was given, those in its work folder, and those it wrote.
//
// Results named in the final answer are adopted, and files go to the phone without a card, only when
// they are the task's own. A file becomes its own when one of the task's successful calls created or
// changed it, unpacked it, or reported it as a file the call produced; reading or inspecting a file
// (`file_info`, `read_file`, a look at an image…) never adopts it. A moved or renamed file stays what
// it was before the move, and a deleted one is no longer the task's. Paths are compared in their
// normalised form, so "/w/x/../a.txt" is "/w/a.txt".
import { fileChangesOf } from "../changes/file-changes";
import { comparablePath, isInside } from "../paths";
import { filePathArguments } from "../registry/paths";
import type { ToolCallRecord } from "../types";

export interface OwnFilesInput {
  toolCalls: readonly ToolCallRecord[];
  /** The paths attached to the request and its amendments: given by the person. */
  attached: readonly string[];
  workspacePath?: string;
}

/** The test of one path: whether it is the task's own. */
export function ownFiles({ toolCalls, attached, workspacePath }: OwnFilesInput): (path: string) => boolean {
  // For a path a call wrote, moved or deleted, the latest such call decides.
  const decided = new Map<string, boolean>();
  const unpacked: string[] = [];
  const isOwn = (path: string): boolean => {
    const key = comparablePath(path);
    if (key === null) return false;
    if (attached.some((item) => isInside(path, item))) return true;
    if (workspacePath !== undefined && isInside(path, workspacePath)) return true;
    return decided.get(key) ?? unpacked.some((folder) => isInside(path, folder));
  };
  const decide = (path: string, own: boolean, touched: Set<string>) => {
    const key = comparablePath(path);
    if (key === null) return;
    decided.set(key, own);
    touched.add(key);
  };

  for (const record of toolCalls) {
    if (!record.result.ok) continue;
    const touched = new Set<string>();
    for (const change of fileChangesOf({ toolCalls: [record] })) {
      switch (change.kind) {
        case "created":
        case "modified":
          decide(change.path, true, touched);
          break;
        case "moved": {
          const own = change.from === undefined ? false : isOwn(change.from);
          if (change.from !== undefined) decide(change.from, false, touched);
          decide(change.path, own, touched);
          break;
        }
        case "deleted":
          decide(change.path, false, touched);
          break;
        case "unpacked":
          unpacked.push(change.path);
          break;
        default:
          // A restored file holds an earlier version: it is what it was before.
          break;
      }
    }
    // Files the call reports it produced; a path the call was given is the file it read, not one it made
    // (any text argument counts, so a tool whose path arguments are not known here adopts nothing it read).
    const texts = Object.values(record.call.args).filter((value): value is string => typeof value === "string");
    const given = new Set([...filePathArguments(record.call), ...texts].map(comparablePath));
    for (const artifact of record.result.artifacts ?? []) {
      const key = comparablePath(artifact.path);
      if (key !== null && !given.has(key) && !touched.has(key)) decide(artifact.path, true, touched);
    }
  }
  return isOwn;
}
