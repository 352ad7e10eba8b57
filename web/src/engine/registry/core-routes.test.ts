// The registry against the core's route tables: every tool sent to `execute_tool` has a route, every route a tool.
//
// The names are read from the tables themselves (the tools library's dispatcher and the router's
// application and office tables), so a route another area connects or adds is checked as it lands.
// A route that is not connected yet answers the router's unknown-tool error and still counts.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { TOOL_DEFINITIONS, runsIn } from "./definitions";
import { toolGroupOf } from "./groups";

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
const read = (path: string) => readFileSync(resolve(repoRoot, path), "utf8");

/** The quoted names of the entries `{"name", ...}` inside the array that follows `marker`. */
function tableNames(source: string, marker: string): string[] {
  const start = source.indexOf(marker);
  if (start < 0) throw new Error(`table ${marker} not found`);
  const open = source.indexOf("{", start + marker.length);
  let depth = 0;
  let end = open;
  for (; end < source.length; end += 1) {
    if (source[end] === "{") depth += 1;
    if (source[end] === "}") depth -= 1;
    if (depth === 0) break;
  }
  return [...source.slice(open + 1, end).matchAll(/\{\s*"([a-z0-9_]+)"\s*,/g)].map((match) => match[1]);
}

const dispatch = read("tools/dispatch.cpp");
const routes = read("src/tool_runtime/routes.cpp");
const libraryNames = tableNames(dispatch, "kTools[] =");
const applicationNames = tableNames(routes, "kApplication[] =");
const officeNames = tableNames(routes, "kOffice[] =");
const families = [...routes.matchAll(/FamilyRoute\{\s*"([a-z_]+)"/g)].map((match) => match[1]);

/**
 * Which tools a name family of the router takes. The router's families are the live Excel, mail,
 * UI Automation and computer-control stages; their members are the registry's groups (the mail
 * family without the engine's own mailbox card, the computer family without the UI Automation
 * tools and the screen look, which stand in their own stage and table).
 */
const FAMILY_MEMBERS: Record<string, (name: string) => boolean> = {
  excel: (name) => toolGroupOf(name) === "excel_app",
  email: (name) => toolGroupOf(name) === "email",
  ui: (name) => name.startsWith("ui_"),
  computer: (name) => toolGroupOf(name) === "computer" && !name.startsWith("ui_"),
};

const coreTools = TOOL_DEFINITIONS.filter((definition) => runsIn(definition) === "core").map((definition) => definition.name);
const named = new Set([...libraryNames, ...applicationNames, ...officeNames]);

describe("the registry and the core's routes", () => {
  it("reads the tables", () => {
    expect(libraryNames.length).toBeGreaterThanOrEqual(39);
    expect(libraryNames).toContain("write_file");
    expect(applicationNames).toContain("web_search");
    expect(officeNames).toContain("convert_document");
    expect(families.sort()).toEqual(Object.keys(FAMILY_MEMBERS).sort());
  });

  it("has a route for every tool the engine sends to the core", () => {
    const routed = (name: string) =>
      named.has(name) || name.startsWith("browser_") || families.some((family) => FAMILY_MEMBERS[family](name) && !named.has(name));
    expect(coreTools.filter((name) => !routed(name))).toEqual([]);
  });

  it("knows every route name of the core as a tool it sends there", () => {
    const core = new Set(coreTools);
    expect([...named].filter((name) => !core.has(name))).toEqual([]);
  });

  it("sends no tool twice: a name stands in one table or one family", () => {
    for (const name of coreTools) {
      const places = [named.has(name), name.startsWith("browser_"), ...families.map((family) => FAMILY_MEMBERS[family](name) && !named.has(name))].filter(Boolean);
      expect(places.length, name).toBe(1);
    }
  });
});
