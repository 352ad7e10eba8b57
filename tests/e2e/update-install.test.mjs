// An update installed by the real app into an install root: signed packages from the loopback update
// host are verified, unpacked into `<root>/versions/<version>/` and switched to by the `current` link.
// Installed now, the app starts the new program in its own process and reads the outcome; installed at
// the user's quit, the app stays closed and the next start reads the outcome.
//
// The packaged "new program" is a small script that starts this build's binary as the packaged
// version (NIVORA_E2E_VERSION), so the version the app reports is the one the package carried.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, copyFile, link, mkdir, mkdtemp, readFile, readlink, rm, stat, symlink, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { call, readConn, repoRoot, startApp, startFakeBackend } from "./lib/nivora.mjs";
import { nativeTrace, prepareUpdate, until } from "./lib/gtk.mjs";

const run = promisify(execFile);
const OLD = "1.6.7";
const NOW = "9.0.0";
const AT_EXIT = "9.1.0";
let folder;
let root;
let home;
let publicKey;
const backends = [];
const apps = [];

const endpoint = (backend) => `http://127.0.0.1:${backend.port}/updater/{{target}}-{{arch}}.json`;

/** A signed package of `version` whose program starts the old binary as `version`, with `env` added. */
async function release(version, env = {}) {
  const fileName = `nivora-${version}-linux-x86_64.tar.gz`;
  const program = join(folder, `program-${version}`);
  await mkdir(program);
  const assignments = Object.entries({ NIVORA_E2E_VERSION: version, ...env }).map(([key, value]) => `${key}='${value}'`);
  await writeFile(join(program, "nivora"), `#!/bin/sh\n${assignments.map((line) => `export ${line}`).join("\n")}\nexec '${join(root, "versions", OLD, "nivora")}' "$@"\n`);
  await chmod(join(program, "nivora"), 0o755);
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
    env: { NIVORA_BIN: join(root, "current", "nivora"), NIVORA_TEST_HOME: home, NIVORA_UPDATE_PUBKEY: publicKey, ...env },
  });
  apps.push(app);
  return app;
}

/** The conn file once the process behind it has been replaced by a new program that answers. */
async function nextConn(old, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  for (;;) {
    assert.ok(Date.now() < deadline, "the new program never came up");
    const conn = await readConn(old.file).catch(() => null);
    if (conn !== null && conn.token !== old.token) {
      const answer = await call(conn, "lifecycle_live_tasks", {}, { timeoutMs: 5_000 }).catch(() => null);
      if (answer !== null) return conn;
    }
    await new Promise((done) => setTimeout(done, 200));
  }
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

/** Resolves once `count` main-window pages of this home have decided their launch surface. */
const pagesLaunched = (count) =>
  until(() => nativeTrace(home), (text) => (text.match(/ui: launch: surface=/g) ?? []).length >= count, { timeoutMs: 60_000, what: `${count} page starts` });

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-update-install-"));
  home = join(folder, "home");
  root = join(folder, "install");
  await mkdir(join(root, "versions", OLD), { recursive: true });
  // The running build, placed as the installed version: a hard link where the file system allows one.
  const binary = resolve(repoRoot, process.env.NIVORA_BIN || join("build", "nivora"));
  const installed = join(root, "versions", OLD, "nivora");
  await link(binary, installed).catch(async () => {
    await copyFile(binary, installed);
    await chmod(installed, 0o755);
  });
  await symlink(join("versions", OLD), join(root, "current"));
  await run("minisign", ["-G", "-W", "-p", join(folder, "key.pub"), "-s", join(folder, "key.sec")]);
  publicKey = await readFile(join(folder, "key.pub"), "utf8");
}, { timeout: 60_000 });

after(async () => {
  for (const app of apps) await app.stop();
  for (const backend of backends) await backend.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

it("installs now, starts the new version in place and reads the outcome; installs at the user's quit and stays closed", { timeout: 240_000 }, async () => {
  const exitHost = await release(AT_EXIT);
  // The version installed now asks the second host, which offers the version installed at exit.
  const nowHost = await release(NOW, { NIVORA_UPDATE_ENDPOINT: endpoint(exitHost) });
  const first = await start({ NIVORA_UPDATE_ENDPOINT: endpoint(nowHost) });
  await pagesLaunched(1);

  assert.deepEqual(await prepareUpdate(first.conn, 1), { ok: true, value: { version: NOW, currentVersion: OLD } });
  // The program is replaced while the command runs: its reply may never come.
  await call(first.conn, "auto_update_install_now", { reason: "manual" }, { timeoutMs: 10_000 }).catch(() => null);
  const conn = await nextConn(first.conn, 60_000);
  assert.equal(await readlink(join(root, "current")), join("versions", NOW));
  assert.ok((await stat(join(root, "versions", NOW, "nivora"))).mode & 0o100);
  assert.deepEqual(await outcomeOf(conn, NOW), { version: NOW, from: OLD, when: "manual", installed: true });
  // The record is read once.
  assert.deepEqual(await call(conn, "auto_update_take_outcome", {}), { ok: true, value: null });

  // At exit: allowed here in the page's place (the new page, with automatic install off, has already
  // told the core its own "no" when it started), the update is staged, the user quits from the panel.
  await pagesLaunched(2);
  assert.deepEqual(await call(conn, "auto_update_set_exit_policy", { allowed: true }), { ok: true, value: null });
  assert.deepEqual(await prepareUpdate(conn, 2), { ok: true, value: { version: AT_EXIT, currentVersion: NOW } });
  await call(conn, "panel_exit", {}, { timeoutMs: 10_000 }).catch(() => null);
  let timer;
  const exit = await Promise.race([first.exited, new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("the app did not quit")), 60_000)))]);
  clearTimeout(timer);
  assert.equal(exit.code, 0);
  assert.equal(await readlink(join(root, "current")), join("versions", AT_EXIT));

  // The next start runs the version installed at exit and reads that install's outcome.
  const next = await start();
  assert.deepEqual(await outcomeOf(next.conn, AT_EXIT), { version: AT_EXIT, from: NOW, when: "exit", installed: true });
});
