// The app root against the scripted command layer: launch surface, autostart, offline banner, language re-render.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, PAGE_ROUTES, installFakeIpc } from "../../../lib/fake-ipc";
import { resetLanguageForTests, setLanguagePreference, startLanguage } from "../../../lib/i18n/language";
import { reportLanguageToCore } from "../../../lib/i18n/report-language";
import { renderInPage } from "../../common/render";
import { Engine } from "../../../engine/engine";
import { MemorySessions } from "../../../engine/testing/harness";
import { SessionController } from "../session/session";
import { AppRoot } from "./AppRoot";

const MEMBER = { user: { user_id: "u1", email: "a@b.ru", is_guest: false } };
const OFFLINE = { code: "network_unavailable", message: "x", status: 0 };
let fake: FakeIpc;
let remove: () => void;

function core(options: { autostart?: unknown; restore?: unknown; guestEnabled?: boolean } = {}): FakeIpc {
  fake
    .reply("backend_info", { app_version: "1.6.7", device_id: "device-1", os: "linux", has_stored_session: options.restore !== null })
    .serveBackend([
      ...PAGE_ROUTES,
      { method: "GET", path: "/config", body: { signup: { guestEnabled: options.guestEnabled ?? true } } },
      { method: "GET", path: "/me", body: { legal: { accepted: true } } },
    ])
    .reply("auth_restore", options.restore ?? null)
    .reply("trace_note", null)
    .reply("lifecycle_ui_ready", null)
    .reply("setup_starter_workspace", { path: "/home/u/nivora" })
    .reply("execute_tool", { ok: true, data: { home_directory: "/home/u" } })
    .reply("panel_show_main", null)
    .reply("panel_hide", null)
    .reply("panel_show_boot", null)
    .reply("panel_show", null)
    .reply("window.is_maximized", false)
    .reply("set_ui_locale", null)
    .reply("system_locale", "ru-RU");
  if (options.autostart instanceof Error) fake.fail("app_launched_by_autostart", "Command failed");
  else fake.reply("app_launched_by_autostart", options.autostart ?? false);
  return fake;
}

function traces(): string[] {
  return fake.argsOf("trace_note").map((args) => String(args?.message));
}

beforeEach(() => {
  reportLanguageToCore();
  localStorage.clear();
  // Terms and computer access settled, onboarding over: the tests look at the launch.
  localStorage.setItem("nivora-computer-consent-decision-v1", "granted");
  localStorage.setItem("nivora-onboarding-v1", "done");
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
});

afterEach(() => {
  cleanup();
  remove();
  resetLanguageForTests();
});

