// The records the personal sections keep and exchange with the backend, the storage and transport a store needs, and its errors.

export type VaultData = Record<string, unknown>;

/** One record as it is stored and exchanged: the unit of replication. */
export interface WireRecord {
  id: string;
  kind: string;
  /** Milliseconds on the writing client's clock; strictly increasing for one id on one client. */
  updatedAt: number;
  deleted: boolean;
  data: VaultData | null;
  /** The revision the server gave the record; absent until the server applied a version of it. */
  rev?: number;
}

/** A local change waiting for the server: one per id, a newer change replaces the older one. */
export interface QueuedChange {
  id: string;
  kind: string;
  updatedAt: number;
  data?: VaultData;
  deleted?: true;
  /** The revision the change was made on. */
  baseRev: number;
}

/** A local change that lost to the server (a conflict, a deletion elsewhere, a refusal), kept until the user lets it go. */
export interface LostChange {
  id: string;
  kind: string;
  /** When it was lost (ms). */
  at: number;
  /** The data of the own change; null when the own change was a deletion. */
  data: VaultData | null;
  deleted: boolean;
  /** Why it lost: the server had a newer version, deleted the record, or refused the change. */
  reason: "superseded" | "deleted" | "refused";
}

export interface Snapshot {
  v: 1;
  userId: string;
  rev: number;
  floor?: number;
  records: WireRecord[];
  queue: QueuedChange[];
  lost?: LostChange[];
}

/** An incremental save: the records changed since the last save, the ids removed, and the whole queue. */
export interface SnapshotDelta {
  userId: string;
  rev: number;
  floor?: number;
  put: WireRecord[];
  removed: string[];
  queue: QueuedChange[];
  lost?: LostChange[];
}

export interface VaultStorage {
  load(): Promise<Snapshot | null>;
  save(snapshot: Snapshot): Promise<void>;
  saveChanges?(delta: SnapshotDelta): Promise<void>;
}

export interface PullReply {
  records: WireRecord[];
  rev: number;
  more: boolean;
  reset: boolean;
  floor?: number;
}

export interface PushResult {
  id: string;
  status: string;
  rev?: number;
  record?: WireRecord;
}

export interface PushReply {
  erased?: boolean;
  results: PushResult[];
}

export interface VaultTransport {
  changes(since: number, limit: number): Promise<PullReply>;
  batch(changes: QueuedChange[], options?: { floor: number }): Promise<PushReply>;
  erase(): Promise<void>;
}

/** The changes did not reach the server: nothing stays changed locally. */
export class VaultNotSavedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "VaultNotSavedError";
  }
}

/** Another device changed the record meanwhile ("conflict"), or the section or the record is gone ("erased"). */
export class VaultConflictError extends Error {
  constructor(message: "conflict" | "erased") {
    super(message);
    this.name = "VaultConflictError";
  }
}

/** The server refused a change outright (not a conflict): it is not saved there. */
export class VaultRefusedError extends Error {
  constructor(
    readonly ids: readonly string[],
    readonly status: string,
  ) {
    super(`refused by the server (${status}): ${ids.join(", ")}`);
    this.name = "VaultRefusedError";
  }
}

/** The server's reply to a push left changes out: they stay queued, and the push ends instead of sending them again and again. */
export class VaultIncompleteError extends Error {
  constructor(readonly ids: readonly string[]) {
    super(`the server's reply left out ${ids.length} change(s): ${ids.slice(0, 5).join(", ")}`);
    this.name = "VaultIncompleteError";
  }
}

/** The texts the section tools answer a write failure with. */
export const VAULT_TEXTS = {
  notSaved: "Не записалось: нет связи с сервером НИВОРЫ, ничего не сохранено. Скажи человеку, что записать не вышло, — пусть повторит позже.",
  conflict:
    "Не записалось: эту запись успели изменить на другом устройстве (или раздел очистили). Ничего не сохранено. Перечитай запись и, если правка ещё нужна, повтори её.",
  refused: "Не записалось: сервер НИВОРЫ не принял эту запись, она не сохранена. Скажи человеку, что записать не вышло; повторять ту же запись не нужно.",
} as const;

/** The tool text for a write failure of a store, or null for any other error. */
export function vaultFailureText(error: unknown): string | null {
  if (error instanceof VaultNotSavedError) return VAULT_TEXTS.notSaved;
  if (error instanceof VaultConflictError) return VAULT_TEXTS.conflict;
  if (error instanceof VaultRefusedError) return VAULT_TEXTS.refused;
  return null;
}

export function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (typeof error === "object" && error !== null && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}
