// A first screen's tooltip that comes after the first frame, around a control that is also a menu's target.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { ActionIcon, MantineProvider, Menu } from "@mantine/core";
import { renderInPage } from "../../common/render";
import { DeferredTooltip } from "./DeferredTooltip";
import { holdFirstFrame } from "./first-frame-held";

const drawFirstFrame = holdFirstFrame();
afterEach(cleanup);

function attachMenu(onOwnClick: () => void, onMenu: (opened: boolean) => void) {
  return renderInPage(
    <>
      <Menu onChange={onMenu}>
        <Menu.Target>
          <DeferredTooltip label="Прикрепить">
            <ActionIcon aria-label="Прикрепить" className="attach" onPointerDown={onOwnClick}>
              +
            </ActionIcon>
          </DeferredTooltip>
        </Menu.Target>
        <Menu.Dropdown>
          <Menu.Item>Добавить файл</Menu.Item>
        </Menu.Dropdown>
      </Menu>
      <DeferredTooltip label="Настройки">
        <ActionIcon aria-label="Настройки">⚙</ActionIcon>
      </DeferredTooltip>
    </>,
  );
}

it("a menu's control works before its tooltip comes, and all tooltips of the screen come after its first frame", async () => {
  const own = vi.fn();
  const menu = vi.fn();
  attachMenu(own, menu);
  const before = await screen.findByRole("button", { name: "Прикрепить" });
  const settings = screen.getByRole("button", { name: "Настройки" });
  expect(before).toHaveClass("attach");
  fireEvent.pointerDown(before);
  expect(own).toHaveBeenCalledTimes(1);
  // The menu's target hands its handler on to the control: a click opens the menu and the next closes it.
  fireEvent.click(before);
  fireEvent.click(before);
  expect(menu.mock.calls).toEqual([[true], [false]]);

  await drawFirstFrame();
  await waitFor(() => expect(before.isConnected).toBe(false));
  expect(settings.isConnected).toBe(false);
  const attach = screen.getByRole("button", { name: "Прикрепить" });
  fireEvent.mouseEnter(attach);
  fireEvent.mouseMove(attach);
  expect(await screen.findByText("Прикрепить", { selector: ".mantine-Tooltip-tooltip" })).toBeInTheDocument();
  fireEvent.click(attach);
  expect(menu.mock.calls).toEqual([[true], [false], [true]]);
});

it("a control that comes after the first frame has its tooltip at once", async () => {
  const screenWith = (stop: boolean) => (
    <MantineProvider>
      <DeferredTooltip label="Настройки">
        <ActionIcon aria-label="Настройки">⚙</ActionIcon>
      </DeferredTooltip>
      {stop && (
        <DeferredTooltip label="Остановить">
          <ActionIcon aria-label="Остановить">■</ActionIcon>
        </DeferredTooltip>
      )}
    </MantineProvider>
  );
  const { rerender } = render(screenWith(false));
  await drawFirstFrame();
  rerender(screenWith(true));
  const stop = await screen.findByRole("button", { name: "Остановить" });
  fireEvent.mouseEnter(stop);
  fireEvent.mouseMove(stop);
  expect(await screen.findByText("Остановить", { selector: ".mantine-Tooltip-tooltip" })).toBeInTheDocument();
  expect(stop.isConnected).toBe(true);
});

it("a shown tooltip goes when the window is resized under a still pointer (maximised, restored), and comes again on the next hover", async () => {
  render(
    <MantineProvider>
      <DeferredTooltip label="Развернуть">
        <ActionIcon aria-label="Развернуть">□</ActionIcon>
      </DeferredTooltip>
    </MantineProvider>,
  );
  await drawFirstFrame();
  const control = await screen.findByRole("button", { name: "Развернуть" });
  fireEvent.mouseEnter(control);
  fireEvent.mouseMove(control);
  expect(await screen.findByText("Развернуть", { selector: ".mantine-Tooltip-tooltip" })).toBeInTheDocument();
  fireEvent(window, new Event("resize"));
  await waitFor(() => expect(screen.queryByText("Развернуть", { selector: ".mantine-Tooltip-tooltip" })).toBeNull());
  fireEvent.mouseLeave(control);
  fireEvent.pointerEnter(control);
  fireEvent.mouseEnter(control);
  fireEvent.mouseMove(control);
  expect(await screen.findByText("Развернуть", { selector: ".mantine-Tooltip-tooltip" })).toBeInTheDocument();
});
