// The engine's tools against what runs on this platform: the tool manifest the build generates from the
// core's tool registry (the same registry the built core serves and its workspace guard reads), the one
// list of tools without a handler, and the page's tool runners.
import { describe, expect, it } from "vitest";
import { advisoryHooks } from "../advisory/hooks";
import { withPersonalHooks } from "../personal/hooks";
import { runsIn, type ToolDefinition } from "./definitions";
import { OFFERED_GROUP_IDS, SKILL_GROUPS, catalogueLines } from "./groups";
import { ENGINE_PATH_TOOLS, filePathArguments, pathArguments, writesFiles } from "./paths";
import {
  DEFAULT_FEATURES,
  TOOL_DEFINITIONS,
  browserToolVariants,
  connectBrowserAllowed,
  effectiveFeatures,
  filterToolsByFeatures,
  toolEnabledByFeatures,
} from "./registry";
import { isPathSchema, type PropertySchema } from "./schema";
import { TOOL_MANIFEST, TOOLS_NOT_OFFERED, TOOLS_WITHOUT_HANDLER, hasHandlerHere } from "./served";
import withoutHandler from "../../../../config/tools-without-handler.json";
import { CORE_ERROR_CODES } from "../../lib/wrappers";

const names = (definitions: readonly ToolDefinition[]) => definitions.map((definition) => definition.name);
const coreTools = names(TOOL_DEFINITIONS.filter((definition) => runsIn(definition) === "core"));
const pageTools = names(TOOL_DEFINITIONS.filter((definition) => runsIn(definition) === "page" || runsIn(definition) === "composite"));
const served = Object.keys(TOOL_MANIFEST.tools);
const sorted = (list: Iterable<string>) => [...list].sort();

/** The path arguments a schema marks: "key", "key[]" for a list, "key[].member" inside a list of objects. */
function schemaPaths(definition: ToolDefinition): string[] {
  const keys: string[] = [];
  for (const [key, property] of Object.entries(definition.schema.properties)) {
    if (isPathSchema(property)) keys.push(property.type === "array" ? `${key}[]` : key);
    const members: Record<string, PropertySchema> = property.items?.properties ?? {};
    for (const [member, inner] of Object.entries(members)) if (isPathSchema(inner)) keys.push(`${key}[].${member}`);
  }
  return keys.sort();
}

describe("what the engine offers and what runs here", () => {
  it("serves every core tool of the engine from the manifest or lists it without a handler, never both", () => {
    expect(served.length).toBeGreaterThanOrEqual(70);
    expect(sorted(coreTools.filter((name) => !served.includes(name)))).toEqual(sorted(withoutHandler.core));
    expect(withoutHandler.core.filter((name) => served.includes(name))).toEqual([]);
  });

  it("knows every failure code the core gives, so the engine's switches over codes are complete", () => {
    expect(sorted(TOOL_MANIFEST.codes)).toEqual(sorted(CORE_ERROR_CODES));
  });

  it("knows every tool the core serves", () => {
    expect(served.filter((name) => !coreTools.includes(name))).toEqual([]);
  });

  it("lists exactly the page's tools that no runner of the main window serves", () => {
    const runners = new Set([...Object.keys(withPersonalHooks(advisoryHooks()).pageTools ?? {}), "send_to_phone"]);
    expect(sorted(pageTools.filter((name) => !runners.has(name)))).toEqual(sorted(withoutHandler.page));
    for (const name of ["nivora_help", "finance_add", "notes_query", "calendar_edit"]) expect(runners.has(name), name).toBe(true);
  });

  it("offers a tool exactly when the check of its call lets it run", () => {
    for (const features of [effectiveFeatures(DEFAULT_FEATURES, "linux"), effectiveFeatures({ ...DEFAULT_FEATURES, finance: true, memory: true }, "linux")]) {
      const offered = new Set(names(filterToolsByFeatures(TOOL_DEFINITIONS, features)));
      for (const definition of TOOL_DEFINITIONS) expect(toolEnabledByFeatures(definition.name, features), definition.name).toBe(offered.has(definition.name));
      // Nothing without a handler, and every tool with one unless a flag is off.
      expect([...offered].filter((name) => TOOLS_WITHOUT_HANDLER.has(name))).toEqual([]);
    }
    const linux = new Set(names(filterToolsByFeatures(TOOL_DEFINITIONS, effectiveFeatures(DEFAULT_FEATURES, "linux"))));
    // The UI Automation tools have a core handler on Linux and are offered with computer use.
    for (const name of [
      "ui_tree",
      "ui_find",
      "ui_click",
      "ui_set_value",
      "ui_read_text",
      "mouse_click",
      "run_command",
      "browser_open",
      "browser_click",
      "look_at_screen",
      "look_at_image",
      "convert_file",
    ]) {
      expect(linux.has(name), name).toBe(true);
    }
    // The live Office tools run on Linux only where the core says its office bridge can (office_apps_status).
    for (const name of ["excel_read", "word_read", "convert_document"]) expect(linux.has(name), name).toBe(false);
    // A tool the build serves but cannot do the work of (the video tools without their runtime's pinned download) is not offered.
    for (const name of TOOLS_NOT_OFFERED) expect(linux.has(name), name).toBe(false);
    expect([...TOOLS_NOT_OFFERED].every((name) => served.includes(name))).toBe(true);
  });

  it("offers connect_browser, which the core serves, exactly in the bridge's states where its call may run", () => {
    expect(served).toContain("connect_browser");
    const tools = filterToolsByFeatures(TOOL_DEFINITIONS, effectiveFeatures({ ...DEFAULT_FEATURES, userBrowser: true }, "linux"));
    // [a browser of the user bound to the task, the bridge serves its socket here]
    for (const [bound, connectable] of [
      [false, false],
      [false, true],
      [true, false],
      [true, true],
    ]) {
      const offered = names(browserToolVariants(tools, bound, connectable, true)).includes("connect_browser");
      expect(offered, `bound ${bound}, connectable ${connectable}`).toBe(!bound && connectable);
      expect(connectBrowserAllowed(bound, connectable), `bound ${bound}, connectable ${connectable}`).toBe(offered);
    }
  });

  it("asks the model only for groups with a tool that runs here", () => {
    for (const id of OFFERED_GROUP_IDS) expect(SKILL_GROUPS.find((group) => group.id === id)!.tools.some(hasHandlerHere), id).toBe(true);
    expect(OFFERED_GROUP_IDS).not.toContain("video");
    expect(OFFERED_GROUP_IDS).toContain("files");
    const catalogue = catalogueLines({ sections: { notes: true, calendar: true }, finance: true }, {}).map((line) => line.split(" — ")[0]);
    expect(catalogue.filter((id) => !(OFFERED_GROUP_IDS as readonly string[]).includes(id))).toEqual([]);
  });
});