describe("launch surface", () => {
  it("signed out at start: the main window and the sign-in screen", async () => {
    core({ guestEnabled: false });
    renderInPage(<AppRoot />);
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    expect(document.querySelector(".login-shell")).not.toBeNull();
    // The window page draws the title bar's drag region and window controls too.
    expect(document.querySelector(".window-page-shell .app-header [data-nivora-drag-region]")).not.toBeNull();
    expect(screen.getByRole("group", { name: "Управление окном" })).toBeInTheDocument();
    expect(fake.emitted).toContainEqual({ label: "floating-panel", event: "panel://launch", payload: { surface: "main" } });
    expect(traces()).toContain("launch: surface=main phase=signed_out");
    expect(traces()).toContain('telemetry launch_surface {"surface":"main"}');
    expect(fake.argsOf("panel_hide")).toHaveLength(1);
  });

  it("autostart with a valid session stays in the tray: no main window, no panel://launch", async () => {
    core({ autostart: true, restore: MEMBER });
    renderInPage(<AppRoot />);
    await waitFor(() => expect(traces()).toContain("launch: surface=tray phase=signed_in"));
    expect(fake.argsOf("panel_show_main")).toHaveLength(0);
    // The resolved session takes away the panel's start-up card either way.
    expect(fake.argsOf("panel_hide")).toHaveLength(1);
    expect(fake.emitted.filter((entry) => entry.event === "panel://launch")).toHaveLength(0);
    // The panel asking later gets nothing either.
    act(() => fake.deliver("panel://ready", null));
    expect(fake.emitted.filter((entry) => entry.event === "panel://launch")).toHaveLength(0);
  });

  it("a failing autostart query still decides the launch, so the window never stays hidden", async () => {
    core({ autostart: new Error(), restore: MEMBER });
    renderInPage(<AppRoot />);
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    expect(traces()).toContain("launch: surface=main phase=signed_in");
  });

  it("the page start's autostart answer decides the launch: the root does not ask again", async () => {
    // The core would now say "not at login": only an answer taken again could show the window.
    core({ autostart: false, restore: MEMBER });
    renderInPage(<AppRoot autostart />);
    await waitFor(() => expect(traces()).toContain("launch: surface=tray phase=signed_in"));
    expect(fake.argsOf("app_launched_by_autostart")).toHaveLength(0);
    expect(fake.argsOf("panel_show_main")).toHaveLength(0);
  });

  it("the panel's start-up card shows only while the launch is undecided as the window's code starts", async () => {
    core({ restore: MEMBER });
    renderInPage(<AppRoot />);
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    expect(fake.argsOf("panel_show_boot")).toHaveLength(1);
    // The decision takes the card away after it was asked for.
    expect(fake.calls.map((call) => call.cmd).filter((cmd) => cmd === "panel_show_boot" || cmd === "panel_hide")).toEqual(["panel_show_boot", "panel_hide"]);
    cleanup();

    fake = new FakeIpc("main");
    remove();
    remove = installFakeIpc(fake);
    core({ restore: MEMBER });
    const session = new SessionController({ now: () => Date.now(), track: () => undefined, forgetPersonalStores: () => undefined });
    void session.start();
    await waitFor(() => expect(session.getState().legal).not.toBeNull());
    renderInPage(<AppRoot session={session} autostart={false} />);
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    expect(fake.argsOf("panel_show_boot")).toHaveLength(0);
  });

  it.each([
    { page: "a page 1180 px wide", width: 1180, laidOut: true },
    { page: "a page without its size yet", width: 0, laidOut: false },
  ])("the first screen is laid out while the window is being shown: $page", async ({ width, laidOut }) => {
    core({ restore: MEMBER });
    const shown = Object.getOwnPropertyDescriptor(window, "innerWidth");
    Object.defineProperty(window, "innerWidth", { configurable: true, get: () => width });
    // How many times the core had been asked to show the window at each read of the page's layout.
    const showsAtLayout: number[] = [];
    const layout = vi.spyOn(document.body, "offsetHeight", "get").mockImplementation(() => {
      showsAtLayout.push(fake.argsOf("panel_show_main").length);
      return 0;
    });
    try {
      renderInPage(<AppRoot />);
      await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
      // After the request, so that the layout runs while the window is mapped; never at zero width,
      // where it would only be done again at the window's size.
      expect(showsAtLayout).toEqual(laidOut ? [1] : []);
    } finally {
      layout.mockRestore();
      if (shown !== undefined) Object.defineProperty(window, "innerWidth", shown);
      else delete (window as { innerWidth?: number }).innerWidth;
    }
  });

  it("closing the main window before the engine has loaded still hands over to the panel", async () => {
    core({ restore: MEMBER });
    renderInPage(<AppRoot />);
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    act(() => fake.deliver("main://hidden", null));
    await waitFor(() => expect(fake.emitted).toContainEqual({ label: "floating-panel", event: "panel://attention", payload: null }));
    expect(fake.argsOf("panel_show")).toHaveLength(1);
  });

  it("the launch is decided once; the panel's ready re-sends it", async () => {
    core({ restore: MEMBER });
    renderInPage(<AppRoot />);
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
    await screen.findByText("С чего начнём?");
    expect(document.querySelector(".desktop-shell .app-header [data-nivora-drag-region]")).not.toBeNull();
    expect(screen.getByRole("button", { name: "Закрыть" })).toBeInTheDocument();
    act(() => fake.deliver("panel://ready", null));
    expect(fake.emitted.filter((entry) => entry.event === "panel://launch")).toHaveLength(2);
    expect(fake.argsOf("panel_show_main")).toHaveLength(1);
    expect(localStorage.getItem("nivora-starter-workspace")).toBe("/home/u/nivora");
    expect(fake.argsOf("execute_tool")[0]?.request as { name: string; call_id: string }).toMatchObject({ name: "get_system_info" });
    expect((fake.argsOf("execute_tool")[0]?.request as { call_id: string }).call_id).toMatch(/^system-info-[0-9a-f-]{36}$/);
  });
});

