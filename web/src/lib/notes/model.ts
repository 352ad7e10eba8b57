// Notes: the record, the state, display titles, the line grammar of check lists, appending and checking items.
import type { VaultData, WireRecord } from "../vault/types";
import { itemKey } from "./stem";

export const NOTE_TITLE_MAX = 200;
export const NOTE_BODY_MAX = 20_000;
export const NOTES_MAX = 5000;
export const TRASH_DAYS = 30;

export interface Note {
  id: string;
  updatedAt: number;
  title: string;
  body: string;
  pinned?: boolean;
  trashedAt?: string;
  source: "form" | "agent" | "voice";
  createdAt: string;
  op?: string;
  /** Keys this client does not know, written back unchanged. */
  extra: VaultData;
}

const KNOWN = new Set(["title", "body", "pinned", "trashedAt", "source", "createdAt", "op"]);

export function readNote(record: WireRecord): Note | null {
  if (record.deleted || record.kind !== "note" || record.data === null || typeof record.data.body !== "string") return null;
  const data = record.data;
  const extra: VaultData = {};
  for (const [key, value] of Object.entries(data)) if (!KNOWN.has(key)) extra[key] = value;
  const note: Note = {
    id: record.id,
    updatedAt: record.updatedAt,
    title: typeof data.title === "string" ? data.title : "",
    body: data.body as string,
    source: data.source === "agent" || data.source === "voice" ? data.source : "form",
    createdAt: typeof data.createdAt === "string" ? data.createdAt : new Date(record.updatedAt).toISOString(),
    extra,
  };
  if (data.pinned === true) note.pinned = true;
  if (typeof data.trashedAt === "string") note.trashedAt = data.trashedAt;
  if (typeof data.op === "string") note.op = data.op;
  return note;
}

export function serializeNote(note: Note): VaultData {
  return {
    ...note.extra,
    title: note.title,
    body: note.body,
    ...(note.pinned ? { pinned: true } : {}),
    ...(note.trashedAt !== undefined ? { trashedAt: note.trashedAt } : {}),
    source: note.source,
    createdAt: note.createdAt,
    ...(note.op !== undefined ? { op: note.op } : {}),
  };
}

export interface NotesState {
  notes: Note[];
  trashed: Note[];
  byId: Map<string, Note>;
}

// Records are replaced on every change, never changed in place: the state is built again at every change of
// the store (and several times during a long first pull), so each record is read into a note only once.
const readCache = new WeakMap<WireRecord, Note | null>();

function readOnce(record: WireRecord): Note | null {
  let note = readCache.get(record);
  if (note === undefined) {
    note = readNote(record);
    readCache.set(record, note);
  }
  return note;
}

export function buildNotesState(records: Iterable<WireRecord>): NotesState {
  const all: Note[] = [];
  for (const record of records) {
    const note = readOnce(record);
    if (note !== null) all.push(note);
  }
  const byIdAsc = (a: Note, b: Note) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);
  const notes = all
    .filter((note) => note.trashedAt === undefined)
    .sort((a, b) => Number(b.pinned === true) - Number(a.pinned === true) || b.updatedAt - a.updatedAt || byIdAsc(a, b));
  const trashed = all
    .filter((note) => note.trashedAt !== undefined)
    .sort((a, b) => (a.trashedAt! < b.trashedAt! ? 1 : a.trashedAt! > b.trashedAt! ? -1 : byIdAsc(a, b)));
  return { notes, trashed, byId: new Map(all.map((note) => [note.id, note])) };
}

// ---- Titles and lines --------------------------------------------------------------------------------

const MARKS = /^\s*(?:#{1,6}\s+)?(?:>\s*)?(?:(?:[-*+]|\d+[.)])\s+)?(?:\[[ xX]\]\s*)?/;

/** The trimmed title, else the first non-empty body line without its heading, quote, list and check marks. */
export function noteTitle(note: Pick<Note, "title" | "body">): string {
  const title = note.title.trim();
  if (title !== "") return title;
  for (const line of note.body.split("\n")) {
    const text = line.replace(MARKS, "").trim();
    if (text !== "") return text.slice(0, NOTE_TITLE_MAX);
  }
  return "";
}

export type Line =
  | { kind: "check"; marker: string; done: boolean; text: string; indent: string }
  | { kind: "bullet"; marker: string; text: string; indent: string }
  | { kind: "text"; text: string };

const CHECK = /^(\s*)([-*+])\s+\[([ xX])\]\s*(.*)$/;
const BULLET = /^(\s*)([-*+])\s+(\S.*)$/;

export function parseLine(line: string): Line {
  const check = CHECK.exec(line);
  if (check !== null) return { kind: "check", indent: check[1], marker: check[2], done: check[3] !== " ", text: check[4] };
  const bullet = BULLET.exec(line);
  if (bullet !== null) return { kind: "bullet", indent: bullet[1], marker: bullet[2], text: bullet[3] };
  return { kind: "text", text: line };
}

export const checkLine = (item: { indent?: string; marker: string; done: boolean; text: string }) =>
  `${item.indent ?? ""}${item.marker} [${item.done ? "x" : " "}] ${item.text}`;

/** Done and all check items, or null when the body has none. */
export function noteProgress(body: string): { done: number; total: number } | null {
  let done = 0;
  let total = 0;
  for (const line of body.split("\n")) {
    const parsed = parseLine(line);
    if (parsed.kind !== "check") continue;
    total += 1;
    if (parsed.done) done += 1;
  }
  return total === 0 ? null : { done, total };
}

const withoutMarks = (text: string) =>
  text
    .replace(/^\s*(?:[-*+]|\d+[.)])\s+/, "")
    .replace(/^\[[ xX]\]\s*/, "")
    .trim();
