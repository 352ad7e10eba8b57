// Scripted stand-in for the shell's page bridge, used by the unit tests.
import type { NivoraIpc } from "./ipc";

type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };

export class FakeIpc implements NivoraIpc {
  readonly calls: { cmd: string; args: Record<string, unknown> | undefined }[] = [];
  readonly emitted: { label: string | null; event: string; payload: unknown }[] = [];
  private readonly replies = new Map<string, Reply>();
  private readonly handlers = new Map<string, Set<(payload: unknown) => void>>();

  constructor(readonly label: string) {}

  reply(cmd: string, value: unknown): this {
    this.replies.set(cmd, { ok: true, value });
    return this;
  }

  fail(cmd: string, error: unknown): this {
    this.replies.set(cmd, { ok: false, error });
    return this;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const reply = this.replies.get(cmd);
    if (reply === undefined) return Promise.reject(`Command ${cmd} not found`);
    return reply.ok ? Promise.resolve(reply.value) : Promise.reject(reply.error);
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.handlers.get(event) ?? new Set();
    set.add(handler);
    this.handlers.set(event, set);
    return () => set.delete(handler);
  }

  /** Delivers an event as the shell would. */
  deliver(event: string, payload: unknown): void {
    for (const handler of this.handlers.get(event) ?? []) handler(payload);
  }

  listenerCount(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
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
