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

/**
 * Every command that the page's scripts pass to invoke(), following its relative imports as the bundle
 * does: a module's own code counts when the page uses one of the module's own bindings, loads it whole or
 * for its effects, or when the module does something as it loads (calls outside functions); a re-export
 * is followed for the names asked of it only; type-only imports and exports are erased and followed nowhere.
 */
function runsWhenLoaded(source: ts.SourceFile): boolean {
  const calls = (node: ts.Node): boolean =>
    !ts.isFunctionLike(node) && (ts.isCallExpression(node) || ts.isNewExpression(node) || ts.forEachChild(node, calls) === true);
  return source.statements.some((statement) => {
    if (ts.isImportDeclaration(statement) || ts.isExportDeclaration(statement) || ts.isFunctionDeclaration(statement)) return false;
    if (ts.isInterfaceDeclaration(statement) || ts.isTypeAliasDeclaration(statement) || ts.isModuleDeclaration(statement)) return false;
    return calls(statement);
  });
}

function commandsCalledBy(entries: string[]): PageCalls {
  const result: PageCalls = { commands: new Set(), unnamed: [] };
  const ALL = "*";
  // The names asked of each module so far, and the names already followed.
  const asked = new Map<string, Set<string>>();
  const done = new Map<string, Set<string>>();
  const pending: string[] = [];
  const ask = (file: string, names: Iterable<string>) => {
    const set = asked.get(file) ?? new Set<string>();
    asked.set(file, set);
    let grew = false;
    for (const name of names) {
      if (!set.has(name)) {
        set.add(name);
        grew = true;
      }
    }
    if (grew || !done.has(file)) pending.push(file);
  };
  const isRelative = (specifier: ts.Expression | undefined): specifier is ts.StringLiteral =>
    specifier !== undefined && ts.isStringLiteral(specifier) && specifier.text.startsWith(".") && !/\.(css|json)$/.test(specifier.text);
  for (const entry of entries) ask(entry, [ALL]);
  while (pending.length > 0) {
    const file = pending.pop()!;
    const wanted = asked.get(file)!;
    const followed = done.get(file);
    if (followed !== undefined && [...wanted].every((name) => followed.has(name))) continue;
    done.set(file, new Set(wanted));
    const source = ts.createSourceFile(
      file,
      readFileSync(file, "utf8"),
      ts.ScriptTarget.Latest,
      true,
      file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS,
    );
    const whole = wanted.has(ALL);
    // The names this module only passes on from another one, and what it asks of that one.
    const forwarded = new Map<string, { from: string; name: string }>();
    const starFrom: string[] = [];
    for (const statement of source.statements) {
      if (!ts.isExportDeclaration(statement) || statement.isTypeOnly || !isRelative(statement.moduleSpecifier)) continue;
      const from = resolveImport(file, statement.moduleSpecifier.text);
      if (statement.exportClause === undefined) starFrom.push(from);
      else if (ts.isNamedExports(statement.exportClause)) {
        for (const element of statement.exportClause.elements) {
          if (!element.isTypeOnly) forwarded.set(element.name.text, { from, name: (element.propertyName ?? element.name).text });
        }
      } else ask(from, [ALL]);
    }
    for (const name of whole ? forwarded.keys() : wanted) {
      const target = forwarded.get(name);
      if (target !== undefined) ask(target.from, [target.name]);
    }
    const own = whole || [...wanted].some((name) => !forwarded.has(name)) || runsWhenLoaded(source);
    for (const from of starFrom) ask(from, whole ? [ALL] : [...wanted].filter((name) => !forwarded.has(name)));
    if (!own) continue;
    const visit = (node: ts.Node): void => {
      if (ts.isImportDeclaration(node) && isRelative(node.moduleSpecifier)) {
        const from = resolveImport(file, node.moduleSpecifier.text);
        const clause = node.importClause;
        if (clause === undefined) ask(from, [ALL]);
        else if (!clause.isTypeOnly) {
          const names: string[] = clause.name !== undefined ? ["default"] : [];
          const bindings = clause.namedBindings;
          if (bindings !== undefined && ts.isNamespaceImport(bindings)) names.push(ALL);
          else if (bindings !== undefined)
            for (const element of bindings.elements) if (!element.isTypeOnly) names.push((element.propertyName ?? element.name).text);
          if (names.length > 0) ask(from, names);
        }
      }
      if (ts.isCallExpression(node)) {
        const callee = node.expression;
        if (node.expression.kind === ts.SyntaxKind.ImportKeyword) {
          const [specifier] = node.arguments;
          if (specifier !== undefined && ts.isStringLiteral(specifier)) ask(resolveImport(file, specifier.text), [ALL]);
        }
        const name = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
        if (name === "invoke" && file !== transportFile) {
          const [command] = node.arguments;
          if (command !== undefined && ts.isStringLiteralLike(command)) {
            result.commands.add(command.text);
          } else {
            const { line } = source.getLineAndCharacterOfPosition(node.getStart());
            if (!result.unnamed.includes(`${file}:${line + 1}`)) result.unnamed.push(`${file}:${line + 1}`);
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

  it.each(PAGES.map((page) => [page.file, page.window] as const))("called by %s are all granted to window %s", (file, window) => {
    const entries = pageEntries(file);
    expect(entries).toHaveLength(1);
    const calls = commandsCalledBy(entries);
    expect(calls.unnamed).toEqual([]);
    const granted = grantedCommands(capabilities, window);
    expect([...calls.commands].filter((name) => !granted.has(name))).toEqual([]);
  });

  it("the window operations of the main window's title bar are granted to it", () => {
    const main = capabilities.windows.find((window) => window.label === "main");
    expect(WINDOW_OPERATIONS.filter((operation) => !main?.shell_operations.includes(`window.${operation}`))).toEqual([]);
  });

  it("the main page's own call is among what the scan finds", () => {
    expect(commandsCalledBy(pageEntries("index.html")).commands).toContain("app_launched_by_autostart");
  });
});