const normal = (text: string) => text.toLowerCase().replace(/ё/g, "е").replace(/\s+/g, " ").trim();

export interface AppendResult {
  body: string;
  added: string[];
  skipped: string[];
  unchecked: string[];
}

/** Appends `text` to a note: a paragraph after plain text, list items (known ones reopened or skipped) after a list. */
export function appendToNote(body: string, text: string): AppendResult {
  const lines = body.split("\n");
  let last = lines.length - 1;
  while (last >= 0 && lines[last].trim() === "") last -= 1;
  const lastLine = last >= 0 ? parseLine(lines[last]) : null;
  if (lastLine === null || lastLine.kind === "text") {
    const trimmed = text.trim();
    if (trimmed === "") return { body, added: [], skipped: [], unchecked: [] };
    const kept = lines.slice(0, last + 1);
    return { body: [...kept, trimmed].join("\n"), added: [trimmed], skipped: [], unchecked: [] };
  }
  const existing = new Map<string, number>();
  lines.forEach((line, index) => {
    const parsed = parseLine(line);
    if (parsed.kind === "check" || parsed.kind === "bullet") existing.set(itemKey(parsed.text), index);
  });
  const added: string[] = [];
  const skipped: string[] = [];
  const unchecked: string[] = [];
  const seen = new Set<string>();
  const inserted: string[] = [];
  for (const raw of text.split("\n")) {
    const candidate = withoutMarks(raw);
    if (candidate === "") continue;
    const key = itemKey(candidate);
    if (seen.has(key)) continue;
    seen.add(key);
    const index = existing.get(key);
    if (index !== undefined) {
      const parsed = parseLine(lines[index]);
      if (parsed.kind === "check" && parsed.done) {
        lines[index] = checkLine({ ...parsed, done: false });
        unchecked.push(parsed.text);
      } else skipped.push(parsed.kind === "text" ? candidate : parsed.text);
      continue;
    }
    inserted.push(
      lastLine.kind === "check"
        ? checkLine({ indent: lastLine.indent, marker: lastLine.marker, done: false, text: candidate })
        : `${lastLine.indent}${lastLine.marker} ${candidate}`,
    );
    added.push(candidate);
  }
  lines.splice(last + 1, 0, ...inserted);
  return { body: lines.join("\n"), added, skipped, unchecked };
}

/** Sets one check item done or open, found by its text; an error text when it is missing, empty or ambiguous. */
export function checkItem(body: string, item: string, done: boolean): { body: string; item: string } | { error: string } {
  const lines = body.split("\n");
  const items = lines.map((line, index) => ({ index, parsed: parseLine(line) })).filter((entry) => entry.parsed.kind === "check") as {
    index: number;
    parsed: Extract<Line, { kind: "check" }>;
  }[];
  if (items.length === 0) return { error: "В заметке нет пунктов с отметкой" };
  const query = withoutMarks(item);
  if (query === "") return { error: "Пустой пункт: назови его текст" };
  const matchers: ((text: string) => boolean)[] = [
    (text) => normal(text) === normal(query),
    (text) => itemKey(text) === itemKey(query),
    (text) => normal(text).includes(normal(query)),
  ];
  for (const matcher of matchers) {
    const hits = items.filter((entry) => matcher(entry.parsed.text));
    if (hits.length === 1) {
      lines[hits[0].index] = checkLine({ ...hits[0].parsed, done });
      return { body: lines.join("\n"), item: hits[0].parsed.text };
    }
    if (hits.length > 1) return { error: `Пункту «${item}» подходят несколько: ${hits.map((hit) => `«${hit.parsed.text}»`).join(", ")} — назови точнее` };
  }
  return { error: `Пункта «${item}» в заметке нет. Пункты: ${items.map((entry) => `«${entry.parsed.text}»`).join(", ")}` };
}
