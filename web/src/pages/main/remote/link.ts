// The phone link while signed in: the remote state and its schedule, the signal socket, start at
// login and keep-awake following it, and the inbox pulls whose commands are handled and acknowledged.
import { errorText } from "../../../lib/ipc";
import { backendPath, type BackendPath } from "../../../lib/backend/client";

export type RemoteChannelName = "app" | "telegram" | "max" | "vk";

export interface RemoteLink {
  linkId: string;
  channel: string;
  status: string;
  displayName: string | null;
  username: string | null;
  activatedAt: string | null;
  lastUsedAt: string | null;
}

export interface RemoteState {
  enabled: boolean;
  device: { enabled: boolean; name: string | null };
  links: RemoteLink[];
  channels: string[];
}

export interface PhoneCommand {
  id: string;
  kind: string;
  via?: { channel?: string; linkId?: string };
  target?: { chatId?: string; taskId?: string };
  text?: string;
  files?: { url?: string; name: string }[];
  section?: string;
  questionId?: string;
  answers?: Record<string, string>;
  permissionId?: string;
  allowed?: boolean;
  untilTaskEnd?: boolean;
}

export type CommandResult = { status: "accepted" | "rejected" | "stale"; message?: string; [key: string]: unknown };

const text = (value: unknown): string | null => (typeof value === "string" ? value : null);
const record = (value: unknown): Record<string, unknown> =>
  value !== null && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};

/** The backend's `/remote/v1/state` reply read tolerantly: what is missing counts as off or empty. */
export function readRemoteState(raw: unknown): RemoteState {
  const body = record(raw);
  const device = record(body.device);
  const links = Array.isArray(body.links) ? body.links : [];
  return {
    enabled: body.enabled === true,
    device: { enabled: device.enabled !== false, name: text(device.name) },
    links: links
      .map(record)
      .filter((link) => typeof link.linkId === "string" && link.linkId !== "")
      .map((link) => ({
        linkId: link.linkId as string,
        channel: text(link.channel) ?? "",
        status: text(link.status) ?? "",
        displayName: text(link.displayName),
        username: text(link.username),
        activatedAt: text(link.activatedAt),
        lastUsedAt: text(link.lastUsedAt),
      })),
    channels: Array.isArray(body.channels) ? body.channels.filter((channel): channel is string => typeof channel === "string") : [],
  };
}

export const anyActiveLink = (state: RemoteState) => state.links.some((link) => link.status === "active");

/** The signal socket is wanted while the link is on, the computer accepts tasks and a link is active. */
export const socketWanted = (state: RemoteState | null) => state !== null && state.enabled && state.device.enabled && anyActiveLink(state);

/** The commands of an inbox reply that carry an id, in order. */
export function readInbox(raw: unknown): PhoneCommand[] {
  const commands = record(raw).commands;
  if (!Array.isArray(commands)) return [];
  return commands
    .map(record)
    .filter((command) => typeof command.id === "string" && command.id !== "" && typeof command.kind === "string") as unknown as PhoneCommand[];
}

export const STATE_ENABLED_MS = 300_000;
export const STATE_DISABLED_MS = 1_800_000;
export const STATE_FAILED_MS = 30_000;
export const INBOX_POLL_MS = 60_000;
export const RESULT_CACHE = 200;

/** Where the handled commands are kept across restarts: the text the link wrote last, or null. */
export interface HandledRecord {
  load(): string | null;
  save(text: string): void;
}

