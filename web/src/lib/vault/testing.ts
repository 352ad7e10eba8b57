// Test helpers of the vault: an in-memory server with the backend's conflict rule (the same rule the
// end-to-end fake backend serves), and a transport whose requests the test holds and lets go one by one.
import type { PullReply, PushReply, PushResult, QueuedChange, VaultTransport, WireRecord } from "./types";

/**
 * One section of the backend in memory. A change conflicts when its `baseRev` is older than the id's
 * current revision; a write to a deleted id, or to an erased id on a revision from before the erase, is
 * "gone"; a push that carries a floor older than the last erase is answered `erased`; a pull from before
 * the last erase is answered `reset`.
 */
export class MemoryVaultServer {
  records = new Map<string, WireRecord>();
  rev = 0;
  floor = 0;
  erasedIds = new Set<string>();

  changes(since: number, limit: number): PullReply {
    const reset = since > 0 && since < this.floor;
    const from = reset ? 0 : since;
    const newer = [...this.records.values()].filter((record) => (record.rev ?? 0) > from).sort((a, b) => (a.rev ?? 0) - (b.rev ?? 0));
    const page = newer.slice(0, limit).map((record) => structuredClone(record));
    return { records: page, rev: this.rev, more: newer.length > limit, reset, floor: this.floor };
  }

  batch(changes: QueuedChange[], options?: { floor: number }): PushReply {
    if (options !== undefined && options.floor < this.floor) return { erased: true, results: [] };
    const results: PushResult[] = changes.map((change) => this.apply(change));
    return { results };
  }

  private apply(change: QueuedChange): PushResult {
    const current = this.records.get(change.id);
    const deletion = change.deleted === true;
    // A write to a deleted id, or to an erased one made on a revision from before the erase, is gone; a
    // client that has seen the erase writes with base 0 and creates the record anew (fixed ids included).
    const erasedUnder = this.erasedIds.has(change.id) && change.baseRev > 0 && change.baseRev <= this.floor;
    if (!deletion && (erasedUnder || current?.deleted === true)) return { id: change.id, status: "gone" };
    if (current !== undefined && change.baseRev < (current.rev ?? 0)) return { id: change.id, status: "conflict", record: structuredClone(current) };
    if (deletion && (current === undefined || current.deleted)) {
      if (current === undefined) {
        this.rev += 1;
        this.records.set(change.id, { id: change.id, kind: change.kind, updatedAt: change.updatedAt, deleted: true, data: null, rev: this.rev });
      }
      return { id: change.id, status: "applied", rev: this.records.get(change.id)!.rev };
    }
    this.rev += 1;
    this.records.set(change.id, {
      id: change.id,
      kind: change.kind,
      updatedAt: change.updatedAt,
      deleted: deletion,
      data: deletion ? null : structuredClone(change.data ?? {}),
      rev: this.rev,
    });
    return { id: change.id, status: "applied", rev: this.rev };
  }

  erase(): void {
    for (const id of this.records.keys()) this.erasedIds.add(id);
    this.records.clear();
    this.rev += 1;
    this.floor = this.rev;
  }

  /** Another device's write, straight into the server. */
  writeFromElsewhere(id: string, kind: string, data: Record<string, unknown> | null, updatedAt: number): WireRecord {
    this.rev += 1;
    const record: WireRecord = { id, kind, updatedAt, deleted: data === null, data, rev: this.rev };
    this.records.set(id, record);
    return record;
  }

  /** A transport that answers at once. */
  transport(): VaultTransport {
    return {
      changes: async (since, limit) => this.changes(since, limit),
      batch: async (changes, options) => this.batch(structuredClone(changes), options),
      erase: async () => this.erase(),
    };
  }
}

export interface HeldRequest<T> {
  kind: "changes" | "batch" | "erase";
  changes?: QueuedChange[];
  since?: number;
  /** Lets the server answer now. */
  release(): Promise<void>;
  /** Answers with this reply instead of the server's (the server is not touched). */
  reply(value: T): Promise<void>;
  /** Lets the server apply the request, then answers with `edit` of its reply. */
  edit(change: (value: T) => T): Promise<void>;
  fail(error: unknown): Promise<void>;
}

