// The calendar store: the vault's replication with the calendar state in a zone given at creation.
import { VaultSync, type VaultSyncOptions } from "../vault/sync";
import {
  buildCalendarState,
  defaultSettings,
  effectiveSettings,
  serializeItem,
  serializeSettings,
  type CalendarItem,
  type CalendarSettings,
  type CalendarState,
} from "./model";

export class CalendarVault extends VaultSync {
  readonly zone: string;
  private cached: { version: number; state: CalendarState } | null = null;

  constructor(options: VaultSyncOptions & { zone: string }) {
    super({ batchLimit: 200, batchBytes: 900_000, ...options });
    this.zone = options.zone;
  }

  get state(): CalendarState {
    if (this.cached === null || this.cached.version !== this.version)
      this.cached = { version: this.version, state: buildCalendarState(this.records.values(), this.zone) };
    return this.cached.state;
  }

  get settings(): CalendarSettings {
    return effectiveSettings(this.state, this.zone);
  }

  async putItem<T extends CalendarItem>(item: T): Promise<T> {
    await this.load();
    const written = { ...item, updatedAt: this.nextTime(item.id) };
    await this.writeRecord(item.id, item.kind, written.updatedAt, serializeItem(written));
    return written;
  }

  putEvent = this.putItem;
  putTodo = this.putItem;

  async putSettings(settings: CalendarSettings = defaultSettings(this.zone)): Promise<void> {
    await this.load();
    await this.writeRecord("settings", "settings", this.nextTime("settings"), serializeSettings(settings));
  }

  /** Deletes a record with its own kind; false when there is none. */
  async removeItem(id: string): Promise<boolean> {
    await this.load();
    const item = this.state.byId.get(id);
    if (item === undefined) return false;
    await this.remove(id, item.kind);
    return true;
  }
}
