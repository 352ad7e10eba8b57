// The tool registry: the fixed list, the argument pipeline as a table of cases, features, variants and groups.
import { describe, expect, it } from "vitest";
import { runsIn } from "./definitions";
import { GROUP_IDS, OFFERED_GROUP_IDS, SKILL_GROUPS, groupsForRequest, sectionById, sectionEnabled, toolGroupOf } from "./groups";
import {
  READ_ONLY_TOOLS,
  addToolGroups,
  browserToolVariants,
  effectiveFeatures,
  filterToolsByFeatures,
  toFunctionSchemas,
  toolByName,
  toolEnabledByFeatures,
  toolsForGroups,
  TOOL_DEFINITIONS,
  TOOL_NAMES,
} from "./registry";
import { writesFiles } from "./paths";
import { applyArgumentAliases, checkArguments, closestName, coerceArguments, parseToolArguments, resolveArgumentPaths } from "./arguments";

const tool = (name: string) => {
  const definition = toolByName(name);
  if (definition === undefined) throw new Error(`no tool ${name}`);
  return definition;
};

/** The preparation of the engine: parse, aliases, coercion, paths, then the check. */
function prepare(name: string, text: string, folder?: string): { args?: Record<string, unknown>; problem: string | null } {
  const parsed = parseToolArguments(text);
  if ("error" in parsed) return { problem: parsed.error };
  const definition = tool(name);
  let args = coerceArguments(definition, applyArgumentAliases(definition, parsed.args));
  if (folder !== undefined && !definition.pathless) args = resolveArgumentPaths(args, folder);
  return { args, problem: checkArguments(definition, args) };
}

describe("the fixed list", () => {
  it("holds 149 unique tools with the documented risks and flags", () => {
    expect(TOOL_DEFINITIONS).toHaveLength(149);
    expect(new Set(TOOL_NAMES).size).toBe(149);
    const risks = (risk: string) => TOOL_DEFINITIONS.filter((definition) => definition.risk === risk).length;
    expect([risks("safe"), risks("confirm"), risks("dangerous")]).toEqual([66, 80, 3]);
    expect(
      TOOL_DEFINITIONS.filter((definition) => definition.risk === "dangerous")
        .map((definition) => definition.name)
        .sort(),
    ).toEqual(["browser_upload", "keyboard_hotkey", "run_command"]);
    expect(TOOL_DEFINITIONS.filter((definition) => definition.internal).map((definition) => definition.name)).toEqual([
      "set_task_title",
      "set_plan",
      "enable_tools",
      "ask_user",
      "memory",
      "email_connect",
    ]);
    expect(TOOL_DEFINITIONS.filter((definition) => definition.pathless)).toHaveLength(31);
    expect(READ_ONLY_TOOLS.size).toBe(37);
    for (const name of READ_ONLY_TOOLS) expect(toolByName(name), name).toBeDefined();
  });

  it("keeps the definition fields in their order and every schema closed", () => {
    for (const definition of TOOL_DEFINITIONS) {
      const keys = Object.keys(definition);
      expect(keys[0]).toBe("name");
      expect(keys[keys.length - 1]).toBe("schema");
      expect(definition.schema.additionalProperties).toBe(false);
      for (const key of definition.schema.required) expect(definition.schema.properties, `${definition.name}.${key}`).toHaveProperty(key);
      expect(definition.description.length, definition.name).toBeGreaterThan(10);
    }
  });

  it("runs beside others only tools that write no path and whose risk is not dangerous", () => {
    // A tool declared read-only runs in parallel with its neighbours; one that writes would race them.
    for (const name of READ_ONLY_TOOLS) {
      expect(writesFiles(name), name).toBe(false);
      expect(tool(name).risk, name).not.toBe("dangerous");
    }
  });

  it("tells the model that a move or copy onto an existing file replaces it and keeps the old one in the backups", () => {
    // The core's copy_file and move_file replace an existing destination after backing it up; a model told
    // they never overwrite would move a file onto another expecting a refusal.
    for (const name of ["copy_file", "move_file", "apply_file_plan"]) {
      const description = tool(name).description;
      expect(description, name).toContain("заменяется, а прежний сохраняется в резервных копиях");
      expect(description, name).not.toMatch(/не перезаписыва/);
    }
  });

  it("puts every group member in the list once and leaves the rest to the core group", () => {
    const members = SKILL_GROUPS.flatMap((group) => group.tools);
    expect(new Set(members).size).toBe(members.length);
    for (const name of members) expect(toolByName(name), name).toBeDefined();
    expect(GROUP_IDS).toHaveLength(17);
    const core = TOOL_NAMES.filter((name) => toolGroupOf(name) === "core");
    expect(core.sort()).toEqual(
      [
        "set_task_title",
        "set_plan",
        "enable_tools",
        "ask_user",
        "memory",
        "send_to_phone",
        "web_search",
        "nivora_help",
        "list_directory",
        "search_files",
        "read_file",
        "get_system_info",
        "calc",
      ].sort(),
    );
    expect(tool("enable_tools").description).toContain("files — создать");
    expect(tool("enable_tools").description).not.toContain("finance —");
    // Only the groups with a tool that runs here can be asked for.
    expect(tool("enable_tools").schema.properties.categories.items?.enum).toEqual(OFFERED_GROUP_IDS);
    expect(tool("enable_tools").description).not.toContain("video —");
  });

  it("sends to the core exactly the tools that are neither the engine's nor the page's", () => {
    const where = (name: string) => runsIn(tool(name));
    expect(where("ask_user")).toBe("engine");
    expect(where("finance_add")).toBe("page");
    expect(where("apply_file_plan")).toBe("composite");
    expect(where("write_file")).toBe("core");
    expect(TOOL_DEFINITIONS.filter((definition) => runsIn(definition) === "core")).toHaveLength(149 - 6 - 12 - 5);
  });
});

