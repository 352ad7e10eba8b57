// Draws the panel menu into its frame and wires the items to the panel.
import type { Dictionary } from "../../lib/i18n/dictionary";
import type { MenuActionKind, MenuState } from "./menu-model";

interface Item {
  kind: MenuActionKind;
  label: string;
  hint?: string;
  checked?: boolean;
}

export function menuItems(state: MenuState, d: Dictionary["panel"]["menu"]): Item[] {
  return [
    state.state.micMuted ? { kind: "mute", label: d.enableWake, hint: d.wakeWillListen } : { kind: "mute", label: d.disableMic, hint: d.wakeWillStop },
    {
      kind: "capture",
      label: d.showInCapture,
      hint: state.state.showInCapture ? d.captureVisible : d.captureHidden,
      checked: state.state.showInCapture,
    },
    { kind: "open-main", label: d.openTasks, hint: d.openTasksHint },
    { kind: "settings", label: d.settings },
    { kind: "hide", label: d.hide },
    { kind: "exit", label: d.exit },
  ];
}

/** Redraws the whole list (a new generation starts from scratch) and anchors the frame. */
export function drawMenu(frame: HTMLElement, state: MenuState, d: Dictionary["panel"]["menu"], choose: (kind: MenuActionKind) => void): void {
  frame.dataset.above = String(state.above);
  frame.dataset.pinRight = String(state.pinRight);
  frame.style.padding = state.above ? "10px 16px 8px" : "8px 16px 26px";
  const box = document.createElement("div");
  box.className = "menu-box";
  box.setAttribute("role", "menu");
  for (const item of menuItems(state, d)) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "menu-item";
    button.dataset.kind = item.kind;
    button.setAttribute("role", item.checked === undefined ? "menuitem" : "menuitemcheckbox");
    if (item.checked !== undefined) button.setAttribute("aria-checked", String(item.checked));
    const label = document.createElement("span");
    label.className = "menu-label";
    label.textContent = item.label;
    button.append(label);
    if (item.hint !== undefined) {
      const hint = document.createElement("span");
      hint.className = "menu-hint";
      hint.textContent = item.hint;
      button.append(hint);
    }
    button.addEventListener("click", () => choose(item.kind));
    box.append(button);
  }
  frame.replaceChildren(box);
}
