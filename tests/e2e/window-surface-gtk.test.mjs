// What a user meets around the real GTK window under Xvfb with openbox, once without and once with a
// compositor (xcompmgr), over a coloured desktop so that a blacked-out area would show: the tray icon
// in an XEmbed tray (trayer), the undecorated main window resized from its corner down to its minimum
// size, the control overlay (only its frame and label reach the screen without a compositor), and the
// hand-over to the floating panel (animated with a compositor; the panel without dark halos without
// one). Screenshots of each step go under build/artifacts/.
import assert from "node:assert/strict";
import { spawn, execFile } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { after, describe, it } from "node:test";
import { call, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";
import { eventStream, findWindow, geometry, inspect, nativeTrace, startDisplay, until } from "./lib/gtk.mjs";

const run = promisify(execFile);
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const TEST_TIMEOUT = 240_000;
const DESKTOP = [58, 125, 68]; // the root window's colour: #3a7d44
const FRAME = [120, 190, 255]; // the overlay's opaque frame without a compositor

const probe = async (conn, cmd, args) => {
  const reply = await call(conn, cmd, args);
  assert.equal(reply.ok, true, `${cmd}: ${JSON.stringify(reply)}`);
  return reply.value;
};

/** The colour of one pixel of a screenshot, as [r, g, b]. */
async function pixel(file, x, y) {
  const { stdout } = await run("/usr/bin/convert", [file, "-format", `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, "info:-"]);
  return stdout.trim().split(",").map(Number);
}

/** The web processes (WebKit's page processes) among the app's descendants, by pid. */
async function webProcesses(root) {
  const { stdout } = await run("ps", ["-e", "-o", "pid=,ppid=,comm="]);
  const rows = stdout.trim().split("\n").map((line) => line.trim().split(/\s+/));
  const children = new Map();
  for (const [pid, ppid] of rows) children.set(ppid, [...(children.get(ppid) ?? []), pid]);
  const names = new Map(rows.map(([pid, , comm]) => [pid, comm]));
  const found = [];
  const pending = [String(root)];
  while (pending.length > 0) {
    const pid = pending.pop();
    for (const child of children.get(pid) ?? []) {
      if (/^WebKitWebProces/.test(names.get(child) ?? "")) found.push(child);
      pending.push(child);
    }
  }
  return found.sort();
}

const near = (a, b, tolerance = 24) => a.every((v, i) => Math.abs(v - b[i]) <= tolerance);
const black = (c) => c.every((v) => v < 24);

async function journey(compositor) {
  const tag = compositor ? "compositor" : "no-compositor";
  const display = await startDisplay({ windowManager: true, compositor });
  const keyring = await startKeyring();
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
  });
  const home = await mkdtemp(join(tmpdir(), `nivora-surface-${tag}-`));
  const children = [];
  let app;
  let stream;
  let watched = "";
  try {
    await display.x("xsetroot", "-solid", "#3a7d44");
    // Every placement of a window on the screen, as the X server tells it (read for the hand-over).
    const watcher = spawn("xev", ["-root", "-event", "substructure"], { env: { ...process.env, DISPLAY: display.display }, stdio: ["ignore", "pipe", "ignore"] });
    children.push(watcher);
    watcher.stdout.setEncoding("utf8");
    watcher.stdout.on("data", (chunk) => {
      watched += chunk;
    });
    // An XEmbed tray along the top edge, owned by another program than the app.
    const tray = spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32", "--SetDockType", "true", "--tint", "0xffffff", "--transparent", "false"], {
      env: { ...process.env, DISPLAY: display.display },
      stdio: "ignore",
    });
    children.push(tray);
    await until(() => display.x("xprop", "-root", "-notype").catch(() => ""), () => true, { what: "the X server" });
    await until(
      async () => (await display.x("xdotool", "search", "--class", "trayer").catch(() => "")).trim(),
      (found) => found !== "",
      { what: "trayer's window" },
    );

    app = await startApp({
      env: { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" },
    });
    const { conn } = app;
    stream = await eventStream(conn);
    await until(() => probe(conn, "launch_probe"), (p) => p.launch_decided && p.main_visible, { timeoutMs: 60_000, what: "the main window on screen" });
    const main = await findWindow(display.x, conn.pid, "NIVORA");

    // The tray: the app found trayer's selection and docked its icon there.
    const trace = await nativeTrace(home);
    assert.doesNotMatch(trace, /трей недоступен/, "the app saw no tray");
    await until(
      async () => (await display.x("xwininfo", "-root", "-tree").catch(() => "")),
      (tree) => /nivora-tray|NIVORA/.test(tree) && /trayer/i.test(tree),
      { what: "the icon docked in the tray" },
    );

    // Resizing from the lower right corner: the window follows the pointer down to its minimum size.
    const before = await geometry(display.x, main);
    await display.x("xdotool", "mousemove", "--sync", String(before.x + before.width - 3), String(before.y + before.height - 3), "sleep", "0.3",
      "mousedown", "1", "sleep", "0.2", "mousemove", "--sync", String(before.x + 200), String(before.y + 200), "sleep", "0.3", "mouseup", "1");
    const shrunk = await until(() => geometry(display.x, main), (g) => g.width === 800 && g.height === 650, { what: "the window at its minimum size" });
    assert.equal(shrunk.x, before.x, "the corner's opposite edge stays");
    // And from the right edge, wider again.
    await display.x("xdotool", "mousemove", "--sync", String(shrunk.x + shrunk.width - 2), String(shrunk.y + 300), "sleep", "0.3",
      "mousedown", "1", "sleep", "0.2", "mousemove", "--sync", String(shrunk.x + shrunk.width + 150), String(shrunk.y + 300), "sleep", "0.3", "mouseup", "1");
    const wider = await until(() => geometry(display.x, main), (g) => g.width >= 940 && g.height === 650, { what: "the window wider from its right edge" });
    await display.x("import", "-window", "root", join(artifactsDir, `gtk-surface-resized-${tag}.png`));

    // The control overlay: what lies under it stays visible.
    const plain = join(artifactsDir, `gtk-surface-before-overlay-${tag}.png`);
    await display.x("import", "-window", "root", plain);
    const pagesBefore = await webProcesses(conn.pid);
    assert.equal((await call(conn, "set_control_overlay", { active: true })).ok, true);
    await new Promise((r) => setTimeout(r, 1500));
    const covered = join(artifactsDir, `gtk-overlay-${tag}.png`);
    await display.x("import", "-window", "root", covered);
    const inside = [wider.x + 200, wider.y + 300];
    const desktop = [1100, 900];
    assert.ok(near(await pixel(covered, ...inside), await pixel(plain, ...inside)), "the overlay hid the main window");
    // (xcompmgr paints the desktop its own grey: compared with the look before; its glow tints the edges.)
    assert.ok(near(await pixel(covered, ...desktop), compositor ? await pixel(plain, ...desktop) : DESKTOP, compositor ? 80 : 24),
      `the overlay hid the desktop: ${await pixel(covered, ...desktop)}`);
    assert.ok(!black(await pixel(covered, 640, 600)), "the overlay blacked out the middle of the screen");
    if (!compositor) assert.ok(near(await pixel(covered, 1, 600), FRAME), `no frame along the edge: ${await pixel(covered, 1, 600)}`);
    assert.equal((await call(conn, "set_control_overlay", { active: false })).ok, true);
    // The overlay's page lives in the main window's web process: no process stays after its use.
    assert.deepEqual(await webProcesses(conn.pid), pagesBefore, "the control overlay has a web process of its own");
    // Shown again, the kept page draws its frame in that same process.
    assert.equal((await call(conn, "set_control_overlay", { active: true })).ok, true);
    const again = join(artifactsDir, `gtk-overlay-again-${tag}.png`);
    const bare = await pixel(plain, 1, 600);
    await until(
      async () => {
        await display.x("import", "-window", "root", again);
        return pixel(again, 1, 600);
      },
      (c) => (compositor ? !near(c, bare) : near(c, FRAME)),
      { what: "the overlay's frame when shown again" },
    );
    assert.deepEqual(await webProcesses(conn.pid), pagesBefore, "the control overlay took a web process of its own when shown again");
    assert.equal((await call(conn, "set_control_overlay", { active: false })).ok, true);

    // The hand-over: with a compositor a picture of the window shrinks into the panel first. Every frame
    // of it stays on the screen: the X server's record of each placement of an unmanaged window is read.
    const watchedFrom = watched.length;
    const hidden = stream.next((m) => m.event === "main://hidden", 20_000);
    const closedAt = Date.now();
    assert.equal((await call(conn, "window.close")).ok, true);
    if (compositor) {
      // Looks during the 260 ms transition (the screenshot tool itself takes a while to read the screen).
      await Promise.all(
        [60, 140].map((ms, i) =>
          new Promise((r) => setTimeout(r, ms)).then(() =>
            display.x("import", "-window", "root", join(artifactsDir, `gtk-handover-compositor-${i + 1}.png`)).catch(() => undefined),
          ),
        ),
      );
    }
    await hidden;
    const hiddenAfter = Date.now() - closedAt;
    await until(() => probe(conn, "launch_probe"), (p) => !p.main_visible && p.panel_visible, { timeoutMs: 20_000, what: "the panel after the hand-over" });
    const handoverTrace = await until(() => nativeTrace(home), (text) => !compositor || /переход в панель/.test(text), { what: "the transition's trace" });
    const placements = [];
    for (const match of watched.slice(watchedFrom).matchAll(/ConfigureNotify event[^\n]*\n\s+event 0x[0-9a-f]+, window (0x[0-9a-f]+), \((-?\d+),(-?\d+)\), width (\d+), height (\d+),\n\s+border_width \d+, above 0x[0-9a-f]+, override YES/g)) {
      placements.push({ window: match[1], x: Number(match[2]), y: Number(match[3]), width: Number(match[4]), height: Number(match[5]) });
    }
    const past = placements.filter((p) => p.x + p.width > 1280 || p.y + p.height > 1024);
    assert.deepEqual(past, [], `frames of the hand-over past the screen's edges (of ${placements.length})`);
    if (compositor) assert.ok(placements.length >= 4, `the hand-over's picture was placed ${placements.length} times`);
    if (compositor) {
      const frames = Number(/переход в панель: кадров (\d+)/.exec(handoverTrace)?.[1] ?? 0);
      assert.ok(frames >= 4, `the transition drew ${frames} frames: ${/переход в панель[^\n]*/.exec(handoverTrace)?.[0]}`);
      assert.ok(hiddenAfter >= 150, `main://hidden came ${hiddenAfter} ms after the close, before the transition`);
    } else {
      assert.doesNotMatch(handoverTrace, /переход в панель/, "a transition ran without a compositor");
    }
    // The panel grows by its hint card once its page has laid it out: its corners are read where it came to rest.
    const steady = async () => {
      const first = await probe(conn, "panel_probe_rect");
      await new Promise((r) => setTimeout(r, 400));
      const again = await probe(conn, "panel_probe_rect");
      return ["x", "y", "w", "h"].every((key) => first[key] === again[key]) ? again : null;
    };
    const rect = await until(steady, (r) => r !== null && r.h >= 40 && r.h < 400, { what: "the panel sized by its page and at rest" });
    await new Promise((r) => setTimeout(r, 400));
    const panelShot = join(artifactsDir, `gtk-panel-${tag}.png`);
    await display.x("import", "-window", "root", panelShot);
    // The panel window's corners lie in its shadow room: the desktop, never black.
    for (const [px, py] of [[rect.x + 3, rect.y + 3], [rect.x + rect.w - 4, rect.y + rect.h - 4]]) {
      const c = await pixel(panelShot, px, py);
      assert.ok(!black(c), `a dark halo at ${px},${py}: ${c}`);
      if (!compositor) assert.ok(near(c, DESKTOP), `the panel's edge is not the desktop at ${px},${py}: ${c}`);
    }
    // Between the hint card and the capsule, and beside the narrower capsule, lies the desktop too: the
    // window shows only the parts its page draws opaque.
    const parts = (await inspect(conn, stream, { selectors: [".panel-tip", ".capsule"], label: "floating-panel" })).elements;
    const [tip, capsule] = [parts[".panel-tip"], parts[".capsule"]];
    if (tip && capsule) {
      const [upper, lower] = tip.y < capsule.y ? [tip, capsule] : [capsule, tip];
      const gap = [Math.round(rect.x + capsule.x + capsule.width / 2), Math.round(rect.y + (upper.y + upper.height + lower.y) / 2)];
      const beside = [Math.round(rect.x + capsule.x + capsule.width + 20), Math.round(rect.y + capsule.y + capsule.height / 2)];
      const checks = [["between the card and the capsule", gap], ...(tip.width > capsule.width + 40 ? [["beside the capsule", beside]] : [])];
      for (const [where, [px, py]] of checks) {
        const c = await pixel(panelShot, px, py);
        assert.ok(!black(c), `black ${where} at ${px},${py}: ${c}`);
        if (!compositor) assert.ok(near(c, DESKTOP), `${where} is not the desktop at ${px},${py}: ${c}`);
      }
    } else {
      assert.fail(`the panel shows no hint card and capsule: ${JSON.stringify(parts)}`);
    }
  } finally {
    stream?.close();
    await app?.stop();
    for (const child of children) child.kill("SIGTERM");
    await backend.stop();
    await keyring.stop();
    await display.stop();
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  }
}

describe("the window surface", { concurrency: false }, () => {
  after(() => undefined);
  it("without a compositor", { timeout: TEST_TIMEOUT }, async () => {
    await mkdir(artifactsDir, { recursive: true });
    await journey(false);
  });
  it("with a compositor", { timeout: TEST_TIMEOUT }, async () => {
    await mkdir(artifactsDir, { recursive: true });
    await journey(true);
  });
});
