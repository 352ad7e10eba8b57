// Times what the user waits for: the main window after a cold start (mapped on the X server with its
// page drawn, as the window's pixels show it), and the floating panel after a hand-over: right after
// the start (the panel is built then), a moment after it (as a user who glances at the window and
// closes it; the panel is being built in the background) and once the app has been idle a while (its
// panel was built).
// Prints wall time and the CPU time the app's processes (the core and its web processes) spent,
// against the goals, with the machine's load. Each start is followed by one of a minimal WebKitGTK
// program (one window that shows one static page once loaded), timed the same way: the reference for
// what the web view itself takes on this machine, which the app's start can only add to.
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { randomUUID } from "node:crypto";
import { chmod, mkdir, mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { call, readConn, repoRoot, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";
import { eventStream, startDisplay } from "../../tests/e2e/lib/gtk.mjs";

const MAIN_GOAL_MS = 500;
const PANEL_GOAL_MS = 300;
// The start may take at most this much of the minimal WebKitGTK program's start, medians of one run.
const REFERENCE_GOAL = 1.2;
const TICK_MS = 10; // USER_HZ is 100 on Linux
const POLL_MS = 10;
const IDLE_MS = 2000; // a user reads the window before closing it
const SOON_MS = 300; // a user who closes the window as soon as it is there
const bin = resolve(repoRoot, process.env.NIVORA_BIN ?? "build/nivora");
const windowDrawn = resolve(repoRoot, process.env.NIVORA_WINDOW_DRAWN ?? "build/bench/window_drawn");
const webkitFloor = resolve(repoRoot, process.env.NIVORA_WEBKIT_FLOOR ?? "build/bench/webkit_floor");

const display = await startDisplay({ windowManager: true });
const keyring = await startKeyring();
// An account whose terms are accepted: the page decides the launch itself, as with the real backend.
const backend = await startFakeBackend({
  auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
});
const now = () => Number(process.hrtime.bigint() / 1_000_000n);
const execFileAsync = promisify(execFile);
const pause = (ms) => new Promise((done) => setTimeout(done, ms));

/** The environment of a program started on the bench's display and bus with a fresh profile under `home`. */
async function freshSession(home) {
  const dirs = Object.fromEntries(["home", "data", "config", "cache", "runtime"].map((name) => [name, join(home, name)]));
  for (const dir of Object.values(dirs)) await mkdir(dir, { recursive: true });
  await chmod(dirs.runtime, 0o700);
  return {
    ...process.env,
    DISPLAY: display.display,
    DBUS_SESSION_BUS_ADDRESS: keyring.address,
    LANGUAGE: "ru",
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_RUNTIME_DIR: dirs.runtime,
  };
}

/**
 * Starts the app binary itself in test mode with a fresh profile, as the user's launcher starts it:
 * the clock starts at the spawn, and no wrapper script shares the processor while the app starts.
 */
async function launch(home) {
  const connFile = join(home, "conn.json");
  const env = { ...(await freshSession(home)), NIVORA_BACKEND_URL: backend.url, NIVORA_E2E: "1" };
  const started = now();
  const child = spawn(bin, ["--automation-port", "0", "--automation-conn-file", connFile], { env, stdio: "ignore" });
  const exited = new Promise((done) => child.once("exit", done));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
    await exited;
    clearTimeout(timer);
  };
  try {
    const conn = await waitFor(() => readConn(connFile).catch(() => null), (c) => Number.isInteger(c?.port) && c.port > 0);
    return { conn, started, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/** CPU time (user + system) of a process and all its descendants, in ms. */
async function cpuMs(root) {
  const parents = new Map();
  const times = new Map();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => null);
    if (stat === null) continue;
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    parents.set(Number(entry), Number(fields[1]));
    times.set(Number(entry), (Number(fields[11]) + Number(fields[12])) * TICK_MS);
  }
  let total = 0;
  for (const [pid, time] of times) {
    for (let at = pid; at > 1; at = parents.get(at) ?? 0) {
      if (at === root) {
        total += time;
        break;
      }
    }
  }
  return total;
}

async function waitFor(read, accept, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out; last ${JSON.stringify(value)}`);
    await pause(POLL_MS);
  }
}

/** The X id of the window of `pid` titled `title` once it is mapped, else null. */
const mappedWindow = async (pid, title = "NIVORA") =>
  (await display.x("xdotool", "search", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`).catch(() => "")).trim().split("\n")[0] || null;

/**
 * When the X server shows the window's page: the moment the middle of the window holds more than one
 * colour, on this process's monotonic clock (the helper polls the window's pixels every 2 ms).
 */
async function pixelsDrawn(windowId) {
  const { stdout } = await execFileAsync(windowDrawn, [windowId, "20000"], { env: { ...process.env, DISPLAY: display.display } });
  return Number(stdout.trim());
}

/** The screen the page of `label` draws (null while nothing is drawn), asked through the test-mode probe. */
async function drawnScreen(conn, stream, label) {
  const id = randomUUID();
  // A short wait: a page still loading never answers this question, and the caller asks again, so a
  // long wait here would be measured as the page's own time.
  const answer = stream.next((m) => m.event === "e2e://inspected" && m.payload?.id === id && m.payload.label === label, 100);
  await call(conn, "event.emit", { event: "e2e://inspect", payload: { id, selectors: [".capsule"] } });
  const page = await answer.then((m) => m.payload, () => null);
  if (page === null) return null;
  return label === "main" ? page.screen : page.elements[".capsule"] === null ? null : "capsule";
}

/** Times the minimal WebKitGTK program from its spawn to its window on screen with the page drawn. */
async function floorStart(home) {
  const env = await freshSession(home);
  const started = now();
  const child = spawn(webkitFloor, [], { env, stdio: "ignore" });
  const exited = new Promise((done) => child.once("exit", done));
  try {
    const windowId = await waitFor(() => mappedWindow(child.pid, "webkit-floor"), Boolean);
    return { wall: (await pixelsDrawn(windowId)) - started, cpu: await cpuMs(child.pid) };
  } finally {
    child.kill("SIGTERM");
    await exited;
  }
}

/** Closes the main window and times the floating panel until it is mapped with its capsule drawn. */
async function handOver(conn, stream) {
  const cpuBefore = await cpuMs(conn.pid);
  const closed = now();
  await call(conn, "window.close");
  await waitFor(() => call(conn, "launch_probe"), (r) => r.ok && r.value.panel_visible && r.value.panel_os_visible === true);
  await waitFor(() => drawnScreen(conn, stream, "floating-panel"), Boolean);
  return { wall: now() - closed, cpu: (await cpuMs(conn.pid)) - cpuBefore };
}

try {
  const starts = [];
  const floors = [];
  const kinds = [
    { pause: IDLE_MS, handovers: [] },
    { pause: 0, handovers: [] },
    { pause: SOON_MS, handovers: [] },
  ];
  const loads = [];
  // Each round starts the app once per kind: the first hand-over of a process is the one timed,
  // after its kind's pause.
  for (let run = 0; run < 3 * kinds.length; run += 1) {
    const kind = kinds[run % kinds.length];
    loads.push(loadavg()[0]);
    const home = await mkdtemp(join(tmpdir(), "nivora-bench-home-"));
    const app = await launch(home);
    const stream = await eventStream(app.conn);
    try {
      // Asked of the X server only, so that the probing takes no time of the app while it starts: the
      // window mapped, then its pixels. The page's own answer then checks that what shows is the first
      // screen, not the boot screen; were it the boot screen, the time is when the page says otherwise.
      const windowId = await waitFor(() => mappedWindow(app.conn.pid), Boolean);
      let shown = await pixelsDrawn(windowId);
      const first = await waitFor(() => drawnScreen(app.conn, stream, "main"), (screen) => screen !== null);
      if (first === "boot") {
        await waitFor(() => drawnScreen(app.conn, stream, "main"), (screen) => screen !== null && screen !== "boot");
        shown = now();
      }
      starts.push({ wall: shown - app.started, cpu: await cpuMs(app.conn.pid) });
      if (kind.pause > 0) await pause(kind.pause);
      kind.handovers.push(await handOver(app.conn, stream));
    } finally {
      stream.close();
      await app.stop();
      // The web processes may still write their storage for a moment after the app is gone.
      await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
    const floorHome = await mkdtemp(join(tmpdir(), "nivora-bench-floor-"));
    try {
      floors.push(await floorStart(floorHome));
    } finally {
      await rm(floorHome, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  const report = (what, runs, goal) => {
    const wall = runs.map((r) => r.wall);
    const cpu = runs.map((r) => r.cpu);
    console.log(
      `desktop: ${what}: wall ${wall.join(", ")} ms (median ${median(wall)} ms, ratio to the ${goal} ms goal ${(median(wall) / goal).toFixed(2)}); ` +
        `CPU of the app's processes ${cpu.join(", ")} ms (median ${median(cpu)} ms)`,
    );
  };
  report("start to main window mapped with its page drawn", starts, MAIN_GOAL_MS);
  const floorWall = floors.map((r) => r.wall);
  console.log(
    `desktop: reference, a minimal WebKitGTK program (one window showing one static page once loaded) to its ` +
      `window mapped with the page drawn: wall ${floorWall.join(", ")} ms (median ${median(floorWall)} ms, ` +
      `the ${MAIN_GOAL_MS} ms goal's ratio to it ${(MAIN_GOAL_MS / median(floorWall)).toFixed(2)}, ` +
      `the app's start's ratio to it ${(median(starts.map((r) => r.wall)) / median(floorWall)).toFixed(2)}); ` +
      `CPU ${floors.map((r) => r.cpu).join(", ")} ms (median ${median(floors.map((r) => r.cpu))} ms)`,
  );
  // The start's goal is against the reference, as both move with the machine's load.
  const appWall = median(starts.map((r) => r.wall));
  const appCpu = median(starts.map((r) => r.cpu));
  const ratio = appWall / median(floorWall);
  console.log(
    `desktop: the app's start against the minimal WebKitGTK program's, medians: ${appWall} / ${median(floorWall)} ms = ${ratio.toFixed(2)}× ` +
      `(goal ≤ ${REFERENCE_GOAL}×: ${ratio <= REFERENCE_GOAL ? "met" : "NOT MET"}); CPU ${appCpu} / ${median(floors.map((r) => r.cpu))} ms = ` +
      `${(appCpu / median(floors.map((r) => r.cpu))).toFixed(2)}×`,
  );
  report("close right after the start to panel mapped with its capsule drawn", kinds[1].handovers, PANEL_GOAL_MS);
  report(`close ${SOON_MS} ms after the start to panel mapped with its capsule drawn`, kinds[2].handovers, PANEL_GOAL_MS);
  report(`close after ${IDLE_MS} ms idle to panel mapped with its capsule drawn`, kinds[0].handovers, PANEL_GOAL_MS);
  console.log(`desktop: load average (1 min) at each start: ${loads.map((l) => l.toFixed(2)).join(", ")}`);
} finally {
  await backend.stop();
  await keyring.stop();
  await display.stop();
}
