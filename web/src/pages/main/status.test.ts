// Tests of the main window's status line against a scripted bridge.
import { afterEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import { showStatus } from "./status";

let uninstall: (() => void) | undefined;
afterEach(() => {
  uninstall?.();
  uninstall = undefined;
});

describe("main window status line", () => {
  const cases: { name: string; fake: FakeIpc | null; profile: string | undefined; state: string; text: string }[] = [
    {
      name: "the core's false answer",
      fake: new FakeIpc("main").reply("app_launched_by_autostart", false),
      profile: "desktop",
      state: "ready",
      text: "Профиль запуска: desktop. Запущено автозапуском: нет.",
    },
    {
      name: "the core's true answer",
      fake: new FakeIpc("main").reply("app_launched_by_autostart", true),
      profile: "desktop",
      state: "ready",
      text: "Профиль запуска: desktop. Запущено автозапуском: да.",
    },
    {
      name: "a refusal",
      fake: new FakeIpc("main").fail("app_launched_by_autostart", "Command app_launched_by_autostart not found"),
      profile: undefined,
      state: "failed",
      text: "Профиль запуска: не задан. Ядро не ответило на app_launched_by_autostart: Command app_launched_by_autostart not found",
    },
    {
      name: "no shell",
      fake: null,
      profile: undefined,
      state: "failed",
      text: "Профиль запуска: не задан. Ядро не ответило на app_launched_by_autostart: НИВОРА работает только в desktop-приложении. (not_desktop)",
    },
  ];

  it.each(cases)("shows $name", async ({ fake, profile, state, text }) => {
    if (fake !== null) uninstall = installFakeIpc(fake);
    const line = document.createElement("p");
    await showStatus(line, profile);
    expect(line.dataset.state).toBe(state);
    expect(line.textContent).toBe(text);
    if (fake !== null) expect(fake.calls).toEqual([{ cmd: "app_launched_by_autostart", args: {} }]);
  });

  it("says it is waiting while the core has not answered", () => {
    const fake = new FakeIpc("main");
    fake.invoke = () => new Promise(() => {});
    uninstall = installFakeIpc(fake);
    const line = document.createElement("p");
    void showStatus(line, "desktop");
    expect(line.textContent).toBe("Профиль запуска: desktop. Запрос к ядру…");
    expect(line.dataset.state).toBeUndefined();
  });
});