describe("path arguments", () => {
  it("are the ones the core's registry declares, for every tool the core serves", () => {
    for (const definition of TOOL_DEFINITIONS.filter((tool) => served.includes(tool.name))) {
      const declared = TOOL_MANIFEST.tools[definition.name].paths.map((argument) => argument.key).sort();
      expect(schemaPaths(definition), definition.name).toEqual(declared);
    }
  });

  it("of the engine's own tools stand in its table, and a schema names none other", () => {
    for (const definition of TOOL_DEFINITIONS.filter((tool) => runsIn(tool) !== "core")) {
      const declared = pathArguments(definition.name).map((argument) => argument.key);
      for (const key of schemaPaths(definition)) expect(declared, `${definition.name}.${key}`).toContain(key);
      if (declared.length > 0) expect(ENGINE_PATH_TOOLS, definition.name).toContain(definition.name);
    }
  });

  it("are read from a call in each of their forms", () => {
    const cases: [string, Record<string, unknown>, string[]][] = [
      ["copy_file", { from: "/a", to: "/b", extra: "/c" }, ["/a", "/b"]],
      ["create_archive", { paths: ["/x", 5, " ", "/y"], destination: "/z.zip" }, ["/z.zip", "/x", "/y"]],
      ["docx_edit", { path: "/d.docx", operations: [{ op: "append_blocks", source: "/m.md" }, "text", { op: "replace" }] }, ["/d.docx", "/m.md"]],
      ["apply_file_plan", { moves: [{ from: "/1", to: "/2" }, null] }, ["/1", "/2"]],
      // Dates and directions under path-like names are no paths.
      ["business_days", { from: "2024-01-01", to: "2024-02-01" }, []],
      ["browser_scroll", { to: "bottom" }, []],
    ];
    for (const [name, args, paths] of cases) expect(sorted(filePathArguments({ id: "c", name, args })), name).toEqual(sorted(paths));
  });

  it("tell the tools that write files from those that only read, open or send them", () => {
    for (const name of [
      "write_file",
      "move_file",
      "delete_file",
      "batch_rename",
      "extract_archive",
      "email_get_attachment",
      "apply_file_plan",
      "remove_duplicates",
    ])
      expect(writesFiles(name), name).toBe(true);
    for (const name of [
      "read_file",
      "file_info",
      "open_file",
      "print_file",
      "email_send",
      "email_draft",
      "send_to_phone",
      "list_file_backups",
      "run_command",
      "calc",
    ])
      expect(writesFiles(name), name).toBe(false);
  });
});
