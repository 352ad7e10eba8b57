// Where a store keeps its local copy: the browser database "nivora-vault" (notes, calendar), one local-storage
// key (finance, memory), or memory alone (the engine's own stores).
import { readStored, removeStored } from "../storage";
import type { LostChange, QueuedChange, Snapshot, SnapshotDelta, VaultStorage, WireRecord } from "./types";

export const VAULT_DB = "nivora-vault";
const KV_STORE = "kv";
const END = "\uffff";

/** A key-value database: one read-write transaction per `write`, keys under a prefix read as one range. */
export interface KeyValueDb {
  get(key: string): Promise<unknown>;
  entries(prefix: string): Promise<[string, unknown][]>;
  /** Deletes every key under `clear`, then the `delete` keys, then stores `put`, all in one transaction. */
  write(operations: { clear?: string; delete?: string[]; put?: [string, unknown][] }): Promise<void>;
}

function requestDone<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

/** The browser database, opened once on first use and opened again on the next use when opening failed. */
export function indexedDbKv(name = VAULT_DB, factory: IDBFactory | undefined = globalThis.indexedDB): KeyValueDb {
  let opening: Promise<IDBDatabase> | null = null;
  const open = (): Promise<IDBDatabase> => {
    if (opening !== null) return opening;
    opening = new Promise<IDBDatabase>((resolve, reject) => {
      if (factory === undefined) {
        reject(new Error("IndexedDB недоступна"));
        return;
      }
      const request = factory.open(name, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(KV_STORE)) request.result.createObjectStore(KV_STORE);
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
      request.onblocked = () => reject(new Error("IndexedDB: база занята другой вкладкой"));
    }).catch((error) => {
      opening = null;
      throw error;
    });
    return opening;
  };
  const range = (prefix: string) => IDBKeyRange.bound(prefix, prefix + END);
  return {
    async get(key) {
      const db = await open();
      return requestDone(db.transaction(KV_STORE, "readonly").objectStore(KV_STORE).get(key));
    },
    async entries(prefix) {
      const db = await open();
      const store = db.transaction(KV_STORE, "readonly").objectStore(KV_STORE);
      const [keys, values] = await Promise.all([requestDone(store.getAllKeys(range(prefix))), requestDone(store.getAll(range(prefix)))]);
      return keys.map((key, index) => [String(key), values[index]]);
    },
    async write({ clear, delete: removed = [], put = [] }) {
      const db = await open();
      await new Promise<void>((resolve, reject) => {
        const transaction = db.transaction(KV_STORE, "readwrite");
        transaction.oncomplete = () => resolve();
        transaction.onerror = () => reject(transaction.error ?? new Error("IndexedDB: транзакция отменена"));
        transaction.onabort = () => reject(transaction.error ?? new Error("IndexedDB: транзакция отменена"));
        try {
          const store = transaction.objectStore(KV_STORE);
          if (clear !== undefined) store.delete(range(clear));
          for (const key of removed) store.delete(key);
          for (const [key, value] of put) store.put(value, key);
        } catch (error) {
          try {
            transaction.abort();
          } catch {
            // Already finished.
          }
          reject(error);
        }
      });
    },
  };
}

/** The same interface over a map of JSON texts, where the browser has no database (nothing survives a reload). */
export function memoryKv(): KeyValueDb {
  const map = new Map<string, string>();
  const inRange = (key: string, prefix: string) => key >= prefix && key <= prefix + END;
  return {
    async get(key) {
      const text = map.get(key);
      return text === undefined ? undefined : JSON.parse(text);
    },
    async entries(prefix) {
      return [...map.entries()]
        .filter(([key]) => inRange(key, prefix))
        .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
        .map(([key, text]) => [key, JSON.parse(text)]);
    },
    async write({ clear, delete: removed = [], put = [] }) {
      if (clear !== undefined) for (const key of [...map.keys()]) if (inRange(key, clear)) map.delete(key);
      for (const key of removed) map.delete(key);
      for (const [key, value] of put) map.set(key, JSON.stringify(value));
    },
  };
}

