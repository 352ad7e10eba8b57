// Builds the pages into a temporary folder and checks what the core relies on in the output.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build, type Rollup } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PAGES } from "../../pages";

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
let outDir = "";
let chunks: Rollup.OutputChunk[] = [];

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { recursive: true, encoding: "utf8" })
    .map((name) => join(folder, name))
    .filter((path) => statSync(path).isFile());
}

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "nivora-web-build-"));
  const output = await build({ configFile: join(webRoot, "vite.config.ts"), logLevel: "silent", build: { outDir } });
  chunks = (Array.isArray(output) ? output : [output]).flatMap((result) => ("output" in result ? result.output : [])).filter((item) => item.type === "chunk");
}, 180_000);

afterAll(() => {
  if (outDir !== "") rmSync(outDir, { recursive: true, force: true });
});

describe("built pages", () => {
  it.each(PAGES.map((page) => page.file))("%s loads one module script from the assets and has no inline script", (file) => {
    const html = readFileSync(join(outDir, file), "utf8");
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts).toHaveLength(1);
    const [, attributes, body] = scripts[0];
    expect(attributes).toMatch(/\btype="module"/);
    expect(attributes).toMatch(/\bsrc="\/assets\/[^"]+\.js"/);
    expect(body.trim()).toBe("");
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });

  it("overlay.html keeps its inline style with the nonce placeholder", () => {
    const html = readFileSync(join(outDir, "overlay.html"), "utf8");
    expect(html).toMatch(/<style nonce="__NIVORA_CSP_NONCE__">[^<]*\bbody\s*\{[^<]*<\/style>/);
  });

  it("every class of the component library that the built code names has its rules in a built style sheet", () => {
    // The main window loads the library's sheets one per component: a component without its sheet would draw unstyled.
    const classes = (text: string) => new Set([...text.matchAll(/\bm_[0-9a-f]{8}\b/g)].map((match) => match[0]));
    const library = classes(readFileSync(join(webRoot, "node_modules/@mantine/core/styles.css"), "utf8"));
    const files = filesUnder(outDir);
    const styled = classes(
      files
        .filter((path) => path.endsWith(".css"))
        .map((path) => readFileSync(path, "utf8"))
        .join("\n"),
    );
    const named = classes(
      files
        .filter((path) => path.endsWith(".js"))
        .map((path) => readFileSync(path, "utf8"))
        .join("\n"),
    );
    const unstyled = [...named].filter((name) => library.has(name) && !styled.has(name));
    expect(named.size).toBeGreaterThan(0);
    expect(unstyled).toEqual([]);
  });

  it("the main window's page loads before its first screen none of the code a later screen or the engine needs", () => {
    // What the page's head names (its entry and the announced chunks) and what those import statically.
    const html = readFileSync(join(outDir, "index.html"), "utf8");
    const named = [...html.matchAll(/<(?:script|link rel="modulepreload")[^>]*\b(?:src|href)="\/([^"]+\.js)"/g)].map((match) => match[1]);
    const loaded = new Set<string>();
    const visit = (fileName: string) => {
      const chunk = chunks.find((item) => item.fileName === fileName);
      if (chunk === undefined || loaded.has(fileName)) return;
      loaded.add(fileName);
      chunk.imports.forEach(visit);
    };
    named.forEach(visit);
    const modules = chunks.filter((chunk) => loaded.has(chunk.fileName)).flatMap((chunk) => chunk.moduleIds.map((id) => id.slice(webRoot.length)));
    expect(modules).toContain("/src/pages/main/app/mount.tsx");
    const later = [
      /^\/src\/engine\/engine\.ts$/,
      /^\/src\/lib\/(finance|notes|calendar|memory|vault)\//,
      /^\/src\/pages\/main\/(finance|notes|calendar|memory)\//,
      // The credits ring is on the first screen; the cards and the billing page are not.
      /^\/src\/pages\/main\/billing\/(BillingPage|CreditsCards|billing)\./,
      /^\/src\/pages\/main\/settings\/SettingsWindow/,
      /^\/src\/lib\/i18n\/en\//,
      // The engine's Russian texts load with it.
      /^\/src\/lib\/i18n\/ru\/(later|run|agent-permissions)\.ts$/,
      /\/node_modules\/(react-markdown|remark-gfm)\//,
    ];
    expect(modules.filter((id) => later.some((pattern) => pattern.test(id)))).toEqual([]);
  });

  it("every chunk that names a class of the component library loads with a sheet that styles it", () => {
    // A chunk runs after its static imports and after whatever loaded it: the sheets of those are the ones
    // sure to be there (a lazy screen's component whose sheet loads only with another screen draws unstyled
    // until that one is opened).
    const classes = (text: string) => new Set([...text.matchAll(/\bm_[0-9a-f]{8}\b/g)].map((match) => match[0]));
    const library = classes(readFileSync(join(webRoot, "node_modules/@mantine/core/styles.css"), "utf8"));
    const byName = new Map(chunks.map((chunk) => [chunk.fileName, chunk]));
    const ownSheets = (chunk: Rollup.OutputChunk): string[] => {
      const seen = new Set<string>();
      const sheets: string[] = [];
      const visit = (item: Rollup.OutputChunk | undefined) => {
        if (item === undefined || seen.has(item.fileName)) return;
        seen.add(item.fileName);
        sheets.push(...(item.viteMetadata?.importedCss ?? []));
        item.imports.forEach((name) => visit(byName.get(name)));
      };
      visit(chunk);
      return sheets;
    };
    const available = new Map<string, Set<string>>();
    const sheetsFor = (chunk: Rollup.OutputChunk, path: string[] = []): Set<string> => {
      const known = available.get(chunk.fileName);
      if (known !== undefined) return known;
      const loaders = chunks.filter(
        (item) => (item.dynamicImports.includes(chunk.fileName) || item.imports.includes(chunk.fileName)) && !path.includes(item.fileName),
      );
      const inherited = loaders.map((loader) => sheetsFor(loader, [...path, chunk.fileName]));
      const common = inherited.length === 0 ? new Set<string>() : new Set([...inherited[0]].filter((sheet) => inherited.every((set) => set.has(sheet))));
      const result = new Set([...ownSheets(chunk), ...common]);
      if (path.length === 0) available.set(chunk.fileName, result);
      return result;
    };
    const unstyled: string[] = [];
    for (const chunk of chunks) {
      const styled = classes([...sheetsFor(chunk)].map((sheet) => readFileSync(join(outDir, sheet), "utf8")).join("\n"));
      const missing = [...classes(chunk.code)].filter((name) => library.has(name) && !styled.has(name));
      if (missing.length > 0) unstyled.push(`${chunk.fileName}: ${missing.join(" ")}`);
    }
    expect(unstyled).toEqual([]);
  });

  it("every file that a page refers to is in the output", () => {
    const outputs = new Set(filesUnder(outDir).map((path) => "/" + path.slice(outDir.length + 1)));
    for (const page of PAGES) {
      const html = readFileSync(join(outDir, page.file), "utf8");
      for (const [, reference] of html.matchAll(/\b(?:src|href)="(\/[^"]+)"/g)) {
        expect(outputs, `${page.file} -> ${reference}`).toContain(reference);
      }
    }
  });
});
