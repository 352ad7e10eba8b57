import { describe, expect, it, vi } from "vitest";
import { dictionaryFor } from "../../lib/i18n/dictionary";
import { drawMenu } from "./menu-view";

describe("panel menu view", () => {
  it("draws the six items in order and reports the chosen kind", () => {
    const frame = document.createElement("div");
    const choose = vi.fn();
    const d = dictionaryFor("ru").panel.menu;
    drawMenu(frame, { generation: 1, above: false, pinRight: true, state: { micMuted: true, showInCapture: true } }, d, choose);
    const items = [...frame.querySelectorAll<HTMLButtonElement>(".menu-item")];
    expect(items.map((item) => item.dataset.kind)).toEqual(["mute", "capture", "open-main", "settings", "hide", "exit"]);
    expect(items[0].textContent).toContain(d.enableWake);
    expect(items[1].getAttribute("aria-checked")).toBe("true");
    expect(frame.style.padding).toBe("8px 16px 26px");
    items[5].click();
    expect(choose).toHaveBeenCalledWith("exit");
  });
});
