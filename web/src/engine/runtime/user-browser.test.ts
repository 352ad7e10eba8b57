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
  reply: {
    content: "",
    finish_reason: "tool_calls",
    tool_calls: [{ id: "o1", name: "browser_open", arguments: { url: "https://shop.example/", where: "user" } }],
  },
};
const done = { when: { last_role: "tool" as const }, reply: { content: "Готово." } };

function run(features: Record<string, unknown>, request = "открой магазин в моём браузере") {
  const runner = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false });
  runner.subscribe(() => {
    const card = runner.pendingPermission("chat");
    if (card !== null) queueMicrotask(() => runner.answerPermission("chat", true, false));
  });
  return runner.start(taskOptions("chat", request, { features }));
}

type OfferedTool = { function: { name: string; parameters: { properties: Record<string, unknown> } } };
const offered = (request: { tools?: unknown }) => ((request.tools ?? []) as OfferedTool[]).map((tool) => tool.function.name);

const callConnect = {
  reply: { content: "", finish_reason: "tool_calls", tool_calls: [{ id: "c1", name: "connect_browser", arguments: {} }] },
};
/** The core's guide after it opened a browser window: the steps the model walks through with the screen tools. */
const GUIDE = {
  connected: false,
  opened: true,
  browser: "chromium",
  browser_name: "Chromium",
  extensions_page: "chrome://extensions",
  extension_dir: "/opt/nivora/extension",
  steps: [
    "Окно Chromium открыто. Перейди в него (focus_window), нажми Ctrl+L, впиши chrome://extensions и нажми Enter: со ссылки или из командной строки эта страница не открывается.",
    "Справа вверху страницы «Расширения» включи переключатель «Режим разработчика».",
    "Нажми появившуюся кнопку «Загрузить распакованное расширение» — откроется окно выбора папки («Выберите каталог расширения»).",
    "Щёлкни в поле «Папка» внизу этого окна, впиши /opt/nivora/extension и нажми кнопку «Выбор папки». Enter в поле только открывает папку.",
    "В списке появится «НИВОРА» с включённым переключателем. Предупреждение о режиме разработчика закрой, ничего не выключая.",
  ],
  next: "Пройди шаги инструментами экрана и проверяй результат по экрану. Подключение придёт отметкой в ответе инструмента; если её нет, вызови connect_browser ещё раз — он подождёт до 20 с.",
};
const SOCKET = "/run/user/1000/nivora/bridge.sock";

