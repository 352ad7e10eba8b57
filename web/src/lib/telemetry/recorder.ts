// Product telemetry of the pages: events queue up and go to the backend in batches, every 4 s after
// the first unsent one or at once when 100 are waiting. A lost batch is dropped: telemetry never holds
// the interface up, and nothing here throws into it.
import { apiRequest, backendPath } from "../backend/request";
import { isDesktop } from "../ipc";

export interface TelemetryEvent {
  event: string;
  /** Milliseconds since the epoch. */
  at: number;
  task_id?: string;
  properties?: Record<string, unknown>;
}

export const BATCH_SIZE = 100;
export const BATCH_DELAY_MS = 4000;

export interface RecorderDeps {
  /** Posts one batch; a rejection drops it. */
  send(events: TelemetryEvent[]): Promise<unknown>;
  now(): number;
}

export class TelemetryRecorder {
  private queue: TelemetryEvent[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly deps: RecorderDeps) {}

  record(event: string, properties?: Record<string, unknown>, taskId?: string): void {
    this.queue.push({
      event,
      at: this.deps.now(),
      ...(taskId === undefined ? {} : { task_id: taskId }),
      ...(properties === undefined ? {} : { properties }),
    });
    if (this.queue.length >= BATCH_SIZE) {
      this.flush();
      return;
    }
    // One timer for the whole batch: later events ride along with the first one's wait.
    this.timer ??= setTimeout(() => {
      this.timer = null;
      this.flush();
    }, BATCH_DELAY_MS);
  }

  /** Sends what is queued, the whole queue in one post (at 100 events the batch went already). */
  flush(): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.queue.length === 0) return Promise.resolve();
    const batch = this.queue;
    this.queue = [];
    return this.deps.send(batch).then(
      () => undefined,
      () => undefined,
    );
  }

  /** Events not sent yet (for tests and the page's unload). */
  get pending(): number {
    return this.queue.length;
  }
}

/** The recorder of this page: events go to `/telemetry/events` through the core; outside the shell nowhere. */
export const telemetry = new TelemetryRecorder({
  send: (events) => (isDesktop() ? apiRequest("POST", backendPath`/telemetry/events`, { events }) : Promise.resolve()),
  now: () => Date.now(),
});
