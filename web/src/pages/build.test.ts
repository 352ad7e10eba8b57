// Builds the pages into a temporary folder and checks what the core relies on in the output.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PAGES } from "../../pages";

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
let outDir = "";

function filesUnder(folder: string): string[] {
  return readdirSync(folder, { recursive: true, encoding: "utf8" })
    .map((name) => join(folder, name))
    .filter((path) => statSync(path).isFile());
}

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "nivora-web-build-"));
  await build({ configFile: join(webRoot, "vite.config.ts"), logLevel: "silent", build: { outDir } });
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
    const styled = classes(files.filter((path) => path.endsWith(".css")).map((path) => readFileSync(path, "utf8")).join("\n"));
    const named = classes(files.filter((path) => path.endsWith(".js")).map((path) => readFileSync(path, "utf8")).join("\n"));
    const unstyled = [...named].filter((name) => library.has(name) && !styled.has(name));
    expect(named.size).toBeGreaterThan(0);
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