describe("the user's own browser", () => {
  it("is bound when the extension is connected, and the task's tabs go back to the core at its end", async () => {
    h = harness([openInUserBrowser, done]);
    h.fake.reply("bridge_status", { connected: true, extension: { event: "hello", browser: "chromium" } });
    h.fake.reply("user_browser_finish", 5);
    h.core.tools.set("browser_open", () => ({ ok: true, data: { surface: "user", tab_id: 5, url: "https://shop.example/" } }));
    const task = await run({ userBrowser: true });
    expect(task.status).toBe("completed");
    const first = h.model.requests[0];
    const open = (first.tools as { function: { name: string; parameters: { properties: Record<string, unknown> } } }[]).find(
      (tool) => tool.function.name === "browser_open",
    );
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
    const open = (h.model.requests[0].tools as { function: { name: string; parameters: { properties: Record<string, unknown> } } }[]).find(
      (tool) => tool.function.name === "browser_open",
    );
    expect(open?.function.parameters.properties.where).toBeUndefined();
    expect(h.core.calls("browser_open")).toHaveLength(0);
    expect(h.fake.argsOf("user_browser_finish")).toEqual([]);
    expect(task.toolCalls).toHaveLength(0);
  });

  it("offers connect_browser while the bridge serves and none is connected, and the model gets the guide's steps", async () => {
    h = harness([callConnect, done]);
    h.fake.reply("bridge_status", { connected: false, extension: null, channel: SOCKET });
    h.core.tools.set("connect_browser", () => ({ ok: true, data: GUIDE }));
    const task = await run({ userBrowser: true }, "подключи мой браузер к НИВОРЕ");
    expect(task.status).toBe("completed");
    const [first, second] = h.model.requests;
    expect(offered(first)).toContain("connect_browser");
    expect(String(first.messages[0].content)).toContain("Браузер человека не подключён, подключить его можно прямо из задачи — connect_browser.");
    expect(h.core.calls("connect_browser")).toHaveLength(1);
    // The steps are walked with the screen tools, which join the task with the guide.
    expect(offered(first)).not.toContain("focus_window");
    for (const name of ["focus_window", "keyboard_hotkey", "keyboard_type", "mouse_click", "take_screenshot"]) expect(offered(second), name).toContain(name);
    // The guide reaches the model whole: the extension's folder and every step.
    const reply = String(second.messages.at(-1)?.content);
    expect(reply).toContain("/opt/nivora/extension");
    for (const step of GUIDE.steps) expect(reply).toContain(step);
  });

  it("binds the browser that connect_browser connected: the next step opens the site in it", async () => {
    const openAfterConnect = { when: { last_contains: '"connected":true' }, reply: openInUserBrowser.reply };
    h = harness([callConnect, openAfterConnect, done]);
    h.fake.reply("bridge_status", { connected: false, extension: null, channel: SOCKET });
    h.fake.reply("user_browser_finish", 5);
    h.core.tools.set("connect_browser", () => ({ ok: true, data: { connected: true, browser: "chromium" } }));
    h.core.tools.set("browser_open", () => ({ ok: true, data: { surface: "user", tab_id: 5, url: "https://shop.example/" } }));
    const task = await run({ userBrowser: true }, "подключи мой браузер и открой магазин в нём");
    expect(task.status).toBe("completed");
    const [first, second] = h.model.requests;
    expect(offered(first)).toContain("connect_browser");
    // From the step after the connection: the user variant of browser_open, no second connect_browser.
    expect(offered(second)).not.toContain("connect_browser");
    const open = (second.tools as OfferedTool[]).find((tool) => tool.function.name === "browser_open");
    expect(open?.function.parameters.properties.where).toBeDefined();
    expect(String(second.messages[0].content)).toContain("Браузер человека подключён: Chromium.");
    expect(h.core.calls("browser_open").map((call) => call.args.where)).toEqual(["user"]);
    expect(h.fake.argsOf("user_browser_finish")).toEqual([{ chatId: "chat", taskId: task.id }]);
  });

  // What the model is offered and what the check of its call lets run agree in every state of the bridge.
  it.each<[string, Record<string, unknown>, unknown, boolean, string | null]>([
    ["the bridge serves, nothing connected", { userBrowser: true }, { connected: false, extension: null, channel: SOCKET }, true, null],
    ["no bridge here", { userBrowser: true }, { connected: false, extension: null, channel: null }, false, "Браузер человека здесь не подключить."],
    [
      "already connected",
      { userBrowser: true },
      { connected: true, extension: { browser: "chromium" }, channel: SOCKET },
      false,
      "Браузер человека уже подключён",
    ],
    ["the feature off", {}, { connected: false, extension: null, channel: SOCKET }, false, "Браузер человека здесь не подключить."],
  ])("%s: offered exactly when it runs", async (_name, features, status, runs, refusal) => {
    h = harness([callConnect, done]);
    h.fake.reply("bridge_status", status);
    h.core.tools.set("connect_browser", () => ({ ok: true, data: GUIDE }));
    const task = await run(features, "подключи мой браузер к НИВОРЕ");
    expect(task.status).toBe("completed");
    expect(offered(h.model.requests[0]).includes("connect_browser")).toBe(runs);
    expect(h.core.calls("connect_browser")).toHaveLength(runs ? 1 : 0);
    // What the model heard back: the guide, or why the call did not run.
    const reply = String(h.model.requests[1].messages.at(-1)?.content);
    expect(reply).toContain(refusal ?? "Загрузить распакованное расширение");
  });
});
