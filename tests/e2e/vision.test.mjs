// Vision and video end to end: the test-mode app, signed in to the fake backend, sends pictures to the
// fake vision endpoint, which records them; the test decodes what arrived. The screen is a real X11
// desktop with the control overlay shown; the video runtime is a folder prepared here whose renderer
// packages are the stand-ins of tests/video/fake_remotion (nothing is installed from a registry).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { chmod, cp, mkdir, mkdtemp, readFile, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { onDesktop, startDesktop, startFixture } from "./lib/desktop.mjs";
import { until } from "./lib/gtk.mjs";
import { countColour, decodePng, pictureSize, pixelAt } from "./lib/images.mjs";

const run = promisify(execFile);
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const PATCH = [42, 125, 225];
const BUDGET = 2_097_152;
const ACCOUNT = { email: "vision@example.ru", password: "secret" };

let work;
let backend;
let keyring;
let desktop;
let fixture;
let app;
let calls = 0;

async function tool(name, args = {}, callId = `vision-${++calls}`) {
  const request = { name, args, call_id: callId, task_id: "vision-e2e" };
  const reply = await call(app.conn, "execute_tool", { request }, { timeoutMs: 120_000 });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

async function ok(name, args, callId) {
  const reply = await tool(name, args, callId);
  assert.equal(reply.ok, true, `${name}: ${JSON.stringify(reply).slice(0, 2000)}`);
  return reply;
}

/** The vision requests the fake backend received, their bodies parsed, oldest first. */
async function visionRequests() {
  const log = await (await fetch(`${backend.url}/__fake/requests`)).json();
  return log.filter((r) => r.method === "POST" && r.path === "/v1/vision").map((r) => JSON.parse(r.body));
}

/** The picture of a vision request, written to a file of its own. */
async function savedPicture(request, name) {
  const file = join(work, name + (request.image_mime === "image/png" ? ".png" : ".jpg"));
  await writeFile(file, Buffer.from(request.image_base64, "base64"));
  return file;
}

const gm = (...args) => run("gm", args, { maxBuffer: 64 << 20 });

// An APP1 segment with the EXIF orientation tag, put right after the JPEG's start marker.
function withOrientation(jpeg, orientation) {
  const tiff = Buffer.from([0x49, 0x49, 0x2a, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, orientation, 0, 0, 0, 0, 0, 0, 0]);
  const body = Buffer.concat([Buffer.from("Exif\0\0", "latin1"), tiff]);
  const head = Buffer.from([0xff, 0xe1, (body.length + 2) >> 8, (body.length + 2) & 0xff]);
  return Buffer.concat([jpeg.subarray(0, 2), head, body, jpeg.subarray(2)]);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}
/** A PNG whose header claims width × height RGBA pixels and whose body holds almost nothing. */
function pngClaiming(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from("\x89PNG\r\n\x1a\n", "latin1"), chunk("IHDR", ihdr), chunk("IDAT", Buffer.from([0x78, 0x9c, 3, 0])), chunk("IEND", Buffer.alloc(0))]);
}

const lfOnly = (text) => text.replaceAll("\r\n", "\n");
const sha256 = (text) => createHash("sha256").update(text).digest("hex");

/** A ready video runtime: Debian's node behind bin/node, the stand-in packages, a marker that holds. */
async function prepareRuntime(folder) {
  const sources = join(repoRoot, "src/video/runtime");
  const lock = lfOnly(await readFile(join(sources, "package-lock.json"), "utf8"));
  const pkg = lfOnly(await readFile(join(sources, "package.json"), "utf8"));
  await mkdir(join(folder, "node/bin"), { recursive: true });
  const { stdout: node } = await run("sh", ["-c", "command -v node"]);
  await writeFile(join(folder, "node/bin/node"), `#!/bin/sh\nexec ${node.trim()} "$@"\n`);
  await chmod(join(folder, "node/bin/node"), 0o755);
  await mkdir(join(folder, "workspace"), { recursive: true });
  await cp(join(repoRoot, "tests/video/fake_remotion/node_modules"), join(folder, "workspace/node_modules"), { recursive: true });
  const marker = {
    node: "22.23.3",
    lock: sha256(lock).slice(0, 16),
    browser: true,
    fingerprint: sha256("22.23.3" + pkg + lock).slice(0, 16),
    installed_at: new Date().toISOString().replace("Z", "+00:00"),
  };
  await writeFile(join(folder, "nivora-video.json"), JSON.stringify(marker, null, 2));
}

