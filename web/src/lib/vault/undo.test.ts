// Undoing a section task from what its writes kept: what it created goes, what it edited or deleted comes back,
// and nothing is touched once a record is no longer the version the task left.
import { expect, it } from "vitest";
import { planUndo, undoEntries, UNDO_BEFORE_LIMIT, type SectionUndo, type UndoPlan } from "./undo";
import type { WireRecord } from "./types";

const rec = (id: string, updatedAt: number, data: Record<string, unknown> | null = { title: id }): WireRecord => ({
  id,
  kind: "event",
  updatedAt,
  deleted: data === null,
  data,
});
const map = (...records: WireRecord[]) => new Map(records.map((record) => [record.id, record]));
const entry = (id: string, updatedAt: number, extra: Partial<SectionUndo> = {}): SectionUndo => ({
  id,
  kind: "event",
  created: false,
  updatedAt,
  deleted: false,
  ...extra,
});

it("keeps per written record whether it was created, the version left and the one before", () => {
  const before = map(rec("edited", 5, { title: "old" }), rec("gone", 3, null), rec("same", 7), rec("huge", 2, { body: "x".repeat(UNDO_BEFORE_LIMIT) }));
  const after = map(rec("edited", 9, { title: "new" }), rec("gone", 10), rec("same", 7), rec("fresh", 11), rec("huge", 12, { body: "y" }));
  const data = { written: [{ id: "edited" }, { id: "gone" }, { id: "same" }, { id: "fresh" }, { id: "huge" }, { id: "missing" }] };
  expect(undoEntries("calendar", data, before, after)).toEqual([
    entry("edited", 9, { before: { title: "old" } }),
    // A record that was a tombstone counts as created again.
    entry("gone", 10, { created: true }),
    entry("fresh", 11, { created: true }),
    // Too large to keep in the chat: the edit is recorded without its earlier version.
    entry("huge", 12),
  ]);
  // Finance replies name ids in lists; a deletion leaves a tombstone version.
  const finance = undoEntries("finance", { finance: { deleted: ["op"] } }, map(rec("op", 1, { amount: 1 })), map({ ...rec("op", 4, null), kind: "operation" }));
  expect(finance).toEqual([{ id: "op", kind: "operation", created: false, updatedAt: 4, deleted: true, before: { amount: 1 } }]);
});

it.each<[string, SectionUndo[], WireRecord[], UndoPlan]>([
  ["a created record is removed", [entry("a", 5, { created: true })], [rec("a", 5)], { kind: "ready", steps: [{ id: "a", kind: "event", action: "remove" }] }],
  [
    "an edit is written back",
    [entry("a", 5, { before: { title: "old" } })],
    [rec("a", 5)],
    { kind: "ready", steps: [{ id: "a", kind: "event", action: "restore", data: { title: "old" } }] },
  ],
  [
    "a deletion is written back",
    [entry("a", 5, { deleted: true, before: { title: "old" } })],
    [rec("a", 5, null)],
    { kind: "ready", steps: [{ id: "a", kind: "event", action: "restore", data: { title: "old" } }] },
  ],
  // Two writes of one record in a task: created by the first, so undo removes it whatever the second did.
  [
    "created then edited",
    [entry("a", 5, { created: true }), entry("a", 6, { before: { title: "first" } })],
    [rec("a", 6)],
    { kind: "ready", steps: [{ id: "a", kind: "event", action: "remove" }] },
  ],
  [
    "edited twice restores the first earlier version",
    [entry("a", 5, { before: { title: "v1" } }), entry("a", 6, { before: { title: "v2" } })],
    [rec("a", 6)],
    { kind: "ready", steps: [{ id: "a", kind: "event", action: "restore", data: { title: "v1" } }] },
  ],
  // The user (or another device) changed one record since: nothing at all is undone.
  ["edited later", [entry("a", 5, { created: true }), entry("b", 5, { before: { title: "old" } })], [rec("a", 5), rec("b", 8)], { kind: "changed" }],
  ["deleted elsewhere since", [entry("a", 5, { before: { title: "old" } })], [rec("a", 9, null)], { kind: "changed" }],
  ["not in the store any more", [entry("a", 5, { created: true })], [], { kind: "changed" }],
  ["an edit whose earlier version was not kept", [entry("a", 5)], [rec("a", 5)], { kind: "unknown" }],
])("undo plan: %s", (_, writes, records, plan) => {
  expect(planUndo(writes, map(...records))).toEqual(plan);
});
