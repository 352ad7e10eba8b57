// Every core tool that writes a path, from the manifest: its successful call shows in the task's change list
// (so it can be undone), unless its facts say the list deliberately leaves it out.
import { describe, expect, it } from "vitest";
import { toolFacts } from "../registry/definitions";
import { TOOL_MANIFEST } from "../registry/served";
import type { ToolCallRecord } from "../types";
import { fileChangesOf, type TaskWithChanges } from "./file-changes";

/** Writers without an entry: a folder made is remembered, not listed; "none" for the writers the list leaves out. */
const notListed = (name: string) => toolFacts(name)?.change === "folder" || toolFacts(name)?.change === "none";

const PATH = "/w/x";
/** A reply that names the path under every key a writer's reply uses for it. */
const REPLY = { path: PATH, output: PATH, saved: PATH, destination: PATH, paths: [PATH], deleted: PATH, renamed: [{ from: PATH, to: "/w/y" }] };

function argumentsOf(paths: readonly { key: string }[]): Record<string, unknown> {
  const args: Record<string, unknown> = {};
  for (const { key } of paths) {
    const [head, member] = key.split("[]");
    args[head] = member === undefined ? PATH : member === "" ? [PATH] : [{ [member.slice(1)]: PATH }];
  }
  return args;
}

const writers = Object.entries(TOOL_MANIFEST.tools).filter(([, tool]) => tool.paths.some((path) => path.use === "write"));

describe("the change list against the manifest's writers", () => {
  it.each(writers.map(([name, tool]) => [name, tool.paths] as const))("%s", (name, paths) => {
    const record: ToolCallRecord = { call: { id: "1", name, args: argumentsOf(paths) }, result: { ok: true, data: REPLY }, durationMs: 1 };
    const task = { id: "t", toolCalls: [record] } as unknown as TaskWithChanges;
    expect(fileChangesOf(task).length > 0, `${name} writes a path but leaves no change to undo`).toBe(!notListed(name));
  });
});
