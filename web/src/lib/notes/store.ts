// The notes store: the vault's replication with the notes state, the trash, and copies that keep a lost text.
import { VaultSync, type VaultSyncOptions } from "../vault/sync";
import type { QueuedChange, WireRecord } from "../vault/types";
import { newId } from "../ids";
import { buildNotesState, noteTitle, readNote, serializeNote, NOTE_TITLE_MAX, TRASH_DAYS, type Note, type NotesState } from "./model";

const COPY_SUFFIX = " (копия с этого устройства)";
const OTHER_SUFFIX = " (другая версия)";
const DAY_MS = 86_400_000;

const copyTitle = (title: string, suffix: string) => `${title.slice(0, NOTE_TITLE_MAX - suffix.length)}${suffix}`;

export class NotesVault extends VaultSync {
  private cached: { version: number; state: NotesState } | null = null;
  private readonly makeId: () => string;

  constructor(options: Omit<VaultSyncOptions, "onSuperseded" | "keepsLost"> & { newId?: () => string }) {
    super({ batchLimit: 50, batchBytes: 900_000, ...options, keepsLost: false });
    this.makeId = options.newId ?? newId;
    this.onSuperseded = (change, record) => this.keepCopy(change, record);
  }

  get state(): NotesState {
    if (this.cached === null || this.cached.version !== this.version) this.cached = { version: this.version, state: buildNotesState(this.records.values()) };
    return this.cached.state;
  }

  async put(note: Note): Promise<Note> {
    await this.load();
    const written = { ...note, updatedAt: this.nextTime(note.id) };
    await this.writeRecord(note.id, "note", written.updatedAt, serializeNote(written));
    return written;
  }

  async trash(id: string): Promise<Note | null> {
    await this.load();
    const note = this.state.byId.get(id);
    if (note === undefined) return null;
    if (note.trashedAt !== undefined) return note;
    return this.put({ ...note, trashedAt: new Date(this.now()).toISOString() });
  }

  async restore(id: string): Promise<Note | null> {
    await this.load();
    const note = this.state.byId.get(id);
    if (note === undefined) return null;
    const { trashedAt: _dropped, ...rest } = note;
    void _dropped;
    return this.put(rest);
  }

  /** Deletes the notes trashed 30 days ago or more; how many. */
  async purgeOld(now: number = this.now()): Promise<number> {
    await this.load();
    const old = this.state.trashed.filter((note) => {
      const at = Date.parse(note.trashedAt!);
      return Number.isFinite(at) && now - at >= TRASH_DAYS * DAY_MS;
    });
    for (const note of old) await this.remove(note.id, "note");
    return old.length;
  }

  /**
   * The server superseded a local write: the local text becomes a copy note unless the server kept the
   * same text. A copy that cannot be written stays among the lost changes.
   */
  async keepCopy(change: QueuedChange, server: WireRecord): Promise<void> {
    if (change.deleted === true || change.data === undefined) return;
    const local = readNote({ id: change.id, kind: "note", updatedAt: change.updatedAt, deleted: false, data: change.data });
    if (local === null || local.trashedAt !== undefined) return;
    const theirs = readNote(server);
    if (theirs !== null && theirs.body === local.body && noteTitle(theirs) === noteTitle(local)) return;
    try {
      await this.put({
        ...local,
        id: this.makeId(),
        title: copyTitle(noteTitle(local), COPY_SUFFIX),
        createdAt: new Date(this.now()).toISOString(),
        op: undefined,
      });
    } catch {
      this.keepLostChange(change);
    }
  }

  /**
   * Saves the editor's text. When the stored note changed since the editor opened it (`base`), the user's
   * text still wins and the other version is kept as a copy note; if that copy cannot be written, it is
   * kept among the lost changes instead of vanishing.
   */
  async saveFromEditor(edited: Note, base: number): Promise<{ note: Note; copy: Note | null }> {
    await this.load();
    const stored = this.state.byId.get(edited.id);
    let copy: Note | null = null;
    if (
      stored !== undefined &&
      stored.updatedAt !== base &&
      stored.updatedAt !== 0 &&
      (stored.body !== edited.body || noteTitle(stored) !== noteTitle(edited))
    ) {
      const other: Note = {
        ...stored,
        id: this.makeId(),
        title: copyTitle(noteTitle(stored), OTHER_SUFFIX),
        createdAt: new Date(this.now()).toISOString(),
        op: undefined,
      };
      try {
        copy = await this.put(other);
      } catch {
        this.keepLostChange({ id: stored.id, kind: "note", updatedAt: stored.updatedAt, data: serializeNote(stored), baseRev: 0 });
      }
    }
    const note = await this.put({ ...edited, ...(stored?.extra ? { extra: { ...stored.extra, ...edited.extra } } : {}) });
    return { note, copy };
  }
}
