import { describe, expect, it } from "vitest";
import type { AgentTask, Artifact, ToolCall } from "../types";
import {
  addAttachments,
  appendAttachmentBlock,
  attachmentName,
  isScreenshot,
  parseAttachmentBlock,
  pathsInText,
  resultFiles,
  sendResultsToPhone,
  skippedFilesNote,
  type Attachment,
} from "./attachments";
import { advisoryHooks } from "./hooks";
import { findContextTab, nextRoute, paymentRefusal, userBrowserSite, type Route } from "./payment";
import type { StageContext } from "../runtime/hooks";
import { isStatusQuestion, statusAnswer } from "./status";

const call = (name: string, args: Record<string, unknown> = {}): ToolCall => ({ id: name, name, args });

describe("status questions", () => {
  it.each([
    ["что ты делаешь?", true],
    ["что ты делаешь? продолжай", false],
    ["What are you doing", true],
    ["ты где?", true],
    ["ты зависла?", true],
    ["сколько ещё ждать", true],
    ["что не так опять?", true],
    ["сделай ещё таблицу", false],
    [`что ты делаешь ${"а".repeat(190)}`, false],
    ["   ", false],
  ])("«%s» → %s", (text, status) => {
    expect(isStatusQuestion(text)).toBe(status);
  });

  it("cuts a long answer and gives none for an empty one", () => {
    expect(statusAnswer(`${"а".repeat(699)} ${"б".repeat(10)}`)).toBe(`${"а".repeat(699)}…`);
    expect(statusAnswer("  ")).toBeNull();
  });
});

describe("the payment guard", () => {
  const inactive: Route = { active: false, url: null };

  it.each<[ToolCall, Route, RegExp | null]>([
    [call("open_url", { url: "online.sberbank.ru/pay" }), inactive, / Адрес online\.sberbank\.ru — банк или платёжный сервис\.$/],
    [call("browser_open", { url: "https://paypal.com" }), inactive, /paypal\.com/],
    [call("browser_open", { url: "http://[::1" }), inactive, /не удалось разобрать/],
    [call("open_application", { application: "Сбербанк Онлайн" }), inactive, / Приложение «Сбербанк Онлайн» — банк-клиент\.$/],
    [call("open_application", { application: "Excel" }), inactive, null],
    [call("browser_click", { ref: "e1" }), { active: true, url: "https://www.tinkoff.ru/pay" }, / Вкладка ушла на tinkoff\.ru — банк или платёжный сервис\.$/],
    [call("browser_click", { ref: "e1" }), { active: false, url: "https://www.tinkoff.ru/pay" }, null],
    [call("open_url", { url: "https://example.com" }), inactive, null],
    // A bank host in any form the model can write: Cyrillic, upper case, punycode, percent escapes.
    [call("open_url", { url: "https://сбербанк.рф/оплата" }), inactive, / Адрес сбербанк\.рф — банк или платёжный сервис\.$/],
    [call("browser_open", { url: "СБЕРБАНК.РФ" }), inactive, / Адрес сбербанк\.рф — /],
    [call("browser_open", { url: "https://xn--80abap1arsf.xn--p1ai/" }), inactive, / Адрес сбербанк\.рф — /],
    [call("browser_new_tab", { url: "https://online.почтабанк.рф" }), inactive, / Адрес online\.почтабанк\.рф — /],
    [call("open_url", { url: "https://Online.SBER%62ANK.ru" }), inactive, / Адрес online\.sberbank\.ru — /],
    [
      call("browser_click", { ref: "e1" }),
      { active: true, url: "https://www.сбербанк.рф/pay" },
      / Вкладка ушла на сбербанк\.рф — банк или платёжный сервис\.$/,
    ],
    [call("open_url", { url: "https://президент.рф" }), inactive, null],
  ])("%o on %o", (toolCall, route, refusal) => {
    const text = paymentRefusal(toolCall, userBrowserSite(toolCall, route));
    if (refusal === null) expect(text).toBeNull();
    else {
      expect(text).toMatch(/^Отклонено политикой: платежи, переводы и вход в банк-клиенты агент не выполняет\./);
      expect(text).toMatch(refusal);
    }
  });

  it("refuses every browser and screen tool while the user pays, and nothing else", () => {
    let paying = true;
    const hooks = advisoryHooks({ paymentInProgress: () => paying });
    const context = { activeGroups: ["browser", "computer", "files"], task: { toolCalls: [] }, options: {} } as unknown as StageContext;
    const refused = (name: string) => hooks.guardCall!(context, call(name, { url: "https://example.com" }))?.error ?? null;
    for (const name of ["browser_open", "browser_click", "open_url", "take_screenshot", "look_at_screen", "mouse_click", "keyboard_type"])
      expect(refused(name), name).toMatch(/оплачивает тариф/);
    expect(refused("read_file")).toBeNull();
    paying = false;
    expect(refused("browser_open")).toBeNull();
    expect(refused("take_screenshot")).toBeNull();
  });

  it("follows the user's tab through a task", () => {
    let route: Route = { active: false, url: null };
    route = nextRoute(route, call("browser_open", { url: "https://a.ru", where: "user" }), { ok: true, data: { surface: "user", url: "https://a.ru/" } });
    expect(route).toEqual({ active: true, url: "https://a.ru/" });
    route = nextRoute(route, call("browser_click", {}), { ok: true, data: { surface: "user", page: { url: "https://b.ru/x" } } });
    expect(userBrowserSite(call("browser_get_page"), route)).toBe("b.ru");
    expect(userBrowserSite(call("browser_list_tabs"), route)).toBeNull();
    route = nextRoute(route, call("browser_close"), { ok: true });
    expect(route.active).toBe(false);
  });

  it("finds the tab the user was looking at", () => {
    const yandex = { foreground: { appName: "browser.exe", windowTitle: "Выписка — Яндекс Браузер" } };
    const tabs = [
      { url: "https://bank.example/a", title: "Выписка", active: true, agent: true },
      { url: "https://mail.example/", title: "Выписка", active: true, agent: false },
    ];
    expect(findContextTab(yandex, "yandex", tabs)).toEqual({ title: "Выписка", url: "https://mail.example/" });
    expect(findContextTab(yandex, "chrome", tabs)).toBeNull();
    const chrome = { foreground: { appName: "chrome", windowTitle: "Почта — Входящие — Google Chrome" } };
    const mail = [
      { url: "https://m.ru/", title: "Почта", active: true, agent: false },
      { url: "https://m.ru/in", title: "Почта — Входящие", active: true, agent: false },
    ];
    expect(findContextTab(chrome, "chrome", mail)?.url).toBe("https://m.ru/in");
  });
});

