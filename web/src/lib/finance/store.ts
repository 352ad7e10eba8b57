// The finance store: the vault's replication with the ledger state built from it.
import { VaultSync, type VaultSyncOptions } from "../vault/sync";
import { buildFinanceState, serializeRecord, type FinanceRecord, type FinanceState } from "./model";

export const FINANCE_KEY = "nivora-finance-v1";

export class FinanceVault extends VaultSync {
  private cached: { version: number; state: FinanceState } | null = null;

  constructor(options: VaultSyncOptions) {
    super(options);
  }

  /** The ledger, built again only when the store changed. */
  get state(): FinanceState {
    if (this.cached === null || this.cached.version !== this.version) this.cached = { version: this.version, state: buildFinanceState(this.records.values()) };
    return this.cached.state;
  }

  async put<T extends FinanceRecord>(record: T): Promise<T> {
    await this.load();
    const updatedAt = this.nextTime(record.id);
    const written = { ...record, updatedAt };
    await this.writeRecord(record.id, record.kind, updatedAt, serializeRecord(written));
    return written;
  }
}
