// Updates installed by the real app into an install root with real version folders: signed packages
// from the loopback update host are verified, unpacked into `<root>/versions/<version>/` and put on
// trial; the `current` link moves to a new version only once that version's page came up.
// - A broken release (its program ends at once): installed now, it takes the process over and ends; the
//   guard of the version before it records the failure, leaves `current` as it was and starts that
//   version again, which reads the failed outcome; the broken version is not offered again.
// - Installed now: the new version comes up in the same process, judges the replaced run an announced,
//   clean exit, leaves no web process or exit watchdog of the old run behind, and becomes current.
// - Installed at the user's quit: the app stays closed; its next start runs the new version on trial,
//   which becomes current and prunes the versions beyond the previous one.
// - A broken release installed at the quit: the next start runs it on trial, it ends at once, and the
//   version before it comes back in its place.
//
// Each version folder holds a real program: this build's binary (stripped) with its companion
// native-host, and a `nivora` script that starts it as the packaged version (NIVORA_E2E_VERSION, a
// test build's switch), so the version the app reports is the one the package carried.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmod, copyFile, mkdir, mkdtemp, readFile, readdir, readlink, rm, stat, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { call, readConn, repoRoot, startApp, startFakeBackend } from "./lib/nivora.mjs";
import { eventStream, findWindow, nativeTrace, prepareUpdate, settled, startDisplay, until } from "./lib/gtk.mjs";

const run = promisify(execFile);
const artifactsDir = resolve(repoRoot, process.env.NIVORA_ARTIFACTS_DIR || "build/artifacts");
const OLD = "1.6.7";
const BROKEN = "8.0.0";
const NOW = "9.0.0";
const AT_EXIT = "9.1.0";
const BROKEN_AT_EXIT = "9.2.0";
let folder;
let root;
let home;
let publicKey;
let display;
const backends = [];
const apps = [];
/** Processes the test did not start itself (a version the guard started again), ended at the end. */
const strays = new Set();

const endpoint = (backend) => `http://127.0.0.1:${backend.port}/updater/{{target}}-{{arch}}.json`;
const binaries = () => join(folder, "binaries");

/** A version folder's programs: the build's binary and native-host, and the script that starts it as `version`. */
async function placeProgram(target, version, env = {}) {
  await mkdir(target, { recursive: true });
  await copyFile(join(binaries(), "nivora"), join(target, "nivora-bin"));
  await copyFile(join(binaries(), "native-host"), join(target, "native-host"));
  const assignments = Object.entries({ NIVORA_E2E_VERSION: version, ...env }).map(([key, value]) => `export ${key}='${value}'`);
  // Started under the script's own name, as the program of the install.
  await writeFile(join(target, "nivora"), `#!/bin/bash\n${assignments.join("\n")}\nexec -a "$0" "$(dirname "$0")/nivora-bin" "$@"\n`);
  for (const name of ["nivora", "nivora-bin", "native-host"]) await chmod(join(target, name), 0o755);
}

/** A signed package of `version` on a host of its own; `broken`: its program ends at once with code 1. */
async function release(version, { env = {}, broken = false } = {}) {
  const fileName = `nivora-${version}-linux-x86_64.tar.gz`;
  const program = join(folder, `program-${version}`);
  if (broken) {
    await mkdir(program);
    await writeFile(join(program, "nivora"), "#!/bin/sh\nexit 1\n");
    await chmod(join(program, "nivora"), 0o755);
  } else {
    await placeProgram(program, version, env);
  }
  await run("tar", ["-czf", join(folder, fileName), "-C", program, "."]);
  await run("minisign", [
    "-S", "-s", join(folder, "key.sec"), "-m", join(folder, fileName), "-x", join(folder, `${fileName}.minisig`),
    "-t", `timestamp:1700000000\tfile:${fileName}\tversion:${version}`,
  ]);
  const backend = await startFakeBackend({
    update: { version, file_name: fileName, package: join(folder, fileName), signature: join(folder, `${fileName}.minisig`) },
  });
  backends.push(backend);
  return backend;
}

async function start(env = {}) {
  const app = await startApp({
    env: {
      DISPLAY: display.display,
      NIVORA_BIN: join(root, "current", "nivora"),
      NIVORA_TEST_HOME: home,
      NIVORA_UPDATE_PUBKEY: publicKey,
      ...env,
    },
  });
  apps.push(app);
  return app;
}