/** The kept record read tolerantly: `[id, result or null]` pairs, oldest first; anything else is skipped. */
function readHandled(text: string | null): Map<string, CommandResult | null> {
  const results = new Map<string, CommandResult | null>();
  let parsed: unknown = null;
  try {
    parsed = text === null ? null : JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (!Array.isArray(parsed)) return results;
  for (const entry of parsed) {
    if (!Array.isArray(entry) || typeof entry[0] !== "string") continue;
    const result = entry[1];
    results.set(entry[0], result !== null && typeof result === "object" && typeof result.status === "string" ? (result as CommandResult) : null);
  }
  while (results.size > RESULT_CACHE) results.delete(results.keys().next().value as string);
  return results;
}

export interface LinkDeps {
  /** One backend call through `api_request`; rejects with the backend's error. */
  api: (method: "GET" | "POST" | "PUT", path: BackendPath, body?: unknown) => Promise<unknown>;
  socketStart: () => Promise<void>;
  socketStop: () => Promise<void>;
  autostart: (enabled: boolean) => Promise<unknown>;
  keepAwake: (wanted: boolean) => Promise<unknown>;
  /** The user's keep-awake wish. */
  keepAwakeWish: () => boolean;
  /** The handled commands of earlier runs and this one (the last 200 ids). */
  handled: HandledRecord;
  /** Handles one phone command; a rejection becomes the command-failed answer. */
  handle: (command: PhoneCommand) => Promise<CommandResult>;
  commandFailed: () => string;
  trace: (line: string) => void;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
}

/**
 * One phone link for one signed-in session. `start` reads the state; `signal` and `socket` take the
 * core's events; `stop` ends the loops and lets the socket and keep-awake go.
 */
export class PhoneLink {
  private state: RemoteState | null = null;
  private wanted = false;
  private connected = false;
  private activeLinks: boolean | null = null;
  private stateTimer: unknown = null;
  private pollTimer: unknown = null;
  private pulling: Promise<void> | null = null;
  private again = false;
  private stopped = false;
  private queue: Promise<unknown> = Promise.resolve();
  private results: Map<string, CommandResult | null> | null = null;
  private readonly listeners = new Set<(state: RemoteState | null) => void>();

  constructor(private readonly deps: LinkDeps) {}

  start(): void {
    void this.readState();
  }

  stop(): void {
    this.stopped = true;
    this.deps.clearTimer(this.stateTimer);
    this.deps.clearTimer(this.pollTimer);
    this.stateTimer = this.pollTimer = null;
    if (this.wanted) {
      this.wanted = false;
      this.deps.socketStop().catch((error: unknown) => this.deps.trace(`remote: сокет не остановился: ${errorText(error)}`));
      this.deps.keepAwake(false).catch((error: unknown) => this.deps.trace(`remote: keep-awake не выключился: ${errorText(error)}`));
    }
  }

  current(): RemoteState | null {
    return this.state;
  }

  isWanted(): boolean {
    return this.wanted;
  }

  subscribe(listener: (state: RemoteState | null) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** A backend call in the link's one queue; failures are traced and passed on to the caller. */
  call(method: "GET" | "POST" | "PUT", path: BackendPath, body?: unknown): Promise<unknown> {
    const run = this.queue.then(() => this.deps.api(method, path, body));
    this.queue = run.catch((error: unknown) => this.deps.trace(`remote: запрос к хабу не прошёл: ${errorText(error)}`));
    return run;
  }

  /** Reads the state now (also from the settings page); the schedule starts again from here. */
  async readState(): Promise<RemoteState | null> {
    if (this.stopped) return this.state;
    this.deps.clearTimer(this.stateTimer);
    let next = STATE_FAILED_MS;
    try {
      this.apply(readRemoteState(await this.call("GET", backendPath`/remote/v1/state`)));
      next = this.state?.enabled ? STATE_ENABLED_MS : STATE_DISABLED_MS;
    } catch (error) {
      this.deps.trace(`remote: state не загрузился: ${errorText(error)}`);
    }
    if (!this.stopped) this.stateTimer = this.deps.setTimer(() => void this.readState(), next);
    return this.state;
  }

  /** Takes a state the caller already has (a device change's reply, a pairing's re-read). */
  apply(state: RemoteState): void {
    if (this.stopped) return;
    this.state = state;
    const active = anyActiveLink(state);
    if (active !== this.activeLinks) {
      this.activeLinks = active;
      this.deps.autostart(active).catch((error: unknown) => this.deps.trace(`remote: автозапуск не переключился: ${errorText(error)}`));
    }
    const wanted = socketWanted(state);
    if (wanted !== this.wanted) {
      this.wanted = wanted;
      if (wanted) this.deps.socketStart().catch((error: unknown) => this.deps.trace(`remote: сокет не запустился: ${errorText(error)}`));
      else this.deps.socketStop().catch((error: unknown) => this.deps.trace(`remote: сокет не остановился: ${errorText(error)}`));
      this.applyKeepAwake();
      if (wanted) void this.pull();
      this.schedulePoll();
    }
    for (const listener of this.listeners) listener(state);
  }

  /** Sends the keep-awake wish while the socket is wanted, else lets the computer sleep. */
  applyKeepAwake(): void {
    this.deps
      .keepAwake(this.wanted && this.deps.keepAwakeWish())
      .catch((error: unknown) => this.deps.trace(`remote: keep-awake не переключился: ${errorText(error)}`));
  }

  /** `remote://signal`: something waits in the inbox. */
  signal(): void {
    void this.pull();
  }

  /** `remote://socket`: while the socket is down the inbox is polled every 60 s. */
  socket(connected: boolean): void {
    this.connected = connected;
    this.schedulePoll();
  }

  private schedulePoll(): void {
    const polling = this.wanted && !this.connected && !this.stopped;
    if (!polling) {
      this.deps.clearTimer(this.pollTimer);
      this.pollTimer = null;
    } else if (this.pollTimer === null) {
      const tick = () => {
        this.pollTimer = this.deps.setTimer(tick, INBOX_POLL_MS);
        void this.pull();
      };
      this.pollTimer = this.deps.setTimer(tick, INBOX_POLL_MS);
    }
  }

  /** One pull of the inbox; a pull asked for during another runs once more after it. */
  pull(): Promise<void> {
    if (this.stopped) return Promise.resolve();
    if (this.pulling !== null) {
      this.again = true;
      return this.pulling;
    }
    this.pulling = (async () => {
      try {
        do {
          this.again = false;
          await this.pullOnce();
        } while (this.again && !this.stopped);
      } finally {
        this.pulling = null;
      }
    })();
    return this.pulling;
  }

  private async pullOnce(): Promise<void> {
    let commands: PhoneCommand[];
    try {
      commands = readInbox(await this.call("GET", backendPath`/remote/v1/inbox`));
    } catch {
      return;
    }
    for (const command of commands) {
      if (this.stopped) return;
      let result = this.handledResult(command.id);
      if (result === null) {
        // Its handling began in an earlier run that ended before it was done: what it did stands, it never runs twice.
        result = { status: "stale" };
      } else if (result === undefined) {
        // Kept before anything of the command runs, so that an id the inbox serves again after a restart (an
        // acknowledgement lost, the app ended before it) starts no second task.
        this.keepHandled(command.id, null);
        try {
          result = await this.deps.handle(command);
        } catch (error) {
          this.deps.trace(`remote: команда ${command.kind} упала: ${errorText(error instanceof Error ? error.message : error)}`);
          result = { status: "rejected", message: this.deps.commandFailed() };
        }
        this.keepHandled(command.id, result);
      }
      await this.call("POST", backendPath`/remote/v1/inbox/${command.id}/ack`, result).catch(() => undefined);
    }
  }

  /** The result of a command handled before; null when its handling began but never ended; undefined when never seen. */
  private handledResult(id: string): CommandResult | null | undefined {
    this.results ??= readHandled(this.deps.handled.load());
    return this.results.get(id);
  }

  private keepHandled(id: string, result: CommandResult | null): void {
    const results = (this.results ??= readHandled(this.deps.handled.load()));
    results.delete(id);
    results.set(id, result);
    while (results.size > RESULT_CACHE) results.delete(results.keys().next().value as string);
    this.deps.handled.save(JSON.stringify([...results]));
  }
}
