// Benchmark of the engine's own time per model step: request building, tool dispatch and history bookkeeping.
//
// Run by `make bench` (bench/engine/run.sh, through vite-node). The model answers at once from
// memory and the tool is trivial, so what is timed is the engine: a 200-step task, a task in a
// chat whose session log holds 1 MB of history, and a task of 200 browser steps (pages read, links
// clicked, text extracted, each reply a page of 8000 characters and 40 elements). It prints the mean
// time per step against the goal (2 ms, 5 ms for a browser step), and the last steps against the
// first ones (no growth beyond the compaction thresholds).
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
const BROWSER_GOAL_MS = 5;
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
/** A page as the browser tools read it: its text and its first 40 interactive elements. */
const pageReply = (step: number) => ({
  url: `https://shop.example/page/${step}`,
  title: `Страница ${step}`,
  text: "Каталог товаров и цены. ".repeat(340).slice(0, 8000),
  iframes: 0,
  elements: Array.from({ length: 40 }, (_, index) => ({
    index,
    tag: "a",
    label: `Товар ${index}`,
    selector: `html > body > ul > li:nth-of-type(${index + 1}) > a`,
  })),
});
fake.handle("execute_tool", (args) => {
  const started = cpuMs();
  const request = args?.request as { name: string; args: { path?: string } };
  const step = Number(/\d+$/.exec(String(Object.values(request.args)[0] ?? ""))?.[0] ?? 0);
  let data: unknown = { path: request.args.path, content: "x".repeat(RESULT_CHARS) };
  if (request.name === "browser_click") data = { clicked: { matched_by: "text", url: `https://shop.example/page/${step}` }, page: pageReply(step) };
  else if (request.name.startsWith("browser_")) data = pageReply(step);
  const reply = { ok: true, data };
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

/** The model's call at a step: a file read, or a browser step (read, click, extract in turn). */
type StepCall = (step: number) => { name: string; arguments: Record<string, unknown> };
const readStep: StepCall = (step) => ({ name: "read_file", arguments: { path: `/bench/${step}.txt` } });
const browserStep: StepCall = (step) =>
  [
    { name: "browser_get_page", arguments: { max_elements: 40 + (step % 7) } },
    { name: "browser_click", arguments: { text: `Товар ${step}` } },
    { name: "browser_extract", arguments: { selector: `#item-${step}` } },
  ][step % 3];

async function runTask(options: Partial<RunOptions>, stepCall: StepCall = readStep): Promise<Timing> {
  const sends: number[] = [];
  const toolAt: number[] = [];
  let executorSteps = 0;
  const send = async (request: { call_id: string }): Promise<ModelReply> => {
    if (request.call_id.endsWith("-session-summary")) return { content: "Сводка ранних ходов: ".repeat(4) };
    sends.push(cpuMs());
    toolAt.push(toolMs);
    executorSteps += 1;
    if (executorSteps > STEPS) return { content: "Готово." };
    const call = stepCall(executorSteps);
    return { content: "", tool_calls: [{ id: `c${executorSteps}`, name: call.name, arguments: JSON.stringify(call.arguments) }] };
  };
  const runtime = new AgentRuntime({ onUpdate: () => {} }, { os: "linux", send });
  const started = performance.now();
  await runtime.run({ request: "прочитай файлы по очереди", mode: { kind: "saas" }, workspacePath: "/bench", ...options });
  const total = performance.now() - started;
  // A step: from one model request to the next, less the time inside the tool.
  const steps = sends.slice(1).map((at, index) => at - sends[index] - (toolAt[index + 1] - toolAt[index]));
  return { steps, total };
}

/** How many browser tool calls the core has been asked for: each timed browser step must reach it. */
const browserCallsServed = () =>
  fake.calls.filter((entry) => entry.cmd === "execute_tool" && String((entry.args?.request as { name?: unknown } | undefined)?.name).startsWith("browser_"))
    .length;

const mean = (values: number[]) => values.reduce((sum, value) => sum + value, 0) / Math.max(1, values.length);

function report(name: string, timing: Timing, goal = GOAL_MS): void {
  const all = mean(timing.steps);
  const first = mean(timing.steps.slice(0, 20));
  const last = mean(timing.steps.slice(-20));
  console.log(
    `${name}: ${timing.steps.length} steps in ${timing.total.toFixed(0)} ms wall, CPU per step: mean ${all.toFixed(3)} ms (goal < ${goal} ms: ratio ${(all / goal).toFixed(2)}), ` +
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
    text += messageLine(id, {
      role: "assistant",
      content: null,
      tool_calls: [{ id: `o${turn}`, type: "function", function: { name: "read_file", arguments: '{"path":"/a"}' } }],
    });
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

  await runTask({ request: "открой сайт магазина в браузере и пройди каталог" }, browserStep);
  const servedBefore = browserCallsServed();
  const browser = await runTask({ request: "открой сайт магазина в браузере и пройди каталог" }, browserStep);
  report(`engine step, 200 browser steps (${browserCallsServed() - servedBefore} reached the core)`, browser, BROWSER_GOAL_MS);

  const sessions = new MemorySessions();
  sessions.logs.set("chat", bigHistory(1024 * 1024));
  const memos = new Map<string, ChatMemo>();
  report(
    "engine step, chat with 1 MB history",
    await runTask({
      session: {
        chatId: "chat",
        store: sessions,
        memo: chatMemo(memos, "chat", Date.now()),
        legacyHistory: { unlogged: () => ({ messages: [], anyKnown: true, lastTaskId: null }) },
      },
    }),
  );
}

void main();