const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A transport whose every request waits until the test lets it go; `next()` hands over the oldest one. */
export class HeldTransport implements VaultTransport {
  private readonly held: HeldRequest<unknown>[] = [];
  private readonly waiters: ((request: HeldRequest<unknown>) => void)[] = [];

  constructor(private readonly server: MemoryVaultServer) {}

  private hold<T>(kind: HeldRequest<T>["kind"], run: () => T, extra: Partial<HeldRequest<T>>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const request: HeldRequest<T> = {
        kind,
        ...extra,
        release: async () => {
          resolve(run());
          await settle();
        },
        reply: async (value) => {
          resolve(value);
          await settle();
        },
        edit: async (change) => {
          resolve(change(run()));
          await settle();
        },
        fail: async (error) => {
          reject(error);
          await settle();
        },
      };
      const waiter = this.waiters.shift();
      if (waiter) waiter(request as HeldRequest<unknown>);
      else this.held.push(request as HeldRequest<unknown>);
    });
  }

  changes(since: number, limit: number): Promise<PullReply> {
    return this.hold("changes", () => this.server.changes(since, limit), { since });
  }

  batch(changes: QueuedChange[], options?: { floor: number }): Promise<PushReply> {
    const sent = structuredClone(changes);
    return this.hold("batch", () => this.server.batch(sent, options), { changes: sent });
  }

  erase(): Promise<void> {
    return this.hold("erase", () => this.server.erase(), {});
  }

  /** The oldest request not yet handed over, waiting for one to arrive. */
  async next<T = unknown>(kind?: HeldRequest<T>["kind"]): Promise<HeldRequest<T>> {
    const request = this.held.shift() ?? (await new Promise<HeldRequest<unknown>>((resolve) => this.waiters.push(resolve)));
    if (kind !== undefined && request.kind !== kind) throw new Error(`expected a ${kind} request, got ${request.kind}`);
    return request as HeldRequest<T>;
  }

  /** Releases every request as it comes until `until` settles; resolves its value. */
  async drain<T>(until: Promise<T>): Promise<T> {
    let done = false;
    const outcome = until.finally(() => {
      done = true;
    });
    while (!done) {
      const request = await Promise.race([
        this.next(),
        outcome.then(
          () => null,
          () => null,
        ),
      ]);
      if (request === null) break;
      await request.release();
    }
    return outcome;
  }
}

/** A clock the test moves. */
export function fakeClock(start = 1_000_000): { now: () => number; advance(ms: number): void; set(ms: number): void } {
  let time = start;
  return {
    now: () => time,
    advance: (ms) => {
      time += ms;
    },
    set: (ms) => {
      time = ms;
    },
  };
}

const SECTION_PREFIXES: [string, string][] = [
  ["/vault/v1/notes", "notes"],
  ["/vault/v1/calendar", "calendar"],
  ["/finance/v1", "finance"],
  ["/memory/v1", "memory"],
];

/**
 * The vault paths of every section answered by in-memory servers, as `api_request` would answer them:
 * `(method, path, body)` → the reply, or a rejection with the backend's not-found record.
 */
export function vaultBackend(servers: Partial<Record<string, MemoryVaultServer>> = {}) {
  const server = (section: string) => (servers[section] ??= new MemoryVaultServer());
  const answer = async (method: string, path: string, body: unknown): Promise<unknown> => {
    for (const [prefix, section] of SECTION_PREFIXES) {
      if (!path.startsWith(`${prefix}/`)) continue;
      const rest = path.slice(prefix.length);
      const url = new URL(`http://x${rest}`);
      if (method === "GET" && url.pathname === "/changes")
        return server(section).changes(Number(url.searchParams.get("since") ?? 0), Number(url.searchParams.get("limit") ?? 500));
      const payload = (body ?? {}) as { changes?: QueuedChange[]; floor?: number; confirm?: string };
      if (method === "POST" && url.pathname === "/batch")
        return server(section).batch(structuredClone(payload.changes ?? []), typeof payload.floor === "number" ? { floor: payload.floor } : undefined);
      if (method === "POST" && url.pathname === "/erase" && payload.confirm === "erase") {
        server(section).erase();
        return { erased: true };
      }
    }
    throw { code: "not_found", message: `Нет такого пути: ${path}`, status: 404 };
  };
  return { answer, server };
}