let sharedDb: KeyValueDb | null = null;

/** The page's one vault database: IndexedDB when the browser has it, else the in-memory stand-in. */
export function vaultDb(): KeyValueDb {
  sharedDb ??= typeof globalThis.indexedDB === "undefined" ? memoryKv() : indexedDbKv();
  return sharedDb;
}

interface Meta {
  v: 1;
  rev: number;
  floor?: number;
  queue: QueuedChange[];
  lost?: LostChange[];
}

/** A section's copy in the database: `<user>/<scope>/meta` and one `<user>/<scope>/r/<id>` per record. */
export function kvStorage(db: KeyValueDb, userId: string, scope: string): VaultStorage {
  const prefix = `${userId}/${scope}/`;
  const metaKey = `${prefix}meta`;
  const recordKey = (id: string) => `${prefix}r/${id}`;
  const meta = (value: { rev: number; floor?: number; queue: QueuedChange[]; lost?: LostChange[] }): Meta => ({
    v: 1,
    rev: value.rev,
    ...(value.floor !== undefined ? { floor: value.floor } : {}),
    queue: value.queue,
    ...(value.lost !== undefined && value.lost.length > 0 ? { lost: value.lost } : {}),
  });
  return {
    async load(): Promise<Snapshot | null> {
      const entries = await db.entries(prefix);
      const stored = entries.find(([key]) => key === metaKey)?.[1] as Partial<Meta> | undefined;
      const records = entries.filter(([key]) => key.startsWith(`${prefix}r/`)).map(([, value]) => value as WireRecord);
      if (stored === undefined && records.length === 0) return null;
      if (stored !== undefined && stored.v !== 1) return null;
      return {
        v: 1,
        userId,
        rev: typeof stored?.rev === "number" ? stored.rev : 0,
        ...(typeof stored?.floor === "number" ? { floor: stored.floor } : {}),
        records,
        queue: Array.isArray(stored?.queue) ? stored.queue : [],
        ...(Array.isArray(stored?.lost) ? { lost: stored.lost } : {}),
      };
    },
    save(snapshot) {
      return db.write({
        clear: prefix,
        put: [[metaKey, meta(snapshot)], ...snapshot.records.map((record): [string, unknown] => [recordKey(record.id), record])],
      });
    },
    saveChanges(delta: SnapshotDelta) {
      return db.write({
        delete: delta.removed.map(recordKey),
        put: [[metaKey, meta(delta)], ...delta.put.map((record): [string, unknown] => [recordKey(record.id), record])],
      });
    },
  };
}

/** Deletes every database key of the personal sections (sign-out); errors are ignored. */
export async function forgetVaultDb(db: KeyValueDb = vaultDb()): Promise<void> {
  try {
    const keys = (await db.entries("")).map(([key]) => key).filter((key) => key.includes("/notes/") || key.includes("/calendar/"));
    if (keys.length > 0) await db.write({ delete: keys });
  } catch {
    // Nothing more can be done about a database that does not answer.
  }
}

/** The whole snapshot as JSON under one local-storage key. */
export function localSnapshotStorage(key: string): VaultStorage {
  return {
    async load() {
      const text = readStored(key);
      if (text === null) return null;
      try {
        return JSON.parse(text) as Snapshot;
      } catch {
        removeStored(key);
        return null;
      }
    },
    async save(snapshot) {
      // A full local storage is a failed save: the store keeps the full-save flag and tries again.
      globalThis.localStorage.setItem(key, JSON.stringify(snapshot));
    },
  };
}

/** A snapshot kept in a variable: the engine's own stores. */
export function memoryStorage(): VaultStorage & { saved: Snapshot | null } {
  const storage = {
    saved: null as Snapshot | null,
    async load() {
      return storage.saved === null ? null : structuredClone(storage.saved);
    },
    async save(snapshot: Snapshot) {
      storage.saved = structuredClone(snapshot);
    },
  };
  return storage;
}