describe("argument repair and check", () => {
  const cases: { name: string; tool: string; text: string; folder?: string; args?: Record<string, unknown>; problem?: string | RegExp }[] = [
    {
      name: "aliases, numeric text, path in a drive folder",
      tool: "read_file",
      text: '{"file_path": "a.txt", "lines": "20"}',
      folder: "C:\\Work",
      args: { path: "C:\\Work\\a.txt", limit: 20 },
    },
    {
      name: "an alias beside its target stays and is unknown",
      tool: "read_file",
      text: '{"path": "x", "file_path": "y"}',
      problem: /^Неизвестный аргумент: file_path\. Допустимые: path, offset, limit$/,
    },
    { name: "a trailing comma is repaired", tool: "read_file", text: '{"path": "a.txt",}', args: { path: "a.txt" } },
    { name: "a fenced block is repaired", tool: "read_file", text: '```json\n{"path": "a.txt"}\n```', args: { path: "a.txt" } },
    {
      name: "raw line breaks inside strings are repaired",
      tool: "write_file",
      text: '{"path": "a", "content": "one\ntwo"}',
      args: { path: "a", content: "one\ntwo" },
    },
    { name: "a missing closing brace is added", tool: "read_file", text: '{"path": "a.txt"', args: { path: "a.txt" } },
    {
      name: "an unclosed string is not repaired",
      tool: "read_file",
      text: '{"path": "a.txt',
      problem:
        /^Невалидные аргументы tool: .*Частая причина — неэкранированная кавычка " внутри текста \(пиши \\" или «ёлочки»\)\. Большой текст отправляй частями\.$/s,
    },
    {
      name: "a text array becomes an array",
      tool: "create_archive",
      text: '{"paths": "[\\"a\\", \\"b\\"]", "destination": "a.zip"}',
      args: { paths: ["a", "b"], destination: "a.zip" },
    },
    {
      name: "a text that is no array stays text",
      tool: "create_archive",
      text: '{"paths": "a, b", "destination": "a.zip"}',
      problem: "Аргумент paths должен быть массивом",
    },
    {
      name: "a fractional text for an integer stays text",
      tool: "read_file",
      text: '{"path": "a", "offset": "1.5"}',
      problem: "Аргумент offset должен быть целым числом",
    },
    {
      name: "a comma decimal stays text",
      tool: "vacation_period",
      text: '{"from": "2025-01-01", "days": "1,5"}',
      problem: "Аргумент days должен быть целым числом",
    },
    { name: "null arguments", tool: "read_file", text: "null", problem: "Аргументы tool должны быть JSON-объектом" },
    { name: "array arguments", tool: "read_file", text: "[]", problem: "Аргументы tool должны быть JSON-объектом" },
    { name: "empty arguments of a tool without arguments", tool: "browser_show", text: "{}", args: {} },
    { name: "an empty text is an empty object", tool: "browser_show", text: "", args: {} },
    { name: "any key of a tool without arguments", tool: "browser_show", text: '{"x": 1}', problem: "Неизвестный аргумент: x. Аргументов у этого tool нет" },
    { name: "a missing required key", tool: "write_file", text: '{"path": "a"}', problem: "Отсутствует обязательный аргумент: content" },
    {
      name: "an item without its required key",
      tool: "ask_user",
      text: '{"questions": [{"question": "?"}]}',
      problem: "questions[0]: отсутствует обязательный аргумент options",
    },
    { name: "an item that is no object", tool: "ask_user", text: '{"questions": ["?"]}', problem: "questions[0] должен быть объектом" },
    {
      name: "an item value outside its enum",
      tool: "finance_add",
      text: '{"operations": [{"type": "gift", "amount": 5}]}',
      problem: "operations[0]: type должен быть одним из: expense, income, transfer, balance",
    },
    { name: "the type is tested before the enum", tool: "pdf_pages", text: '{"operation": 5}', problem: "Аргумент operation должен быть строкой" },
    {
      name: "a value outside the enum",
      tool: "pdf_pages",
      text: '{"operation": "melt"}',
      problem: "Аргумент operation должен быть одним из: merge, extract, delete, split, rotate, info",
    },
    { name: "null values pass", tool: "read_file", text: '{"path": "a", "limit": null}', args: { path: "a", limit: null } },
    { name: "an array is no object", tool: "look_at_screen", text: '{"question": "?", "region": [1]}', problem: "Аргумент region должен быть объектом" },
    {
      name: "output is never resolved",
      tool: "xlsx_edit",
      text: '{"path": "a.xlsx", "operations": [{"op": "freeze"}], "output": "report.xlsx"}',
      folder: "/home/u/work",
      args: { path: "/home/u/work/a.xlsx", operations: [{ op: "freeze" }], output: "report.xlsx" },
    },
    {
      name: "a path that climbs above the root is passed as joined",
      tool: "read_file",
      text: '{"path": "..\\\\..\\\\x"}',
      folder: "C:\\Work",
      args: { path: "C:\\Work\\..\\..\\x" },
    },
    {
      name: "'.' is the folder itself; URLs and absolute paths stay",
      tool: "create_archive",
      text: '{"paths": [".", "https://x.ru/a", "/tmp/b"], "destination": "out.zip"}',
      folder: "/w",
      args: { paths: ["/w", "https://x.ru/a", "/tmp/b"], destination: "/w/out.zip" },
    },
    {
      name: "a pathless tool keeps relative text",
      tool: "install_program",
      text: '{"id": "ffmpeg", "reason": "видео"}',
      folder: "/w",
      args: { id: "ffmpeg", reason: "видео" },
    },
    { name: "the keyboard alias", tool: "keyboard_type", text: '{"text": "a", "enter": true}', args: { text: "a", press_enter: true } },
    { name: "ui text alias", tool: "ui_read_text", text: '{"window_id": 1, "chars": 50}', args: { window_id: 1, max_chars: 50 } },
  ];
  it.each(cases)("$name", (c) => {
    const result = prepare(c.tool, c.text, c.folder);
    if (c.args !== undefined) {
      expect(result.problem).toBeNull();
      expect(result.args).toEqual(c.args);
    } else if (c.problem instanceof RegExp) {
      expect(result.problem).toMatch(c.problem);
    } else {
      expect(result.problem).toBe(c.problem);
    }
  });

  it("copies the arguments only when something changes", () => {
    const args = { path: "a" };
    expect(applyArgumentAliases(tool("read_file"), args)).toBe(args);
    expect(coerceArguments(tool("read_file"), args)).toBe(args);
    expect(resolveArgumentPaths({ path: "/abs" }, "/w")).toEqual({ path: "/abs" });
  });
});

