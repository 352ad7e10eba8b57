// The title bar's window chrome against the scripted command layer: controls, the drag region, the maximised state.
import { act, cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../../lib/fake-ipc";
import { renderInPage } from "../../common/render";
import { DRAG_THRESHOLD_PX, DragRegion, WindowControls } from "./WindowChrome";
import { holdFirstFrame } from "./first-frame-held";

let fake: FakeIpc;
let remove: () => void;

function chrome() {
  return renderInPage(
    <header className="app-header">
      <DragRegion>
        <span>НИВОРА</span>
        <button type="button">inside</button>
      </DragRegion>
      <WindowControls />
    </header>,
  );
}

function region(): HTMLElement {
  return document.querySelector<HTMLElement>("[data-nivora-drag-region]")!;
}

function operations(): string[] {
  return fake.calls.map((call) => call.cmd).filter((cmd) => cmd.startsWith("window.") && cmd !== "window.is_maximized");
}

beforeEach(() => {
  fake = new FakeIpc("main").reply("trace_note", null).reply("window.is_maximized", false);
  for (const operation of ["minimize", "toggle_maximize", "close", "start_dragging"] as const) fake.reply(`window.${operation}`, null);
  remove = installFakeIpc(fake);
});

afterEach(() => {
  cleanup();
  remove();
});

describe("window controls", () => {
  it.each([
    ["Свернуть", "window.minimize"],
    ["Развернуть", "window.toggle_maximize"],
    ["Закрыть", "window.close"],
  ])("%s runs %s on this window", async (label, operation) => {
    chrome();
    fireEvent.click(await screen.findByRole("button", { name: label }));
    await waitFor(() => expect(operations()).toEqual([operation]));
  });

  it("show restore while the window is maximised and follow its resizes", async () => {
    let maximized = true;
    fake.handle("window.is_maximized", () => maximized);
    chrome();
    expect(await screen.findByRole("button", { name: "Восстановить" })).toBeInTheDocument();
    maximized = false;
    act(() => void window.dispatchEvent(new Event("resize")));
    expect(await screen.findByRole("button", { name: "Развернуть" })).toBeInTheDocument();
  });

  it("a refused action is traced with its name", async () => {
    fake.fail("window.minimize", "window not found");
    chrome();
    fireEvent.click(await screen.findByRole("button", { name: "Свернуть" }));
    await waitFor(() =>
      expect(fake.argsOf("trace_note").map((args) => args?.message)).toContain("Не удалось выполнить действие окна: minimize: window not found"),
    );
  });

  it("are not drawn outside the shell, and the title does not drag there", () => {
    remove();
    chrome();
    expect(screen.queryByRole("group", { name: "Управление окном" })).toBeNull();
    expect(region()).toBeNull();
    expect(document.querySelector(".app-header-drag")).not.toBeNull();
  });
});

describe("window control tooltips", () => {
  const drawFirstFrame = holdFirstFrame();
  const hover = (button: HTMLElement) => {
    fireEvent.pointerEnter(button);
    fireEvent.mouseEnter(button);
    fireEvent.mouseMove(button);
  };
  const tooltip = (label: string) => screen.findByText(label, { selector: ".mantine-Tooltip-tooltip" });

  it("come once the first picture is drawn and show a control's label on hover", async () => {
    chrome();
    const before = await screen.findByRole("button", { name: "Закрыть" });
    await drawFirstFrame();
    const close = await screen.findByRole("button", { name: "Закрыть" });
    expect(close).not.toBe(before);
    hover(close);
    expect(await tooltip("Закрыть")).toBeInTheDocument();
  });

  it.each([
    ["a hover", (button: HTMLElement) => hover(button)],
    ["a focus", (button: HTMLElement) => act(() => button.focus())],
  ])("come at %s before the first picture, and a focused control keeps the focus", async (how, first) => {
    chrome();
    const before = await screen.findByRole("button", { name: "Свернуть" });
    await first(before);
    await waitFor(() => expect(before.isConnected).toBe(false));
    const minimize = screen.getByRole("button", { name: "Свернуть" });
    if (how === "a focus") expect(document.activeElement).toBe(minimize);
    await drawFirstFrame();
    hover(minimize);
    expect(await tooltip("Свернуть")).toBeInTheDocument();
  });
});

describe("drag region", () => {
  it("a press that moves past the threshold starts one move of the window", () => {
    chrome();
    fireEvent.mouseDown(region(), { button: 0, buttons: 1, screenX: 100, screenY: 100 });
    fireEvent.mouseMove(region(), { buttons: 1, screenX: 100 + DRAG_THRESHOLD_PX - 1, screenY: 100 });
    expect(operations()).toEqual([]);
    fireEvent.mouseMove(region(), { buttons: 1, screenX: 110, screenY: 104 });
    fireEvent.mouseMove(region(), { buttons: 1, screenX: 130, screenY: 110 });
    expect(operations()).toEqual(["window.start_dragging"]);
  });

  it("a double click toggles maximise and starts no move", () => {
    chrome();
    for (let click = 0; click < 2; click += 1) {
      fireEvent.mouseDown(region(), { button: 0, buttons: 1, screenX: 50, screenY: 10 });
      fireEvent.mouseUp(region(), { button: 0, screenX: 50, screenY: 10 });
    }
    fireEvent.doubleClick(region(), { button: 0 });
    expect(operations()).toEqual(["window.toggle_maximize"]);
  });

  it("presses and double clicks on a control inside it, or with another button, leave the window alone", () => {
    chrome();
    const inside = screen.getByRole("button", { name: "inside" });
    fireEvent.mouseDown(inside, { button: 0, buttons: 1, screenX: 10, screenY: 10 });
    fireEvent.mouseMove(inside, { buttons: 1, screenX: 60, screenY: 10 });
    fireEvent.doubleClick(inside, { button: 0 });
    fireEvent.mouseDown(region(), { button: 2, buttons: 2, screenX: 10, screenY: 10 });
    fireEvent.mouseMove(region(), { buttons: 2, screenX: 60, screenY: 10 });
    expect(operations()).toEqual([]);
  });
});
