// Helpers shared by the placeholder pages: element lookup and the line naming the shell window.
import { listen, windowLabel } from "../lib/ipc";

export function elementById(id: string): HTMLElement {
  const found = document.getElementById(id);
  if (found === null) throw new Error(`page element #${id} is missing`);
  return found;
}

/** Writes which shell window shows this page, or that the page runs outside the application. */
export function showWindowLabel(target: HTMLElement): void {
  const label = windowLabel();
  target.textContent = label === null ? "Страница открыта вне приложения: команды ядра недоступны." : `Окно оболочки: ${label}.`;
}

declare global {
  interface Window {
    /** Set by the shell before the page's scripts: whether a compositor blends this window with the desktop. */
    __NIVORA_COMPOSITED__?: boolean;
  }
}

/**
 * Marks the root element with `data-composited` ("true" or "false") and follows the shell's
 * `nivora://compositor` event. Without a compositor a transparent pixel shows black, so the small
 * windows draw their visible parts opaque (their style sheets read the mark); the shell cuts the
 * window to those parts.
 */
export function followCompositing(root: HTMLElement = document.documentElement): () => void {
  const apply = (composited: boolean) => {
    root.dataset.composited = composited ? "true" : "false";
  };
  apply(window.__NIVORA_COMPOSITED__ !== false);
  return listen("nivora://compositor", (payload) => {
    if (payload !== null && typeof payload === "object" && typeof (payload as { composited?: unknown }).composited === "boolean") {
      apply((payload as { composited: boolean }).composited);
    }
  });
}
