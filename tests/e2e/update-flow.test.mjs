// The main window's own update flow in the real GTK app: with automatic install switched on by the
// backend's configuration, the page checks soon after the start, lets the core download, verify and
// stage the update from the loopback update host, and - nothing having been started yet - installs it
// at once. The new version comes up in place, and its page reads the outcome of that install.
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
import { nativeTrace, startDisplay, until } from "./lib/gtk.mjs";
import { call, readConn, repoRoot, startApp, startFakeBackend, startKeyring } from "./lib/nivora.mjs";

const run = promisify(execFile);
const OLD = "1.6.7";
const NEW = "9.0.0";
const FILE_NAME = `nivora-${NEW}-linux-x86_64.tar.gz`;
let folder;
let root;
let home;
let display;
let keyring;
let backend;
let app;

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-update-flow-"));
  home = join(folder, "home");
  root = join(folder, "install");
  await mkdir(join(root, "versions", OLD), { recursive: true });
  // The running build, placed as the installed version: a hard link where the file system allows one.
  const installed = join(root, "versions", OLD, "nivora");
  const binary = resolve(repoRoot, process.env.NIVORA_BIN || join("build", "nivora"));
  await link(binary, installed).catch(async () => {
    await copyFile(binary, installed);
    await chmod(installed, 0o755);
  });
  await symlink(join("versions", OLD), join(root, "current"));

  await run("minisign", ["-G", "-W", "-p", join(folder, "key.pub"), "-s", join(folder, "key.sec")]);
  const program = join(folder, "program");
  await mkdir(program);
  await writeFile(join(program, "nivora"), `#!/bin/sh\nexport NIVORA_E2E_VERSION='${NEW}'\nexec '${installed}' "$@"\n`);
  await chmod(join(program, "nivora"), 0o755);
  await run("tar", ["-czf", join(folder, FILE_NAME), "-C", program, "."]);
  await run("minisign", [
    "-S", "-s", join(folder, "key.sec"), "-m", join(folder, FILE_NAME), "-x", join(folder, "package.minisig"),
    "-t", `timestamp:1700000000\tfile:${FILE_NAME}\tversion:${NEW}`,
  ]);

  const { routes } = JSON.parse(await readFile(join(repoRoot, "tests", "backend", "page-routes.json"), "utf8"));
  const config = routes.find((route) => route.method === "GET" && route.path === "/config");
  backend = await startFakeBackend({
    auth: { me: { legal: { accepted: true, previously_accepted: true, terms_version: "1", privacy_version: "1" }, plan: "free" } },
    update: { version: NEW, file_name: FILE_NAME, package: join(folder, FILE_NAME), signature: join(folder, "package.minisig") },
    routes: [{ ...config, body: { ...config.body, features: { ...config.body.features, autoInstallUpdates: true } } }],
  });
  display = await startDisplay({ windowManager: true });
  keyring = await startKeyring();
}, { timeout: 90_000 });

after(async () => {
  await app?.stop();
  await backend?.stop();
  await keyring?.stop();
  await display?.stop();
  if (folder) await rm(folder, { recursive: true, force: true });
});

it("stages the update in the background and, with no work started, installs it at once; the new version reads the outcome", { timeout: 240_000 }, async () => {
  app = await startApp({
    env: {
      DISPLAY: display.display,
      NIVORA_BIN: join(root, "current", "nivora"),
      NIVORA_TEST_HOME: home,
      NIVORA_BACKEND_URL: backend.url,
      NIVORA_UPDATE_ENDPOINT: `http://127.0.0.1:${backend.port}/updater/{{target}}-{{arch}}.json`,
      NIVORA_UPDATE_PUBKEY: await readFile(join(folder, "key.pub"), "utf8"),
      DBUS_SESSION_BUS_ADDRESS: keyring.address,
      LANGUAGE: "ru",
    },
  });
  const first = app.conn;

  // Nothing is called by the test: the page decides and installs. The program is replaced in place,
  // and the new one writes a conn file of its own.
  const conn = await until(
    async () => {
      const next = await readConn(first.file).catch(() => null);
      if (next === null || next.token === first.token) return null;
      const reply = await call(next, "lifecycle_live_tasks", {}, { timeoutMs: 5_000 }).catch(() => null);
      return reply?.ok === true ? next : null;
    },
    (next) => next !== null,
    { timeoutMs: 120_000, what: "the new version to come up" },
  );
  assert.equal(await readlink(join(root, "current")), join("versions", NEW));

  // The first page staged the update and chose to install it now; the new page took the outcome.
  const trace = await until(
    () => nativeTrace(home),
    (text) => text.includes("telemetry update_auto_installed"),
    { timeoutMs: 60_000, what: "the new page to read the outcome" },
  );
  assert.match(trace, /telemetry update_background_downloaded \{"version":"9\.0\.0","from":"1\.6\.7"\}/);
  assert.match(trace, /telemetry update_auto_installed \{"version":"9\.0\.0","from":"1\.6\.7","when":"startup"\}/);
  // The record is read once: the page already has it.
  assert.deepEqual(await call(conn, "auto_update_take_outcome", {}), { ok: true, value: null });
});