/** The conn file once the process behind `old` has been replaced (or started again) and answers. */
async function nextConn(old, deadlineMs = 90_000) {
  return until(
    async () => {
      const conn = await readConn(old.file).catch(() => null);
      if (conn === null || conn.token === old.token) return null;
      const answer = await call(conn, "lifecycle_live_tasks", {}, { timeoutMs: 5_000 }).catch(() => null);
      return answer?.ok === true ? conn : null;
    },
    (conn) => conn !== null,
    { timeoutMs: deadlineMs, what: "the next program to come up" },
  );
}

/**
 * The outcome of the install of `version`, as `{version, from, when, installed}`: read here, or, when
 * the main window's page took the record first (it does at its start), from the page's telemetry.
 */
async function outcomeOf(conn, version) {
  const reply = await call(conn, "auto_update_take_outcome", {});
  assert.equal(reply.ok, true, JSON.stringify(reply));
  if (reply.value !== null) {
    const { version: read, from, when, installed } = reply.value;
    return { version: read, from, when, installed };
  }
  const line = new RegExp(`telemetry update_auto_(installed|install_failed) (\\{"version":"${version.replaceAll(".", "\\.")}".*\\})$`, "m");
  const trace = await until(() => nativeTrace(home), (text) => line.test(text), { timeoutMs: 30_000, what: `the outcome of ${version}` });
  const [, kind, props] = line.exec(trace);
  const { from, when } = JSON.parse(props);
  return { version, from, when, installed: kind === "installed" };
}

/** Resolves once `count` main-window pages of process `pid` have decided their launch surface (an exec keeps the pid). */
const pagesLaunched = (pid, count) =>
  until(() => nativeTrace(home), (text) => (text.match(new RegExp(`pid=${pid} \\[[^\\]]*\\] -- ui: launch: surface=`, "g")) ?? []).length >= count, {
    timeoutMs: 60_000,
    what: `${count} page starts of ${pid}`,
  });

/**
 * Resolves once the program that runs now in process `pid` (an exec keeps the pid; each program notes
 * its profile first) has been told the exit policy by its page, which tells it once at its start: a
 * policy the test sets before that would be overwritten by the page's own.
 */
const exitPolicyTold = (pid) =>
  until(
    () => nativeTrace(home),
    (text) => {
      const started = text.lastIndexOf(`pid=${pid} [main] -- app: профиль`);
      return started >= 0 && new RegExp(`pid=${pid} \\[[^\\]]*\\] -- update: установка при выходе `).test(text.slice(started));
    },
    { timeoutMs: 60_000, what: `the exit policy of ${pid}'s page` },
  );

const linkOf = (name) => readlink(join(root, name)).catch(() => null);
const currentBecomes = (version) =>
  until(() => linkOf("current"), (target) => target === join("versions", version), { timeoutMs: 60_000, what: `current to lead to ${version}` });

/** The lifecycle records of this home. */
async function lifecycleRecords() {
  const text = await readFile(join(home, "data", "nivora", "app", "data", "logs", "lifecycle.jsonl"), "utf8").catch(() => "");
  return text.split("\n").filter((line) => line.startsWith("{")).map((line) => JSON.parse(line));
}

/** The children of `pid` as [pid, state, program name]. */
async function childrenOf(pid) {
  const children = [];
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const text = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => null);
    if (text === null) continue;
    const close = text.lastIndexOf(")");
    const [state, parent] = text.slice(close + 2).split(" ");
    if (Number(parent) === pid) children.push([Number(entry), state, text.slice(text.indexOf("(") + 1, close)]);
  }
  return children;
}

async function ended(app) {
  let timer;
  const exit = await Promise.race([app.exited, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("the app did not quit")), 60_000)))]);
  clearTimeout(timer);
  return exit;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-update-install-"));
  home = join(folder, "home");
  root = join(folder, "install");
  await mkdir(binaries());
  const build = resolve(repoRoot, process.env.NIVORA_BIN || join("build", "nivora"), "..");
  // The packages carry the programs without their debugging information, as a release would.
  await run("strip", ["-o", join(binaries(), "nivora"), join(build, "nivora")]);
  await run("strip", ["-o", join(binaries(), "native-host"), join(build, "native-host")]);
  await placeProgram(join(root, "versions", OLD), OLD);
  await symlink(join("versions", OLD), join(root, "current"));
  await run("minisign", ["-G", "-W", "-p", join(folder, "key.pub"), "-s", join(folder, "key.sec")]);
  publicKey = await readFile(join(folder, "key.pub"), "utf8");
  // A display of the test's own: an app the guard starts again outlives the script that started the first.
  display = await startDisplay({ windowManager: true });
  await mkdir(artifactsDir, { recursive: true });
}, { timeout: 90_000 });

