// What the app holds in memory at rest: started in test mode with a fresh profile and signed in, its
// main window on screen with its first screen drawn, then left alone for 15 s; then the proportional
// set size (PSS: each shared page divided among the processes that map it) of the app's process and
// every process it started (its web processes, the network process, helpers), from each one's
// /proc/<pid>/smaps_rollup. The reference is the minimal WebKitGTK program (one window showing one
// static page), measured the same way right after each app run: what a web view itself costs here.
import { loadavg, tmpdir } from "node:os";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { join } from "node:path";
import { eventStream } from "../../tests/e2e/lib/gtk.mjs";
import { drawnScreen, family, median, pause, processes, startBench, waitFor } from "./session.mjs";

const GOAL_RATIO = 1.3;
const IDLE_MS = 15_000;
const RUNS = 3;

const bench = await startBench();

/** `{pss, private}` in kB of one process from its smaps_rollup; null when it is gone. */
async function rollup(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, "utf8").catch(() => null);
  if (text === null) return null;
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
  return { pss: field("Pss"), private: field("Private_Clean") + field("Private_Dirty") };
}

/**
 * The memory of `root` and its descendants: `{total, private, processes: [{name, pss, private}]}` in kB
 * (`total` the PSS, `private` the pages no other process maps), the
 * processes in start order; several of one name are told apart by a number ("WebKitWebProcess 2").
 */
async function familyMemory(root) {
  const members = family(await processes(), root).sort((a, b) => Number(a.fields[19]) - Number(b.fields[19]));
  const seen = new Map();
  const measured = [];
  for (const member of members) {
    const figures = await rollup(member.pid);
    if (figures === null) continue;
    const count = (seen.get(member.name) ?? 0) + 1;
    seen.set(member.name, count);
    measured.push({ name: count === 1 ? member.name : `${member.name} ${count}`, ...figures });
  }
  const sum = (key) => measured.reduce((total, p) => total + p[key], 0);
  return { total: sum("pss"), private: sum("private"), processes: measured };
}

/** The app at rest: started, its main window drawn with its first screen, then idle. */
async function appAtRest() {
  const home = await mkdtemp(join(tmpdir(), "nivora-bench-home-"));
  const app = await bench.launchApp(home);
  try {
    const windowId = await waitFor(() => bench.mappedWindow(app.conn.pid), Boolean);
    await bench.pixelsDrawn(windowId);
    // The window's pixels show something; the page says it is its first screen, not the boot screen.
    const stream = await eventStream(app.conn);
    try {
      await waitFor(() => drawnScreen(app.conn, stream, "main"), (screen) => screen !== null && screen !== "boot");
    } finally {
      stream.close();
    }
    await pause(IDLE_MS);
    return await familyMemory(app.conn.pid);
  } finally {
    await app.stop();
    // The web processes may still write their storage for a moment after the app is gone.
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

/** The minimal WebKitGTK program at rest: its window drawn, then idle. */
async function floorAtRest() {
  const home = await mkdtemp(join(tmpdir(), "nivora-bench-floor-"));
  const floor = await bench.launchFloor(home);
  try {
    const windowId = await waitFor(() => bench.mappedWindow(floor.pid, "webkit-floor"), Boolean);
    await bench.pixelsDrawn(windowId);
    await pause(IDLE_MS);
    return await familyMemory(floor.pid);
  } finally {
    await floor.stop();
    await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

const mb = (kb) => (kb / 1024).toFixed(1);

/** One line per process name: its PSS and private memory in each run and their medians. */
function perProcess(what, runs) {
  const names = [...new Set(runs.flatMap((run) => run.processes.map((p) => p.name)))];
  for (const name of names) {
    const of = runs.map((run) => run.processes.find((p) => p.name === name) ?? { pss: 0, private: 0 });
    console.log(
      `desktop: memory: ${what}: ${name}: PSS ${of.map((p) => mb(p.pss)).join(", ")} MB (median ${mb(median(of.map((p) => p.pss)))} MB), ` +
        `private ${of.map((p) => mb(p.private)).join(", ")} MB (median ${mb(median(of.map((p) => p.private)))} MB)`,
    );
  }
}

try {
  const apps = [];
  const floors = [];
  const loads = [];
  // Paired: each app run is followed by a reference run, so that both meet the same machine.
  for (let run = 0; run < RUNS; run += 1) {
    loads.push(loadavg()[0]);
    apps.push(await appAtRest());
    loads.push(loadavg()[0]);
    floors.push(await floorAtRest());
  }
  perProcess("the app", apps);
  perProcess("reference, a minimal WebKitGTK program", floors);
  // The ratio of each pair, whose two runs met the same machine (what other programs map moves both),
  // and the median of those.
  const ratios = apps.map((app, run) => app.total / floors[run].total);
  console.log(
    `desktop: memory at rest (PSS after ${IDLE_MS / 1000} s idle, the process and all it started): ` +
      `the app ${apps.map((r) => mb(r.total)).join(", ")} MB (median ${mb(median(apps.map((r) => r.total)))} MB), ` +
      `reference ${floors.map((r) => mb(r.total)).join(", ")} MB (median ${mb(median(floors.map((r) => r.total)))} MB); ` +
      `ratio of each pair ${ratios.map((r) => r.toFixed(2)).join(", ")} (median ${median(ratios).toFixed(2)}×, goal ≤ ${GOAL_RATIO}×)`,
  );
  // PSS divides a shared library's pages among every process of the machine that maps it, so other
  // programs' web views move it; the private part is the app's alone.
  const privateRatio = median(apps.map((app, run) => app.private / floors[run].private));
  console.log(
    `desktop: memory at rest, private pages only: the app ${apps.map((r) => mb(r.private)).join(", ")} MB ` +
      `(median ${mb(median(apps.map((r) => r.private)))} MB), reference ${floors.map((r) => mb(r.private)).join(", ")} MB ` +
      `(median ${mb(median(floors.map((r) => r.private)))} MB); median ratio of the pairs ${privateRatio.toFixed(2)}×`,
  );
  console.log(`desktop: memory: load average (1 min) at each start: ${loads.map((l) => l.toFixed(2)).join(", ")}`);
} finally {
  await bench.stop();
}