before(async () => {
  work = await mkdtemp(join(tmpdir(), "nivora-vision-e2e-"));
  await mkdir(artifactsDir, { recursive: true });
  await prepareRuntime(join(work, "runtime"));
  backend = await startFakeBackend({ auth: { accounts: [ACCOUNT] } });
  keyring = await startKeyring();
  desktop = await startDesktop();
  fixture = await startFixture(desktop, ["--x", "1900", "--y", "60"]);
  app = await startApp({
    env: {
      ...desktop.env,
      WAYLAND_DISPLAY: "",
      AT_SPI_BUS_ADDRESS: "",
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      NIVORA_BACKEND_URL: backend.url,
      NIVORA_VIDEO_RUNTIME_DIR: join(work, "runtime"),
      NIVORA_FAKE_REMOTION_LOG: join(work, "remotion-calls.jsonl"),
    },
  });
  const signedIn = await call(app.conn, "auth_login", { ...ACCOUNT, expectGuestUpgrade: false });
  assert.equal(signedIn.ok, true, JSON.stringify(signedIn));
}, { timeout: 180_000 });

after(async () => {
  await app?.stop();
  await fixture?.stop();
  await desktop?.stop();
  await keyring?.stop();
  await backend?.stop();
  if (work) await rm(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

describe("vision: pictures reach the vision endpoint as the model must see them", { timeout: 600_000 }, () => {
  it("a sideways 24-megapixel photo, a transparent PNG, a WebP and a 1×30000 strip arrive upright within the budget", async () => {
    // 6000×4000 with red, green, blue and white quarters, stored sideways: orientation 6 turns it clockwise.
    await gm("convert", "-size", "3000x2000", "xc:#ff0000", "xc:#00ff00", "+append", join(work, "top.png"));
    await gm("convert", "-size", "3000x2000", "xc:#0000ff", "xc:#ffffff", "+append", join(work, "bottom.png"));
    await gm("convert", join(work, "top.png"), join(work, "bottom.png"), "-append", "-quality", "92", join(work, "flat.jpg"));
    await writeFile(join(work, "photo.jpg"), withOrientation(await readFile(join(work, "flat.jpg")), 6));
    await gm("convert", "-size", "200x100", "xc:none", "-fill", "#ff0000", "-draw", "rectangle 0,0 99,99", join(work, "logo.png"));
    await gm("convert", "-size", "60x40", "xc:#0000ff", "xc:#ffff00", "+append", join(work, "picture.webp"));
    await gm("convert", "-size", "1x30000", "gradient:black-white", join(work, "strip.png"));

    const cases = [
      { file: "photo.jpg", mime: "image/jpeg", width: 2898, height: 4347, original: [4000, 6000] },
      { file: "logo.png", mime: "image/png", width: 200, height: 100, original: [200, 100] },
      { file: "picture.webp", mime: "image/jpeg", width: 120, height: 40, original: [120, 40] },
      { file: "strip.png", mime: "image/png", width: 1, height: 30000, original: [1, 30000] },
    ];
    const before = (await visionRequests()).length;
    for (const c of cases) {
      const reply = await ok("look_at_image", { path: join(work, c.file), question: "Что на картинке?" });
      const image = reply.data.image;
      assert.deepEqual([image.original_width, image.original_height], c.original, c.file);
      assert.deepEqual([image.sent_width, image.sent_height, image.mime], [c.width, c.height, c.mime], c.file);
      assert.ok(image.sent_bytes <= BUDGET, c.file);
      assert.equal(reply.data.answer, "ok");
      assert.equal(reply.data.model, "fake-vision");
      assert.deepEqual(reply.artifacts.map((a) => [a.kind, a.path]), [["image", image.sent_copy]]);
    }
    const sent = (await visionRequests()).slice(before);
    assert.equal(sent.length, 4);
    for (const [i, c] of cases.entries()) {
      assert.equal(sent[i].image_mime, c.mime);
      assert.deepEqual([sent[i].image_width, sent[i].image_height], [c.width, c.height]);
      assert.equal(sent[i].task_id, "vision-e2e");
      assert.ok(Buffer.from(sent[i].image_base64, "base64").length <= BUDGET);
    }
    // The photo as it arrived: upright, so the stored bottom-left (blue) is the top left now and the
    // stored top-left (red) the top right.
    const photo = await savedPicture(sent[0], "sent-photo");
    assert.deepEqual(await pictureSize(photo), { width: 2898, height: 4347 });
    const close = (got, want) => got.every((v, k) => Math.abs(v - want[k]) <= 40);
    assert.ok(close(await pixelAt(photo, 200, 200), [0, 0, 255]), String(await pixelAt(photo, 200, 200)));
    assert.ok(close(await pixelAt(photo, 2700, 200), [255, 0, 0]), String(await pixelAt(photo, 2700, 200)));
    assert.ok(close(await pixelAt(photo, 200, 4100), [255, 255, 255]), String(await pixelAt(photo, 200, 4100)));
    assert.ok(close(await pixelAt(photo, 2700, 4100), [0, 255, 0]), String(await pixelAt(photo, 2700, 4100)));
    await run("gm", ["convert", photo, "-resize", "400x", join(artifactsDir, "vision-sent-photo.jpg")]);
    // The logo's transparent half arrived white.
    const logo = await savedPicture(sent[1], "sent-logo");
    assert.deepEqual(await pixelAt(logo, 50, 50), [255, 0, 0]);
    assert.deepEqual(await pixelAt(logo, 150, 50), [255, 255, 255]);
    const webp = await savedPicture(sent[2], "sent-webp");
    assert.ok(close(await pixelAt(webp, 100, 20), [255, 255, 0]));
  });

  it("a file claiming 100000×100000 pixels is refused before anything is allocated, and a truncated JPEG is a clear error", async () => {
    await writeFile(join(work, "huge.png"), pngClaiming(100000, 100000));
    const jpeg = await readFile(join(work, "flat.jpg"));
    await writeFile(join(work, "cut.jpg"), jpeg.subarray(0, Math.floor(jpeg.length * 0.6)));
    const before = (await visionRequests()).length;
    const huge = await tool("look_at_image", { path: join(work, "huge.png"), question: "Что тут?" });
    assert.equal(huge.ok, false);
    assert.equal(
      huge.error,
      `Файл ${join(work, "huge.png")} не читается как изображение (png, jpg, webp, bmp, gif): картинка слишком большая, чтобы развернуть её в памяти — уменьши её или обрежь`,
    );
    const cut = await tool("look_at_image", { path: join(work, "cut.jpg"), question: "Что тут?" });
    assert.equal(cut.ok, false);
    assert.equal(
      cut.error,
      `Файл ${join(work, "cut.jpg")} не читается как изображение (png, jpg, webp, bmp, gif): файл обрывается раньше конца картинки — он недокачан или повреждён`,
    );
    assert.equal((await visionRequests()).length, before);
  });

  it("the screen look sends the test's window, not the control overlay over it", async () => {
    // Where the patch is on the screen, from X itself before the overlay comes.
    const root = (await onDesktop(desktop, "import", ["-window", "root", "-depth", "8", "rgba:-"])).stdout;
    const rootWidth = (await ok("get_screen_size")).data.displays[0].pixel_width;
    const firstPatchPixel = (rgba) => {
      for (let i = 0; i < rgba.length; i += 4) if (rgba[i] === PATCH[0] && rgba[i + 1] === PATCH[1] && rgba[i + 2] === PATCH[2]) return i / 4;
      return -1;
    };
    const onScreen = firstPatchPixel(root);
    assert.ok(onScreen >= 0, "the patch is not on the screen");
    const bareEdge = (await onDesktop(desktop, "import", ["-window", "root", "-crop", "1000x4+0+0", "-depth", "8", "rgba:-"])).stdout;
    const shown = await call(app.conn, "set_control_overlay", { active: true });
    assert.equal(shown.ok, true, JSON.stringify(shown));
    try {
      // Wait until the overlay's frame glows along the top of the screen as X shows it.
      await until(
        async () => (await onDesktop(desktop, "import", ["-window", "root", "-crop", "1000x4+0+0", "-depth", "8", "rgba:-"])).stdout,
        (edge) => !edge.equals(bareEdge),
        { timeoutMs: 20_000, what: "the overlay painted over the screen" },
      );
      // The agent's cursor goes onto the fixture's colour patch too.
      await call(app.conn, "move_agent_cursor", { x: (onScreen % rootWidth) + 100, y: Math.floor(onScreen / rootWidth) + 30, kind: "click" });
      await onDesktop(desktop, "import", ["-window", "root", join(artifactsDir, "vision-screen-with-overlay.png")]);

      const before = (await visionRequests()).length;
      const look = await ok("look_at_screen", { window_id: fixture.windowId, question: "Какого цвета прямоугольник?" });
      assert.equal(look.data.screenshot.captured, "window");
      assert.equal(look.data.answer, "ok");
      const edge = await ok("look_at_screen", { region: { x: 0, y: 0, width: 1000, height: 4 }, question: "Что у края?" });
      const sent = (await visionRequests()).slice(before);
      assert.equal(sent.length, 2);
      assert.equal(sent[0].image_mime, "image/png");
      const picture = decodePng(Buffer.from(sent[0].image_base64, "base64"));
      assert.deepEqual([picture.width, picture.height], [look.data.screenshot.width, look.data.screenshot.height]);
      // The whole patch, 200 × 60 pixels of its colour, and at its place in the window.
      assert.ok(countColour(picture, PATCH) >= 200 * 60, `patch pixels: ${countColour(picture, PATCH)}`);
      const inPicture = firstPatchPixel(picture.rgba);
      const origin = look.data.screenshot.click_origin;
      assert.deepEqual(
        { x: inPicture % picture.width, y: Math.floor(inPicture / picture.width) },
        { x: (onScreen % rootWidth) - origin.x, y: Math.floor(onScreen / rootWidth) - origin.y },
      );
      await writeFile(join(artifactsDir, "vision-screen-sent.png"), Buffer.from(sent[0].image_base64, "base64"));
      // The strip along the top of the screen is the desktop as it was before the overlay came.
      const strip = decodePng(Buffer.from(sent[1].image_base64, "base64"));
      assert.deepEqual([strip.width, strip.height, edge.data.screenshot.point_scale], [1000, 4, 1]);
      let differing = 0;
      for (let i = 0; i < strip.rgba.length; i += 4) {
        if (strip.rgba[i] !== bareEdge[i] || strip.rgba[i + 1] !== bareEdge[i + 1] || strip.rgba[i + 2] !== bareEdge[i + 2]) differing++;
      }
      assert.equal(differing, 0);
    } finally {
      await call(app.conn, "set_control_overlay", { active: false });
    }
  });

  it("a scanned PDF is read through the vision model page by page, ten pages a call", async () => {
    const pages = [];
    for (let n = 1; n <= 12; n++) {
      const page = join(work, `scan-${String(n).padStart(2, "0")}.png`);
      await gm("convert", "-size", "1240x1754", "xc:white", "-font", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "-pointsize", "48",
        "-draw", `text 120,200 'Счёт № ${n}: итого 4 250 ₽'`, page);
      pages.push(page);
    }
    await run("img2pdf", [...pages, "-o", join(work, "scan.pdf")]);
    const before = (await visionRequests()).length;
    const read = await ok("read_pdf", { path: join(work, "scan.pdf"), ocr: true }, "ocr-1");
    assert.equal(read.data.page_count, 12);
    assert.equal(read.data.pages_requested, 12);
    assert.equal(read.data.pages_remaining, "11-12");
    assert.equal(read.data.scanned, true);
    assert.deepEqual(read.data.pages.map((p) => [p.number, p.ocr, p.text]), Array.from({ length: 10 }, (_, i) => [i + 1, true, "ok"]));
    assert.match(read.data.note, /^Страницы 1-10 без текстового слоя распознала модель зрения/);
    assert.match(read.data.note, /pages: "11-12" — читай следующим вызовом/);
    assert.equal(read.artifacts.length, 10);
    const sent = (await visionRequests()).slice(before);
    assert.deepEqual(sent.map((r) => r.call_id).sort(), Array.from({ length: 10 }, (_, i) => `ocr-1-p${i + 1}`).sort());
    for (const request of sent) {
      assert.equal(request.mode, "text");
      assert.equal(request.max_tokens, 8192);
      assert.equal(request.question, "Перепиши весь текст этой страницы скана.");
    }
    // A page as the model saw it: the rendered scan, dark text on white.
    const page = await savedPicture(sent.find((r) => r.call_id === "ocr-1-p3"), "sent-page");
    await run("gm", ["convert", page, "-resize", "600x", join(artifactsDir, "vision-sent-scan-page.jpg")]);
    assert.deepEqual(await pixelAt(page, 5, 5), [255, 255, 255]);

    const rest = await ok("read_pdf", { path: join(work, "scan.pdf"), ocr: true, pages: "11-12" }, "ocr-2");
    assert.deepEqual(rest.data.pages.map((p) => p.number), [11, 12]);
    assert.equal(rest.data.pages_remaining, undefined);
  });
});

describe("video: a project previewed and rendered by render.mjs on the prepared runtime", { timeout: 300_000 }, () => {
  it("status, project, preview and render", async () => {
    const status = await ok("video_status");
    assert.equal(status.data.ready, true, JSON.stringify(status.data));
    assert.equal(status.data.supported, true);
    const folder = join(work, "Видео НИВОРЫ", "Promo");
    const project = await ok("video_project", { path: folder, width: 640, height: 360, seconds: 4 });
    assert.equal(project.data.created, true);
    assert.deepEqual(project.data.composition, { id: "Main", width: 640, height: 360, fps: 30, durationInFrames: 120 });

    const preview = await ok("video_preview", { path: folder, seconds: [1], frames: [0] });
    assert.deepEqual(preview.data.stills.map((s) => s.frame), [30, 0]);
    assert.deepEqual(preview.artifacts.map((a) => a.kind), ["image", "image"]);
    for (const still of preview.data.stills) assert.ok((await stat(still.path)).isFile());
    assert.equal(preview.data.stills[0].path, join(folder, "out/stills/Main-f0030.png"));

    const render = await ok("video_render", { path: folder });
    assert.equal(render.data.output, join(folder, "Promo.mp4"));
    assert.equal(render.data.cover, join(folder, "Promo.jpg"));
    assert.deepEqual(render.artifacts.map((a) => [a.kind, a.path]), [["file", render.data.output], ["image", render.data.cover]]);
    assert.ok((await stat(render.data.output)).isFile());
    assert.ok((await stat(render.data.cover)).isFile());
    const log = (await readFile(join(work, "remotion-calls.jsonl"), "utf8")).trim().split("\n").map((line) => JSON.parse(line));
    const media = log.find((c) => c.call === "renderMedia");
    assert.equal(media.codec, "h264");
    assert.match(media.browserExecutable, /chromium/);
    // Again: the old video goes to the backup store first.
    const again = await ok("video_render", { path: folder });
    assert.equal(typeof again.data.backup_id, "string");
  });
});
