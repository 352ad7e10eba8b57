// The cost of a command sent by a shell script through scripts/nivora-call: the whole call the script waits for
// (the client's start to its exit, timed over a loop in sh) against the same command sent from a running Node
// process (the command and the channel alone) plus the start of a process that does nothing (/bin/true, which
// any client pays), and against a Node start that loads the test library (what a Node client paid per call).
// Two commands: one that answers at once, and chat_store_heads with 1,000 stored chats (a reply of about 150 kB).
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { join } from "node:path";
import { call, repoRoot, startApp } from "../../tests/e2e/lib/nivora.mjs";

const ROUNDS = 30;
// The client's own cost per call this much or less counts as timing the command, not the client.
const GOAL_MS = 5;
const client = join(repoRoot, "scripts", "nivora-call");

/** Milliseconds per run of a command line, the median of five loops of ROUNDS runs in sh. */
function perRun(line) {
  const loops = [];
  for (let loop = 0; loop < 6; loop += 1) {
    const started = performance.now();
    execFileSync("/bin/sh", ["-c", `i=0; while [ $i -lt ${ROUNDS} ]; do ${line} > /dev/null || exit 3; i=$((i + 1)); done`], { stdio: ["ignore", "ignore", "inherit"] });
    if (loop > 0) loops.push((performance.now() - started) / ROUNDS);
  }
  loops.sort((a, b) => a - b);
  return loops[loops.length >> 1];
}
const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;

async function median(work) {
  await work();
  const times = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    const started = performance.now();
    await work();
    times.push(performance.now() - started);
  }
  times.sort((a, b) => a - b);
  return times[times.length >> 1];
}

const app = await startApp();
try {
  const ids = [];
  for (let index = 0; index < 1000; index += 1) {
    const id = randomUUID();
    ids.push(id);
    const messages = Array.from({ length: 4 }, (_, n) => ({ id: randomUUID(), role: n % 2 ? "assistant" : "user", content: `сообщение ${n}`, createdAt: "2026-12-01T10:00:00Z" }));
    await call(app.conn, "chat_store_write", { chatId: id, content: JSON.stringify({ id, title: `Чат ${index}`, createdAt: "2026-12-01T10:00:00Z", updatedAt: "2026-12-01T10:00:00Z", messages }) });
  }
  await call(app.conn, "chat_store_index", { ids });

  const nodeStart = perRun(`${quoted(process.execPath)} --input-type=module -e ${quoted(`await import(${JSON.stringify(join(repoRoot, "tests", "e2e", "lib", "nivora.mjs"))});`)}`);
  const processStart = perRun("/bin/true");
  console.log(`calls through the test channel (per call; a process start that does nothing: ${processStart.toFixed(1)} ms)`);
  for (const [command, args] of [
    ["app_launched_by_autostart", {}],
    ["chat_store_heads", {}],
  ]) {
    const inProcess = await median(async () => {
      const reply = await call(app.conn, command, args);
      if (!reply.ok) throw new Error(`${command}: ${reply.error}`);
    });
    const script = perRun([client, app.conn.file, command, JSON.stringify(args)].map(quoted).join(" "));
    const cost = script - processStart - inProcess;
    console.log(
      `${command.padEnd(26)} scripts/nivora-call ${script.toFixed(1).padStart(6)} ms | from a running Node ${inProcess.toFixed(1).padStart(6)} ms | ` +
        `the client's own cost beyond a process start ${cost.toFixed(1)} ms (goal <= ${GOAL_MS} ms: ${cost <= GOAL_MS ? "met" : "NOT MET"}); a Node start with the test library ${nodeStart.toFixed(0)} ms, ratio ${(script / nodeStart).toFixed(3)}`,
    );
  }
} finally {
  await app.stop();
}
