// Every tool of the core's manifest and of the engine's vocabulary has its engine facts, and the facts name only tools that exist.
import { describe, expect, it } from "vitest";
import { TOOL_DEFINITIONS } from "./definitions";
import { TOOL_FACTS, toolFacts } from "./facts";
import { DEFAULT_FEATURES } from "./registry";
import { TOOL_MANIFEST } from "./served";

const declared = new Set(TOOL_DEFINITIONS.map((definition) => definition.name));
const coreTools = Object.entries(TOOL_MANIFEST.tools);

describe("the tools' engine facts", () => {
  it.each(coreTools.map(([name]) => name))("%s: the core serves it, the engine declares it and its facts", (name) => {
    expect(declared.has(name), `${name} is in the core's manifest but has no engine definition`).toBe(true);
    const facts = toolFacts(name);
    expect(facts, `${name} is in the core's manifest but has no entry in registry/facts.ts`).toBeDefined();
    expect(typeof facts?.stage, `${name} has no stage label`).toBe("string");
    // A tool that writes a path says how its call shows in the task's changes (or that it does not).
    if (TOOL_MANIFEST.tools[name].paths.some((path) => path.use === "write"))
      expect(facts?.change, `${name} writes a path but declares no change`).toBeDefined();
  });

  it("gives path arguments only to the engine's own tools: the core's are its manifest's", () => {
    const declaring = Object.entries(TOOL_FACTS).filter(([, facts]) => facts.paths !== undefined);
    expect(declaring.filter(([name]) => name in TOOL_MANIFEST.tools).map(([name]) => name)).toEqual([]);
  });

  it("names only feature flags the engine knows", () => {
    const unknown = Object.entries(TOOL_FACTS).filter(([, facts]) => facts.feature !== undefined && !(facts.feature in DEFAULT_FEATURES));
    expect(unknown.map(([name]) => name)).toEqual([]);
  });

  it("holds facts for exactly the tools the engine defines", () => {
    expect(Object.keys(TOOL_FACTS).sort()).toEqual([...declared].sort());
  });
});
