// The one scripted command layer of the unit tests: stands in for the shell's page bridge with typed replies and events.
import withoutBody from "../../../config/commands-without-body.json";
import pageRoutes from "../../../tests/backend/page-routes.json";
import type { CommandName } from "./commands";
import type { NivoraIpc, WindowOperation } from "./ipc";

type Args = Record<string, unknown> | undefined;
/** What a page calls: a command, or a shell operation on its window. */
type CallName = CommandName | `window.${WindowOperation}`;
/** A scripted answer: resolve with the value, reject with the thrown or rejected value. */
export type Handler = (args: Args, call: number) => unknown;

/**
 * One backend route: a fixed reply (`status`, default 200, and `body`) or an answer computed from the
 * request body and the 1-based number of calls of this route.
 */
export type BackendRoute = { method: string; path: string } & ({ status?: number; body?: unknown } | { answer: (body: unknown, call: number) => unknown });

/**
 * The commands no core body serves yet (the built app's test keeps the list exact). The fake answers
 * them as the core does, "Command <name> not found", and refuses to be scripted for them: a page
 * feature resting on one would work in the page tests only.
 */
export const COMMANDS_WITHOUT_BODY: ReadonlySet<string> = new Set(withoutBody.commands);

/** The routes the pages read beyond the account paths, shared with the fake backend of the end-to-end tests. */
export const PAGE_ROUTES: readonly BackendRoute[] = pageRoutes.routes;

// The error record the core makes of a non-2xx reply without an error body.
function statusError(status: number): { code: string; message: string; status: number } {
  const codes: Record<number, string> = { 401: "unauthorized", 403: "forbidden", 404: "not_found", 429: "rate_limited" };
  return { code: codes[status] ?? "http_error", message: "Сервер вернул ошибку без описания", status };
}

export class FakeIpc implements NivoraIpc {
  readonly calls: { cmd: string; args: Args }[] = [];
  readonly emitted: { label: string | null; event: string; payload: unknown }[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(readonly label: string = "main") {}

  /** Every later call of `cmd` resolves with `value`. */
  reply(cmd: CallName, value: unknown): this {
    return this.handle(cmd, () => value);
  }

  /** Every later call of `cmd` rejects with `error` (a message string or a backend error record). */
  fail(cmd: CallName, error: unknown): this {
    return this.handle(cmd, () => Promise.reject(error));
  }

  /** Answers `cmd` with a function of the arguments and the 1-based number of the call. */
  handle(cmd: CallName, handler: Handler): this {
    if (COMMANDS_WITHOUT_BODY.has(cmd)) {
      throw new Error(`${cmd} has no core body yet (config/commands-without-body.json): the fake answers it like the core`);
    }
    this.handlers.set(cmd, handler);
    return this;
  }

  /**
   * Answers `api_request` and `api_public_get` from a route table, as the fake backend does: a later
   * route for the same method and path replaces an earlier one; a path without a route answers 404.
   */
  serveBackend(routes: readonly BackendRoute[] = PAGE_ROUTES): this {
    const table = new Map<string, BackendRoute>();
    for (const route of routes) table.set(`${route.method} ${route.path}`, route);
    const calls = new Map<string, number>();
    const answer = (method: unknown, path: unknown, body: unknown): unknown => {
      const key = `${String(method)} ${String(path)}`;
      const route = table.get(key);
      if (route === undefined) return Promise.reject(statusError(404));
      const call = (calls.get(key) ?? 0) + 1;
      calls.set(key, call);
      if ("answer" in route) return route.answer(body, call);
      const status = route.status ?? 200;
      return status >= 200 && status < 300 ? structuredClone(route.body ?? null) : Promise.reject(statusError(status));
    };
    this.handle("api_request", (args) => answer(args?.method, args?.path, args?.body));
    this.handle("api_public_get", (args) => answer("GET", args?.path, null));
    return this;
  }

  /** Calls of one command in order, by their arguments. */
  argsOf(cmd: CallName): Args[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    // The core answers an unserved command with this exact sentence.
    if (handler === undefined) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args, this.argsOf(cmd as CallName).length));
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
