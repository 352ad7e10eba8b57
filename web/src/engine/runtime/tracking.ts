// What a run follows as it goes: the browser page, the known windows, the control overlay, and the files it hands on.
import { newId } from "../../lib/ids";
import { executeTool, setControlOverlay } from "../../lib/wrappers";
import { artifactKind, baseName } from "../paths";
import { ownFiles } from "./own-files";
import type { Artifact, KnownWindow, ToolCall, ToolResult } from "../types";
import { attachedPaths, type RunState, type RuntimeServices } from "./run-state";

/** The files a task may hand on without asking (see `ownFiles`); any other path goes through the permission gate first. */
export function ownFile(state: RunState): (path: string) => boolean {
  const task = state.record.task;
  return ownFiles({
    toolCalls: task.toolCalls,
    attached: attachedPaths([state.options.request, ...task.amendments.filter((item) => item.kind !== "status").map((item) => item.text)]),
    workspacePath: state.options.workspacePath,
  });
}

export function setBrowserPhase(rt: RuntimeServices, state: RunState, active: boolean): void {
  if (state.browserPhase === active) return;
  state.browserPhase = active;
  rt.callbacks.onBrowserPanelActivity?.(active);
}

export function trackBrowserPage(state: RunState, call: ToolCall, result: ToolResult): void {
  if (!call.name.startsWith("browser_") || !result.ok) return;
  const data = result.data as { url?: unknown; page?: { url?: unknown } } | undefined;
  const url = typeof data?.url === "string" ? data.url : data?.page?.url;
  if (typeof url === "string") state.lastBrowserUrl = url;
  else if ((call.name === "browser_open" || call.name === "browser_new_tab") && typeof call.args.url === "string") state.lastBrowserUrl = call.args.url;
}

export function trackWindows(state: RunState, result: ToolResult): void {
  const data = result.data as Record<string, unknown> | undefined;
  if (data === undefined || data === null || typeof data !== "object") return;
  if (Array.isArray(data.windows)) {
    state.knownWindows = data.windows
      .filter((item): item is Record<string, unknown> => typeof item === "object" && item !== null)
      .map((item) => ({
        id: item.window_id as number | string,
        app: typeof item.app === "string" ? item.app : "",
        ...(typeof item.title === "string" ? { title: item.title } : {}),
        ...(typeof item.bounds === "object" && item.bounds !== null ? { bounds: item.bounds as KnownWindow["bounds"] } : {}),
      }));
    return;
  }
  const observation = data.observation as Record<string, unknown> | undefined;
  const active = (data.active_window ?? data.focused ?? observation?.active_window) as Record<string, unknown> | undefined;
  if (active === undefined || active === null || typeof active !== "object") return;
  const id = active.window_id as number | string | undefined;
  if (id === undefined) return;
  const existing = state.knownWindows.find((window) => String(window.id) === String(id));
  const window: KnownWindow = existing ?? { id, app: typeof active.app === "string" ? active.app : "" };
  state.knownWindows = [window, ...state.knownWindows.filter((item) => item !== existing)];
}

export async function raiseOverlay(state: RunState): Promise<void> {
  if (state.overlayRaised) return;
  state.overlayRaised = true;
  await Promise.race([setControlOverlay(true), new Promise((resolve) => setTimeout(resolve, 1500))]);
}

/**
 * Adds the call's new artifacts and marks, after every call, the ones that are not the task's own now
 * (a later call may have written over a result from a file that is not): those stay on the computer
 * when the phone gets the task's result files.
 */
export function collectArtifacts(state: RunState, artifacts: readonly Artifact[] | undefined): void {
  const known = new Set(state.record.task.artifacts.map((artifact) => artifact.path));
  const added = (artifacts ?? []).filter((artifact) => !known.has(artifact.path));
  const all = [...state.record.task.artifacts, ...added];
  if (all.length === 0) return;
  const own = ownFile(state);
  let changed = added.length > 0;
  const marked = all.map((artifact) => {
    const foreign = !own(artifact.path);
    if (foreign === (artifact.foreign === true)) return artifact;
    changed = true;
    const copy: Artifact = { ...artifact };
    if (foreign) copy.foreign = true;
    else delete copy.foreign;
    return copy;
  });
  if (changed) state.record.patch({ artifacts: marked });
}

/**
 * Files named in the final summary that the task made (modified no earlier than 2 s before it started) become artifacts.
 * Only files the task wrote, attached files and files inside the work folder are looked at: a path the
 * model merely names elsewhere is not taken for a result (results may go on to the phone).
 */
export async function adoptNamedFiles(state: RunState, summary: string): Promise<void> {
  const known = new Set(state.record.task.artifacts.map((artifact) => artifact.path));
  const allowed = ownFile(state);
  const paths = pathsInText(summary)
    .filter((path) => !known.has(path) && allowed(path))
    .slice(0, 8);
  const started = Date.parse(state.record.task.startedAt);
  for (const path of paths) {
    try {
      const reply = await executeTool({ id: newId(), name: "file_info", args: { path } }, undefined, undefined, state.taskId);
      const data = reply.data as { type?: unknown; modified?: unknown } | undefined;
      const modified = typeof data?.modified === "string" ? Date.parse(data.modified) : NaN;
      if (!reply.ok || data?.type !== "file" || !(modified >= started - 2000)) continue;
      collectArtifacts(state, [{ path, name: baseName(path), kind: artifactKind(path) }]);
    } catch {
      // A file that cannot be looked at is simply not adopted.
    }
  }
}

/** Absolute paths named in a text: POSIX paths and drive paths, trailing punctuation dropped. */
export function pathsInText(text: string): string[] {
  const found = text.match(/(?:[A-Za-z]:\\|\/)[^\s"'«»<>|*?]+/g) ?? [];
  return [...new Set(found.map((path) => path.replace(/[.,;:!)\]]+$/, "")).filter((path) => path.length > 1 && /[\\/][^\\/]+\.[A-Za-z0-9]{1,6}$/.test(path)))];
}
