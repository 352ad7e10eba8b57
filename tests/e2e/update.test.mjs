// Update preparation in the real app against the loopback update host of the fake backend: the main
// window's page checks on its own (automatic install off, so it only stages the update), with progress
// on its channel; a verified and staged package; a build tree that refuses to install it.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { promisify } from "node:util";
import { eventStream, prepareUpdate, until } from "./lib/gtk.mjs";
import { call, startApp, startFakeBackend } from "./lib/nivora.mjs";

const run = promisify(execFile);
const VERSION = "9.0.0";
const FILE_NAME = `nivora-${VERSION}-linux-x86_64.tar.gz`;
let folder;
let backend;
let app;

before(async () => {
  folder = await mkdtemp(join(tmpdir(), "nivora-update-e2e-"));
  // A key pair made now, a package and its signature naming the file and the version.
  await run("minisign", ["-G", "-W", "-p", join(folder, "key.pub"), "-s", join(folder, "key.sec")]);
  const program = join(folder, "program");
  await mkdir(program);
  await writeFile(join(program, "nivora"), "#!/bin/sh\necho new\n");
  await chmod(join(program, "nivora"), 0o755);
  await run("tar", ["-czf", join(folder, FILE_NAME), "-C", program, "."]);
  await run("minisign", [
    "-S", "-s", join(folder, "key.sec"), "-m", join(folder, FILE_NAME), "-x", join(folder, "package.minisig"),
    "-t", `timestamp:1700000000\tfile:${FILE_NAME}\tversion:${VERSION}`,
  ]);
  backend = await startFakeBackend({
    update: {
      version: VERSION,
      file_name: FILE_NAME,
      package: join(folder, FILE_NAME),
      signature: join(folder, "package.minisig"),
    },
  });
  app = await startApp({
    env: {
      NIVORA_UPDATE_ENDPOINT: `http://127.0.0.1:${backend.port}/updater/{{target}}-{{arch}}.json`,
      NIVORA_UPDATE_PUBKEY: await readFile(join(folder, "key.pub"), "utf8"),
    },
  });
}, { timeout: 90_000 });

after(async () => {
  await app?.stop();
  await backend?.stop();
  if (folder) await rm(folder, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

it("the page's preparation streams the download on its channel, verifies and stages; a build tree does not install", { timeout: 120_000 }, async () => {
  const { events, close } = await eventStream(app.conn);
  try {
    // The stream is open once a probe event comes back through it.
    const deadline = Date.now() + 20_000;
    while (!events.some((e) => e.event === "e2e://stream-open")) {
      assert.ok(Date.now() < deadline, "the event stream never opened");
      await call(app.conn, "event.emit", { event: "e2e://stream-open", payload: null });
      await new Promise((r) => setTimeout(r, 100));
    }

    assert.deepEqual(await call(app.conn, "auto_update_take_outcome", {}), { ok: true, value: null });
    // The page's own check downloads the update; this test prepares only after it, so the download
    // seen is always the page's.
    const messages = (id) => events.filter((e) => e.event === "nivora://channel" && e.payload.id === id).map((e) => e.payload.message);
    const started = await until(
      () => events.find((e) => e.event === "nivora://channel" && e.payload.message?.event === "Started"),
      (event) => event !== undefined,
      { timeoutMs: 60_000, what: "the page's download" },
    );
    const channel = started.payload.id;
    const received = await until(() => messages(channel), (list) => list.at(-1)?.event === "Finished", { timeoutMs: 30_000, what: "the Finished message" });
    const size = (await readFile(join(folder, FILE_NAME))).length;
    assert.deepEqual(received[0], { event: "Started", data: { contentLength: size, version: VERSION } });
    const progress = received.slice(1, -1);
    assert.ok(progress.length >= 1);
    assert.ok(progress.every((m) => m.event === "Progress"));
    assert.equal(progress.reduce((sum, m) => sum + m.data.chunkLength, 0), size);

    // Staged: a preparation answers at once, without downloading again (until the page's own call has
    // ended the core says a download is in progress). Channel ids far above the page's own.
    const prepared = await prepareUpdate(app.conn, 9041);
    assert.deepEqual(prepared, { ok: true, value: { version: VERSION, currentVersion: "1.6.7" } });
    assert.deepEqual(await call(app.conn, "auto_update_prepare", { onEvent: { id: 9042 } }), prepared);
    assert.deepEqual([...messages(9041), ...messages(9042)], []);

    // The app runs from the build tree, not from an install root: a clear error, nothing switched.
    const install = await call(app.conn, "auto_update_install_now", { reason: "manual" });
    assert.equal(install.ok, false);
    assert.equal(install.error.code, "update_failed", JSON.stringify(install));
    assert.match(install.error.message, /не из каталога установки/);
    assert.deepEqual(await call(app.conn, "auto_update_install_now", { reason: "manual" }), {
      ok: false,
      error: { code: "update_not_staged", message: "update_not_staged", status: 0 },
    });
  } finally {
    close();
  }
});
