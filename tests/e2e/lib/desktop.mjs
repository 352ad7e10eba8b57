// A desktop for end-to-end tests of computer use: Xvfb on a free display, a private D-Bus session (its
// accessibility bus comes up on demand), the openbox window manager, the xcompmgr compositor, and the
// GTK fixture program that reports what happens to it.
import { spawn, execFile } from "node:child_process";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { repoRoot } from "./nivora.mjs";

const run = promisify(execFile);

/** Resolves the first line a stream prints (without the line feed). */
function firstLine(stream, what, timeoutMs = 15_000) {
  return new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`${what}: nothing printed within ${timeoutMs} ms`)), timeoutMs);
    stream.setEncoding("utf8");
    stream.on("data", function onData(chunk) {
      text += chunk;
      const end = text.indexOf("\n");
      if (end < 0) return;
      clearTimeout(timer);
      stream.off("data", onData);
      resolve(text.slice(0, end).trim());
    });
  });
}

/** Stops a process group this library started: SIGTERM, then SIGKILL after 5 s. */
async function stopGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once("exit", resolve));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  const timer = setTimeout(() => {
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
  }, 5_000);
  await exited;
  clearTimeout(timer);
}

async function waitUntil(check, what, timeoutMs = 15_000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`${what}: not ready within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/**
 * Starts the desktop and resolves `{display, env, windowManagerPid, stop()}`; `env` carries DISPLAY, the session bus and
 * a private runtime folder, and clears the Wayland variables, for every program of the desktop.
 */
export async function startDesktop({ width = 2560, height = 1200 } = {}) {
  const folder = await mkdtemp(join(tmpdir(), "nivora-desktop-"));
  const runtime = join(folder, "runtime");
  await mkdir(runtime, { mode: 0o700 });
  const started = [];
  const stop = async () => {
    for (const child of started.reverse()) await stopGroup(child);
    await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  };
  try {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
      detached: true,
    });
    started.push(xvfb);
    const display = `:${await firstLine(xvfb.stdio[3], "Xvfb")}`;
    const base = {
      ...process.env,
      DISPLAY: display,
      XDG_RUNTIME_DIR: runtime,
      XDG_SESSION_TYPE: "x11",
    };
    for (const name of ["DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "NO_AT_BRIDGE", "GTK_A11Y", "AT_SPI_BUS_ADDRESS"]) {
      delete base[name];
    }
    const dbus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
      env: base,
      stdio: ["ignore", "pipe", "ignore"],
      detached: true,
    });
    started.push(dbus);
    const address = await firstLine(dbus.stdout, "dbus-daemon");
    const env = { ...base, DBUS_SESSION_BUS_ADDRESS: address };
    const openbox = spawn("openbox", ["--sm-disable"], { env, stdio: "ignore", detached: true });
    started.push(openbox);
    await waitUntil(async () => {
      const { stdout } = await run("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env }).catch(() => ({ stdout: "" }));
      return stdout.includes("window id");
    }, "openbox");
    const compositor = spawn("xcompmgr", [], { env, stdio: "ignore", detached: true });
    started.push(compositor);
    return { display, env, windowManagerPid: openbox.pid, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

/**
 * Starts the GTK fixture program on the desktop; resolves once its window is mapped with
 * `{windowId, pid, events, next(match), ask(command), stop()}`. `events` holds every JSON line it
 * printed; `next` waits for the first event from now on that `match` accepts.
 */
export async function startFixture(desktop, args = []) {
  const program = process.env.NIVORA_UI_FIXTURE || join(repoRoot, "build", "nivora-ui-fixture");
  const child = spawn(program, args, { env: desktop.env, stdio: ["pipe", "pipe", "ignore"], detached: true });
  const events = [];
  const waiters = [];
  let buffer = "";
  child.stdout.setEncoding("utf8");
  child.stdout.on("data", (chunk) => {
    buffer += chunk;
    let end;
    while ((end = buffer.indexOf("\n")) >= 0) {
      const event = JSON.parse(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
      events.push(event);
      for (const waiter of [...waiters]) {
        if (waiter.match(event)) {
          waiters.splice(waiters.indexOf(waiter), 1);
          waiter.resolve(event);
        }
      }
    }
  });
  const next = (match, timeoutMs = 10_000) =>
    new Promise((resolve, reject) => {
      const waiter = { match, resolve };
      waiters.push(waiter);
      setTimeout(() => {
        const at = waiters.indexOf(waiter);
        if (at >= 0) {
          waiters.splice(at, 1);
          reject(new Error(`fixture: no matching event within ${timeoutMs} ms; last: ${JSON.stringify(events.slice(-3))}`));
        }
      }, timeoutMs);
    });
  const ask = (command) => {
    const answer = next((e) => e.event === command);
    child.stdin.write(`${command}\n`);
    return answer;
  };
  const ready = await next((e) => e.event === "ready", 20_000);
  return { windowId: ready.window_id, pid: ready.pid, events, next, ask, stop: () => stopGroup(child) };
}

/** Runs an X client program on the desktop (setxkbmap, import, …). */
export function onDesktop(desktop, program, args) {
  return run(program, args, { env: desktop.env, encoding: "buffer", maxBuffer: 64 << 20 });
}
