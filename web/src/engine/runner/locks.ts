// Resource locks between tasks: the keys a tool call needs, and a grant-all-or-wait lock table with first-come waiters.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { StopError } from "../signals";
import { parentKey, pathKey } from "../paths";
import { toolFacts } from "../registry/definitions";
import { filePathArguments, writesFiles } from "../registry/paths";
import type { ResourceRequest, ToolCall } from "../types";

const isInputTool = (name: string) => toolFacts(name)?.locks === "input";

/** The sorted resource keys a call needs while it runs. */
export function resourceKeysFor(call: ToolCall, browserSessionId: string | null): string[] {
  const keys = new Set<string>();
  if (toolFacts(call.name)?.locks !== undefined) keys.add("screen");
  if (isInputTool(call.name)) keys.add("desktop_input");
  if (call.name.startsWith("browser_")) keys.add(`browser:${browserSessionId ?? "default"}`);
  if (call.name === "run_command") {
    keys.add("shell");
    if (typeof call.args.cwd === "string") keys.add(`directory:${pathKey(call.args.cwd)}`);
  }
  if (writesFiles(call.name)) {
    for (const path of filePathArguments(call)) {
      const key = pathKey(path);
      if (key === "") continue;
      keys.add(`file:${key}`);
      const parent = parentKey(key);
      if (parent !== "") keys.add(`directory:${parent}`);
    }
  }
  return [...keys].sort();
}

/** The dictionary label of a key, read after "Ждёт доступ к". */
export function resourceLabel(key: string): string {
  const labels = currentDictionary().agent.resources;
  if (key === "desktop_input") return labels.desktopInput;
  if (key === "screen") return labels.screen;
  if (key === "shell") return labels.shell;
  if (key.startsWith("browser:")) return labels.browser;
  if (key.startsWith("directory:")) return labels.directory;
  return labels.file;
}

/**
 * Whether two keys exclude each other. A key stands for itself, except that paths reach into
 * folders: a call acting on a path (a file or a whole folder, "file:") excludes any call acting on a
 * path inside it, and a call working in a folder ("directory:", a command's folder or the folder of a
 * written file) is excluded by a call acting on that folder or on one that contains it.
 */
export function keysConflict(a: string, b: string): boolean {
  if (a === b) return true;
  const [kindA, pathA] = splitKey(a);
  const [kindB, pathB] = splitKey(b);
  if (pathA === null || pathB === null) return false;
  if (kindA === "file" && kindB === "file") return within(pathA, pathB) || within(pathB, pathA);
  if (kindA === "file" && kindB === "directory") return within(pathB, pathA);
  if (kindA === "directory" && kindB === "file") return within(pathA, pathB);
  return false;
}

function splitKey(key: string): [string, string | null] {
  const colon = key.indexOf(":");
  const kind = colon < 0 ? key : key.slice(0, colon);
  return kind === "file" || kind === "directory" ? [kind, key.slice(colon + 1)] : [kind, null];
}

/** Whether the key path `inner` is `outer` or lies below it. */
function within(inner: string, outer: string): boolean {
  if (inner === outer) return true;
  return inner.startsWith(outer.endsWith("/") ? outer : `${outer}/`);
}

interface Owner {
  taskId: string;
  taskTitle: string;
}

interface Waiter {
  id: number;
  keys: string[];
  owner: Owner;
  grant(): void;
  reject(error: unknown): void;
  detach(): void;
}

export class ResourceLocks {
  private readonly owners = new Map<string, Owner>();
  private waiters: Waiter[] = [];
  private nextId = 1;

  /** Resolves with the release function once every key of the call is free; a cancelled wait rejects with the stop error. */
  acquire(request: Omit<ResourceRequest, "onWait"> & { onWait?: ResourceRequest["onWait"] }): Promise<() => void> {
    const keys = resourceKeysFor(request.call, request.browserSessionId);
    if (keys.length === 0) return Promise.resolve(() => {});
    if (request.signal.aborted) return Promise.reject(new StopError());
    const owner = { taskId: request.taskId, taskTitle: request.taskTitle };
    if (this.free(keys)) return Promise.resolve(this.grant(keys, owner));
    const [held, holder] = this.firstHeld(keys)!;
    request.onWait?.({ key: held, label: resourceLabel(held), ownerTaskId: holder.taskId, ownerTitle: holder.taskTitle });
    return new Promise((resolve, reject) => {
      const onAbort = () => {
        this.waiters = this.waiters.filter((waiter) => waiter !== entry);
        reject(new StopError());
      };
      const entry: Waiter = {
        id: this.nextId++,
        keys,
        owner,
        grant: () => {
          request.signal.removeEventListener("abort", onAbort);
          resolve(this.grant(keys, owner));
        },
        reject: (error) => {
          request.signal.removeEventListener("abort", onAbort);
          reject(error);
        },
        detach: () => request.signal.removeEventListener("abort", onAbort),
      };
      request.signal.addEventListener("abort", onAbort, { once: true });
      this.waiters.push(entry);
    });
  }

  /** The first of the keys (in their sorted order) that a held key excludes, with that key's owner. */
  private firstHeld(keys: readonly string[]): [string, Owner] | null {
    for (const key of keys) {
      for (const [held, owner] of this.owners) if (keysConflict(key, held)) return [key, owner];
    }
    return null;
  }

  private free(keys: readonly string[]): boolean {
    return this.firstHeld(keys) === null;
  }

  private grant(keys: string[], owner: Owner): () => void {
    for (const key of keys) this.owners.set(key, owner);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      for (const key of keys) {
        if (this.owners.get(key) === owner) this.owners.delete(key);
      }
      this.drain();
    };
  }

  /** Grants every waiter, in order, whose keys are all free; a blocked one stays and later ones may pass it. */
  private drain(): void {
    for (const waiter of [...this.waiters]) {
      if (!this.free(waiter.keys)) continue;
      this.waiters = this.waiters.filter((item) => item !== waiter);
      waiter.grant();
    }
  }

  /** Frees every key of the task, rejects its waiters with the stop error, and drains. */
  releaseTask(taskId: string): void {
    for (const [key, owner] of [...this.owners]) {
      if (owner.taskId === taskId) this.owners.delete(key);
    }
    for (const waiter of this.waiters.filter((item) => item.owner.taskId === taskId)) {
      this.waiters = this.waiters.filter((item) => item !== waiter);
      waiter.reject(new StopError());
    }
    this.drain();
  }

  /** The keys held now, for tests and diagnostics. */
  heldKeys(): string[] {
    return [...this.owners.keys()].sort();
  }
}
