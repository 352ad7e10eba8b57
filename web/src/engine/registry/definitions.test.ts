// Every tool of the core's manifest has its one engine declaration with the facts it must state, and the declarations name only what exists.
import { describe, expect, it } from "vitest";
import { TOOL_DECLARATIONS, toolFacts } from "./definitions";
import { DEFAULT_FEATURES } from "./registry";
import { TOOL_MANIFEST } from "./served";

const coreTools = Object.entries(TOOL_MANIFEST.tools);

describe("the tools' engine declarations", () => {
  it.each(coreTools.map(([name]) => name))("%s: the core serves it, the engine declares it with its facts", (name) => {
    const facts = toolFacts(name);
    expect(facts, `${name} is in the core's manifest but has no def in registry/definitions.ts`).toBeDefined();
    expect(typeof facts?.stage, `${name} has no stage label`).toBe("string");
    // A tool that writes a path says how its call shows in the task's changes (or that it does not).
    if (TOOL_MANIFEST.tools[name].paths.some((path) => path.use === "write"))
      expect(facts?.change, `${name} writes a path but declares no change`).toBeDefined();
  });

  it("declares each tool once", () => {
    const names = TOOL_DECLARATIONS.map((declaration) => declaration.name);
    expect(names.filter((name, index) => names.indexOf(name) !== index)).toEqual([]);
  });

  it("gives path arguments only to the engine's own tools: the core's are its manifest's", () => {
    const declaring = TOOL_DECLARATIONS.filter((declaration) => declaration.paths !== undefined);
    expect(declaring.filter(({ name }) => name in TOOL_MANIFEST.tools).map(({ name }) => name)).toEqual([]);
  });

  it("names only feature flags the engine knows", () => {
    const unknown = TOOL_DECLARATIONS.filter((declaration) => declaration.feature !== undefined && !(declaration.feature in DEFAULT_FEATURES));
    expect(unknown.map(({ name }) => name)).toEqual([]);
  });
});
