// Global keyboard shortcuts of the main window: the key mapping, its labels and when shortcuts are ignored.

export type ShortcutAction = "search" | "new_task" | "back" | "forward";

/** The fields of a key event the mapping reads. */
export interface ShortcutKey {
  key: string;
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// Typed letters stand in for the physical key when the event carries no code, so the Russian layout works too.
const LETTERS: Record<string, "K" | "N"> = { k: "K", л: "K", n: "N", т: "N" };

function physicalLetter(event: ShortcutKey): "K" | "N" | null {
  if (event.code) {
    if (event.code === "KeyK") return "K";
    if (event.code === "KeyN") return "N";
    return null;
  }
  return LETTERS[event.key.toLowerCase()] ?? null;
}

export function shortcutAction(event: ShortcutKey): ShortcutAction | null {
  if (event.ctrlKey && !event.altKey && !event.shiftKey && !event.metaKey) {
    const letter = physicalLetter(event);
    if (letter === "K") return "search";
    if (letter === "N") return "new_task";
    return null;
  }
  if (event.altKey && !event.ctrlKey && !event.shiftKey && !event.metaKey) {
    if (event.key === "ArrowLeft") return "back";
    if (event.key === "ArrowRight") return "forward";
  }
  return null;
}

const LABELS: Record<ShortcutAction, string> = { search: "Ctrl+K", new_task: "Ctrl+N", back: "Alt+←", forward: "Alt+→" };
const ARIA: Record<ShortcutAction, string> = {
  search: "Control+K",
  new_task: "Control+N",
  back: "Alt+ArrowLeft",
  forward: "Alt+ArrowRight",
};

export const shortcutLabel = (action: ShortcutAction) => LABELS[action];
export const shortcutAria = (action: ShortcutAction) => ARIA[action];

/** Modal dialogs of the page, as the shortcut rule counts them. */
export const MODAL_SELECTOR = '[role="dialog"][aria-modal="true"]';

/** Shortcuts wait while an app dialog is open, or while more modals are open than the search dialog alone. */
export function shortcutsBlocked(dialogOpen: boolean, modalCount: number, searchOpen: boolean): boolean {
  return dialogOpen || modalCount > (searchOpen ? 1 : 0);
}
