// The app's children in test mode: a command sees only its standard streams (not the test channel's
// listening socket nor its connections), the in-app browser's web and network processes hold none of
// the core's sockets or pipes, and what a command leaves running in the background ends with a stop of
// its task and with the application's exit.
import assert from "node:assert/strict";
import { access, readdir, readFile, readlink } from "node:fs/promises";
import { it } from "node:test";
import { call, startApp } from "./lib/nivora.mjs";
import { startSite } from "./lib/site.mjs";

async function command(conn, text, taskId) {
  const reply = await call(conn, "execute_tool", { request: { name: "run_command", args: { command: text }, call_id: `cmd-${Date.now()}-${Math.random()}`, task_id: taskId } });
  assert.equal(reply.ok, true, JSON.stringify(reply));
  assert.equal(reply.value.ok, true, JSON.stringify(reply.value));
  return reply.value.data;
}

const alive = (pid) => access(`/proc/${pid}`).then(() => true, () => false);

/** Waits (on the process table, not on a clock) until `pid` is gone; false if it outlives `limitMs`. */
async function gone(pid, limitMs = 10_000) {
  const deadline = Date.now() + limitMs;
  while (Date.now() < deadline) {
    if (!(await alive(pid))) return true;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return !(await alive(pid));
}

it("a command inherits only its standard streams, and a stopped task's or the app's background processes end", { timeout: 120_000 }, async () => {
  const app = await startApp();
  let stopped = false;
  try {
    // The channel this test talks through is open in the app while the command lists its descriptors.
    const listed = await command(app.conn, "ls /proc/self/fd", "task-fds");
    assert.equal(listed.stdout, "0\n1\n2\n3\n");

    const server = Number((await command(app.conn, "sleep 600 & echo $!", "task-stop")).stdout.trim());
    const other = Number((await command(app.conn, "sleep 600 & echo $!", "task-quit")).stdout.trim());
    assert.ok(await alive(server), "the server runs on after its call");
    assert.deepEqual(await call(app.conn, "lifecycle_task_finished", { taskId: "task-stop", status: "stopped" }), { ok: true, value: null });
    assert.ok(await gone(server), "the stop of its task ends it");
    assert.ok(await alive(other), "another task's server is left alone");

    await app.stop();
    stopped = true;
    assert.ok(await gone(other), "the exit ends it");
  } finally {
    if (!stopped) await app.stop();
  }
});

it("what a command left in the background does not outlive an app that was killed", { timeout: 120_000 }, async () => {
  const app = await startApp();
  try {
    const server = Number((await command(app.conn, "sleep 600 & echo $!", "task-crash")).stdout.trim());
    assert.ok(await alive(server));
    process.kill(app.conn.pid, "SIGKILL");
    assert.ok(await gone(server), "the app's end ends it");
  } finally {
    await app.stop();
  }
});

/** The sockets and pipes process `pid` has open at descriptors `from` and above, by descriptor. */
async function socketsAndPipes(pid, from) {
  const found = new Map();
  for (const fd of await readdir(`/proc/${pid}/fd`).catch(() => [])) {
    if (Number(fd) < from) continue;
    const target = await readlink(`/proc/${pid}/fd/${fd}`).catch(() => "");
    if (target.startsWith("socket:") || target.startsWith("pipe:")) found.set(fd, target);
  }
  return found;
}

async function childrenOf(parent) {
  const found = [];
  for (const entry of await readdir("/proc")) {
    if (!/^[0-9]+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    if (Number(fields[1]) === parent) found.push({ pid: Number(entry), name: (await readFile(`/proc/${entry}/comm`, "utf8").catch(() => "")).trim() });
  }
  return found;
}

it("the in-app browser's web and network processes hold none of the core's sockets or pipes", { timeout: 120_000 }, async () => {
  const site = await startSite({ "/page.html": "<!doctype html><title>страница</title><p>текст</p>" });
  const app = await startApp();
  try {
    const opened = await call(app.conn, "execute_tool", { request: { name: "browser_open", args: { url: site.url("/page.html") }, browser_session_id: "fds" } }, { timeoutMs: 60_000 });
    assert.equal(opened.value?.ok, true, JSON.stringify(opened));
    const core = new Set((await socketsAndPipes(app.conn.pid, 0)).values());
    const engines = (await childrenOf(app.conn.pid)).filter(({ name }) => name.startsWith("WebKit"));
    assert.ok(engines.length >= 2, JSON.stringify(engines));
    for (const { pid, name } of engines) {
      const shared = [...(await socketsAndPipes(pid, 3)).entries()].filter(([, target]) => core.has(target));
      assert.deepEqual(shared, [], `${name} ${pid} holds the core's descriptors`);
    }
  } finally {
    await app.stop();
    await site.stop();
  }
});
