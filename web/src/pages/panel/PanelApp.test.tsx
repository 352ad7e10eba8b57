import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import { IDLE_VIEW, type PanelState } from "../../lib/panel-protocol";
import { PanelApp } from "./PanelApp";

const acting = { ...IDLE_VIEW, status: "acting" as const, capsuleLabel: "Работаю", taskText: "Собери отчёт", currentStage: "Читаю файл" };
const running: PanelState = {
  taskViews: { c1: { taskId: "t1", view: acting } },
  view: acting,
  taskId: "t1",
  chatId: "c1",
  tasks: [],
  overview: { active: 1, attention: 0 },
  context: null,
  voice: { enabled: false, sampleRate: 16000 },
  blockedReason: null,
  update: null,
};

describe("floating panel page", () => {
  let fake: FakeIpc;
  let uninstall: () => void;
  beforeEach(() => {
    fake = new FakeIpc("floating-panel")
      .reply("panel_launch_state", { boot: false })
      .reply("panel_popover_side", { side: "above", pinRight: true })
      .reply("panel_get_prefs", { showInCapture: false, positions: {} })
      .reply("panel_menu_close", null)
      .reply("panel_menu_open", { above: true, pinRight: true })
      .reply("panel_resize", null)
      .reply("panel_set_activatable", null)
      .reply("panel_boot_done", null)
      .reply("panel_show_main", null)
      .reply("panel_exit", null)
      .reply("context_snapshot", { trigger: "submit" });
    uninstall = installFakeIpc(fake);
  });
  afterEach(() => {
    cleanup();
    uninstall();
  });

  it("announces itself to the main window and draws the published task", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.emitted.some((e) => e.label === "main" && e.event === "panel://ready")).toBe(true));
    act(() => fake.deliver("panel://state", running));
    expect(await screen.findByText("Работаю")).toBeInTheDocument();
  });

  it("sends a typed request as an intent and clears it on the receipt", async () => {
    render(<PanelApp />);
    const capsule = await screen.findByRole("button", { name: "Панель НИВОРЫ" });
    fireEvent.click(capsule);
    const field = await screen.findByRole("textbox", { name: "Текст задачи" });
    fireEvent.change(field, { target: { value: "  Сравни два договора " } });
    fireEvent.submit(field.closest("form") as HTMLFormElement);
    await waitFor(() => expect(fake.emitted.some((e) => e.event === "panel://intent")).toBe(true));
    const intent = fake.emitted.find((e) => e.event === "panel://intent")?.payload as { kind: string; id: string; text: string; chatId: null };
    expect(intent).toMatchObject({ kind: "submit", text: "Сравни два договора", chatId: null, source: "text" });
    // A second send while the first waits for its receipt does nothing.
    fireEvent.submit(field.closest("form") as HTMLFormElement);
    expect(fake.emitted.filter((e) => e.event === "panel://intent")).toHaveLength(1);
    act(() => fake.deliver("panel://receipt", { id: intent.id, status: "accepted", chatId: "c9" }));
    await waitFor(() => expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe(""));
  });

  it("takes the launch decision and falls back to the main window when it was already decided", async () => {
    fake.fail("panel_boot_done", "запуск уже решён главным окном");
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://launch")).toBe(1));
    act(() => fake.deliver("panel://launch", { surface: "capsule" }));
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
  });

  it("quits from the menu's exit item", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel-menu://action")).toBe(1));
    act(() => fake.deliver("panel-menu://action", { kind: "exit" }));
    await waitFor(() => expect(fake.argsOf("panel_exit")).toHaveLength(1));
  });

  it("fills the field from a suggestion for the foreground window and installs a ready update", async () => {
    render(<PanelApp />);
    const capsule = await screen.findByRole("button", { name: "Панель НИВОРЫ" });
    const idle: PanelState = { ...running, taskViews: {}, view: IDLE_VIEW, taskId: null, chatId: null, overview: { active: 0, attention: 0 } };
    act(() => fake.deliver("panel://state", { ...idle, context: { appName: "LibreOffice Calc", windowTitle: "итоги.xlsx" }, update: { version: "2.1.0", installing: false } }));
    expect(await screen.findByTestId("update-dot")).toBeInTheDocument();
    fireEvent.click(capsule);
    expect(await screen.findByTestId("context-chip")).toHaveTextContent("итоги.xlsx");
    fireEvent.click(screen.getByRole("button", { name: "Найди дубли в таблице" }));
    expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe("Найди дубли в таблице");
    expect(screen.queryByRole("group", { name: "Примеры задач" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Установить" }));
    expect(fake.emitted.filter((e) => e.event === "panel://intent").map((e) => e.payload)).toEqual([{ kind: "install-update" }]);
    act(() => fake.deliver("panel://state", { ...idle, update: { version: "2.1.0", installing: true } }));
    expect(await screen.findByRole("button", { name: "Установить" })).toBeDisabled();
    // A task that starts hides the notice and the dot.
    act(() => fake.deliver("panel://state", { ...running, update: { version: "2.1.0", installing: false } }));
    await waitFor(() => expect(screen.queryByTestId("update-notice")).toBeNull());
    expect(screen.queryByTestId("update-dot")).toBeNull();
  });
});
