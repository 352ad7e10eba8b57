// How the real app's runs end, as the next start judges them: a SIGTERM (a logout, a shutdown) takes
// the app's own way out and is an announced, clean exit; a crash by a fatal signal leaves a panic
// record with its stack before the signal ends the process.
import assert from "node:assert/strict";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, it } from "node:test";
import { call, startApp } from "./lib/nivora.mjs";
import { until } from "./lib/gtk.mjs";

let home;
const apps = [];

before(async () => {
  home = await mkdtemp(join(tmpdir(), "nivora-lifecycle-"));
});

after(async () => {
  for (const app of apps) await app.stop();
  if (home) await rm(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
});

async function start() {
  const app = await startApp({ env: { NIVORA_TEST_HOME: home } });
  apps.push(app);
  // The page has come up (its first report), so the run is well under way.
  await until(() => lifecycleRecords(), (records) => records.some((r) => r.event === "ui_ready" && r.pid === app.conn.pid), {
    timeoutMs: 60_000,
    what: "the page's ui_ready",
  });
  return app;
}

async function lifecycleRecords() {
  const text = await readFile(join(home, "data", "nivora", "app", "data", "logs", "lifecycle.jsonl"), "utf8").catch(() => "");
  return text.split("\n").filter((line) => line.startsWith("{")).map((line) => JSON.parse(line));
}

/** The verdict of the next start on the run before it. */
async function verdictOf(app) {
  const reply = await until(() => call(app.conn, "lifecycle_previous_exit"), (r) => !r.ok || r.value !== null, {
    what: "the previous run's verdict",
  });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  return reply.value;
}

async function ended(app) {
  let timer;
  const exit = await Promise.race([
    app.exited,
    new Promise((_, reject) => (timer = setTimeout(() => reject(new Error("the app did not end")), 30_000))),
  ]);
  clearTimeout(timer);
  return exit;
}

it("a SIGTERM is an announced clean exit; a fatal signal leaves a panic with its stack", { timeout: 240_000 }, async () => {
  const first = await start();
  process.kill(first.conn.pid, "SIGTERM");
  const exit = await ended(first);
  // What the app said and recorded on its way out, to tell an unclean end apart.
  const story = async () => `${JSON.stringify((await lifecycleRecords()).filter((r) => r.pid === first.conn.pid).slice(-6))}\n${first.stderr().slice(-3000)}`;
  assert.deepEqual(exit, { code: 0, signal: null }, exit.code === 0 ? undefined : await story());

  const second = await start();
  const clean = await verdictOf(second);
  assert.equal(clean.classification, "expected_exit", JSON.stringify(clean));
  assert.equal(clean.expected_exit, "sigterm");
  assert.equal(clean.panics, 0);

  process.kill(second.conn.pid, "SIGSEGV");
  await ended(second);
  const third = await start();
  const crash = await verdictOf(third);
  assert.notEqual(crash.session_id, clean.session_id);
  assert.equal(crash.classification, "access_violation", JSON.stringify(crash));
  assert.equal(crash.panics, 1);
  const panic = (await lifecycleRecords()).find((r) => r.event === "panic" && r.session_id === crash.session_id);
  assert.ok(panic, "no panic record of the crashed run");
  assert.match(panic.message, /^fatal signal SIGSEGV/);
  assert.equal(panic.thread, "main");
  assert.match(panic.backtrace, /^ {3}0: .+\n {3}1: /);
});
