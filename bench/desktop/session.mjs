// What the desktop benches share: a bench's display, bus and signed-in fake backend, the app and the
// minimal WebKitGTK program started with fresh profiles on them, and the X server's view of their
// windows (mapped, then drawn).
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { randomUUID } from "node:crypto";
import { chmod, mkdir, readdir, readFile } from "node:fs/promises";
import { join, resolve } from "node:path";
import { call, readConn, repoRoot, startFakeBackend, startKeyring } from "../../tests/e2e/lib/nivora.mjs";
import { startDisplay } from "../../tests/e2e/lib/gtk.mjs";

const POLL_MS = 10;
export const bin = resolve(repoRoot, process.env.NIVORA_BIN ?? "build/nivora");
export const windowDrawn = resolve(repoRoot, process.env.NIVORA_WINDOW_DRAWN ?? "build/bench/window_drawn");
export const webkitFloor = resolve(repoRoot, process.env.NIVORA_WEBKIT_FLOOR ?? "build/bench/webkit_floor");

export const now = () => Number(process.hrtime.bigint() / 1_000_000n);
export const pause = (ms) => new Promise((done) => setTimeout(done, ms));
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const execFileAsync = promisify(execFile);

export async function waitFor(read, accept, timeoutMs = 60_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await read();
    if (accept(value)) return value;
    if (Date.now() > deadline) throw new Error(`timed out; last ${JSON.stringify(value)}`);
    await pause(POLL_MS);
  }
}

/**
 * The bench's world: an X display with a window manager, a session bus with a keyring and a fake
 * backend with an account whose terms are accepted (the page decides the launch itself, as with the
 * real backend). `stop()` ends them.
 */
export async function startBench() {
  const display = await startDisplay({ windowManager: true });
  const keyring = await startKeyring();
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
  });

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

  /** Spawns `file` with `args` in `env`; `stop()` ends it (SIGTERM, SIGKILL after 20 s) and waits. */
  function spawnStoppable(file, args, env) {
    const child = spawn(file, args, { env, stdio: "ignore" });
    const exited = new Promise((done) => child.once("exit", done));
    const stop = async () => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
      await exited;
      clearTimeout(timer);
    };
    return { child, stop };
  }

  /**
   * Starts the app binary itself in test mode with a fresh profile under `home`, as the user's
   * launcher starts it (no wrapper script). Resolves `{conn, started, stop}` once it serves its channel.
   */
  async function launchApp(home) {
    const connFile = join(home, "conn.json");
    const env = { ...(await freshSession(home)), NIVORA_BACKEND_URL: backend.url, NIVORA_E2E: "1" };
    const started = now();
    const { stop } = spawnStoppable(bin, ["--automation-port", "0", "--automation-conn-file", connFile], env);
    try {
      const conn = await waitFor(() => readConn(connFile).catch(() => null), (c) => Number.isInteger(c?.port) && c.port > 0);
      return { conn, started, stop };
    } catch (error) {
      await stop();
      throw error;
    }
  }

  /** Starts the minimal WebKitGTK program with a fresh profile under `home`: `{pid, started, stop}`. */
  async function launchFloor(home) {
    const env = await freshSession(home);
    const started = now();
    const { child, stop } = spawnStoppable(webkitFloor, [], env);
    return { pid: child.pid, started, stop };
  }

  /** The X id of the window of `pid` titled `title` once it is mapped, else null. */
  const mappedWindow = async (pid, title = "NIVORA") =>
    (await display.x("xdotool", "search", "--onlyvisible", "--pid", String(pid), "--name", `^${title}$`).catch(() => ""))
      .trim()
      .split("\n")[0] || null;

  /**
   * When the X server shows the window's page: the moment the middle of the window holds more than one
   * colour, on this process's monotonic clock (the helper polls the window's pixels every 2 ms).
   */
  async function pixelsDrawn(windowId) {
    const { stdout } = await execFileAsync(windowDrawn, [windowId, "20000"], { env: { ...process.env, DISPLAY: display.display } });
    return Number(stdout.trim());
  }

  const stop = async () => {
    await backend.stop();
    await keyring.stop();
    await display.stop();
  };
  return { display, keyring, backend, freshSession, launchApp, launchFloor, mappedWindow, pixelsDrawn, stop };
}

/** Every process of the machine as `{pid, ppid, name}` (`name` as the kernel keeps it, 15 characters). */
export async function processes() {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => null);
    if (stat === null) continue;
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    found.push({ pid: Number(entry), ppid: Number(fields[1]), name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")), fields });
  }
  return found;
}

/** `root` and all its descendants, from a `processes()` list. */
export function family(all, root) {
  const parents = new Map(all.map((p) => [p.pid, p.ppid]));
  return all.filter((p) => {
    for (let at = p.pid; at > 1; at = parents.get(at) ?? 0) if (at === root) return true;
    return false;
  });
}

/**
 * The screen the page of `label` draws (null while nothing is drawn), asked through the test-mode
 * probe over the event stream `stream` (tests/e2e/lib/gtk.mjs's eventStream).
 */
export async function drawnScreen(conn, stream, label) {
  const id = randomUUID();
  // A short wait: a page still loading never answers this question, and the caller asks again, so a
  // long wait here would be measured as the page's own time.
  const answer = stream.next((m) => m.event === "e2e://inspected" && m.payload?.id === id && m.payload.label === label, 100);
  await call(conn, "event.emit", { event: "e2e://inspect", payload: { id, selectors: [".capsule"] } });
  const page = await answer.then((m) => m.payload, () => null);
  if (page === null) return null;
  return label === "main" ? page.screen : page.elements[".capsule"] === null ? null : "capsule";
}
