// What the frame and the history of a section page both read of a task: the records it wrote, how its
// undo ended, and the frame's texts; apart from both so neither imports the other for them.
import type { AgentTask } from "../../../engine/contract";
import { repliedWrites, sectionCalls } from "../../../lib/vault/undo";
import type { SectionId } from "./stores";

/** The ids a task of this section wrote, in the order written (deleted ones flagged). */
export function writtenBy(section: SectionId, task: AgentTask): { id: string; deleted: boolean }[] {
  const out = new Map<string, boolean>();
  for (const record of sectionCalls(section, task)) for (const { id, deleted } of repliedWrites(section, record.result.data)) out.set(id, deleted);
  return [...out].map(([id, deleted]) => ({ id, deleted }));
}

/** How undoing a task ended: done, failed to write, or refused because a record changed since (or its earlier version was not kept). */
export type UndoOutcome = "undone" | "failed" | "changed" | "unknown";

export function undoText(outcome: UndoOutcome, texts: { undone: string; undoFailed: string; undoChanged: string; undoUnknown: string }): string {
  return outcome === "undone" ? texts.undone : outcome === "changed" ? texts.undoChanged : outcome === "unknown" ? texts.undoUnknown : texts.undoFailed;
}

export interface FrameTexts {
  label: string;
  placeholder: string;
  placeholderShort: string;
  manualTitle: string;
  send: string;
  failed: string;
  thinking: string;
  stop: string;
  openHistory: string;
  hideReply: string;
  stopped: string;
  noCredits: string;
  topUp: string;
}

export interface ResultLine {
  id: string;
  title: string;
  line?: string;
}
