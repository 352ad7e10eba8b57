// What undoing a section task's writes needs, kept with each successful write of a section tool so a task from an
// earlier session can still be undone: per record, whether the task created it, the version it left (the
// writer's `updatedAt`, which every device and the server keep for that version) and the version before it.
//
// Undo only runs while every record is still the version the task left: an edit made later, here or on another
// device, is never wiped. Chats stored before these entries existed have none and offer open only.
import type { VaultData, WireRecord } from "./types";

export type UndoSection = "finance" | "notes" | "calendar";

export interface SectionUndo {
  id: string;
  kind: string;
  /** The record did not exist (or was deleted) before the write. */
  created: boolean;
  /** The version the write left: its `updatedAt` and whether it is a deletion. */
  updatedAt: number;
  deleted: boolean;
  /** The data before the write, for an edit or a deletion; absent when it was too large to keep. */
  before?: VaultData;
}

/** A previous version above this many characters is not kept: that write then cannot be undone later. */
export const UNDO_BEFORE_LIMIT = 20_000;

/** The ids a section tool's reply says it wrote, in the order written, deleted ones flagged. */
export function repliedWrites(section: UndoSection, data: unknown): { id: string; deleted: boolean }[] {
  const out: { id: string; deleted: boolean }[] = [];
  const reply = (typeof data === "object" && data !== null ? data : {}) as {
    finance?: Record<string, unknown>;
    written?: { id?: unknown; deleted?: unknown }[];
  };
  if (section === "finance") {
    const finance = reply.finance ?? {};
    const ids = (key: string) => (Array.isArray(finance[key]) ? (finance[key] as unknown[]).filter((id): id is string => typeof id === "string") : []);
    for (const key of ["written", "planned", "edited"]) for (const id of ids(key)) out.push({ id, deleted: false });
    for (const id of ids("deleted")) out.push({ id, deleted: true });
    if (typeof finance.account === "string") out.push({ id: finance.account, deleted: false });
  } else if (Array.isArray(reply.written)) {
    for (const item of reply.written) if (typeof item?.id === "string") out.push({ id: item.id, deleted: item.deleted === true });
  }
  return out;
}

/** The undo entries of one write: the records the reply names, compared with the store before and after it. */
export function undoEntries(
  section: UndoSection,
  data: unknown,
  before: ReadonlyMap<string, WireRecord>,
  after: ReadonlyMap<string, WireRecord>,
): SectionUndo[] {
  const entries = new Map<string, SectionUndo>();
  for (const { id } of repliedWrites(section, data)) {
    const now = after.get(id);
    const old = before.get(id);
    // Unchanged by this call (named again, or the write did not land): nothing to undo for it here.
    if (now === undefined || (old !== undefined && old.updatedAt === now.updatedAt && old.deleted === now.deleted)) continue;
    const created = old === undefined || old.deleted || old.data === null;
    const kept = !created && JSON.stringify(old.data).length <= UNDO_BEFORE_LIMIT ? { before: old.data as VaultData } : {};
    entries.set(id, { id, kind: now.kind, created, updatedAt: now.updatedAt, deleted: now.deleted, ...kept });
  }
  return [...entries.values()];
}

export type UndoStep = { id: string; kind: string; action: "remove" } | { id: string; kind: string; action: "restore"; data: VaultData };

export type UndoPlan = { kind: "ready"; steps: UndoStep[] } | { kind: "changed" } | { kind: "unknown" };

/**
 * How to undo a task from its writes' entries (in the order written) against the records now: remove what it
 * created, restore what it edited or deleted. "changed" when a record is no longer the version the task left;
 * "unknown" when a record's earlier version was not kept.
 */
export function planUndo(writes: readonly SectionUndo[], records: ReadonlyMap<string, WireRecord>): UndoPlan {
  const first = new Map<string, SectionUndo>();
  const last = new Map<string, SectionUndo>();
  for (const entry of writes) {
    if (!first.has(entry.id)) first.set(entry.id, entry);
    last.set(entry.id, entry);
  }
  const steps: UndoStep[] = [];
  for (const [id, earliest] of first) {
    const left = last.get(id)!;
    const now = records.get(id);
    if (now === undefined || now.updatedAt !== left.updatedAt || now.deleted !== left.deleted) return { kind: "changed" };
    if (earliest.created) {
      if (!now.deleted) steps.push({ id, kind: now.kind, action: "remove" });
    } else if (earliest.before === undefined) return { kind: "unknown" };
    else steps.push({ id, kind: now.kind, action: "restore", data: earliest.before });
  }
  return { kind: "ready", steps };
}

/** The part of a task record undo reads: its tool calls and their results. */
export interface UndoTask {
  toolCalls: readonly { call: { name: string }; result: { ok: boolean; data?: unknown; undo?: SectionUndo[] } }[];
}

/** A task's successful calls of a section's tools, in the order made. */
export const sectionCalls = (section: UndoSection, task: UndoTask) =>
  task.toolCalls.filter((record) => record.result.ok && record.call.name.startsWith(`${section}_`));

/**
 * The undo entries of every write of a task, in the order written; null when a record it wrote has none (a task
 * stored before they were kept).
 */
export function taskUndo(section: UndoSection, task: UndoTask): SectionUndo[] | null {
  const entries = sectionCalls(section, task).flatMap((record) => record.result.undo ?? []);
  const covered = new Set(entries.map((entry) => entry.id));
  const written = sectionCalls(section, task).flatMap((record) => repliedWrites(section, record.result.data));
  return entries.length > 0 && written.every((item) => covered.has(item.id)) ? entries : null;
}
