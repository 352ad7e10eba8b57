// `VaultSync`: the replication every personal section and the engine's own stores share — a local copy,
// a queue of local changes pushed to the section's backend paths, and a pull of what other devices changed.
//
// Everything runs on the page's one script thread; the awaits interleave. A push reply is applied only
// to changes still queued with the `updatedAt` that was sent, so an edit made while a request is in
// flight is never lost by the reply; a pulled record never overwrites a newer queued change (except a
// deletion on the server). Where the server's answer would otherwise lose data silently, the store
// keeps it: a change edited during its push is rebased on the revision the push got; a change the reply
// leaves out stays queued; a change the server refuses stays visible; a change that loses to another
// device's version is kept in `lost` until the user restores or drops it.
import {
  VaultConflictError,
  VaultIncompleteError,
  VaultNotSavedError,
  VaultRefusedError,
  errorMessage,
  type LostChange,
  type QueuedChange,
  type Snapshot,
  type VaultData,
  type VaultStorage,
  type VaultTransport,
  type WireRecord,
} from "./types";

export const PULL_PAGE = 500;
const NOTIFY_EVERY_MS = 200;
const DEFAULT_BATCH = 200;
const LOST_KEPT = 200;

/** Resolves after the page has had a chance to draw (a frame, or 100 ms when frames do not come; at once outside a page). */
export function yieldToPage(): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      resolve();
    };
    const frames = typeof requestAnimationFrame === "function" && typeof document !== "undefined";
    const timer = setTimeout(done, frames ? 100 : 0);
    if (frames) requestAnimationFrame(() => setTimeout(done, 0));
  });
}

export interface SupersededNotice {
  at: number;
  /** True when every superseded record was deleted on the server. */
  deleted: boolean;
  ids: string[];
}

export interface RefusedNotice {
  at: number;
  ids: string[];
  status: string;
}

export interface VaultSyncOptions {
  userId: string;
  transport: VaultTransport;
  storage: VaultStorage;
  now?: () => number;
  batchLimit?: number;
  batchBytes?: number;
  /** Called for every own change the server superseded, with the server's record; exceptions are ignored. */
  onSuperseded?: (change: QueuedChange, record: WireRecord) => void | Promise<void>;
  /** Whether superseded changes go to the `lost` list by themselves (notes keep a copy note instead). */
  keepsLost?: boolean;
  /** Awaited before the copy of a finished pull is written: a page passes `yieldToPage` to draw first. */
  beforePullSave?: () => Promise<void>;
}

interface Captured {
  record: WireRecord | undefined;
  queued: QueuedChange | undefined;
}

