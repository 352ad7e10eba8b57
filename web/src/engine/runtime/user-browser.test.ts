// The user's own browser in a task: bound when our extension is connected, offered to the model as
// browser_open with where, and its tabs handed back to the core when the task ends.
import { afterEach, describe, expect, it } from "vitest";
import { TaskRunner } from "../runner/runner";
import { harness, taskOptions, type Harness } from "../testing/harness";

let h: Harness;
afterEach(() => {
  h?.dispose();
  localStorage.clear();
});

const openInUserBrowser = {
  reply: { content: "", finish_reason: "tool_calls", tool_calls: [{ id: "o1", name: "browser_open", arguments: { url: "https://shop.example/", where: "user" } }] },
};
const done = { when: { last_role: "tool" as const }, reply: { content: "Готово." } };

function run(features: Record<string, unknown>) {
  const runner = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false });
  runner.subscribe(() => {
    const card = runner.pendingPermission("chat");
    if (card !== null) queueMicrotask(() => runner.answerPermission("chat", true, false));
  });
  return runner.start(taskOptions("chat", "открой магазин в моём браузере", { features }));
}

describe("the user's own browser", () => {
  it("is bound when the extension is connected, and the task's tabs go back to the core at its end", async () => {
    h = harness([openInUserBrowser, done]);
    h.fake.reply("bridge_status", { connected: true, extension: { event: "hello", browser: "chromium" } });
    h.fake.reply("user_browser_finish", 5);
    h.core.tools.set("browser_open", () => ({ ok: true, data: { surface: "user", tab_id: 5, url: "https://shop.example/" } }));
    const task = await run({ userBrowser: true });
    expect(task.status).toBe("completed");
    const first = h.model.requests[0];
    const open = (first.tools as { function: { name: string; parameters: { properties: Record<string, unknown> } } }[]).find((tool) => tool.function.name === "browser_open");
    expect(open?.function.parameters.properties.where).toBeDefined();
    expect(String(first.messages[0].content)).toContain("Браузер человека подключён: Chromium.");
    expect(h.core.calls("browser_open")[0].args.where).toBe("user");
    expect(h.fake.argsOf("user_browser_finish")).toEqual([{ chatId: "chat", taskId: task.id }]);
  });

  it("stays out of a task while no extension is connected", async () => {
    h = harness([openInUserBrowser, done]);
    h.fake.reply("bridge_status", { connected: false, extension: null });
    h.core.tools.set("browser_open", () => ({ ok: true, data: { url: "https://shop.example/" } }));
    const task = await run({ userBrowser: true });
    expect(task.status).toBe("completed");
    const open = (h.model.requests[0].tools as { function: { name: string; parameters: { properties: Record<string, unknown> } } }[]).find((tool) => tool.function.name === "browser_open");
    expect(open?.function.parameters.properties.where).toBeUndefined();
    expect(h.core.calls("browser_open")).toHaveLength(0);
    expect(h.fake.argsOf("user_browser_finish")).toEqual([]);
    expect(task.toolCalls).toHaveLength(0);
  });
});
