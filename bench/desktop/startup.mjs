// Times what the user waits for: the main window after a cold start, and the panel after a hand-over.
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { call, startApp, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";
import { startDisplay } from "../../tests/e2e/lib/gtk.mjs";

const MAIN_GOAL_MS = 500;
const PANEL_GOAL_MS = 300;

const display = await startDisplay({ windowManager: true });
const keyring = await startKeyring();
const backend = await startFakeBackend({});
const now = () => Number(process.hrtime.bigint() / 1_000_000n);

async function waitFor(read, accept, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out; last ${JSON.stringify(value)}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const mapped = async (pid) => (await display.x("xdotool", "search", "--onlyvisible", "--pid", String(pid), "--name", "^NIVORA$").catch(() => "")).trim() !== "";

try {
  const starts = [];
  const handovers = [];
  for (let run = 0; run < 3; run += 1) {
    const home = await mkdtemp(join(tmpdir(), "nivora-bench-home-"));
    const env = { DISPLAY: display.display, NIVORA_TEST_HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, NIVORA_BACKEND_URL: backend.url, LANGUAGE: "ru" };
    const started = now();
    const app = await startApp({ env });
    await waitFor(() => call(app.conn, "launch_probe"), (r) => r.ok && r.value.main_visible);
    await waitFor(() => mapped(app.conn.pid), Boolean);
    starts.push(now() - started);
    const closed = now();
    await call(app.conn, "window.close");
    await waitFor(() => call(app.conn, "launch_probe"), (r) => r.ok && r.value.panel_visible && r.value.panel_os_visible === true);
    handovers.push(now() - closed);
    await app.stop();
    await rm(home, { recursive: true, force: true });
  }
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(`desktop: start to main window visible: ${starts.join(", ")} ms; median ${median(starts)} ms; ratio to the ${MAIN_GOAL_MS} ms goal ${(median(starts) / MAIN_GOAL_MS).toFixed(2)}`);
  console.log(`desktop: close to panel visible: ${handovers.join(", ")} ms; median ${median(handovers)} ms; ratio to the ${PANEL_GOAL_MS} ms goal ${(median(handovers) / PANEL_GOAL_MS).toFixed(2)}`);
} finally {
  await backend.stop();
  await keyring.stop();
  await display.stop();
}
