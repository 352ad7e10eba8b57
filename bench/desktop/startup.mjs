// Times what the user waits for: the main window after a cold start (mapped on the X server with its
// page drawn, as the window's pixels show it), and the floating panel after a hand-over: right after
// the start (the panel is built then), a moment after it (as a user who glances at the window and
// closes it; the panel is being built in the background) and once the app has been idle a while (its
// panel was built).
// Prints wall time and the CPU time the app's processes (the core and its web processes) spent,
// against the goals, with the machine's load. Each start is followed by one of a minimal WebKitGTK
// program (one window that shows one static page once loaded), timed the same way: the reference for
// what the web view itself takes on this machine, which the app's start can only add to.
import { mkdtemp, rm } from "node:fs/promises";
import { loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { call } from "../../tests/e2e/lib/nivora.mjs";
import { eventStream } from "../../tests/e2e/lib/gtk.mjs";
import { drawnScreen, family, median, now, pause, processes, startBench, waitFor } from "./session.mjs";

const MAIN_GOAL_MS = 500;
const PANEL_GOAL_MS = 300;
// The start may take at most this much of the minimal WebKitGTK program's start, medians of one run.
const REFERENCE_GOAL = 1.2;
const TICK_MS = 10; // USER_HZ is 100 on Linux
const IDLE_MS = 2000; // a user reads the window before closing it
const SOON_MS = 300; // a user who closes the window as soon as it is there

const bench = await startBench();
const { launchApp: launch, launchFloor, mappedWindow, pixelsDrawn } = bench;

/** CPU time (user + system) of a process and all its descendants, in ms. */
async function cpuMs(root) {
  return family(await processes(), root).reduce((total, p) => total + (Number(p.fields[11]) + Number(p.fields[12])) * TICK_MS, 0);
}

/** Times the minimal WebKitGTK program from its spawn to its window on screen with the page drawn. */
async function floorStart(home) {
  const floor = await launchFloor(home);
  try {
    const windowId = await waitFor(() => mappedWindow(floor.pid, "webkit-floor"), Boolean);
    return { wall: (await pixelsDrawn(windowId)) - floor.started, cpu: await cpuMs(floor.pid) };
  } finally {
    await floor.stop();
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
  await bench.stop();
}
