// The note in the editor: which one it is, the change not yet saved (1.5 s after the last keystroke, or at
// once before anything else happens to the notes), new notes, the trash, and the editor following the store.
import { useCallback, useEffect, useRef, useState } from "react";
import { newId } from "../../../lib/ids";
import { NOTE_BODY_MAX, NOTE_TITLE_MAX, type Note, type NotesState } from "../../../lib/notes/model";
import type { NotesVault } from "../../../lib/notes/store";
import type { Caret } from "./NoteEditor";
import type { NotesTexts } from "./note-groups";

const SAVE_MS = 1500;

export interface Editing {
  note: Note;
  /** The stored version the editor started from (0 for a new note). */
  base: number;
  isNew: boolean;
}

export interface NotesStatus {
  text: string;
  action?: () => void;
  actionLabel?: string;
}

export interface NoteEditingOptions {
  store: NotesVault;
  state: NotesState;
  /** The search's hits, or null when nothing is searched. */
  found: readonly Note[] | null;
  texts: NotesTexts;
  setStatus: (status: NotesStatus | null) => void;
  setSearch: (text: string) => void;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

export function useNoteEditing({ store, state, found, texts, setStatus, setSearch, track }: NoteEditingOptions) {
  const [editing, setEditing] = useState<Editing | null>(null);
  const [caret, setCaret] = useState<Caret | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef<Editing | null>(null);

  const flush = async (): Promise<void> => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const next = pending.current;
    pending.current = null;
    if (next === null) return;
    const note = { ...next.note, title: next.note.title.slice(0, NOTE_TITLE_MAX) };
    if (next.isNew && note.title.trim() === "" && note.body.trim() === "") return;
    try {
      const { note: saved } = await store.saveFromEditor(note, next.base);
      if (next.isNew) track?.("notes_entry", { source: "form" });
      setEditing((current) =>
        current !== null && current.note.id === saved.id
          ? { note: { ...current.note, updatedAt: saved.updatedAt }, base: saved.updatedAt, isNew: false }
          : current,
      );
      void store.sync().catch(() => undefined);
    } catch {
      setStatus({ text: texts.export.failed });
    }
  };
  useEffect(() => () => void flush(), []);

  const change = (note: Note) => {
    if (note.body.length > NOTE_BODY_MAX) {
      setStatus({ text: texts.note.tooLong });
      return;
    }
    const next = { note, base: editing?.base ?? 0, isNew: editing?.isNew ?? false };
    setEditing(next);
    pending.current = next;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => void flush(), SAVE_MS);
  };

  const select = async (id: string) => {
    await flush();
    const note = state.byId.get(id);
    setEditing(note === undefined ? null : { note, base: note.updatedAt, isNew: false });
  };

  const newNote = async () => {
    await flush();
    const note: Note = { id: newId(), updatedAt: 0, title: "", body: "", source: "form", createdAt: new Date().toISOString(), extra: {} };
    setSearch("");
    setEditing({ note, base: 0, isNew: true });
    setCaret({ line: 0 });
  };

  const trash = async (note: Note) => {
    await flush();
    if (editing?.isNew && editing.note.id === note.id) {
      setEditing(null);
      return;
    }
    await store.trash(note.id);
    void store.sync().catch(() => undefined);
    setStatus({
      text: texts.note.trashed,
      actionLabel: texts.note.restore,
      action: () =>
        void store
          .restore(note.id)
          .then(() => store.sync())
          .catch(() => undefined),
    });
    setEditing(null);
  };

  // The editor and the list's rows get callbacks that stay the same, so a keystroke in the search draws neither again.
  const latest = useRef({ change, select, trash: () => undefined as unknown });
  latest.current.change = change;
  latest.current.select = select;
  latest.current.trash = () => (editing !== null ? trash(editing.note) : undefined);
  const onChange = useCallback((note: Note) => latest.current.change(note), []);
  const onTrash = useCallback(() => void latest.current.trash(), []);
  const onSelect = useCallback((id: string) => void latest.current.select(id), []);

  const candidates = found ?? state.notes;
  const stored = editing !== null && !editing.isNew ? state.byId.get(editing.note.id) : undefined;
  // The editor shows the selected note while it exists (and, searching, is among the hits), else the first one;
  // a note changed elsewhere while the editor holds no change of its own is shown as it is now.
  useEffect(() => {
    if (editing !== null && editing.isNew) return;
    const gone =
      editing !== null && (stored === undefined || stored.trashedAt !== undefined || (found !== null && !found.some((note) => note.id === editing.note.id)));
    if (editing === null || gone) {
      if (pending.current !== null) return;
      const first = candidates[0];
      setEditing(first === undefined ? null : { note: first, base: first.updatedAt, isNew: false });
      return;
    }
    if (pending.current === null && stored !== undefined && stored.updatedAt !== editing.base)
      setEditing({ note: stored, base: stored.updatedAt, isNew: false });
  }, [state, found, editing, stored, candidates]);

  return { editing, setEditing, caret, setCaret, flush, select, newNote, onChange, onTrash, onSelect };
}
