// A step the engine refused before running it: the card says the step was not run, never the refusal
// the engine words for the model ("Tool … сейчас не подключён. Сначала вызови enable_tools.").
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { Engine } from "../../../engine/engine";
import { ScriptedModel } from "../../../engine/testing/scripted-model";
import { stepGroups } from "./steps";

let uninstall: (() => void) | null = null;
afterEach(() => uninstall?.());

describe("a refused step in the card", () => {
  it("shows the step's own text", async () => {
    const fake = new FakeIpc("main");
    uninstall = installFakeIpc(fake);
    new ScriptedModel([{ reply: { tool_calls: [{ id: "c1", name: "run_command", arguments: { command: "ls" } }] } }, { reply: { content: "Готово" } }]).install(
      fake,
    );
    const task = await new Engine().startTask({ chatId: "chat", request: "покажи файлы", taskId: "t1", onUpdate: () => undefined } as never);
    expect(task.logs.some((log) => log.kind === "error" && log.title === "Шаг не выполнен")).toBe(true);
    const items = stepGroups(task, false).flatMap((group) => group.items);
    expect(items.some((item) => item.failed)).toBe(true);
    for (const item of items) expect(item.detail ?? "").not.toMatch(/enable_tools|Tool run_command/);
  });
});

describe("a failed step in the card", () => {
  it("says what happened to a step that failed without a reason, not only its name", () => {
    const refused = stepGroups(
      {
        status: "failed",
        toolCalls: [],
        logs: [
          { id: "1", at: "", kind: "tool", title: "Команда", toolCall: { name: "run_command", callId: "x" } },
          { id: "2", at: "", kind: "error", title: "Шаг не выполнен", toolCall: { name: "run_command", callId: "x" } },
        ],
      } as never,
      false,
    ).flatMap((group) => group.items);
    expect(refused).toMatchObject([{ failed: true, detail: "Шаг не выполнен" }]);
  });
});
