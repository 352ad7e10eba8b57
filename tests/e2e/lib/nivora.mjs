// End-to-end test library: starts the app in test mode, sends commands over its channel and drives its pages in headless Chromium.
import { execFile, spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

export const repoRoot = fileURLToPath(new URL("../../../", import.meta.url));

const STDERR_KEPT = 64 * 1024;

/**
 * Starts scripts/nivora-test-app and resolves once the app serves its channel.
 * `env` is added to this process's environment; `extraArgs` go to the app.
 * Resolves `{conn: {port, token, pid, file}, stop(), exited, stderr()}`; `exited` resolves `{code, signal}` of the
 * test-app script, whose code is the app's own exit status. If it never gets ready, the error carries the app's stderr.
 */
export async function startApp({ env = {}, extraArgs = [], timeoutMs = 45_000 } = {}) {
  const child = spawn(join(repoRoot, "scripts", "nivora-test-app"), extraArgs, {
    cwd: repoRoot,
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-STDERR_KEPT);
  });
  const exited = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  // A test process that ends without stop() must not leave the app behind.
  const killOnExit = () => child.kill("SIGTERM");
  process.once("exit", killOnExit);

  const stop = async () => {
    process.off("exit", killOnExit);
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 20_000);
    await exited;
    clearTimeout(timer);
  };

  const connFile = await new Promise((resolve, reject) => {
    let stdout = "";
    let settled = false;
    const finish = (error, file) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      child.stdout.off("data", onData);
      if (error === null) {
        resolve(file);
        return;
      }
      error.message += `\n--- app stderr ---\n${stderr}`;
      stop().then(() => reject(error), () => reject(error));
    };
    const onData = (chunk) => {
      stdout += chunk;
      const match = /^conn: (.+)$/m.exec(stdout);
      if (match) finish(null, match[1].trim());
    };
    const timer = setTimeout(() => finish(new Error(`no "conn:" line within ${timeoutMs} ms`)), timeoutMs);
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", onData);
    exited.then(({ code, signal }) =>
      finish(new Error(`nivora-test-app exited (code ${code}, signal ${signal}) before it was ready`)),
    );
  });

  // `stderr()`: the tail of what the app wrote there, for a test to show when the app ended otherwise than it should.
  return { conn: await readConn(connFile), stop, exited, stderr: () => stderr };
}

/** Reads a conn file written by the app in test mode. */
export async function readConn(file) {
  const { port, token, pid } = JSON.parse(await readFile(file, "utf8"));
  return { port, token, pid, file };
}

export function baseUrl(conn) {
  return `http://127.0.0.1:${conn.port}`;
}

