// Colour theme of the pages: stored choice, the root element's data-theme, and the event that carries it to other windows.
import { emit, isDesktop, listen } from "./ipc";
import { readStored, removeStored, STORAGE_KEYS, writeStored } from "./storage";

export type Theme = "light" | "dark" | "system";
export const THEME_CHANGED_EVENT = "nivora://theme-changed";

export function storedTheme(): Theme {
  const value = readStored(STORAGE_KEYS.theme);
  return value === "light" || value === "dark" ? value : "system";
}

let applied: Theme = "system";
const appliedListeners = new Set<() => void>();

/** Puts the theme on the root element; no attribute means follow the system. */
export function applyTheme(theme: Theme): void {
  if (theme === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
  applied = theme;
  for (const listener of [...appliedListeners]) listener();
}

/** The theme last applied to this page; the component library's colour scheme follows it. */
export function appliedTheme(): Theme {
  return applied;
}

export function subscribeAppliedTheme(listener: () => void): () => void {
  appliedListeners.add(listener);
  return () => appliedListeners.delete(listener);
}

/** The user's choice from the settings: stored, applied here, and sent to the other windows. */
export function setTheme(theme: Theme): void {
  if (theme === "system") removeStored(STORAGE_KEYS.theme);
  else writeStored(STORAGE_KEYS.theme, theme);
  applyTheme(theme);
  // The console of the app's pages reaches the native trace.
  if (isDesktop()) emit(THEME_CHANGED_EVENT, theme).catch((error: unknown) => console.warn("theme change not sent to the other windows", error));
}

/** For the panel pages: the stored theme at load, then every change made in the main window. */
export function followTheme(): () => void {
  applyTheme(storedTheme());
  return listen<unknown>(THEME_CHANGED_EVENT, (theme) => {
    if (theme === "light" || theme === "dark" || theme === "system") applyTheme(theme);
  });
}
