// NIVORA's render runner: fetches nothing, bundles a video project with the packages of this
// workspace, lists its compositions, renders stills and MP4 files through Remotion's Node API.
// Every answer is one JSON line on standard output: progress events, then one "done" or "error".
//
//   node render.mjs ensure-browser
//   node render.mjs compositions <project>
//   node render.mjs stills <project> <composition> [frame | s:<seconds>]...
//   node render.mjs render <project> <composition> [<output.mp4>]
//
// The browser is the system's (NIVORA_RENDER_BROWSER, set by the application): nothing downloaded
// is ever started.
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const WORKSPACE = path.dirname(fileURLToPath(import.meta.url));
const MODULES = path.join(WORKSPACE, "node_modules");
const ENTRIES = ["src/index.ts", "src/index.tsx", "src/index.js", "src/index.jsx"];
const MAX_STILLS = 12;
const BROWSER = process.env.NIVORA_RENDER_BROWSER || null;
// The system's Chromium has only the new headless mode.
const CHROME_MODE = "chrome-for-testing";
const temporary = [];

const emit = (event) => process.stdout.write(JSON.stringify(event) + "\n");

const TRACE_LINE = [
  /^\s+(No description file|resolve |looking for modules|using description file|Field '|existing directory|Parsed request|single file module|relative path|as directory|no extension)/,
  /^\s+.*( doesn't exist| is not a directory)/,
  /^\s+\[[^\]]*\]$/,
];

// The bundler's module-resolution trace dropped, at most 14 lines and 3000 characters.
function tidy(message) {
  const lines = String(message).split(/\r?\n/).filter((line) => !TRACE_LINE.some((pattern) => pattern.test(line)));
  return lines.slice(0, 14).join("\n").slice(0, 3000);
}

function cleanup() {
  for (const folder of temporary.splice(0)) {
    try {
      fs.rmSync(folder, { recursive: true, force: true });
    } catch {
      // a folder that cannot go stays in the system's temporary folder
    }
  }
}

function fail(message, extra = {}) {
  emit({ event: "error", message: tidy(message), ...extra });
  cleanup();
  process.exit(1);
}

const round2 = (value) => Math.round(value * 100) / 100;

function info(composition) {
  const { id, width, height, fps, durationInFrames } = composition;
  return { id, width, height, fps, durationInFrames, seconds: round2(durationInFrames / fps) };
}

function browserOptions() {
  return { browserExecutable: BROWSER, chromeMode: CHROME_MODE };
}

// In each cache folder the two newest entries stay; a neighbouring run holding the cache only stops the pruning.
function pruneCache() {
  const root = path.join(MODULES, ".cache", "webpack");
  try {
    for (const name of fs.readdirSync(root)) {
      const folder = path.join(root, name);
      if (!fs.statSync(folder).isDirectory()) continue;
      const entries = fs
        .readdirSync(folder)
        .map((entry) => ({ entry, time: fs.statSync(path.join(folder, entry)).mtimeMs }))
        .sort((a, b) => b.time - a.time);
      for (const { entry } of entries.slice(2)) fs.rmSync(path.join(folder, entry), { recursive: true, force: true });
    }
  } catch {
    // stop pruning
  }
}

function withModules(list) {
  return [MODULES, "node_modules", ...(list ?? []).filter((entry) => entry !== MODULES && entry !== "node_modules")];
}

async function bundleProject(project) {
  const folder = path.resolve(project);
  const entry = ENTRIES.map((name) => path.join(folder, name)).find((file) => fs.existsSync(file));
  if (!entry) fail("В проекте нет src/index.ts: " + folder);
  const publicDir = fs.existsSync(path.join(folder, "public")) ? path.join(folder, "public") : null;
  const { bundle } = await import("@remotion/bundler");
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), "nivora-bundle-"));
  temporary.push(outDir);
  let shown = -1;
  const serveUrl = await bundle({
    entryPoint: entry,
    rootDir: WORKSPACE,
    publicDir,
    outDir,
    enableCaching: true,
    onProgress: (value) => {
      const step = Math.floor(value / 10) * 10;
      if (step !== shown) {
        shown = step;
        emit({ event: "progress", stage: "bundle", progress: value / 100 });
      }
    },
    webpackOverride: (config) => ({
      ...config,
      resolve: { ...config.resolve, modules: withModules(config.resolve?.modules) },
      resolveLoader: { ...config.resolveLoader, modules: withModules(config.resolveLoader?.modules) },
    }),
  });
  pruneCache();
  return serveUrl;
}

async function choose(renderer, serveUrl, id) {
  try {
    return await renderer.selectComposition({ serveUrl, id, inputProps: {}, ...browserOptions() });
  } catch (error) {
    let ids = [];
    try {
      ids = (await renderer.getCompositions(serveUrl, { inputProps: {}, ...browserOptions() })).map((c) => c.id);
    } catch {
      ids = [];
    }
    fail(`Композиции «${id}» нет. Есть: ${ids.length > 0 ? ids.join(", ") : "ни одной"}`, {
      detail: String(error?.message ?? error).slice(0, 1500),
    });
  }
}

function frameNumbers(values, composition) {
  const last = composition.durationInFrames - 1;
  const given = values.length > 0 ? values : [0, Math.floor(last / 2), last];
  const frames = [];
  for (const value of given) {
    const text = String(value);
    const number = text.startsWith("s:") ? Number(text.slice(2)) * composition.fps : Number(text);
    if (!Number.isFinite(number)) continue;
    const frame = Math.min(Math.max(Math.round(number), 0), last);
    if (!frames.includes(frame)) frames.push(frame);
  }
  return frames.slice(0, MAX_STILLS);
}