/** Sends one command as the main window; resolves the channel's reply `{ok, value}` or `{ok, error}`. */
export async function call(conn, cmd, args = {}, { timeoutMs = 30_000 } = {}) {
  const response = await fetch(`${baseUrl(conn)}/__nivora/invoke`, {
    method: "POST",
    headers: { Authorization: `Bearer ${conn.token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ cmd, args }),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const body = await response.text();
  if (response.status !== 200) throw new Error(`invoke ${cmd}: HTTP ${response.status}: ${body}`);
  return JSON.parse(body);
}

/** Headless Debian Chromium; Playwright gives every launch a fresh temporary profile and removes it on close. */
export function launchBrowser() {
  // playwright-core is installed with the front end's packages; loaded here so that the rest of this library works without it.
  const { chromium } = createRequire(join(repoRoot, "web", "package.json"))("playwright-core");
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--no-first-run",
      "--disable-sync",
    ],
    timeout: 30_000,
  });
}

/**
 * Opens the page of window `label` the way the app's test mode serves it and resolves the page once loaded.
 * Each window gets its own browser context: the session cookie names the window, so two windows
 * must never share a cookie jar. Closing the page's context closes the window.
 */
export async function openWindow(browser, conn, label) {
  // The main window's size from config/app.json.
  const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
  const page = await context.newPage();
  const query = new URLSearchParams({ token: conn.token, label });
  const response = await page.goto(`${baseUrl(conn)}/__nivora/open?${query}`, { timeout: 30_000 });
  if (response === null || response.status() !== 200) {
    await context.close();
    throw new Error(`opening window ${label}: HTTP ${response?.status()}`);
  }
  return page;
}

/**
 * Starts the scripted fake backend program (next to the app, or `$NIVORA_FAKE_BACKEND`) with a script
 * object (see tests/backend/fake_backend_main.cpp) and resolves `{port, url, stop()}` once it listens.
 * The page routes of tests/backend/page-routes.json (the same table the page tests' fake command layer
 * serves) come before the script's own routes, which replace them where both name a method and path.
 */
export async function startFakeBackend(script = {}, { timeoutMs = 15_000 } = {}) {
  const { routes: pageRoutes } = JSON.parse(await readFile(join(repoRoot, "tests", "backend", "page-routes.json"), "utf8"));
  script = { ...script, routes: [...pageRoutes, ...(script.routes ?? [])] };
  const { writeFile } = await import("node:fs/promises");
  const { dirname } = await import("node:path");
  const program =
    process.env.NIVORA_FAKE_BACKEND ||
    join(dirname(process.env.NIVORA_BIN || join(repoRoot, "build", "nivora")), "nivora-fake-backend");
  const folder = await mkdtemp(join(tmpdir(), "nivora-fake-backend-"));
  const scriptFile = join(folder, "script.json");
  await writeFile(scriptFile, JSON.stringify(script));
  const child = spawn(program, ["--script", scriptFile], { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.setEncoding("utf8");
  child.stderr.on("data", (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill("SIGTERM");
      await exited;
    }
    await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  };
  try {
    const port = await new Promise((resolve, reject) => {
      let stdout = "";
      const timer = setTimeout(() => reject(new Error(`fake backend gave no port within ${timeoutMs} ms: ${stderr}`)), timeoutMs);
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (chunk) => {
        stdout += chunk;
        const match = /^port (\d+)$/m.exec(stdout);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
      exited.then((code) => {
        clearTimeout(timer);
        reject(new Error(`fake backend exited (${code}): ${stderr}`));
      });
    });
    return { port, url: `http://127.0.0.1:${port}`, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// A private session bus with an unlocked keyring, so the app's secret store works without a desktop
// session and never touches the user's own keyring. Resolves {address, stop()}.
export async function startKeyring() {
  const folder = await mkdtemp(join(tmpdir(), "nivora-keyring-"));
  await mkdir(join(folder, "run"), { mode: 0o700 });
  const bus = spawn("dbus-daemon", ["--session", "--print-address=1", "--nofork", "--nopidfile"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const busExited = new Promise((resolve) => bus.once("exit", resolve));
  const address = await new Promise((resolve, reject) => {
    let out = "";
    bus.stdout.setEncoding("utf8");
    bus.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve(out.split("\n")[0].trim());
    });
    bus.once("exit", (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
  });
  const env = {
    ...process.env,
    DBUS_SESSION_BUS_ADDRESS: address,
    HOME: folder,
    XDG_RUNTIME_DIR: join(folder, "run"),
    XDG_DATA_HOME: join(folder, "share"),
  };
  const keyring = spawn("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "inherit"],
  });
  const keyringExited = new Promise((resolve) => keyring.once("exit", resolve));
  keyring.stdin.end("nivora-e2e");
  const stop = async () => {
    keyring.kill("SIGTERM");
    await keyringExited;
    bus.kill("SIGTERM");
    await busExited;
    await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  };
  // Ready once the unlocked login keyring exists and the secrets service owns its bus name.
  const deadline = Date.now() + 15_000;
  for (;;) {
    if (existsSync(join(folder, "share", "keyrings", "login.keyring"))) {
      const { stdout } = await promisify(execFile)(
        "dbus-send",
        ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
        { env },
      );
      if (/boolean true/.test(stdout)) return { address, stop };
    }
    if (Date.now() > deadline) {
      await stop();
      throw new Error("the test keyring did not start");
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

/**
 * Opens the main window's event stream; resolves `{isOpen, found, close}`: `isOpen` once the stream
 * delivers, `found` with the first event that `match` accepts.
 */
export async function nextEvent(conn, match, { timeoutMs }) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  const close = () => {
    clearTimeout(timer);
    controller.abort();
  };
  {
    const response = await fetch(`${baseUrl(conn)}/__nivora/events`, {
      headers: { Authorization: `Bearer ${conn.token}` },
      signal: controller.signal,
    });
    if (response.status !== 200) throw new Error(`event stream: HTTP ${response.status}`);
    const reader = response.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    let opened;
    const isOpen = new Promise((resolveOpen) => (opened = resolveOpen));
    const found = (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) throw new Error("event stream ended");
        buffer += value;
        opened();
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const data = block.split("\n").find((line) => line.startsWith("data: "));
          if (!data) continue;
          const message = JSON.parse(data.slice(6));
          if (match(message)) return message;
        }
      }
    })();
    return { isOpen, found, close };
  }
}

/**
 * The app against the fake backend with `script`, with a private keyring and a Russian system
 * language; everything stops (and `folders` are removed) when the test `t` ends. Resolves
 * `{app, backend}`.
 */
export async function startAppWithBackend(t, script, { folders = [] } = {}) {
  const backend = await startFakeBackend(script);
  const keyring = await startKeyring();
  let app;
  t.after(async () => {
    await app?.stop();
    await keyring.stop();
    await backend.stop();
    for (const folder of folders) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
  });
  app = await startApp({ env: { LANGUAGE: "ru", NIVORA_BACKEND_URL: backend.url, DBUS_SESSION_BUS_ADDRESS: keyring.address } });
  return { app, backend };
}
