// Helpers shared by the placeholder pages: element lookup and the line naming the shell window.
import { windowLabel } from "../lib/ipc";

export function elementById(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (found === null) throw new Error(`page element #${id} is missing`);
  return found;
}

/** Writes which shell window shows this page, or that the page runs outside the application. */
export function showWindowLabel(target: HTMLElement): void {
  const label = windowLabel();
  target.textContent =
    label === null ? "Страница открыта вне приложения: команды ядра недоступны." : `Окно оболочки: ${label}.`;
}
