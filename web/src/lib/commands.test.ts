// Keeps the page command names in agreement with the core's command table and the window permissions.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { PAGES } from "../../pages";
import { COMMAND_NAMES } from "./commands";
import { WINDOW_OPERATIONS } from "./ipc";

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const configDir = resolve(webRoot, "../config");
const transportFile = resolve(webRoot, "src/lib/ipc.ts");

interface CommandTable {
  commands: { name: string; kind: string; args: { key: string; kind: string }[] }[];
}
interface Capabilities {
  permission_sets: Record<string, string[]>;
  windows: { label: string; permissions: string[]; shell_operations: string[] }[];
}

function readJson<T>(name: string): T {
  return JSON.parse(readFileSync(join(configDir, name), "utf8")) as T;
}

/** Commands a window may call: permission sets expanded, `allow-` grants, `deny-` always wins. */
function grantedCommands(capabilities: Capabilities, label: string): Set<string> {
  const window = capabilities.windows.find((entry) => entry.label === label);
  const allowed = new Set<string>();
  const denied = new Set<string>();
  const expand = (permission: string, trail: string[]): void => {
    const set = capabilities.permission_sets[permission];
    if (set !== undefined) {
      if (trail.includes(permission)) throw new Error(`permission set cycle: ${[...trail, permission].join(" -> ")}`);
      for (const inner of set) expand(inner, [...trail, permission]);
    } else if (permission.startsWith("allow-")) {
      allowed.add(permission.slice("allow-".length).replaceAll("-", "_"));
    } else if (permission.startsWith("deny-")) {
      denied.add(permission.slice("deny-".length).replaceAll("-", "_"));
    } else {
      throw new Error(`unknown permission ${permission} for window ${label}`);
    }
  };
  for (const permission of window?.permissions ?? []) expand(permission, []);
  return new Set([...allowed].filter((name) => !denied.has(name)));
}

function resolveImport(fromFile: string, specifier: string): string {
  const base = resolve(dirname(fromFile), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")]) {
    if (/\.tsx?$/.test(candidate) && existsSync(candidate)) return candidate;
  }
  throw new Error(`cannot resolve ${specifier} from ${fromFile}`);
}

/** The module entry scripts that a page's HTML loads. */
function pageEntries(htmlFile: string): string[] {
  const html = readFileSync(join(webRoot, htmlFile), "utf8");
  return [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map((match) => join(webRoot, match[1]));
}

interface PageCalls {
  commands: Set<string>;
  /** invoke() calls whose command is not a literal name, as "file:line". */
  unnamed: string[];
}

/** Every command that the page's scripts pass to invoke(), following its relative imports. */
function commandsCalledBy(entries: string[]): PageCalls {
  const result: PageCalls = { commands: new Set(), unnamed: [] };
  const seen = new Set<string>();
  const pending = [...entries];
  while (pending.length > 0) {
    const file = pending.pop()!;
    if (seen.has(file)) continue;
    seen.add(file);
    const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
    const visit = (node: ts.Node): void => {
      if (
        (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) &&
        node.moduleSpecifier !== undefined &&
        ts.isStringLiteral(node.moduleSpecifier) &&
        node.moduleSpecifier.text.startsWith(".") &&
        !/\.(css|json)$/.test(node.moduleSpecifier.text)
      ) {
        pending.push(resolveImport(file, node.moduleSpecifier.text));
      }
      if (ts.isCallExpression(node)) {
        const callee = node.expression;
        if (node.expression.kind === ts.SyntaxKind.ImportKeyword) {
          const [specifier] = node.arguments;
          if (specifier !== undefined && ts.isStringLiteral(specifier)) pending.push(resolveImport(file, specifier.text));
        }
        const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
        if (name === "invoke" && file !== transportFile) {
          const [command] = node.arguments;
          if (command !== undefined && ts.isStringLiteralLike(command)) {
            result.commands.add(command.text);
          } else {
            const { line } = source.getLineAndCharacterOfPosition(node.getStart());
            result.unnamed.push(`${file}:${line + 1}`);
          }
        }
      }
      ts.forEachChild(node, visit);
    };
    visit(source);
  }
  return result;
}

describe("command names", () => {
  const table = readJson<CommandTable>("commands.json");
  const capabilities = readJson<Capabilities>("capabilities.json");

  it("are exactly the commands of the core's table", () => {
    const tableNames = table.commands.map((command) => command.name);
    expect(new Set(COMMAND_NAMES).size).toBe(COMMAND_NAMES.length);
    expect([...COMMAND_NAMES].sort()).toEqual([...tableNames].sort());
    expect(COMMAND_NAMES).toHaveLength(130);
  });

  it("give the main window every command and no other", () => {
    expect([...grantedCommands(capabilities, "main")].sort()).toEqual([...COMMAND_NAMES].sort());
  });

  it.each(PAGES.map((page) => [page.file, page.window] as const))(
    "called by %s are all granted to window %s",
    (file, window) => {
      const entries = pageEntries(file);
      expect(entries).toHaveLength(1);
      const calls = commandsCalledBy(entries);
      expect(calls.unnamed).toEqual([]);
      const granted = grantedCommands(capabilities, window);
      expect([...calls.commands].filter((name) => !granted.has(name))).toEqual([]);
    },
  );

  it("the window operations of the main window's title bar are granted to it", () => {
    const main = capabilities.windows.find((window) => window.label === "main");
    expect(WINDOW_OPERATIONS.filter((operation) => !main?.shell_operations.includes(`window.${operation}`))).toEqual([]);
  });

  it("the main page's own call is among what the scan finds", () => {
    expect(commandsCalledBy(pageEntries("index.html")).commands).toContain("app_launched_by_autostart");
  });
});
