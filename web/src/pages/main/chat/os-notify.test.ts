// System notifications of ended tasks: when the window counts as away, what is shown, and a desktop that shows none.
import { describe, expect, it } from "vitest";
import type { AgentTask } from "../../../engine/contract";
import { endedNotice, notifyTaskEnded, taskOfNotification, notificationId, windowAway } from "./os-notify";

const ended = (extra: Partial<AgentTask>) => ({ id: "3f2a-77", status: "completed", summary: "", ...extra }) as AgentTask;

describe("system notifications of ended tasks", () => {
  it.each([
    ["shown and focused", "visible", true, false],
    ["shown but another window has the focus", "visible", false, true],
    ["hidden or minimised", "hidden", false, true],
  ] as const)("%s: away %s", (_name, visibilityState, focused, away) => {
    expect(windowAway({ visibilityState, hasFocus: () => focused })).toBe(away);
  });

  it("shows the status, the chat and the summary cut at 140 characters, under an id that names the task back", async () => {
    const shownList: Record<string, unknown>[] = [];
    const summary = `Готово:\n${"слово ".repeat(40)}`;
    expect(await notifyTaskEnded("Отчёт за май", ended({ summary }), { permission: async () => "granted", show: async (args) => shownList.push(args) })).toBe(
      true,
    );
    const shown = shownList[0];
    expect(shown?.title).toBe("Готово · Отчёт за май");
    expect(shown?.body).toBe(`${summary.replace(/\s+/g, " ").slice(0, 140)}…`);
    expect(taskOfNotification(shown?.id)).toBe("3f2a-77");
    expect(taskOfNotification(notificationId({ id: "a:b", status: "failed" }))).toBe("a:b");
    expect(taskOfNotification("update:1.2")).toBeNull();
  });

  it("shows the summary as plain text: a desktop notification draws no markdown", () => {
    const summary = "**Готово.** Файл `итог.txt` создан.\n- пункт один\n- [отчёт](https://example.org)";
    expect(endedNotice("Файлы", ended({ summary })).body).toBe("Готово. Файл итог.txt создан. пункт один отчёт");
  });

  it("a task that needs the person says so", async () => {
    const calls: Record<string, unknown>[] = [];
    await notifyTaskEnded("Почта", ended({ needsHuman: ["пароль"] }), { permission: async () => "granted", show: async (args) => calls.push(args) });
    expect(calls[0].title).toBe("Нужна ваша помощь · Почта");
  });

  it.each([
    ["no notification server", { permission: async () => "unsupported", show: async () => undefined }],
    [
      "the show fails",
      {
        permission: async () => "granted",
        show: async () => {
          throw new Error("Уведомления на этом рабочем столе не показываются.");
        },
      },
    ],
  ])("%s: not shown, so the page keeps its own notice", async (_name, notifier) => {
    expect(await notifyTaskEnded("Чат", ended({ status: "failed" }), notifier)).toBe(false);
  });
});