describe("closest names", () => {
  it.each([
    ["read_fil", "read_file"],
    ["writefile", "write_file"],
    ["brwser_open", "browser_open"],
    ["completely_unknown_x", null],
  ])("%s → %s", (name, expected) => {
    expect(closestName(name, TOOL_NAMES)).toBe(expected);
  });

  it("allows a quarter of a long name's length", () => {
    // Twenty characters allow five edits.
    expect(closestName("aaaaaaaaaaaaaaaaaaaa", ["aaaaaaaaaaaaaaabbbbb"])).toBe("aaaaaaaaaaaaaaabbbbb");
    expect(closestName("aaaaaaaaaaaaaaaaaaaa", ["aaaaaaaaaaaaaabbbbbb"])).toBeNull();
  });
});

describe("features", () => {
  it("switches screen tools off with the configuration; the list and the call check agree", () => {
    const noComputer = effectiveFeatures({ computer: false }, "linux");
    expect(toolEnabledByFeatures("mouse_click", noComputer)).toBe(false);
    expect(toolEnabledByFeatures("ui_tree", noComputer)).toBe(false);
    expect(filterToolsByFeatures([tool("ui_tree")], noComputer)).toHaveLength(0);
    const noUiAutomation = effectiveFeatures({ uiAutomation: false }, "linux");
    expect(toolEnabledByFeatures("ui_tree", noUiAutomation)).toBe(false);
    expect(filterToolsByFeatures([tool("ui_tree")], noUiAutomation)).toHaveLength(0);
    const linux = effectiveFeatures(undefined, "linux");
    expect(linux.computer).toBe(true);
    expect(toolEnabledByFeatures("mouse_click", linux)).toBe(true);
    expect(toolEnabledByFeatures("ui_click", linux)).toBe(true);
    // A tool without a handler here is neither offered nor run, whatever the flags say.
    expect(toolEnabledByFeatures("excel_read", linux)).toBe(false);
    expect(filterToolsByFeatures([tool("excel_read")], linux)).toHaveLength(0);
  });

  it("offers the live Office tools on Linux exactly when the core can run them, in the list and per call", () => {
    const tools = ["excel_read", "word_edit", "convert_document"].map(tool);
    const all = effectiveFeatures(undefined, "linux", { word: true, excel: true, libreoffice: true });
    for (const name of ["excel_read", "word_edit", "convert_document"]) expect(toolEnabledByFeatures(name, all)).toBe(true);
    expect(filterToolsByFeatures(tools, all)).toHaveLength(3);
    // Calc without Writer: the Excel tools only, and the same answer from both gates.
    const calc = effectiveFeatures(undefined, "linux", { word: false, excel: true, libreoffice: true });
    expect(filterToolsByFeatures(tools, calc).map((definition) => definition.name)).toEqual(["excel_read", "convert_document"]);
    expect(toolEnabledByFeatures("word_edit", calc)).toBe(false);
    // No LibreOffice at all, or the configuration switching the live apps off.
    const none = effectiveFeatures(undefined, "linux", { word: false, excel: false, libreoffice: false });
    expect(filterToolsByFeatures(tools, none)).toHaveLength(0);
    expect(toolEnabledByFeatures("convert_document", none)).toBe(false);
    const off = effectiveFeatures({ liveApps: false }, "linux", { word: true, excel: true, libreoffice: true });
    expect(toolEnabledByFeatures("excel_read", off)).toBe(false);
  });

  it("enables finance and memory only when exactly true and sections only when marked", () => {
    expect(effectiveFeatures({ finance: "yes", memory: 1 }, "windows")).toMatchObject({ finance: false, memory: false });
    expect(effectiveFeatures({ finance: true }, "windows").finance).toBe(true);
    expect(sectionEnabled(sectionById("notes"), effectiveFeatures({}, "windows"))).toBe(false);
    expect(sectionEnabled(sectionById("notes"), effectiveFeatures({ sections: { notes: true } }, "windows"))).toBe(true);
    expect(sectionEnabled(sectionById("finance"), effectiveFeatures({ finance: true }, "windows"))).toBe(true);
  });
});

