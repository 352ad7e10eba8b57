// The sidebar's chat list draws only the rows in view: at first as many as the window can hold, more once the
// list turns out taller (a resize observer reports it) or is scrolled.
import { act, cleanup, fireEvent } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { renderInPage } from "../../common/render";
import { OpenSettingsContext } from "../settings/open-settings";
import { CHAT_ROW_HEIGHT, DesktopShell, type DesktopShellProps } from "./DesktopShell";

const observed: { callback: ResizeObserverCallback; element: Element }[] = [];
class RecordingObserver {
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe(element: Element) {
    observed.push({ callback: this.callback, element });
  }
  unobserve() {}
  disconnect() {}
}

let remove: () => void;

beforeEach(() => {
  observed.length = 0;
  vi.stubGlobal("ResizeObserver", RecordingObserver);
  remove = installFakeIpc(new FakeIpc("main").reply("trace_note", null).reply("window.is_maximized", false));
});

afterEach(() => {
  cleanup();
  remove();
  vi.unstubAllGlobals();
});

const noop = () => undefined;
function shell(count: number) {
  const chats = Array.from({ length: count }, (_, index) => ({ id: `chat-${index}`, title: `Задача ${index}` }));
  const props: DesktopShellProps = {
    chats,
    activeChat: "chat-0",
    accountLabel: "Гость",
    sidebarCollapsed: false,
    sidebarWidth: null,
    banner: null,
    bannerActions: {},
    notice: null,
    onboarding: null,
    canGoBack: false,
    canGoForward: false,
    onToggleSidebar: noop,
    onSidebarWidth: noop,
    onNewChat: noop,
    onOpenChat: noop,
    onDeleteChat: noop,
    onBack: noop,
    onForward: noop,
    onOnboarding: noop,
  };
  renderInPage(<DesktopShell {...props} />);
  return document.querySelector<HTMLElement>(".chat-list")!;
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".chat-list-item")].map((row) => row.dataset.chatId);
const rowsFor = (top: number, height: number) => Math.ceil((top + height) / CHAT_ROW_HEIGHT) + 8 - Math.max(0, Math.floor(top / CHAT_ROW_HEIGHT) - 8);

describe("the sidebar's chat list", () => {
  it("draws at first every row a window-high list shows, without measuring the list", () => {
    let owner: object = HTMLElement.prototype;
    while (!Object.prototype.hasOwnProperty.call(owner, "clientHeight")) owner = Object.getPrototypeOf(owner) as object;
    const height = vi.spyOn(owner as HTMLElement, "clientHeight", "get");
    shell(1000);
    expect(rows()).toHaveLength(rowsFor(0, window.innerHeight));
    expect(rows()[0]).toBe("chat-0");
    expect(height).not.toHaveBeenCalled();
  });

  it("draws more rows once the list is reported taller than the window, and keeps them when it is reported shorter", () => {
    const list = shell(1000);
    expect(observed.map((entry) => entry.element)).toContain(list);
    const report = (height: number) => {
      Object.defineProperty(list, "clientHeight", { configurable: true, value: height });
      act(() => observed.forEach((entry) => entry.callback([], {} as ResizeObserver)));
    };
    report(window.innerHeight * 3);
    expect(rows()).toHaveLength(rowsFor(0, window.innerHeight * 3));
    report(200);
    expect(rows()).toHaveLength(rowsFor(0, window.innerHeight * 3));
  });

  it("follows the scroll position with the rows it draws", () => {
    const list = shell(1000);
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 600 });
    list.scrollTop = 500 * CHAT_ROW_HEIGHT;
    fireEvent.scroll(list);
    expect(rows()[0]).toBe(`chat-${500 - 8}`);
    expect(rows()).toHaveLength(rowsFor(500 * CHAT_ROW_HEIGHT, 600));
  });

  it("draws every chat of a short list", () => {
    shell(3);
    expect(rows()).toEqual(["chat-0", "chat-1", "chat-2"]);
  });
});

describe("the empty chat", () => {
  it("offers the intro question, which sends at once, and the starter grid, which fills the composer", () => {
    const intro = vi.fn();
    const starter = vi.fn();
    const props: DesktopShellProps = {
      chats: [{ id: "c", title: "Новая задача" }],
      activeChat: "c",
      accountLabel: "Гость",
      sidebarCollapsed: true,
      sidebarWidth: null,
      banner: null,
      bannerActions: {},
      notice: null,
      onboarding: null,
      canGoBack: false,
      canGoForward: false,
      onToggleSidebar: noop,
      onSidebarWidth: noop,
      onNewChat: noop,
      onOpenChat: noop,
      onDeleteChat: noop,
      onBack: noop,
      onForward: noop,
      onOnboarding: noop,
      onIntro: intro,
      onStarter: starter,
    };
    const view = renderInPage(<DesktopShell {...props} />);
    fireEvent.click(view.getByRole("button", { name: "Знакомство" }));
    expect(intro).toHaveBeenCalledWith("Расскажу о себе, чтобы ты лучше помогала");
    const cards = [...document.querySelectorAll<HTMLButtonElement>(".starter-grid .starter-card")];
    expect(cards.map((card) => card.querySelector("p")?.textContent)).toEqual(["Счета в таблицу", "Порядок в папке", "Данные с сайта"]);
    fireEvent.click(cards[1]);
    expect(starter).toHaveBeenCalledWith("Разложи файлы на рабочем столе по папкам по типу");
    expect(intro).toHaveBeenCalledTimes(1);
  });
});

describe("the onboarding's computer-access card", () => {
  const props: DesktopShellProps = {
    chats: [{ id: "c", title: "Новая задача" }],
    activeChat: "c",
    accountLabel: "Гость",
    sidebarCollapsed: true,
    sidebarWidth: null,
    banner: null,
    bannerActions: {},
    notice: null,
    onboarding: "access",
    canGoBack: false,
    canGoForward: false,
    onToggleSidebar: noop,
    onSidebarWidth: noop,
    onNewChat: noop,
    onOpenChat: noop,
    onDeleteChat: noop,
    onBack: noop,
    onForward: noop,
    onOnboarding: noop,
  };
  const fine = "Изменить решение можно в настройках, раздел «Компьютер».";

  it("links its fine print to the settings window's computer section", () => {
    const open = vi.fn();
    const view = renderInPage(
      <OpenSettingsContext.Provider value={open}>
        <DesktopShell {...props} />
      </OpenSettingsContext.Provider>,
    );
    expect(view.getByRole("region", { name: "Доступ к компьютеру" })).toHaveTextContent("Перед необратимыми действиями я спрошу.");
    fireEvent.click(view.getByRole("button", { name: fine }));
    expect(open).toHaveBeenCalledWith("computer");
  });

  it("keeps the fine print as text where no settings window can open", () => {
    const view = renderInPage(<DesktopShell {...props} />);
    expect(view.getByText(fine).closest("button")).toBeNull();
  });
});
