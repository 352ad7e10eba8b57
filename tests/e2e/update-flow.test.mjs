// The main window's own update flow in the real GTK app: the page checks soon after the start and lets
// the core download, verify and stage the update from the loopback update host.
// With automatic install switched on by the backend's configuration:
// - Nothing started yet: the page installs it at once; the new version comes up in place and its page
//   reads the outcome of that install.
// - A task still live in the core: the install at start is refused as busy, so the update waits; the
//   title bar's notifications and the floating panel offer it (screenshot under build/artifacts/), and
//   picking it once the task has ended installs it.
// Without the flag (the configuration's default): the update is staged and offered in the title bar,
// nothing installs by itself, and picking it installs it.
//
// The packaged "new program" is a small script that starts this build's binary as the packaged
// version (NIVORA_E2E_VERSION), so the version the app reports is the one the package carried.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, copyFile, link, mkdir, mkdtemp, readFile, readlink, rm, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { clickBox, eventStream, findWindow, nativeTrace, settled, startDisplay, until } from "./lib/gtk.mjs";
import { call, readConn, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const run = promisify(execFile);
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const OLD = "1.6.7";
const NEW = "9.0.0";
const FILE_NAME = `nivora-${NEW}-linux-x86_64.tar.gz`;
const CURTAIN = ".boot-curtain";
let folder;
let publicKey;
let display;
const cleanups = [];

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-update-flow-"));
  await run("minisign", ["-G", "-W", "-p", join(folder, "key.pub"), "-s", join(folder, "key.sec")]);
  publicKey = await readFile(join(folder, "key.pub"), "utf8");
  display = await startDisplay({ windowManager: true });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 90_000 });

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  await display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

/**
 * An install root running this build as the old version, a signed package of the new one for it, and
 * the backend that serves the package and the configuration; resolves the running app.
 */
async function startInstalled(name, { automatic = true } = {}) {
  const base = join(folder, name);
  const root = join(base, "install");
  const home = join(base, "home");
  await mkdir(join(root, "versions", OLD), { recursive: true });
  // The running build, placed as the installed version: a hard link where the file system allows one.
  const installed = join(root, "versions", OLD, "nivora");
  const binary = resolve(repoRoot, process.env.NIVORA_BIN || join("build", "nivora"));
  await link(binary, installed).catch(async () => {
    await copyFile(binary, installed);
    await chmod(installed, 0o755);
  });
  await symlink(join("versions", OLD), join(root, "current"));

  const program = join(base, "program");
  await mkdir(program);
  await writeFile(join(program, "nivora"), `#!/bin/sh\nexport NIVORA_E2E_VERSION='${NEW}'\nexec '${installed}' "$@"\n`);
  await chmod(join(program, "nivora"), 0o755);
  await run("tar", ["-czf", join(base, FILE_NAME), "-C", program, "."]);
  await run("minisign", [
    "-S", "-s", join(folder, "key.sec"), "-m", join(base, FILE_NAME), "-x", join(base, "package.minisig"),
    "-t", `timestamp:1700000000\tfile:${FILE_NAME}\tversion:${NEW}`,
  ]);

  const { routes } = JSON.parse(await readFile(join(repoRoot, "tests", "backend", "page-routes.json"), "utf8"));
  const config = routes.find((route) => route.method === "GET" && route.path === "/config");
  const backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    update: { version: NEW, file_name: FILE_NAME, package: join(base, FILE_NAME), signature: join(base, "package.minisig") },
    routes: automatic ? [{ ...config, body: { ...config.body, features: { ...config.body.features, autoInstallUpdates: true } } }] : [],
  });
  cleanups.push(() => backend.stop());
  // A keyring of its own: the session of one app must not meet another's backend.
  const keyring = await startKeyring();
  cleanups.push(() => keyring.stop());
  const app = await startApp({
    env: {
      DISPLAY: display.display,
      NIVORA_BIN: join(root, "current", "nivora"),
      NIVORA_TEST_HOME: home,
      NIVORA_BACKEND_URL: backend.url,
      NIVORA_UPDATE_ENDPOINT: `http://127.0.0.1:${backend.port}/updater/{{target}}-{{arch}}.json`,
      NIVORA_UPDATE_PUBKEY: publicKey,
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      LANGUAGE: "ru",
    },
  });
  cleanups.push(() => app.stop());
  return { app, root, home };
}

/** The program that replaced the first one in place, once it answers on its own conn file. */
function newVersion(first) {
  return until(
    async () => {
      const next = await readConn(first.file).catch(() => null);
      if (next === null || next.token === first.token) return null;
      const reply = await call(next, "lifecycle_live_tasks", {}, { timeoutMs: 5_000 }).catch(() => null);
      return reply?.ok === true ? next : null;
    },
    (next) => next !== null,
    { timeoutMs: 120_000, what: "the new version to come up" },
  );
}

/** Resolves once the install's `current` link leads to `version` (the new version takes it once its page is up). */
const currentBecomes = (root, version) =>
  until(() => readlink(join(root, "current")), (target) => target === join("versions", version), { timeoutMs: 60_000, what: `current to lead to ${version}` });

/** The native trace once the new version's page has taken the outcome of the install. */
const outcomeTraced = (home) =>
  until(() => nativeTrace(home), (text) => text.includes("telemetry update_auto_installed"), { timeoutMs: 60_000, what: "the new page to read the outcome" });

