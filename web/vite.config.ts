// Build of the pages embedded in the executable (output folder from NIVORA_WEB_OUT) and the unit-test settings.
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { PAGES } from "./pages";

const webRoot = fileURLToPath(new URL(".", import.meta.url));
// A relative NIVORA_WEB_OUT is taken from web/, where npm runs the build.
const outDir = resolve(webRoot, process.env.NIVORA_WEB_OUT || "dist");

/**
 * A page whose entry loads its first screen's code with `import()` (so that its calls to the core start
 * before that code is parsed) still wants that code fetched and compiled at once, and so does the code
 * it loads right after that screen: the chunks of the modules named here, with their static imports and
 * style sheets, are announced in the page's head.
 */
function announceFirstScreen(modules: string[]): Plugin {
  return {
    name: "nivora-announce-first-screen",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, context) {
        const { bundle, chunk: entry } = context;
        if (bundle === undefined || entry === undefined) return html;
        const chunks = Object.values(bundle).filter((item) => item.type === "chunk");
        // The chunks the entry reaches through `import()`, also through chunks it loads that way.
        const reached = new Set<string>();
        const reach = (fileName: string) => {
          const chunk = chunks.find((item) => item.fileName === fileName);
          if (chunk === undefined || reached.has(fileName)) return;
          reached.add(fileName);
          [...chunk.imports, ...chunk.dynamicImports].forEach(reach);
        };
        entry.dynamicImports.forEach(reach);
        // In the order named: the first is wanted first.
        const firstScreen = modules.flatMap((module) =>
          chunks.filter((chunk) => reached.has(chunk.fileName) && chunk.moduleIds.some((id) => id.endsWith(module))),
        );
        const scripts = new Set<string>();
        const sheets = new Set<string>();
        const visit = (fileName: string) => {
          const chunk = chunks.find((item) => item.fileName === fileName);
          if (chunk === undefined || scripts.has(fileName) || fileName === entry.fileName) return;
          scripts.add(fileName);
          chunk.viteMetadata?.importedCss.forEach((sheet) => sheets.add(sheet));
          chunk.imports.forEach(visit);
        };
        firstScreen.forEach((chunk) => visit(chunk.fileName));
        return [
          ...[...sheets].map((href) => ({ tag: "link", attrs: { rel: "stylesheet", crossorigin: true, href: `/${href}` }, injectTo: "head" as const })),
          ...[...scripts]
            .filter((file) => !html.includes(`/${file}"`))
            .map((href) => ({ tag: "link", attrs: { rel: "modulepreload", crossorigin: true, href: `/${href}` }, injectTo: "head" as const })),
        ];
      },
    },
  };
}

// The voice capture worklet runs in the audio thread's own scope, loaded by URL: it is emitted as it
// stands at the fixed address /voice-capture-worklet.js.
function voiceCaptureWorklet(): Plugin {
  const source = resolve(webRoot, "src/lib/voice/voice-capture-worklet.js");
  return {
    name: "nivora-voice-capture-worklet",
    generateBundle() {
      this.addWatchFile(source);
      this.emitFile({ type: "asset", fileName: "voice-capture-worklet.js", source: readFileSync(source, "utf8") });
    },
  };
}

// The tool manifest the build generates from the core's tool registry (src/tool_runtime): the engine
// reads the tools the core serves and their path arguments from it. CMake names the file; a build in
// the usual folder needs nothing.
const TOOL_MANIFEST_ID = "virtual:nivora-tool-manifest";
function toolManifest(): Plugin {
  const file = resolve(webRoot, process.env.NIVORA_TOOL_MANIFEST || "../build/generated/tool-manifest.json");
  return {
    name: "nivora-tool-manifest",
    resolveId: (id) => (id === TOOL_MANIFEST_ID ? `\0${TOOL_MANIFEST_ID}` : undefined),
    load(id) {
      if (id !== `\0${TOOL_MANIFEST_ID}`) return undefined;
      if (!existsSync(file)) {
        throw new Error(`the tool manifest ${file} is missing: build the core first (cmake --build build --target nivora_tool_manifest_json), or name it in NIVORA_TOOL_MANIFEST`);
      }
      this.addWatchFile(file);
      return `export default ${readFileSync(file, "utf8")};`;
    },
  };
}

export default defineConfig({
  plugins: [announceFirstScreen(["/src/pages/main/start.ts", "/src/pages/main/app/mount.tsx"]), voiceCaptureWorklet(), toolManifest()],
  root: webRoot,
  base: "/",
  // Nothing is copied verbatim: every asset the executable carries comes out of the module graph.
  publicDir: false,
  build: {
    outDir,
    emptyOutDir: true,
    // The core serves pages without source maps and checks script digests; keep the output plain.
    sourcemap: false,
    // Pages load from the executable, not over a network; the main window still splits its code so
    // that its first screen parses only what it draws (the engine and the Markdown parser load apart).
    chunkSizeWarningLimit: 1024,
    rollupOptions: {
      // The component library marks its modules "use client" for server rendering, which pages never do.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      input: Object.fromEntries(PAGES.map((page) => [page.file.replace(/\.html$/, ""), resolve(webRoot, page.file)])),
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
    testTimeout: 20_000,
    setupFiles: ["src/test-setup.ts"],
  },
});
