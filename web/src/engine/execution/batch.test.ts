// Running a batch: read-only calls eight at a time, writes alone in order, the screen settling after input, refusal counters.
import { afterEach, describe, expect, it } from "vitest";
import { AgentRuntime } from "../runtime/runtime";
import { harness, type Harness } from "../testing/harness";
import type { ScriptStep } from "../testing/scripted-model";
import type { AgentTask, RunOptions } from "../types";
import { COMPUTER_CONSENT_KEY } from "../runner/runner";
import withoutHandler from "../../../../config/tools-without-handler.json";

const WORK = "/home/u/work";
let h: Harness;
afterEach(() => {
  h?.dispose();
  localStorage.clear();
});

function run(steps: ScriptStep[], request: string, extra: Partial<RunOptions> = {}): Promise<AgentTask> {
  h = harness(steps);
  const runtime = new AgentRuntime(
    {
      onUpdate: () => {},
      onPermission: async () => ({ allowed: true, remember: false }),
      isComputerUseGranted: () => localStorage.getItem(COMPUTER_CONSENT_KEY) === "granted",
    },
    { os: "linux" },
  );
  return runtime.run({ request, mode: { kind: "saas" }, workspacePath: WORK, homePath: "/home/u", ...extra });
}

describe("batch scheduling", () => {
  it("runs ten reads as a group of eight, then two, then the write alone", async () => {
    const reads = Array.from({ length: 10 }, (_, index) => ({ id: `r${index}`, name: "read_file", arguments: { path: `${WORK}/${index}.txt` } }));
    const events: string[] = [];
    const steps: ScriptStep[] = [
      { reply: { tool_calls: [...reads, { id: "w", name: "write_file", arguments: { path: `${WORK}/out.txt`, content: "x" } }] } },
      { reply: { content: "Готово." } },
    ];
    const done = run(steps, "прочитай файлы и запиши итог");
    for (const name of ["read_file", "write_file"]) {
      h.core.tools.set(name, async (request) => {
        events.push(`start ${request.call_id}`);
        await new Promise((resolve) => setTimeout(resolve, 5));
        events.push(`end ${request.call_id}`);
        return { ok: true, data: {} };
      });
    }
    const task = await done;
    expect(task.status).toBe("completed");
    const starts = (ids: string[]) => ids.map((id) => events.indexOf(`start ${id}`));
    const ends = (ids: string[]) => ids.map((id) => events.indexOf(`end ${id}`));
    const first = reads.slice(0, 8).map((read) => read.id);
    const second = ["r8", "r9"];
    // The first eight all start before any of them ends; the last two start after the eight ended; the write last.
    expect(Math.max(...starts(first))).toBeLessThan(Math.min(...ends(first)));
    expect(Math.min(...starts(second))).toBeGreaterThan(Math.max(...ends(first)));
    expect(events.indexOf("start w")).toBeGreaterThan(Math.max(...ends(second)));
    // The tool messages keep the model's order.
    const order = h.model.requests[1].messages
      .filter((message) => message.role === "tool")
      .map((message) => (message as { tool_call_id?: string }).tool_call_id);
    expect(order).toEqual([...reads.map((read) => read.id), "w"]);
  });

  it("waits until 450 ms after a click before a screenshot", async () => {
    localStorage.setItem(COMPUTER_CONSENT_KEY, "granted");
    const at: Record<string, number> = {};
    const steps: ScriptStep[] = [
      {
        reply: {
          tool_calls: [
            { id: "click", name: "mouse_click", arguments: { x: 5, y: 5 } },
            { id: "shot", name: "take_screenshot", arguments: {} },
          ],
        },
      },
      { reply: { content: "Посмотрела." } },
    ];
    const done = run(steps, "нажми мышью и сделай скриншот экрана");
    h.core.tools.set("mouse_click", () => ((at.click = Date.now()), { ok: true, data: {} }));
    h.core.tools.set("take_screenshot", () => ((at.shot = Date.now()), { ok: true, data: {} }));
    await done;
    expect(at.shot - at.click).toBeGreaterThanOrEqual(440);
  });

  // The overlay that tells the person the agent drives the screen goes up for a screen tool that acts or looks, not for one that only asks where windows are.
  it.each([
    ["list_windows", false],
    ["get_screen_size", false],
    ["get_active_window", false],
    ["mouse_move", true],
    ["take_screenshot", true],
  ])("raises the control overlay for %s: %s", async (name, raised) => {
    localStorage.setItem(COMPUTER_CONSENT_KEY, "granted");
    const args = name === "mouse_move" ? { x: 5, y: 5 } : {};
    const done = run([{ reply: { tool_calls: [{ id: "c", name, arguments: args }] } }, { reply: { content: "Готово." } }], "посмотри на экран и двигай мышь");
    h.core.tools.set(name, () => ({ ok: true, data: {} }));
    await done;
    expect(h.core.calls(name), name).toHaveLength(1);
    expect(h.fake.calls.some((call) => call.cmd === "set_control_overlay" && call.args?.active === true)).toBe(raised);
  });

  it("blocks the third identical failing call without running it and tells the model on the second failure", async () => {
    const read = { id: "r", name: "read_file", arguments: { path: `${WORK}/missing.txt` } };
    const steps: ScriptStep[] = [
      { reply: { tool_calls: [read] } },
      { reply: { tool_calls: [read] } },
      { reply: { tool_calls: [read] } },
      { reply: { content: "Файла нет." } },
    ];
    const task = await run(steps, "прочитай файл");
    expect(h.core.calls("read_file")).toHaveLength(2);
    const results = h.model.requests.slice(1).map((request) => JSON.parse(String(request.messages[request.messages.length - 1].content)).error);
    expect(results[0]).toBe(`Не найдено: ${WORK}/missing.txt. Файл остаётся непрочитанным: скажи об этом в итоге или спроси пользователя, как быть`);
    expect(results[1]).toMatch(/\. Этот же вызов уже повторялся — используй другой подход\.$/);
    expect(results[2]).toBe("Идентичный неуспешный вызов заблокирован. Используй другой подход.");
    const codes = h.model.requests.slice(1).map((request) => JSON.parse(String(request.messages[request.messages.length - 1].content)).errorCode);
    expect(codes).toEqual(["not_found", "not_found", "repeated_failure"]);
    expect(task.status).toBe("completed");
  });

  it("refuses a tool that is not active, and the same bad arguments with a count", async () => {
    const bad = { id: "b", name: "read_file", arguments: { path: 5 } };
    const steps: ScriptStep[] = [
      { reply: { tool_calls: [{ id: "x", name: "run_command", arguments: { command: "ls" } }] } },
      { reply: { tool_calls: [bad] } },
      { reply: { tool_calls: [bad] } },
      { reply: { content: "Ок." } },
    ];
    await run(steps, "привет");
    const errors = h.model.requests.slice(1).map((request) => JSON.parse(String(request.messages[request.messages.length - 1].content)).error);
    expect(errors[0]).toBe("Tool run_command сейчас не подключён. Сначала вызови enable_tools.");
    expect(errors[1]).toBe("Аргумент path должен быть строкой");
    expect(errors[2]).toBe(
      "Аргумент path должен быть строкой. Этот вызов с теми же аргументами уже отклонён 1 раз: исправь аргументы или выбери другой инструмент.",
    );
    const codes = h.model.requests.slice(1).map((request) => JSON.parse(String(request.messages[request.messages.length - 1].content)).errorCode);
    expect(codes).toEqual(["refused", "bad_arguments", "bad_arguments"]);
  });

  // One core tool and one page tool of those still without a handler in this build, whichever they are.
  const unserved = [(withoutHandler.core as string[])[0], (withoutHandler.page as string[])[0]].filter((name): name is string => name !== undefined);

  it.skipIf(unserved.length === 0)("answers a call of a tool without a handler here as a tool that does not exist, and sends nothing to the core", async () => {
    const steps: ScriptStep[] = [
      { reply: { tool_calls: unserved.map((name, index) => ({ id: `u${index}`, name, arguments: {} })) } },
      { reply: { content: "Ок." } },
    ];
    await run(steps, "открой сайт");
    const results = h.model.requests[1].messages.filter((message) => message.role === "tool").map((message) => JSON.parse(String(message.content)).error);
    expect(results).toEqual(unserved.map((name) => `Tool ${name} не существует`));
    const codes = h.model.requests[1].messages.filter((message) => message.role === "tool").map((message) => JSON.parse(String(message.content)).errorCode);
    expect(codes).toEqual(unserved.map(() => "unknown_tool"));
    expect(h.core.requests).toEqual([]);
  });

  it("enables a group on the model's request and rebuilds the system message", async () => {
    const steps: ScriptStep[] = [
      { reply: { tool_calls: [{ id: "e", name: "enable_tools", arguments: { categories: ["shell"] } }] } },
      { reply: { tool_calls: [{ id: "c", name: "run_command", arguments: { command: "echo hi" } }] } },
      { reply: { content: "Выполнила." } },
    ];
    await run(steps, "привет");
    expect(h.model.requests[0].tools?.some((tool) => (tool as { function: { name: string } }).function.name === "run_command")).toBe(false);
    expect(h.model.requests[1].tools?.some((tool) => (tool as { function: { name: string } }).function.name === "run_command")).toBe(true);
    expect(h.core.calls("run_command")).toHaveLength(1);
  });

  it("refuses applying a file plan the user has not seen, outside the full mode", async () => {
    const steps: ScriptStep[] = [
      { reply: { tool_calls: [{ id: "p", name: "apply_file_plan", arguments: { moves: [{ from: `${WORK}/a`, to: `${WORK}/b/a` }], apply: true } }] } },
      { reply: { content: "Покажу план." } },
    ];
    await run(steps, "разложи файлы по папкам");
    const error = JSON.parse(String(h.model.requests[1].messages[h.model.requests[1].messages.length - 1].content)).error;
    expect(error).toMatch(/^Раскладка не выполнена: сначала вызови apply_file_plan без apply/);
  });
});

describe("the log of a failed call", () => {
  it("carries the tool's reason for the card; the hints for the model go only into the model's result", async () => {
    const path = `${WORK}/отчёт.txt`;
    const done = run(
      [
        { reply: { tool_calls: [{ id: "c1", name: "read_file", arguments: { path } }] } },
        { reply: { tool_calls: [{ id: "c2", name: "read_file", arguments: { path } }] } },
        { reply: { content: "Не получилось" } },
      ],
      "прочитай отчёт",
    );
    h.core.tools.set("read_file", () => ({ ok: false, error: `Нет доступа к файлу ${path}` }));
    const task = await done;
    const failures = task.logs.filter((log) => log.kind === "error" && log.toolCall?.name === "read_file");
    expect(failures.map((log) => log.detail)).toEqual([`Нет доступа к файлу ${path}`, `Нет доступа к файлу ${path}`]);
    expect(task.toolCalls[1].result.error).toMatch(/повторялся/);
  });
});
