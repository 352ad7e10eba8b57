// End-to-end test library: starts the app in test mode, sends commands over its channel and drives its pages in headless Chromium.
import { spawn } from "node:child_process";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = fileURLToPath(new URL("../../../", import.meta.url));

const STDERR_KEPT = 64 * 1024;

/**
 * Starts scripts/nivora-test-app and resolves once the app serves its channel.
 * `env` is added to this process's environment; `extraArgs` go to the app.
 * Resolves `{conn: {port, token, pid, file}, stop()}`; if it never gets ready, the error carries the app's stderr.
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

  return { conn: await readConn(connFile), stop };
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
  // playwright-core is installed with the front end's packages; loaded here so nivora-call works without it.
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
  const context = await browser.newContext();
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
 */
export async function startFakeBackend(script = {}, { timeoutMs = 15_000 } = {}) {
  const { mkdtemp, writeFile, rm } = await import("node:fs/promises");
  const { tmpdir } = await import("node:os");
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
    await rm(folder, { recursive: true, force: true });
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
