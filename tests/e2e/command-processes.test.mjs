// run_command's children in the real app in test mode: a command sees only its standard streams (not
// the test channel's listening socket nor its connections), and what a command leaves running in the
// background ends with a stop of its task and with the application's exit.
import assert from "node:assert/strict";
import { access } from "node:fs/promises";
import { it } from "node:test";
import { call, startApp } from "./lib/nivora.mjs";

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