function coverPath(output) {
  const base = path.basename(output);
  const dot = base.lastIndexOf(".");
  return path.join(path.dirname(output), (dot >= 0 ? base.slice(0, dot) : base) + ".jpg");
}

async function run(command, args) {
  if (command === "ensure-browser") {
    if (!BROWSER) fail("Нет браузера для рендера: поставь пакет chromium");
    const { ensureBrowser } = await import("@remotion/renderer");
    let shown = -1;
    await ensureBrowser({
      ...browserOptions(),
      onBrowserDownload: () => ({
        version: null,
        onProgress: ({ percent }) => {
          const step = Math.floor(percent * 10);
          if (step !== shown) {
            shown = step;
            emit({ event: "progress", stage: "browser", progress: percent });
          }
        },
      }),
    });
    emit({ event: "done" });
    return;
  }
  const [project, id, ...rest] = args;
  if (!project) fail("Не указан проект");
  if (command === "compositions") {
    const serveUrl = await bundleProject(project);
    const renderer = await import("@remotion/renderer");
    const compositions = await renderer.getCompositions(serveUrl, { inputProps: {}, ...browserOptions() });
    emit({ event: "done", compositions: compositions.map(info) });
    return;
  }
  if (command === "stills") {
    if (!id) fail("Не указана композиция");
    const serveUrl = await bundleProject(project);
    const renderer = await import("@remotion/renderer");
    const composition = await choose(renderer, serveUrl, id);
    const frames = frameNumbers(rest, composition);
    const folder = path.join(path.resolve(project), "out", "stills");
    // The stills are drawn into hidden files beside their names and take the names only when all are
    // whole; when one fails (a full disk) none is left, nor the folders made for them.
    const made = [path.dirname(folder), folder].filter((name) => !fs.existsSync(name));
    fs.mkdirSync(folder, { recursive: true });
    const stills = [];
    const staged = [];
    try {
      for (const frame of frames) {
        const output = path.join(folder, `${composition.id}-f${String(frame).padStart(4, "0")}.png`);
        const hidden = path.join(folder, `.${path.basename(output)}.${crypto.randomBytes(8).toString("hex")}.tmp`);
        staged.push(hidden);
        await renderer.renderStill({ composition, serveUrl, output: hidden, frame, imageFormat: "png", ...browserOptions() });
        const fd = fs.openSync(hidden, "r");
        try {
          fs.fsyncSync(fd);
        } finally {
          fs.closeSync(fd);
        }
        stills.push({ frame, seconds: round2(frame / composition.fps), path: output });
        emit({ event: "progress", stage: "stills", progress: stills.length / frames.length });
      }
      stills.forEach((still, index) => fs.renameSync(staged[index], still.path));
    } catch (error) {
      for (const name of staged) fs.rmSync(name, { force: true });
      for (const name of made.reverse()) fs.rmSync(name, { recursive: true, force: true });
      throw error;
    }
    emit({ event: "done", composition: info(composition), stills });
    return;
  }
  if (command === "render") {
    if (!id) fail("Не указана композиция");
    const serveUrl = await bundleProject(project);
    const renderer = await import("@remotion/renderer");
    const composition = await choose(renderer, serveUrl, id);
    const output = rest[0] ? path.resolve(rest[0]) : path.join(path.resolve(project), "out", `${composition.id}.mp4`);
    const cover = coverPath(output);
    // The application names the temporary files of its staged route beside the video and its cover, and
    // puts them in place itself once both are whole. Without them (the runner on its own), the video and
    // the cover are rendered into hidden files here and take their names only when whole.
    const given = Boolean(rest[1] && rest[2]);
    const hidden = (name) => path.join(path.dirname(name), `.${path.basename(name)}.${crypto.randomBytes(8).toString("hex")}.tmp`);
    const stagedVideo = given ? path.resolve(rest[1]) : hidden(output);
    const stagedCover = given ? path.resolve(rest[2]) : hidden(cover);
    if (!given) fs.mkdirSync(path.dirname(output), { recursive: true });
    let shown = -1;
    let bytes = 0;
    let coverBytes = 0;
    try {
      await renderer.renderMedia({
        composition,
        serveUrl,
        codec: "h264",
        outputLocation: stagedVideo,
        crf: 18,
        pixelFormat: "yuv420p",
        colorSpace: "bt709",
        inputProps: {},
        ...browserOptions(),
        onProgress: ({ progress }) => {
          const step = Math.floor(progress * 20);
          if (step !== shown) {
            shown = step;
            emit({ event: "progress", stage: "render", progress });
          }
        },
      });
      await renderer.renderStill({ composition, serveUrl, output: stagedCover, frame: 0, imageFormat: "jpeg", jpegQuality: 90, ...browserOptions() });
      bytes = fs.statSync(stagedVideo).size;
      coverBytes = fs.statSync(stagedCover).size;
      if (!given) {
        fs.renameSync(stagedVideo, output);
        fs.renameSync(stagedCover, cover);
      }
    } finally {
      if (!given) {
        fs.rmSync(stagedVideo, { force: true });
        fs.rmSync(stagedCover, { force: true });
      }
    }
    emit({ event: "done", composition: info(composition), output, cover, bytes, cover_bytes: coverBytes });
    return;
  }
  fail("Неизвестная команда: " + (command || "(пусто)"));
}

try {
  await run(process.argv[2], process.argv.slice(3));
  cleanup();
} catch (error) {
  const stack = String(error?.stack ?? "").split("\n").slice(0, 12).join("\n");
  fail(error?.message ?? String(error), { stack });
}
