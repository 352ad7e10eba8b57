// Times what the user waits for: the main window after a cold start (mapped on the X server with its
// page drawn), and the floating panel after a hand-over. Prints wall time and the CPU time the app's
// processes (the core and its web processes) spent, against the goals.
import { randomUUID } from "node:crypto";
import { mkdtemp, readdir, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { call, startApp, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";
import { eventStream, startDisplay } from "../../tests/e2e/lib/gtk.mjs";

const MAIN_GOAL_MS = 500;
const PANEL_GOAL_MS = 300;
const TICK_MS = 10; // USER_HZ is 100 on Linux

const display = await startDisplay({ windowManager: true });
const keyring = await startKeyring();
// An account whose terms are accepted: the page decides the launch itself, as with the real backend.
const backend = await startFakeBackend({
  auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
});
const now = () => Number(process.hrtime.bigint() / 1_000_000n);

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
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const mapped = async (pid) => (await display.x("xdotool", "search", "--onlyvisible", "--pid", String(pid), "--name", "^NIVORA$").catch(() => "")).trim() !== "";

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

try {
  const starts = [];
  const handovers = [];
  for (let run = 0; run < 3; run += 1) {
    const home = await mkdtemp(join(tmpdir(), "nivora-bench-home-"));
    const env = { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" };
    const started = now();
    const app = await startApp({ env });
    const stream = await eventStream(app.conn);
    try {
      await waitFor(() => call(app.conn, "launch_probe"), (r) => r.ok && r.value.main_visible);
      await waitFor(() => mapped(app.conn.pid), Boolean);
      await waitFor(() => drawnScreen(app.conn, stream, "main"), (screen) => screen !== null && screen !== "boot");
      starts.push({ wall: now() - started, cpu: await cpuMs(app.conn.pid) });
      const cpuBefore = await cpuMs(app.conn.pid);
      const closed = now();
      await call(app.conn, "window.close");
      await waitFor(() => call(app.conn, "launch_probe"), (r) => r.ok && r.value.panel_visible && r.value.panel_os_visible === true);
      await waitFor(() => drawnScreen(app.conn, stream, "floating-panel"), Boolean);
      handovers.push({ wall: now() - closed, cpu: (await cpuMs(app.conn.pid)) - cpuBefore });
    } finally {
      stream.close();
      await app.stop();
      await rm(home, { recursive: true, force: true });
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
  report("close to panel mapped with its capsule drawn", handovers, PANEL_GOAL_MS);
} finally {
  await backend.stop();
  await keyring.stop();
  await display.stop();
}
