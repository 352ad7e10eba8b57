// The one scripted command layer of the unit tests: stands in for the shell's page bridge with typed replies and events.
import type { CommandName } from "./commands";
import type { NivoraIpc } from "./ipc";

type Args = Record<string, unknown> | undefined;
/** A scripted answer: resolve with the value, reject with the thrown or rejected value. */
export type Handler = (args: Args, call: number) => unknown;

export class FakeIpc implements NivoraIpc {
  readonly calls: { cmd: string; args: Args }[] = [];
  readonly emitted: { label: string | null; event: string; payload: unknown }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(readonly label: string = "main") {}

  /** Every later call of `cmd` resolves with `value`. */
  reply(cmd: CommandName, value: unknown): this {
    return this.handle(cmd, () => value);
  }

  /** Every later call of `cmd` rejects with `error` (a message string or a backend error record). */
  fail(cmd: CommandName, error: unknown): this {
    return this.handle(cmd, () => Promise.reject(error));
  }

  /** Answers `cmd` with a function of the arguments and the 1-based number of the call. */
  handle(cmd: CommandName, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Calls of one command in order, by their arguments. */
  argsOf(cmd: CommandName): Args[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    // The core answers an unserved command with this exact sentence.
    if (handler === undefined) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args, this.argsOf(cmd as CommandName).length));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  /** Delivers an event as the shell would. */
  deliver(event: string, payload: unknown): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  emit(event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ label: null, event, payload });
    return Promise.resolve();
  }

  emitTo(label: string, event: string, payload?: unknown): Promise<void> {
    this.emitted.push({ label, event, payload });
    return Promise.resolve();
  }
}

/** Installs the fake as `window.__NIVORA_IPC__`; the returned function removes it. */
export function installFakeIpc(fake: FakeIpc): () => void {
  window.__NIVORA_IPC__ = fake;
  return () => {
    delete window.__NIVORA_IPC__;
  };
}

/** A promise with its settle functions, for replies a test releases at a chosen moment. */
export function deferred<T = unknown>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (error: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}