after(async () => {
  for (const app of apps) await app.stop();
  for (const pid of strays) {
    if (!alive(pid)) continue;
    process.kill(pid, "SIGTERM");
    await until(() => alive(pid), (running) => !running, { timeoutMs: 20_000, what: "the stray app to end" }).catch(() => process.kill(pid, "SIGKILL"));
  }
  for (const backend of backends) await backend.stop();
  await display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

it("a broken release goes back to the version before it; install now takes over in place; install at exit at the next start", { timeout: 300_000 }, async () => {
  // A broken release, installed now: it ends at once and the version before it comes back.
  const brokenHost = await release(BROKEN, { broken: true });
  const first = await start({ NIVORA_UPDATE_ENDPOINT: endpoint(brokenHost) });
  // The page takes the last outcome at its start: the install comes after that.
  await pagesLaunched(first.conn.pid, 1);
  assert.deepEqual(await prepareUpdate(first.conn, 1), { ok: true, value: { version: BROKEN, currentVersion: OLD } });
  await call(first.conn, "auto_update_install_now", { reason: "manual" }, { timeoutMs: 10_000 }).catch(() => null);
  const back = await nextConn(first.conn);
  strays.add(back.pid);
  assert.equal(back.pid !== first.conn.pid, true, "the guard started the app again");
  assert.deepEqual(await outcomeOf(back, BROKEN), { version: BROKEN, from: OLD, when: "manual", installed: false });
  assert.match(await nativeTrace(home), new RegExp(`версия ${BROKEN.replaceAll(".", "\\.")} не запустилась: она завершилась, не открыв окна; остаётся ${OLD.replaceAll(".", "\\.")}`));
  assert.equal(await linkOf("current"), join("versions", OLD));
  assert.deepEqual(JSON.parse(await readFile(join(root, "failed-versions.json"), "utf8")), [BROKEN]);
  await assert.rejects(stat(join(root, "versions", BROKEN)), "the broken version's folder is removed");
  await assert.rejects(stat(join(root, "update-trial.json")));
  // The same release is not offered again.
  assert.deepEqual(await call(back, "auto_update_prepare", { onEvent: { id: 2 } }), { ok: true, value: null });
  // The version before it is back in its window, its page drawn with its styles.
  await findWindow(display.x, back.pid, "NIVORA");
  const stream = await eventStream(back);
  const loaded = (p) => {
    const files = p.sheets.filter((sheet) => sheet.kind === "link");
    return files.length > 0 && files.every((sheet) => Number.isInteger(sheet.rules) && sheet.rules > 0);
  };
  const page = await settled(back, stream, { selectors: ["body", ".boot-curtain"] }, (p) => p.elements[".boot-curtain"] === null && loaded(p), {
    what: "the main window of the version brought back, with its style sheets",
  });
  stream.close();
  assert.notEqual(page.elements.body.backgroundColor, "rgba(0, 0, 0, 0)", "the theme's styles are missing");
  await display.x("xdotool", "mousemove", "0", "0");
  await display.x("import", "-window", "root", join(artifactsDir, "gtk-update-rolled-back.png"));
  process.kill(back.pid, "SIGTERM");
  await until(() => alive(back.pid), (running) => !running, { timeoutMs: 30_000, what: "the app to end" });

  // Installed now: the new version comes up in the same process, the version installed at exit after it.
  const brokenExitHost = await release(BROKEN_AT_EXIT, { broken: true });
  const exitHost = await release(AT_EXIT, { env: { NIVORA_UPDATE_ENDPOINT: endpoint(brokenExitHost) } });
  const nowHost = await release(NOW, { env: { NIVORA_UPDATE_ENDPOINT: endpoint(exitHost) } });
  const second = await start({ NIVORA_UPDATE_ENDPOINT: endpoint(nowHost) });
  await pagesLaunched(second.conn.pid, 1);
  assert.deepEqual(await prepareUpdate(second.conn, 3), { ok: true, value: { version: NOW, currentVersion: OLD } });
  const oldSession = (await lifecycleRecords()).findLast((r) => r.event === "process_start" && r.pid === second.conn.pid).session_id;
  const oldWatchdog = (await lifecycleRecords()).find((r) => r.event === "watchdog_spawned" && r.session_id === oldSession)?.watchdog_pid;
  assert.ok(oldWatchdog, "the old run had its exit watchdog");
  await call(second.conn, "auto_update_install_now", { reason: "manual" }, { timeoutMs: 10_000 }).catch(() => null);
  const conn = await nextConn(second.conn);
  assert.equal(conn.pid, second.conn.pid, "the new version runs in the same process");
  assert.deepEqual(await outcomeOf(conn, NOW), { version: NOW, from: OLD, when: "manual", installed: true });
  await currentBecomes(NOW);
  assert.equal(await linkOf("previous"), join("versions", OLD));
  assert.ok((await stat(join(root, "versions", NOW, "nivora"))).mode & 0o100);
  // The replaced run ended as it announced; nothing of it stays behind.
  const replaced = await call(conn, "lifecycle_previous_exit", {});
  assert.equal(replaced.ok, true);
  assert.equal(replaced.value.session_id, oldSession);
  assert.equal(replaced.value.classification, "expected_exit", JSON.stringify(replaced.value));
  assert.equal(replaced.value.expected_exit, "updater_install");
  assert.equal(alive(oldWatchdog), false, "the old run's exit watchdog is gone");
  const zombies = (await childrenOf(conn.pid)).filter(([, state]) => state === "Z");
  assert.deepEqual(zombies, [], "no process of the old run is left as a zombie");

  await exitPolicyTold(conn.pid);
  // At exit: allowed here in the page's place (the new page, with automatic install off, has already
  // told the core its own "no" when it started), the update is staged, the user quits from the panel.
  assert.deepEqual(await call(conn, "auto_update_set_exit_policy", { allowed: true }), { ok: true, value: null });
  assert.deepEqual(await prepareUpdate(conn, 4), { ok: true, value: { version: AT_EXIT, currentVersion: NOW } });
  await call(conn, "panel_exit", {}, { timeoutMs: 10_000 }).catch(() => null);
  let timer;
  const exit = await Promise.race([second.exited, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("the app did not quit")), 60_000)))]);
  clearTimeout(timer);
  assert.equal(exit.code, 0);
  assert.equal(await linkOf("current"), join("versions", NOW), "current moves only once the new version came up");
  assert.equal(JSON.parse(await readFile(join(root, "update-trial.json"), "utf8")).version, AT_EXIT);

  // The next start runs the version installed at exit, which becomes current and reads the outcome.
  const third = await start();
  assert.deepEqual(await outcomeOf(third.conn, AT_EXIT), { version: AT_EXIT, from: NOW, when: "exit", installed: true });
  await currentBecomes(AT_EXIT);
  assert.equal(await linkOf("previous"), join("versions", NOW));
  await until(() => readdir(join(root, "versions")), (names) => !names.includes(OLD), { what: "the versions beyond the previous one to go" });
  assert.deepEqual((await readdir(join(root, "versions"))).sort(), [NOW, AT_EXIT]);

  // A broken release installed at the quit: the next start gives way to it, it ends at once, and the
  // version before it comes back by itself.
  // One page in that process: the version before it gave way before it had any window.
  await exitPolicyTold(third.conn.pid);
  assert.deepEqual(await call(third.conn, "auto_update_set_exit_policy", { allowed: true }), { ok: true, value: null });
  assert.deepEqual(await prepareUpdate(third.conn, 5), { ok: true, value: { version: BROKEN_AT_EXIT, currentVersion: AT_EXIT } });
  await call(third.conn, "panel_exit", {}, { timeoutMs: 10_000 }).catch(() => null);
  assert.equal((await ended(third)).code, 0);
  // Started as the test-app script starts it, but by hand: the first process ends at once, and the
  // one that comes back is the guard's child.
  const connFile = join(home, "conn.json");
  await rm(connFile, { force: true });
  const fourth = spawn(join(root, "current", "nivora"), ["--automation-port", "0", "--automation-conn-file", connFile], {
    env: {
      ...process.env,
      DISPLAY: display.display,
      HOME: join(home, "home"),
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_RUNTIME_DIR: join(home, "runtime"),
      NIVORA_E2E: "1",
      NIVORA_UPDATE_PUBKEY: publicKey,
    },
    stdio: "ignore",
  });
  const firstEnd = await new Promise((resolve) => fourth.once("exit", (code) => resolve(code)));
  assert.equal(firstEnd, 1, "the broken version ended the start");
  const restored = await until(async () => {
    const read = await readConn(connFile).catch(() => null);
    if (read === null) return null;
    return (await call(read, "lifecycle_live_tasks", {}, { timeoutMs: 5_000 }).catch(() => null))?.ok ? read : null;
  }, (read) => read !== null, { timeoutMs: 90_000, what: "the version before the broken one to come back" });
  strays.add(restored.pid);
  assert.deepEqual(await outcomeOf(restored, BROKEN_AT_EXIT), { version: BROKEN_AT_EXIT, from: AT_EXIT, when: "exit", installed: false });
  assert.equal(await linkOf("current"), join("versions", AT_EXIT));
  assert.deepEqual(JSON.parse(await readFile(join(root, "failed-versions.json"), "utf8")), [BROKEN, BROKEN_AT_EXIT]);
});
