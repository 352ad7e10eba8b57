// The personal stores of the signed-in user: one per section the account's features allow, made at sign-in,
// shared with the engine, synced before a task when memory is on, and dropped at sign-out only once the user
// knows what would be lost.
import { useSyncExternalStore } from "react";
import { removeStored } from "../../../lib/storage";
import { FinanceVault, FINANCE_KEY } from "../../../lib/finance/store";
import { NotesVault } from "../../../lib/notes/store";
import { CalendarVault } from "../../../lib/calendar/store";
import { deviceZone } from "../../../lib/calendar/zones";
import { MemoryStore, addProfileEntry } from "../../../lib/memory/store";
import { loadRates, type RateSet } from "../../../lib/finance/rates";
import { forgetVaultDb, kvStorage, localSnapshotStorage, vaultDb, type KeyValueDb } from "../../../lib/vault/storage";
import { BATCH_LIMITS, backendTransport } from "../../../lib/vault/transport";
import { yieldToPage, type VaultSync } from "../../../lib/vault/sync";
import type { VaultTransport } from "../../../lib/vault/types";

import type { PersonalFeatures } from "./features";
export { personalFeatures, userIdOf, type PersonalFeatures, type SectionId } from "./features";

export interface RegistryOptions {
  transport?: (section: "finance" | "notes" | "calendar" | "memory") => VaultTransport;
  db?: KeyValueDb;
  now?: () => number;
}

const MEMORY_SYNC_MS = 60_000;
const MEMORY_WAIT_MS = 2000;

export class PersonalStores {
  finance: FinanceVault | null = null;
  notes: NotesVault | null = null;
  calendar: CalendarVault | null = null;
  memory: MemoryStore | null = null;
  private userId: string | null = null;
  private version = 0;
  private readonly listeners = new Set<() => void>();
  private memorySyncedAt = 0;

  constructor(private readonly options: RegistryOptions = {}) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = () => this.version;

  private emit(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }

  private transport(section: "finance" | "notes" | "calendar" | "memory"): VaultTransport {
    return this.options.transport?.(section) ?? backendTransport(section);
  }

  /** Makes and drops stores for the user and the features; a new user gets new stores. */
  update(userId: string | null, features: PersonalFeatures): void {
    if (userId !== this.userId) {
      this.drop();
      this.userId = userId;
    }
    if (userId === null) return;
    const now = this.options.now;
    const db = this.options.db ?? vaultDb();
    let changed = false;
    if (features.finance && this.finance === null) {
      this.finance = new FinanceVault({
        userId,
        transport: this.transport("finance"),
        storage: localSnapshotStorage(FINANCE_KEY),
        ...BATCH_LIMITS.finance,
        beforePullSave: yieldToPage,
        ...(now ? { now } : {}),
      });
      void this.finance.load();
      changed = true;
    } else if (!features.finance && this.finance !== null) {
      this.finance = null;
      changed = true;
    }
    if (features.notes && this.notes === null) {
      this.notes = new NotesVault({
        userId,
        transport: this.transport("notes"),
        storage: kvStorage(db, userId, "notes"),
        beforePullSave: yieldToPage,
        ...(now ? { now } : {}),
      });
      void this.notes.load();
      changed = true;
    } else if (!features.notes && this.notes !== null) {
      this.notes = null;
      changed = true;
    }
    if (features.calendar && this.calendar === null) {
      this.calendar = new CalendarVault({
        userId,
        transport: this.transport("calendar"),
        storage: kvStorage(db, userId, "calendar"),
        zone: deviceZone(),
        beforePullSave: yieldToPage,
        ...(now ? { now } : {}),
      });
      void this.calendar.load();
      changed = true;
    } else if (!features.calendar && this.calendar !== null) {
      this.calendar = null;
      changed = true;
    }
    if (features.memory && this.memory === null) {
      const memory = new MemoryStore({ userId, transport: this.transport("memory"), ...(now ? { now } : {}) });
      this.memory = memory;
      // Once loaded and synced, the first-run profile becomes an entry (when memory is on and it passes the screening).
      void memory
        .load()
        .then(() => memory.sync.sync())
        .catch(() => undefined)
        .then(() => (this.memory === memory ? addProfileEntry(memory) : false))
        .catch(() => undefined);
      changed = true;
    } else if (!features.memory && this.memory !== null) {
      this.memory = null;
      changed = true;
    }
    if (changed) this.emit();
  }

  private drop(): void {
    // No store yet (the first user of the page): nothing changes, and the window's root need not draw again.
    const had = this.finance !== null || this.notes !== null || this.calendar !== null || this.memory !== null;
    this.finance = this.notes = this.calendar = null;
    this.memory = null;
    this.memorySyncedAt = 0;
    if (had) this.emit();
  }

  private all(): VaultSync[] {
    return [this.finance, this.notes, this.calendar, this.memory?.sync ?? null].filter((store): store is NonNullable<typeof store> => store !== null);
  }

  /** The stores the engine's section tools use. */
  engineStores() {
    return {
      finance: () => this.finance,
      notes: () => this.notes,
      calendar: () => this.calendar,
      rates: (): Promise<RateSet | null> => loadRates(),
    };
  }

  /** Before a task: memory syncs at most once a minute, and the start waits for it at most two seconds. */
  async beforeTask(): Promise<void> {
    const memory = this.memory;
    const now = (this.options.now ?? Date.now)();
    if (memory === null || now - this.memorySyncedAt < MEMORY_SYNC_MS) return;
    this.memorySyncedAt = now;
    const synced = memory
      .load()
      .then(() => memory.sync.sync())
      .catch(() => undefined);
    await Promise.race([synced, new Promise((resolve) => setTimeout(resolve, MEMORY_WAIT_MS))]);
  }

  /** Sign-out, first step: one sync of every store; the changes still not on the server, refused and superseded ones included. */
  async pendingAfterSync(): Promise<number> {
    const stores = this.all();
    await Promise.all(stores.map((store) => store.sync().catch(() => undefined)));
    return stores.reduce((sum, store) => sum + store.unsent, 0);
  }

  /** Sign-out, last step: the local copies go and the stores are forgotten. */
  forget(): void {
    this.drop();
    this.userId = null;
    removeStored(FINANCE_KEY);
    MemoryStore.forgetLocal();
    void forgetVaultDb(this.options.db ?? vaultDb());
  }
}

/**
 * Re-renders when the set of stores changes (sign-in, sign-out, a feature switched). Not on their records: the
 * window's root holds this, and each section page listens to its own store.
 */
export function useStores(stores: PersonalStores): number {
  return useSyncExternalStore(stores.subscribe, stores.getVersion);
}
