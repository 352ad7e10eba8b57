// Build of the pages embedded in the executable (output folder from NIVORA_WEB_OUT) and the unit-test settings.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import { PAGES } from "./pages";

const webRoot = fileURLToPath(new URL(".", import.meta.url));
// A relative NIVORA_WEB_OUT is taken from web/, where npm runs the build.
const outDir = resolve(webRoot, process.env.NIVORA_WEB_OUT || "dist");

export default defineConfig({
  root: webRoot,
  base: "/",
  // Nothing is copied verbatim: every asset the executable carries comes out of the module graph.
  publicDir: false,
  build: {
    outDir,
    emptyOutDir: true,
    // The core serves pages without source maps and checks script digests; keep the output plain.
    sourcemap: false,
    // Pages load from the executable, not over a network: one bundle per page is the cheap choice.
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