it("stages the update in the background and, with no work started, installs it at once; the new version reads the outcome", { timeout: 240_000 }, async () => {
  const { app, root, home } = await startInstalled("at-start");
  // Nothing is called by the test: the page decides and installs.
  const conn = await newVersion(app.conn);
  await currentBecomes(root, NEW);

  const trace = await outcomeTraced(home);
  assert.match(trace, /telemetry update_background_downloaded \{"version":"9\.0\.0","from":"1\.6\.7"\}/);
  assert.match(trace, /telemetry update_auto_installed \{"version":"9\.0\.0","from":"1\.6\.7","when":"startup"\}/);
  // The record is read once: the page already has it.
  assert.deepEqual(await call(conn, "auto_update_take_outcome", {}), { ok: true, value: null });
});

/**
 * The main window of a running app with its notifications open, once the page offers the update
 * there; resolves the window, the page's look of the open list and the update item's selector.
 */
async function openUpdateItem(app) {
  const stream = await eventStream(app.conn);
  cleanups.push(async () => stream.close());
  const x = display.x;
  const window = await findWindow(x, app.conn.pid, "NIVORA");
  const look = (request, accept, what) =>
    settled(app.conn, stream, { ...request, selectors: [CURTAIN, ...(request.selectors ?? [])] }, (page) => page.elements[CURTAIN] === null && accept(page), { what });
  let page = await look({ texts: ["Позже"] }, (p) => p.texts["Позже"] !== null, "the computer access frame");
  await clickBox(x, window, page.texts["Позже"]);
  page = await look({ selectors: [".notifications-button"] }, (p) => p.screen === "shell" && p.elements[".notifications-button"] !== null, "the title bar");
  await clickBox(x, window, page.elements[".notifications-button"]);
  const item = '.notification-item[data-kind="update"]';
  page = await look({ selectors: [item, `${item} .notification-status`] }, (p) => p.elements[item] !== null, "the update in the notifications");
  return { x, window, page, item, stream };
}

it("keeps the update while a task is live and installs it when the user picks it in the notifications", { timeout: 240_000 }, async () => {
  const { app, root, home } = await startInstalled("by-hand");
  // A task the core counts as live: an install now is refused while it runs.
  assert.deepEqual(await call(app.conn, "lifecycle_task_started", { taskId: "e2e-live" }), { ok: true, value: null });
  const trace = await until(() => nativeTrace(home), (text) => text.includes("Установка обновления не удалась: update_busy"), { timeoutMs: 60_000, what: "the refused install" });
  assert.match(trace, /telemetry update_background_downloaded \{"version":"9\.0\.0","from":"1\.6\.7"\}/);
  assert.equal(await readlink(join(root, "current")), join("versions", OLD));

  const { x, window, page, item, stream } = await openUpdateItem(app);
  // Nothing runs in the page, so a quit may install it.
  assert.equal(page.elements[`${item} .notification-status`].text, "Обновление установится, когда вы закроете НИВОРУ.");
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-update-notification.png"));
  // The floating panel, built hidden beside the main window, has the update too: its capsule's dot.
  const dot = '[data-testid="update-dot"]';
  await settled(app.conn, stream, { selectors: [dot], label: "floating-panel" }, (p) => p.elements[dot] !== null, { what: "the panel's update dot" });

  assert.deepEqual(await call(app.conn, "lifecycle_task_finished", { taskId: "e2e-live", status: "completed" }), { ok: true, value: null });
  await clickBox(x, window, page.elements[item]);
  await newVersion(app.conn);
  await currentBecomes(root, NEW);
  const after = await outcomeTraced(home);
  assert.match(after, /telemetry update_prompt_shown \{"version":"9\.0\.0","action":"install"\}/);
  assert.match(after, /telemetry update_auto_installed \{"version":"9\.0\.0","from":"1\.6\.7","when":"manual"\}/);
});

it("with automatic install off, offers the staged update and installs nothing until the user picks it", { timeout: 240_000 }, async () => {
  const { app, root, home } = await startInstalled("manual", { automatic: false });
  const { x, window, page, item } = await openUpdateItem(app);
  // Staged by the core and offered; not installed at start, and a quit would not install it either.
  assert.equal(page.elements[`${item} .notification-status`].text, `Версия ${NEW} готова к установке.`);
  assert.equal(await readlink(join(root, "current")), join("versions", OLD));
  await x("xdotool", "mousemove", "0", "0");
  await x("import", "-window", "root", join(artifactsDir, "gtk-update-manual.png"));
  const before = await nativeTrace(home);
  assert.doesNotMatch(before, /telemetry update_background_downloaded/);
  assert.doesNotMatch(before, /Установка обновления/);

  await clickBox(x, window, page.elements[item]);
  const conn = await newVersion(app.conn);
  await currentBecomes(root, NEW);
  const after = await outcomeTraced(home);
  assert.match(after, /telemetry update_prompt_shown \{"version":"9\.0\.0","action":"install"\}/);
  assert.match(after, /telemetry update_auto_installed \{"version":"9\.0\.0","from":"1\.6\.7","when":"manual"\}/);
  // The old process ended for the installer, as it announced.
  const previous = await call(conn, "lifecycle_previous_exit", {});
  assert.equal(previous.ok, true);
  assert.equal(previous.value.expected_exit, "updater_install");
});