describe("groups and variants", () => {
  it("adds companions one level and keeps registry order", () => {
    const names = toolsForGroups(["convert"]).map((definition) => definition.name);
    expect(names).toContain("run_command");
    expect(names).toContain("write_file");
    expect(names).toContain("read_docx");
    const order = names.map((name) => TOOL_NAMES.indexOf(name));
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    const grown = addToolGroups(toolsForGroups([]), ["shell"]).map((definition) => definition.name);
    expect(grown[grown.length - 1]).toBe("run_command");
  });

  it("chooses groups by the request's words and extensions", () => {
    expect(groupsForRequest("переведи фото в pdf")).toEqual(["files", "pdf", "convert"]);
    expect(groupsForRequest("открой C:\\отчёт.pdf")).toEqual(["xlsx", "docx", "pdf"]);
    expect(groupsForRequest("производственный календарь")).toEqual(["ru_office"]);
    expect(groupsForRequest("в экселе", { excel: false })).not.toContain("excel_app");
    expect(groupsForRequest("в экселе")).toContain("excel_app");
  });

  it("withholds desktop browser tools and swaps browser_open for a bound user browser", () => {
    const browser = toolsForGroups(["browser"]);
    const desktop = browserToolVariants(browser, false, false, true).map((definition) => definition.name);
    expect(desktop).not.toContain("browser_download");
    expect(desktop).not.toContain("browser_list_tabs");
    expect(desktop).not.toContain("connect_browser");
    const bound = browserToolVariants(browser, true, true, true);
    expect(bound.map((definition) => definition.name)).toContain("browser_list_tabs");
    expect(bound.find((definition) => definition.name === "browser_open")?.schema.properties).toHaveProperty("where");
    const schema = toFunctionSchemas([tool("calc")])[0];
    expect(schema).toEqual({ type: "function", function: { name: "calc", description: tool("calc").description, parameters: tool("calc").schema } });
  });
});