describe("the attachment block", () => {
  it("parses a text with a file and a folder, and writes it back", () => {
    const message = "Переведи\n\nПрикреплено:\n- C:\\Docs\\a.docx\n- C:\\Docs\\Папка (папка)";
    const parsed = parseAttachmentBlock(message);
    expect(parsed).toEqual({
      text: "Переведи",
      attachments: [
        { path: "C:\\Docs\\a.docx", name: "a.docx", kind: "file" },
        { path: "C:\\Docs\\Папка", name: "Папка", kind: "directory" },
      ],
    });
    expect(appendAttachmentBlock(" Переведи ", parsed.attachments)).toBe(message);
  });

  it.each(["Текст\n\nПрикреплено:\n- ", "Текст\nПрикреплено:\n- /a.txt", "Прикреплено:", "Текст\n\nПрикреплено:\n/a.txt"])(
    "finds no block in %j",
    (message) => {
      expect(parseAttachmentBlock(message).attachments).toEqual([]);
    },
  );

  it("keeps ten attachments and counts the rest", () => {
    const more: Attachment[] = Array.from({ length: 12 }, (_, index) => ({ path: `/f/${index}.txt`, name: `${index}.txt`, kind: "file" }));
    const { list, overflow } = addAttachments([], [...more, { path: "/F/0.txt/", name: "0.txt", kind: "file" }]);
    expect(list).toHaveLength(10);
    expect(overflow).toBe(2);
  });

  it("drops the download's id from a phone file's name", () => {
    expect(attachmentName("C:\\app\\attachments\\remote\\r1\\0b7c6f1e-1d2a-4c3b-9a8b-123456789abc-отчёт.pdf")).toBe("отчёт.pdf");
    expect(attachmentName("C:\\Docs\\0b7c6f1e-1d2a-4c3b-9a8b-123456789abc-отчёт.pdf")).toBe("0b7c6f1e-1d2a-4c3b-9a8b-123456789abc-отчёт.pdf");
  });
});

describe("result files", () => {
  const artifact = (path: string): Artifact => ({ path, name: path.split(/[\\/]/).pop()!, kind: "file" });
  const shot = artifact("C:\\data\\screenshots\\20250101-120000-look-at-screen-abc123.png");

  it("shows the named artifacts, offers the rest, and never an unnamed screenshot", () => {
    expect(isScreenshot(shot)).toBe(true);
    const files = [artifact("C:\\w\\Итог.xlsx"), artifact("C:\\w\\черновик.docx"), shot];
    expect(resultFiles("Готово: Итог.xlsx", files)).toEqual({ shown: [files[0]], more: [files[1]] });
    expect(resultFiles("Готово", files).shown).toEqual(files.slice(0, 2));
  });

  it("finds paths in an answer", () => {
    expect(pathsInText("Сохранила C:\\Мои документы\\отчёт.pdf и /Users/me/a.b/итог.xlsx. Готово")).toEqual([
      "C:\\Мои документы\\отчёт.pdf",
      "/Users/me/a.b/итог.xlsx",
    ]);
  });

  it("sends ten files and counts the rest left in their folder", async () => {
    const artifacts = Array.from({ length: 25 }, (_, index) => artifact(`C:\\Work\\Отчёты\\${index}.pdf`));
    const task = { remote: { channel: "app" }, artifacts, summary: "Готово", phoneFiles: [] } as unknown as AgentTask;
    const { files, results } = await sendResultsToPhone(
      task,
      async (path) => ({ fileId: path, size: 1 }),
      () => {},
    );
    expect(files).toHaveLength(10);
    expect(results).toEqual({ skipped: 15, folder: "Work/Отчёты" });
    expect(skippedFilesNote("Готово", results, true)).toBe("Готово\n\nЕщё 15 файлов — на компьютере, в папке „Work/Отчёты“");
  });
});