describe("screens", () => {
  it("an offline start shows the chat surface with the offline banner", async () => {
    core();
    fake.fail("auth_guest", OFFLINE);
    renderInPage(<AppRoot />);
    expect(await screen.findByText("Нет связи с сервером НИВОРА. Пробую подключиться снова…")).toBeInTheDocument();
    expect(document.querySelector(".desktop-shell")).not.toBeNull();
  });

  it("a bouncing address gets its banner, told once to telemetry, and stays hidden once dismissed", async () => {
    core({ restore: MEMBER });
    fake.serveBackend([...PAGE_ROUTES, { method: "GET", path: "/me", body: { legal: { accepted: true }, email_problem: { email: "a@b.ru" } } }]);
    renderInPage(<AppRoot />);
    expect(await screen.findByText("Письма на a@b.ru не доходят.")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Скрыть" }));
    expect(screen.queryByText("Письма на a@b.ru не доходят.")).toBeNull();
    expect(traces().filter((line) => line.startsWith("telemetry email_problem_shown"))).toHaveLength(1);
  });

  it("the panel's settings item opens the settings window at its first section; a section it does not know, too", async () => {
    core({ restore: MEMBER });
    renderInPage(<AppRoot engine={new Engine({ os: "linux", sessionStore: new MemorySessions(), userPresent: () => false })} />);
    await waitFor(() => expect(document.querySelector('[data-screen="shell"]')).not.toBeNull());
    await waitFor(() => expect(fake.listenerCount("panel://intent")).toBe(1));
    act(() => fake.deliver("panel://intent", { kind: "open-main", settings: "general" }));
    await waitFor(() => expect(document.querySelector('.settings-pane[data-section="general"]')).not.toBeNull());
    fireEvent.keyDown(document.querySelector(".settings-window")!, { key: "Escape" });
    await waitFor(() => expect(document.querySelector(".settings-window")).toBeNull());
    act(() => fake.deliver("panel://intent", { kind: "open-main", settings: "developer" }));
    await waitFor(() => expect(document.querySelector('.settings-pane[data-section="general"]')).not.toBeNull());
  });

  it("switching the language renders the page again in English", async () => {
    core({ guestEnabled: false });
    await startLanguage();
    renderInPage(<AppRoot />);
    await screen.findByText("Получить код");
    act(() => setLanguagePreference("en"));
    expect(await screen.findByText("Get code")).toBeInTheDocument();
    expect(document.documentElement.lang).toBe("en");
    expect(fake.argsOf("set_ui_locale").at(-1)).toEqual({ locale: "en" });
  });

  it("a new task opens the sidebar the first time a second chat exists, and back returns to the first", async () => {
    core({ restore: MEMBER });
    renderInPage(<AppRoot />);
    await screen.findByText("С чего начнём?");
    expect(document.querySelector(".desktop-shell.sidebar-collapsed")).not.toBeNull();
    fireEvent.keyDown(window, { key: "n", code: "KeyN", ctrlKey: true });
    await waitFor(() => expect(document.querySelector(".desktop-shell.sidebar-collapsed")).toBeNull());
    expect(document.querySelectorAll(".chat-list-item")).toHaveLength(2);
    const second = document.querySelector(".chat-list-item.active");
    fireEvent.keyDown(window, { key: "ArrowLeft", altKey: true });
    await waitFor(() => expect(document.querySelector(".chat-list-item.active")).not.toBe(second));
  });
});

describe("update banner", () => {
  it("offers the download as a link to its https address", async () => {
    core({ restore: MEMBER });
    const downloads = {
      linux: "https://nivora.example/download/linux",
      "linux-x86_64": "https://nivora.example/download/linux",
      "windows-x86_64": "https://nivora.example/download/windows",
    };
    fake.serveBackend([
      ...PAGE_ROUTES,
      { method: "GET", path: "/config", body: { latestAppVersion: "9.9.9", downloads } },
      { method: "GET", path: "/me", body: { legal: { accepted: true } } },
    ]);
    renderInPage(<AppRoot />);
    const download = (await screen.findByText("Скачать")).closest("a");
    expect(download?.getAttribute("href")).toMatch(/^https:\/\/nivora\.example\/download\//);
    expect(download).toHaveAttribute("target", "_blank");
  });
});

describe("first run", () => {
  it("the terms links open the product site's pages; accepting posts the versions and asks for computer access", async () => {
    localStorage.removeItem("nivora-computer-consent-decision-v1");
    const legal = { accepted: false, terms_version: "3", privacy_version: "2" };
    core({ restore: MEMBER });
    fake.serveBackend([
      ...PAGE_ROUTES,
      { method: "GET", path: "/me", body: { legal } },
      { method: "POST", path: "/me/legal-acceptance", answer: (body) => ({ legal: { ...legal, ...(body as object), accepted: true } }) },
    ]);
    renderInPage(<AppRoot />);
    // Plain links to the product site: the shell opens a followed link in the user's browser, no command involved.
    const terms = (await screen.findByText("Условия использования")).closest("a");
    const privacy = screen.getByText("Политику обработки персональных данных").closest("a");
    expect(terms).toHaveAttribute("href", "https://nivora.example/terms.html");
    expect(privacy).toHaveAttribute("href", "https://nivora.example/privacy.html");
    for (const link of [terms, privacy]) expect(link).toHaveAttribute("target", "_blank");
    const calls = fake.calls.length;
    terms!.addEventListener("click", (event) => event.preventDefault()); // the test page has no browser to open
    fireEvent.click(terms!);
    expect(fake.calls.slice(calls).map((call) => call.cmd)).toEqual([]);
    expect(screen.getByText("редакция 3 · 2", { exact: false })).toBeInTheDocument();

    fireEvent.click(screen.getByRole("button", { name: "Начать" }));
    expect(await screen.findByText("Разрешите мне работать на компьютере")).toBeInTheDocument();
    const accepted = fake.argsOf("api_request").find((args) => args?.path === "/me/legal-acceptance");
    expect(accepted?.method).toBe("POST");
    expect(accepted?.body).toMatchObject({ terms_version: "3", privacy_version: "2" });
  });
});
