// Benchmark of the engine's own time per model step: request building, tool dispatch and history bookkeeping.
//
// Run by `make bench` (bench/engine/run.sh, through vite-node). The model answers at once from
// memory and the tool is trivial, so what is timed is the engine: a 200-step task, and a task in a
// chat whose session log holds 1 MB of history. It prints the mean time per step against the 2 ms
// goal, and the last steps against the first ones (no growth beyond the compaction thresholds).
// A step is timed in CPU time of this process (user and system), which a busy machine does not
// inflate the way it inflates wall time; the wall time of the whole task is printed beside it.
import { FakeIpc } from "../../lib/fake-ipc";
import { AgentRuntime } from "../runtime/runtime";
import { chatMemo, messageLine, turnLine } from "../history/session";
import type { ModelReply } from "../model/router";
import type { ChatMemo, RunOptions } from "../types";
import { MemorySessions } from "../testing/harness";

const STEPS = 200;
const GOAL_MS = 2;
const RESULT_CHARS = 2000;

// The engine reaches the core through the page bridge; here it is the fake command layer.
const scope = globalThis as unknown as { window?: unknown; __NIVORA_IPC__?: FakeIpc };
scope.window ??= globalThis;
const fake = new FakeIpc();
scope.__NIVORA_IPC__ = fake;
/** CPU time of this process in milliseconds. */
const cpuMs = () => {
  const usage = process.cpuUsage();
  return (usage.user + usage.system) / 1000;
};
let toolMs = 0;
fake.handle("execute_tool", (args) => {
  const started = cpuMs();
  const request = args?.request as { args: { path: string } };
  const reply = { ok: true, data: { path: request.args.path, content: "x".repeat(RESULT_CHARS) } };
  toolMs += cpuMs() - started;
  return reply;
});
for (const name of ["lifecycle_task_started", "lifecycle_task_progress", "lifecycle_task_finished", "trace_note", "save_task_log", "cancel_tool"] as const) {
  fake.reply(name, null);
}

interface Timing {
  steps: number[];
  total: number;
}

async function runTask(options: Partial<RunOptions>): Promise<Timing> {
  const sends: number[] = [];
  const toolAt: number[] = [];
  let executorSteps = 0;
  const send = async (request: { call_id: string }): Promise<ModelReply> => {
    if (request.call_id.endsWith("-session-summary")) return { content: "Сводка ранних ходов: ".repeat(4) };
    sends.push(cpuMs());
    toolAt.push(toolMs);
    executorSteps += 1;
    if (executorSteps > STEPS) return { content: "Готово." };
    return { content: "", tool_calls: [{ id: `c${executorSteps}`, name: "read_file", arguments: JSON.stringify({ path: `/bench/${executorSteps}.txt` }) }] };
  };
  const runtime = new AgentRuntime({ onUpdate: () => {} }, { os: "linux", send });
  const started = performance.now();
  await runtime.run({ request: "прочитай файлы по очереди", mode: { kind: "saas" }, workspacePath: "/bench", ...options });
  const total = performance.now() - started;
  // A step: from one model request to the next, less the time inside the tool.
  const steps = sends.slice(1).map((at, index) => at - sends[index] - (toolAt[index + 1] - toolAt[index]));
  return { steps, total };
}

const mean = (values: number[]) => values.reduce((sum, value) => sum + value, 0) / Math.max(1, values.length);

function report(name: string, timing: Timing): void {
  const all = mean(timing.steps);
  const first = mean(timing.steps.slice(0, 20));
  const last = mean(timing.steps.slice(-20));
  console.log(
    `${name}: ${timing.steps.length} steps in ${timing.total.toFixed(0)} ms wall, CPU per step: mean ${all.toFixed(3)} ms (goal < ${GOAL_MS} ms: ratio ${(all / GOAL_MS).toFixed(2)}), ` +
      `first 20 ${first.toFixed(3)} ms, last 20 ${last.toFixed(3)} ms (growth ${(last / Math.max(first, 1e-6)).toFixed(2)}x), ` +
      `slowest ${Math.max(...timing.steps).toFixed(3)} ms`,
  );
}

/** A session log of about `bytes` characters: turns of a request, calls and their results, and an answer. */
function bigHistory(bytes: number): string {
  let text = "";
  let turn = 0;
  while (text.length < bytes) {
    const id = `old-${turn}`;
    text += messageLine(id, { role: "user", content: `Задача пользователя:\nпрошлая задача ${turn}` });
    text += messageLine(id, { role: "assistant", content: null, tool_calls: [{ id: `o${turn}`, type: "function", function: { name: "read_file", arguments: '{"path":"/a"}' } }] });
    text += messageLine(id, { role: "tool", tool_call_id: `o${turn}`, name: "read_file", content: "y".repeat(6000) });
    text += messageLine(id, { role: "assistant", content: `Сделала задачу ${turn}.` });
    text += turnLine(id, "completed", new Date(0).toISOString());
    turn += 1;
  }
  return text;
}

async function main(): Promise<void> {
  // Warm-up, so the first measured steps are not the JIT's.
  await runTask({});
  report("engine step, 200-step task", await runTask({}));

  const sessions = new MemorySessions();
  sessions.logs.set("chat", bigHistory(1024 * 1024));
  const memos = new Map<string, ChatMemo>();
  report(
    "engine step, chat with 1 MB history",
    await runTask({ session: { chatId: "chat", store: sessions, memo: chatMemo(memos, "chat", Date.now()), legacyHistory: { unlogged: () => ({ messages: [], anyKnown: true, lastTaskId: null }) } } }),
  );
}

void main();
