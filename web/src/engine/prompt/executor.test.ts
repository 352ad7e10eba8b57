// The executor's system message and the opening context blocks.
import { describe, expect, it } from "vitest";
import { buildExecutorPrompt, channelBlock, dateLine, screenObjectBlock, versionLine, windowLabel, workingContextBlock, workspaceBlock } from "./executor";

const MONDAY = new Date("2025-03-03T06:05:00Z"); // 09:05 in Moscow

describe("the system message", () => {
  it("is exactly base rules, final rules, language and date without optional parts", () => {
    const text = buildExecutorPrompt([], undefined, { now: MONDAY, tz: "Europe/Moscow", locale: "ru" });
    const parts = text.split("\n\n");
    expect(parts[0]).toMatch(/^Ты — НИВОРА, ИИ-помощница на компьютере пользователя \(Windows или macOS\)/);
    expect(text).toContain("- Для действий используй только переданные native tools, не печатай их вызовы как JSON или код.");
    expect(
      text.endsWith(
        "Когда задача завершена, не вызывай tools и верни обычный краткий итог для пользователя. Не заявляй об успехе без подтверждения результатами tools. Итог и любой ответ человеку пиши от себя в женском роде: «сделала», «поняла», «нашла», «проверила» — не «сделал», «понял».\n\n" +
          "Резервная совместимость: только если API не поддерживает native tools, можно вернуть старый JSON с action или final.\n\n" +
          "Отвечай, задавай вопросы (ask_user) и называй задачу (set_task_title) на языке, на котором пишет пользователь; если язык неочевиден — на языке интерфейса: русский.\n\n" +
          "Сейчас понедельник, 3 марта 2025 г., 9:05 (Europe/Moscow).",
      ),
    ).toBe(true);
    expect(text.match(/\n- /g)?.length).toBe(34 + 6);
  });

  it.each([
    ["linux", "Linux"],
    ["windows", "Windows"],
    ["macos", "macOS"],
    [undefined, "Windows или macOS"],
  ])("names the user's system %s in the role line", (os, shown) => {
    const first = buildExecutorPrompt([], undefined, { now: MONDAY, os }).split("\n\n")[0];
    expect(first.startsWith(`Ты — НИВОРА, ИИ-помощница на компьютере пользователя (${shown}), которая`)).toBe(true);
  });

  it("applies the web-search and help replacements once each", () => {
    const plain = buildExecutorPrompt([], undefined, { now: MONDAY, tz: "Europe/Moscow" });
    const both = buildExecutorPrompt([], undefined, { now: MONDAY, tz: "Europe/Moscow", webSearch: true, nivoraHelp: true });
    expect(plain).toContain("найди во встроенном браузере (при необходимости enable_tools browser) 2–3 живых сервиса или программы");
    expect(both).toContain("найди через web_search 2–3 живых сервиса или программы");
    expect(both).toContain("- Найти в интернете факт, программу, сервис или страницу — web_search: один вызов, без браузера.");
    expect(both).toContain("смотри справку nivora_help");
    expect(both).not.toContain("- На вопросы о себе отвечай только проверенным");
    expect(both).toContain("проверь через web_search, прежде чем утверждать");
  });

  it("adds browser blocks only with the browser group, methods by group, and extra context last", () => {
    const without = buildExecutorPrompt(["files"], "Контекст", { now: MONDAY, userBrowser: "Chrome" });
    expect(without).not.toContain("Браузер человека подключён");
    const withBrowser = buildExecutorPrompt(["browser"], "Контекст", {
      now: MONDAY,
      userBrowser: "Chrome",
      methods: [
        { group: "browser", text: "МЕТОД" },
        { group: "pdf", text: "ЧУЖОЙ" },
      ],
    });
    expect(withBrowser).toContain("Браузер человека подключён: Chrome.");
    expect(withBrowser).toContain("\n\nМЕТОД\n\n");
    expect(withBrowser).not.toContain("ЧУЖОЙ");
    expect(withBrowser.endsWith("\n\nКонтекст")).toBe(true);
    expect(buildExecutorPrompt(["browser"], undefined, { now: MONDAY, userBrowserConnectable: true })).toContain("connect_browser.\n- Когда задаче нужен вход");
  });

  it("writes the version line with and without an update", () => {
    expect(versionLine({ current: "1.6.7", previous: "1.6.6", updatedAt: "2025-03-02T10:00:00Z" }, "Europe/Moscow")).toBe(
      "Твоя версия — НИВОРА 1.6.7, обновлена 2 марта 2025 г. с версии 1.6.6.",
    );
    expect(versionLine({ current: "1.6.7" }, "Europe/Moscow")).toBe("Твоя версия — НИВОРА 1.6.7.");
    expect(dateLine(MONDAY, "Europe/Moscow", false)).toBe("Сейчас понедельник, 3 марта 2025 г., 9:05 (Europe/Moscow).");
  });
});

describe("context blocks", () => {
  it("names a window by its application alone when the title is empty", () => {
    expect(windowLabel({ foreground: { appName: "Excel", windowTitle: "  " } })).toBe("Excel");
    expect(windowLabel({ foreground: { appName: "Excel", windowTitle: "Отчёт" } })).toBe("Excel — «Отчёт»");
    expect(windowLabel({ foreground: { appName: "Excel" }, omittedByUser: true })).toBeNull();
  });

  it("tells an open window from a closed one and an omitted context", () => {
    expect(workingContextBlock(undefined)).toBeNull();
    expect(workingContextBlock({ omittedByUser: true })).toBe(
      "Рабочий контекст: пользователь исключил его из этой задачи — не строй догадок об открытых окнах.",
    );
    expect(workingContextBlock({ foreground: { appName: "Telegram", stillOpen: true } })).toMatch(
      /окне Telegram\. Заголовок окна — подсказка.*сначала посмотри на это окно/,
    );
    expect(workingContextBlock({ foreground: { appName: "Telegram", stillOpen: false } })).toMatch(/окне Telegram \(это окно уже закрыто\)\..*Окно закрыто/);
  });

  it("writes the phone channel with a continuation and the messenger sentence", () => {
    expect(channelBlock({ channel: "telegram" }, true, false)).toBe(
      "Канал: человек пишет с телефона через Telegram и сейчас не за компьютером. Сообщения выше — та же переписка: это продолжение, а не новая задача. Что открыто на экране компьютера, к задаче не относится, пока человек сам о нём не спросит. Ответ уйдёт в мессенджер: пиши коротко, файлы называй по имени и папке — открыть их сейчас человек не может.",
    );
    expect(channelBlock(undefined, false, false)).toBeNull();
  });

  it("describes the work folder in its three cases and the screen object with history", () => {
    expect(workspaceBlock("/w", false)).toBe(
      "Рабочая папка (выбрана пользователем): /w. Новые файлы сохраняй сюда; относительные пути считай относительно неё.",
    );
    expect(workspaceBlock("/w", true)).toMatch(/^Папка для результатов: \/w — создана автоматически/);
    expect(workspaceBlock(undefined, false)).toMatch(/^Папка задачи не выбрана/);
    expect(screenObjectBlock(undefined, true)).toMatch(/Если его там нет — объект этой задачи не назван словами.*look_at_screen активного окна/);
    expect(screenObjectBlock({ foreground: { appName: "Word" } }, false)).toMatch(/^Объект этой задачи.*look_at_screen окна Word:/);
  });
});