/** UTF-8 length of a text without encoding it. */
export function utf8Length(text: string): number {
  let bytes = 0;
  for (let index = 0; index < text.length; index += 1) {
    const unit = text.charCodeAt(index);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && index + 1 < text.length) {
      const next = text.charCodeAt(index + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        index += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

/** A wire record as the server sent it, or null when it is not one. */
export function readWireRecord(value: unknown): WireRecord | null {
  if (!isObject(value) || typeof value.id !== "string" || value.id === "" || typeof value.kind !== "string") return null;
  const deleted = value.deleted === true;
  const updatedAt = typeof value.updatedAt === "number" && Number.isFinite(value.updatedAt) ? value.updatedAt : 0;
  const record: WireRecord = { id: value.id, kind: value.kind, updatedAt, deleted, data: deleted || !isObject(value.data) ? null : (value.data as VaultData) };
  if (typeof value.rev === "number" && Number.isFinite(value.rev)) record.rev = value.rev;
  return record;
}

/** Equal JSON values, object keys in any order. */
function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (Array.isArray(a)) return Array.isArray(b) && a.length === b.length && a.every((item, index) => sameValue(item, b[index]));
  if (!isObject(a) || !isObject(b) || Array.isArray(b)) return false;
  const keys = Object.keys(a).filter((key) => a[key] !== undefined);
  const other = Object.keys(b).filter((key) => b[key] !== undefined);
  return keys.length === other.length && keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && sameValue(a[key], b[key]));
}

/** Whether the server's record holds what the own change says (the same deletion, or the same data). */
export function sameContent(change: QueuedChange, record: WireRecord): boolean {
  if (change.deleted === true || record.deleted) return change.deleted === true && record.deleted;
  return change.kind === record.kind && sameValue(change.data ?? null, record.data);
}

export class VaultSync {
  readonly userId: string;
  readonly transport: VaultTransport;
  readonly storage: VaultStorage;
  readonly now: () => number;
  readonly batchLimit: number;
  readonly batchBytes: number;
  onSuperseded: VaultSyncOptions["onSuperseded"];
  private readonly keepsLost: boolean;
  private readonly beforePullSave: (() => Promise<void>) | undefined;

  records = new Map<string, WireRecord>();
  queue = new Map<string, QueuedChange>();
  rejected = new Map<string, { change: QueuedChange; status: string }>();
  conflicts = new Map<string, number>();
  erasedSeen = false;
  floor: number | null = null;
  rev = 0;
  dirty = new Set<string>();
  fullSave = false;
  version = 0;
  loaded = false;
  lastError: unknown = null;
  /** Own changes that lost, kept for the user (restore or drop). */
  lost: LostChange[] = [];

  private readonly listeners = new Set<() => void>();
  private running: Promise<void> | null = null;
  private again = false;
  private notice: SupersededNotice | null = null;
  private refusedNotice: RefusedNotice | null = null;
  private capture: Map<string, Captured> | null = null;
  /** The own changes of the write-through whose sync is running: it answers for them itself. */
  private through: Map<string, number> | null = null;
  /** Non-applied statuses the pushes gave, by id and sent `updatedAt`, since the write-through began. */
  private statusSeen = new Map<string, { updatedAt: number; status: string }>();
  private loading: Promise<void> | null = null;
  /** Where the next pull starts at the latest: a pull in flight when a refused change was forgotten ends past it. */
  private rewind: number | null = null;
  private saveChain: Promise<void> = Promise.resolve();

  constructor(options: VaultSyncOptions) {
    this.userId = options.userId;
    this.transport = options.transport;
    this.storage = options.storage;
    this.now = options.now ?? (() => Date.now());
    this.batchLimit = Math.max(1, Math.floor(options.batchLimit ?? DEFAULT_BATCH) || 1);
    this.batchBytes = options.batchBytes ?? Number.POSITIVE_INFINITY;
    this.onSuperseded = options.onSuperseded;
    this.keepsLost = options.keepsLost ?? true;
    this.beforePullSave = options.beforePullSave;
  }

  // ---- Reading -------------------------------------------------------------------------------------

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected notify(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  get supersededNotice(): SupersededNotice | null {
    return this.notice;
  }

  dismissSuperseded(): void {
    if (this.notice === null) return;
    this.notice = null;
    this.notify();
  }

  /** Changes the server refused outright since the user last looked. */
  get refused(): RefusedNotice | null {
    return this.refusedNotice;
  }

  dismissRefused(): void {
    if (this.refusedNotice === null) return;
    this.refusedNotice = null;
    this.notify();
  }

  get pending(): number {
    return this.queue.size;
  }

  /** Changes that exist only on this computer: those queued and the lost ones (refused or superseded) not queued again. */
  get unsent(): number {
    return this.queue.size + new Set(this.lost.filter((entry) => !this.queue.has(entry.id)).map((entry) => entry.id)).size;
  }

  get syncing(): boolean {
    return this.running !== null;
  }

  liveRecords(): WireRecord[] {
    return [...this.records.values()].filter((record) => !record.deleted);
  }

  baseRevOf(id: string): number {
    return this.queue.get(id)?.baseRev ?? this.records.get(id)?.rev ?? 0;
  }

  /** The clock, or one more than the newest `updatedAt` of the id's record and queued change. */
  nextTime(id: string): number {
    const known = Math.max(this.records.get(id)?.updatedAt ?? 0, this.queue.get(id)?.updatedAt ?? 0);
    return Math.max(this.now(), known + 1);
  }

  // ---- Loading and saving -----------------------------------------------------------------------------

  load(): Promise<void> {
    this.loading ??= this.loadNow();
    return this.loading;
  }

  private async loadNow(): Promise<void> {
    try {
      const snapshot = await this.storage.load();
      if (snapshot !== null && snapshot.v === 1 && snapshot.userId === this.userId) {
        this.records = new Map((snapshot.records ?? []).map((record) => [record.id, record]));
        this.queue = new Map((snapshot.queue ?? []).map((change) => [change.id, change]));
        this.rev = typeof snapshot.rev === "number" ? snapshot.rev : 0;
        this.floor = typeof snapshot.floor === "number" ? snapshot.floor : null;
        this.lost = Array.isArray(snapshot.lost) ? snapshot.lost : [];
      } else if (snapshot !== null) {
        // Another user's or another format's copy: the next save overwrites it.
        this.fullSave = true;
      }
    } catch (error) {
      this.lastError = error;
      this.fullSave = true;
    }
    this.rejected.clear();
    this.dirty.clear();
    this.loaded = true;
    this.notify();
  }

  snapshot(): Snapshot {
    return {
      v: 1,
      userId: this.userId,
      rev: this.rev,
      ...(this.floor !== null ? { floor: this.floor } : {}),
      records: [...this.records.values()],
      queue: [...this.queue.values()],
      ...(this.lost.length > 0 ? { lost: this.lost } : {}),
    };
  }

  /** Saves what changed; saves run one after another. A failure rethrows and leaves everything to be saved again. */
  protected persist(): Promise<void> {
    const run = this.saveChain.then(() => this.persistNow());
    this.saveChain = run.catch(() => undefined);
    return run;
  }

  private async persistNow(): Promise<void> {
    const incremental = this.storage.saveChanges;
    if (incremental !== undefined && !this.fullSave) {
      const ids = [...this.dirty];
      this.dirty.clear();
      const put: WireRecord[] = [];
      const removed: string[] = [];
      for (const id of ids) {
        const record = this.records.get(id);
        if (record === undefined) removed.push(id);
        else put.push(record);
      }
      try {
        await incremental.call(this.storage, {
          userId: this.userId,
          rev: this.rev,
          ...(this.floor !== null ? { floor: this.floor } : {}),
          put,
          removed,
          queue: [...this.queue.values()],
          lost: this.lost,
        });
      } catch (error) {
        for (const id of ids) this.dirty.add(id);
        throw error;
      }
      return;
    }
    this.fullSave = false;
    this.dirty.clear();
    try {
      await this.storage.save(this.snapshot());
    } catch (error) {
      this.fullSave = true;
      throw error;
    }
  }

  // ---- Local writes ------------------------------------------------------------------------------------

  private remember(id: string): void {
    if (this.capture !== null && !this.capture.has(id)) this.capture.set(id, { record: this.records.get(id), queued: this.queue.get(id) });
  }

  /** Writes a record locally and queues it; the promise is the local save. */
  writeRecord(id: string, kind: string, updatedAt: number, data: VaultData): Promise<void> {
    this.remember(id);
    const baseRev = this.baseRevOf(id);
    const previous = this.records.get(id);
    this.records.set(id, { id, kind, updatedAt, deleted: false, data, ...(previous?.rev !== undefined ? { rev: previous.rev } : {}) });
    this.queue.delete(id);
    this.queue.set(id, { id, kind, updatedAt, data, baseRev });
    this.dirty.add(id);
    const saved = this.persist();
    this.notify();
    return saved;
  }

  async putData(id: string, kind: string, data: VaultData): Promise<number> {
    await this.load();
    const updatedAt = this.nextTime(id);
    await this.writeRecord(id, kind, updatedAt, data);
    return updatedAt;
  }

  /** Queues a deletion (a tombstone locally). */
  async remove(id: string, kind: string): Promise<void> {
    await this.load();
    this.remember(id);
    const updatedAt = this.nextTime(id);
    const baseRev = this.baseRevOf(id);
    const previous = this.records.get(id);
    this.records.set(id, { id, kind, updatedAt, deleted: true, data: null, ...(previous?.rev !== undefined ? { rev: previous.rev } : {}) });
    this.queue.delete(id);
    this.queue.set(id, { id, kind, updatedAt, deleted: true, baseRev });
    this.dirty.add(id);
    const saved = this.persist();
    this.notify();
    await saved;
  }

  /** Drops everything local (after an erase on the server). */
  clear(): Promise<void> {
    this.records.clear();
    this.queue.clear();
    this.rejected.clear();
    this.notice = null;
    this.refusedNotice = null;
    this.lost = [];
    this.rev = 0;
    this.floor = null;
    this.fullSave = true;
    this.dirty.clear();
    const saved = this.persist();
    this.notify();
    return saved;
  }

  /** Erases the section on the server; the local copy goes only once the server has done it. */
  async erase(): Promise<void> {
    await this.transport.erase();
    await this.clear();
  }

  // ---- Lost changes ------------------------------------------------------------------------------------

  private keepLost(change: QueuedChange, reason: LostChange["reason"]): void {
    this.lost = [
      { id: change.id, kind: change.kind, at: this.now(), data: change.data ?? null, deleted: change.deleted === true, reason },
      ...this.lost.filter((entry) => !(entry.id === change.id && entry.reason === reason)),
    ].slice(0, LOST_KEPT);
  }

  /** Keeps a change that a derived store could not save otherwise (a failed copy note). */
  protected keepLostChange(change: QueuedChange, reason: LostChange["reason"] = "superseded"): void {
    this.keepLost(change, reason);
    this.persist().catch(() => undefined);
    this.notify();
  }

  /** Writes a lost change again over the current version, as a new local change. */
  async restoreLost(entry: LostChange): Promise<void> {
    await this.load();
    this.lost = this.lost.filter((item) => item !== entry);
    if (entry.deleted || entry.data === null) await this.remove(entry.id, entry.kind);
    else await this.writeRecord(entry.id, entry.kind, this.nextTime(entry.id), entry.data);
  }

  /**
   * Forgets lost changes. A refused change is still what this device shows, so forgetting it brings the
   * server's version back: a record the server has is pulled again (the cursor goes back to its revision),
   * one it never had goes. A newer local edit of the id stands.
   */
  dropLost(entry?: LostChange): void {
    const dropped = entry === undefined ? this.lost : this.lost.filter((item) => item === entry);
    this.lost = entry === undefined ? [] : this.lost.filter((item) => item !== entry);
    let refetch = false;
    for (const item of dropped) {
      if (item.reason !== "refused" || this.queue.has(item.id)) continue;
      const record = this.records.get(item.id);
      if (record === undefined) continue;
      if (record.rev === undefined || record.rev <= 0) {
        this.records.delete(item.id);
        this.dirty.add(item.id);
      } else {
        this.rev = Math.min(this.rev, record.rev - 1);
        this.rewind = Math.min(this.rewind ?? this.rev, this.rev);
        refetch = true;
      }
    }
    this.persist().catch(() => undefined);
    this.notify();
    if (refetch) this.sync().catch(() => undefined);
  }

  // ---- Sync ----------------------------------------------------------------------------------------------

  /** One push-and-pull run; a call while one runs makes that run go round once more. */
  sync(): Promise<void> {
    if (this.running !== null) {
      this.again = true;
      return this.running;
    }
    const run = this.run().finally(() => {
      this.running = null;
      this.notify();
    });
    this.running = run;
    return run;
  }

  private async run(): Promise<void> {
    try {
      await this.load();
      let refused = false;
      do {
        this.again = false;
        await this.flush();
        refused = (await this.pull()) || refused;
      } while (this.again || this.queue.size > 0);
      // A refusal is not a failed run, but it must not vanish: it stays the last error until the next clean run.
      this.lastError = refused && this.refusedNotice !== null ? new VaultRefusedError(this.refusedNotice.ids, this.refusedNotice.status) : null;
    } catch (error) {
      this.lastError = error;
      throw error;
    }
  }

  private nextBatch(): QueuedChange[] {
    const batch: QueuedChange[] = [];
    let bytes = 0;
    for (const change of this.queue.values()) {
      if (batch.length >= this.batchLimit) break;
      const size = utf8Length(JSON.stringify(change));
      if (batch.length > 0 && bytes + size > this.batchBytes) break;
      batch.push(change);
      bytes += size;
    }
    return batch;
  }

  private async flush(): Promise<void> {
    while (this.queue.size > 0) {
      const batch = this.nextBatch();
      const reply = await this.transport.batch(batch, this.floor !== null ? { floor: this.floor } : undefined);
      if (isObject(reply) && reply.erased === true) {
        this.queue.clear();
        this.rejected.clear();
        this.erasedSeen = true;
        this.fullSave = true;
        await this.persist();
        this.notify();
        return;
      }
      const sent = new Map(batch.map((change) => [change.id, change]));
      const mentioned = new Set<string>();
      const superseded: { change: QueuedChange; record: WireRecord }[] = [];
      const results = isObject(reply) && Array.isArray(reply.results) ? reply.results : [];
      for (const result of results) {
        if (!isObject(result) || typeof result.id !== "string") continue;
        const change = sent.get(result.id);
        if (change === undefined) continue;
        mentioned.add(change.id);
        const queued = this.queue.get(change.id);
        if (queued === undefined) continue;
        const status = typeof result.status === "string" ? result.status : "";
        const rev = typeof result.rev === "number" && Number.isFinite(result.rev) ? result.rev : undefined;
        if (queued.updatedAt !== change.updatedAt) {
          // Edited while the push was in flight: the newer edit now stands on the revision the server gave
          // the earlier one, so pushing it next is not a conflict with itself.
          if (status === "applied" && rev !== undefined) {
            this.queue.set(change.id, { ...queued, baseRev: rev });
            const record = this.records.get(change.id);
            if (record !== undefined) this.records.set(change.id, { ...record, rev });
            this.dirty.add(change.id);
          }
          continue;
        }
        this.queue.delete(change.id);
        const server = readWireRecord(result.record);
        const echoed = status === "conflict" && server !== null && sameContent(change, server);
        if (status !== "applied" && !echoed && this.through?.get(change.id) === change.updatedAt)
          this.statusSeen.set(change.id, { updatedAt: change.updatedAt, status });
        if (echoed && server !== null) {
          // The server already holds exactly this change: an earlier push of it was applied and its reply
          // lost. Not a conflict with another device; the server's revision is taken.
          this.records.set(change.id, server);
          this.dirty.add(change.id);
        } else if (status === "conflict" && server !== null) {
          this.conflicts.set(change.id, change.updatedAt);
          this.records.set(change.id, server);
          this.dirty.add(change.id);
          superseded.push({ change, record: server });
        } else if (status === "conflict") {
          this.conflicts.set(change.id, change.updatedAt);
          this.rejected.set(change.id, { change, status });
        } else if (status !== "applied") {
          this.rejected.set(change.id, { change, status });
        } else if (rev !== undefined) {
          const record = this.records.get(change.id);
          if (record !== undefined && record.updatedAt === change.updatedAt) {
            this.records.set(change.id, { ...record, rev });
            this.dirty.add(change.id);
          }
        }
      }
      // A change the reply leaves out is not applied: it stays queued and this push ends here.
      const omitted = batch.filter((change) => !mentioned.has(change.id) && this.queue.get(change.id)?.updatedAt === change.updatedAt);
      await this.persist();
      if (superseded.length > 0) this.report(superseded);
      else this.notify();
      if (omitted.length > 0) throw new VaultIncompleteError(omitted.map((change) => change.id));
    }
  }

  /** Pulls page by page, then settles the refused changes; true when a refusal was recorded. */
  private async pull(): Promise<boolean> {
    let saving: Promise<void> = Promise.resolve();
    let notified = this.now();
    if (this.rewind !== null) {
      this.rev = Math.min(this.rev, this.rewind);
      this.rewind = null;
    }
    for (;;) {
      const reply = await this.transport.changes(this.rev, PULL_PAGE);
      if (!isObject(reply)) throw new Error("vault: unreadable pull reply");
      if (typeof reply.floor === "number") this.floor = reply.floor;
      let base = this.rev;
      if (reply.reset === true) {
        for (const id of [...this.records.keys()]) {
          if (this.queue.has(id)) continue;
          this.records.delete(id);
          this.dirty.add(id);
        }
        this.rev = 0;
        base = 0;
        this.fullSave = true;
      }
      const page = Array.isArray(reply.records) ? reply.records : [];
      const superseded: { change: QueuedChange; record: WireRecord }[] = [];
      for (const raw of page) {
        const server = readWireRecord(raw);
        if (server === null) continue;
        const queued = this.queue.get(server.id);
        if (queued !== undefined && queued.updatedAt > server.updatedAt && !(server.deleted && queued.deleted !== true)) continue;
        const rejected = this.rejected.get(server.id);
        const own = queued ?? rejected?.change;
        this.queue.delete(server.id);
        this.rejected.delete(server.id);
        this.records.set(server.id, server);
        this.dirty.add(server.id);
        if (
          own !== undefined &&
          !sameContent(own, server) &&
          (rejected?.status === "conflict" || own.updatedAt < server.updatedAt || (server.deleted && own.deleted !== true))
        ) {
          superseded.push({ change: own, record: server });
        }
      }
      const last = readWireRecord(page[page.length - 1]);
      const next = reply.more === true && last?.rev !== undefined ? last.rev : typeof reply.rev === "number" ? reply.rev : base;
      this.rev = Math.max(base, next);
      const more = reply.more === true && page.length > 0;
      // The copy is written once the pull is through (a page lost to a crash is pulled again), and the
      // listeners hear of a long pull at most every 200 ms: a first sync of thousands of records is not
      // drawn twenty times over, nor held up by the database.
      if (!more) saving = this.beforePullSave === undefined ? this.persist() : this.beforePullSave().then(() => this.persist());
      if (superseded.length > 0) this.report(superseded);
      else if (!more || this.now() - notified >= NOTIFY_EVERY_MS) {
        notified = this.now();
        this.notify();
      }
      if (!more) break;
    }
    await saving;
    return this.settleRejected();
  }

  private settleRejected(): boolean {
    if (this.rejected.size === 0) return false;
    let changed = false;
    let refused = false;
    const superseded: { change: QueuedChange; record: WireRecord }[] = [];
    const refusedIds: string[] = [];
    let refusedStatus = "";
    for (const [id, { change, status }] of this.rejected) {
      if (this.queue.has(id)) continue;
      if (status === "gone") {
        if (change.deleted === true) continue;
        const record = this.records.get(id);
        const tombstone: WireRecord = {
          id,
          kind: change.kind,
          updatedAt: record?.updatedAt ?? change.updatedAt,
          deleted: true,
          data: null,
          ...(record?.rev !== undefined ? { rev: record.rev } : {}),
        };
        this.records.set(id, tombstone);
        this.dirty.add(id);
        superseded.push({ change, record: tombstone });
        changed = true;
        continue;
      }
      if (this.through?.get(id) === change.updatedAt) continue;
      // Refused (or a conflict the pull brought no record for): the change is not on the server, and says so.
      refusedIds.push(id);
      refusedStatus = status;
      this.keepLost(change, "refused");
      refused = true;
      changed = true;
    }
    this.rejected.clear();
    if (refusedIds.length > 0) {
      const earlier = this.refusedNotice?.ids ?? [];
      this.refusedNotice = { at: this.now(), ids: [...new Set([...earlier, ...refusedIds])], status: refusedStatus };
    }
    if (changed) {
      this.persist().catch(() => undefined);
      if (superseded.length > 0) this.report(superseded);
      else this.notify();
    }
    return refused;
  }

  private report(pairs: { change: QueuedChange; record: WireRecord }[]): void {
    this.notice = { at: this.now(), deleted: pairs.every((pair) => pair.record.deleted), ids: pairs.map((pair) => pair.change.id) };
    for (const { change, record } of pairs) {
      // A write-through's own losing change is answered by the failing write itself.
      if (this.keepsLost && this.through?.get(change.id) !== change.updatedAt) this.keepLost(change, record.deleted ? "deleted" : "superseded");
    }
    if (this.keepsLost) this.persist().catch(() => undefined);
    this.notify();
    for (const { change, record } of pairs) {
      try {
        const kept = this.onSuperseded?.(change, record);
        if (kept instanceof Promise) kept.catch(() => undefined);
      } catch {
        // The callback's failure is its own.
      }
    }
  }

  // ---- Write-through ----------------------------------------------------------------------------------------

  /** Runs `fn` and resolves once the changes it made reached the server; fails (rolled back) when they did not. */
  async writeThrough<T>(fn: () => T | Promise<T>): Promise<T> {
    if (this.capture !== null) return await fn();
    await this.load();
    const capture = new Map<string, Captured>();
    this.capture = capture;
    let result: T;
    try {
      result = await fn();
    } catch (error) {
      this.capture = null;
      await this.rollback(capture, this.ownChanges(capture));
      throw error;
    }
    this.capture = null;
    const own = this.ownChanges(capture);
    if (own.size === 0) return result;
    this.conflicts.clear();
    this.erasedSeen = false;
    this.statusSeen.clear();
    this.through = own;
    let lastError: unknown = null;
    try {
      for (let attempt = 0; attempt < 2; attempt += 1) {
        try {
          await this.sync();
        } catch (error) {
          lastError = error;
          const stillQueued = [...own].some(([id, updatedAt]) => this.queue.get(id)?.updatedAt === updatedAt);
          if (stillQueued) continue;
        }
        await this.verdict(capture, own);
        return result;
      }
    } finally {
      this.through = null;
    }
    await this.rollback(capture, own);
    throw new VaultNotSavedError(errorMessage(lastError));
  }

  private ownChanges(capture: Map<string, Captured>): Map<string, number> {
    const own = new Map<string, number>();
    for (const [id, before] of capture) {
      const queued = this.queue.get(id);
      if (queued !== undefined && queued.updatedAt !== before.queued?.updatedAt) own.set(id, queued.updatedAt);
    }
    return own;
  }

  /** After the own changes left the queue: throws when any of them was not applied. */
  private async verdict(capture: Map<string, Captured>, own: Map<string, number>): Promise<void> {
    const only = (test: (id: string, updatedAt: number) => boolean) => new Map([...own].filter(([id, updatedAt]) => test(id, updatedAt)));
    const conflicted = only((id, updatedAt) => this.conflicts.get(id) === updatedAt);
    if (conflicted.size > 0) {
      // A conflict shows the server's version; one that brought none leaves nothing of the own change behind.
      await this.rollback(capture, conflicted, true);
      throw new VaultConflictError("conflict");
    }
    if (this.erasedSeen) throw new VaultConflictError("erased");
    const seen = (id: string, updatedAt: number) => {
      const status = this.statusSeen.get(id);
      return status !== undefined && status.updatedAt === updatedAt ? status.status : null;
    };
    if ([...own].some(([id, updatedAt]) => seen(id, updatedAt) === "gone")) throw new VaultConflictError("erased");
    const refused = only((id, updatedAt) => seen(id, updatedAt) !== null);
    if (refused.size > 0) {
      await this.rollback(capture, refused, true);
      const [first] = refused;
      throw new VaultRefusedError([...refused.keys()], seen(first[0], first[1]) ?? "");
    }
  }

  /**
   * Puts back, as they were before the write-through, the given own changes that did not reach the
   * server: those still queued, and with `local` those the server turned away (still the local version).
   */
  private async rollback(capture: Map<string, Captured>, own: Map<string, number>, local = false): Promise<void> {
    let restored = false;
    for (const [id, updatedAt] of own) {
      const before = capture.get(id);
      if (before === undefined) continue;
      const queuedOwn = this.queue.get(id)?.updatedAt === updatedAt;
      const localOwn = local && !this.queue.has(id) && this.records.get(id)?.updatedAt === updatedAt;
      if (!queuedOwn && !localOwn) continue;
      if (before.record === undefined) this.records.delete(id);
      else this.records.set(id, before.record);
      if (before.queued === undefined) this.queue.delete(id);
      else this.queue.set(id, before.queued);
      this.rejected.delete(id);
      this.dirty.add(id);
      restored = true;
    }
    if (!restored) return;
    try {
      await this.persist();
    } catch {
      // The dirty set stays; the next save writes the restored records.
    }
    this.notify();
  }
}
