// Choice of the interface language: the stored preference, the system language, the backend's switch for English.
import { emit, invoke, isDesktop, listen } from "../ipc";
import { readStored, readStoredJson, STORAGE_KEYS, storedKeys, writeStored } from "../storage";
import type { Language, LanguagePreference } from "./language-types";

export type { Language, LanguagePreference } from "./language-types";

/** The event that carries a new preference to the other windows. */
export const LOCALE_CHANGED_EVENT = "nivora://locale-changed";

// Languages of the region whose speakers read Russian more easily than English.
const RUSSIAN_READERS = new Set(["ru", "uk", "be", "kk", "ky", "uz", "tg", "tk", "hy", "az"]);

/** The interface language for a list of language tags: the first one that decides wins; none gives English. */
export function languageFromTags(tags: readonly string[]): Language {
  for (const tag of tags) {
    const primary = tag.trim().toLowerCase().split(/[-_]/)[0];
    if (RUSSIAN_READERS.has(primary)) return "ru";
    if (primary === "en") return "en";
  }
  return "en";
}

function isPreference(value: unknown): value is LanguagePreference {
  return value === "ru" || value === "en" || value === "system";
}

/**
 * The stored preference. With none stored, an existing installation (other "nivora-" keys present)
 * keeps the Russian it always had and a fresh one follows the system; the choice is stored.
 */
export function readPreference(): LanguagePreference {
  const stored = readStored(STORAGE_KEYS.locale);
  if (isPreference(stored)) return stored;
  const keys = storedKeys();
  if (keys === null) return "system";
  const existing = keys.some((key) => key.startsWith("nivora-") && key !== STORAGE_KEYS.locale);
  const preference: LanguagePreference = existing ? "ru" : "system";
  writeStored(STORAGE_KEYS.locale, preference);
  return preference;
}

/** English is offered unless the cached backend configuration switches it off. */
export function englishAllowedByStoredConfig(): boolean {
  const stored = readStoredJson<{ config?: { features?: { uiEnglish?: unknown } } }>(STORAGE_KEYS.remoteConfig);
  return stored?.config?.features?.uiEnglish !== false;
}

export function effectiveLanguage(preference: LanguagePreference, system: Language, englishAllowed: boolean): Language {
  if (!englishAllowed) return "ru";
  return preference === "system" ? system : preference;
}

interface LanguageState {
  preference: LanguagePreference;
  system: Language;
  englishAllowed: boolean;
  current: Language;
}

const state: LanguageState = { preference: "system", system: "ru", englishAllowed: true, current: "ru" };
const subscribers = new Set<() => void>();
let stopListening: (() => void) | null = null;
// Who hears the effective language (the main window reports it to the core; the small windows
// follow the language without reporting it).
let reporter: ((language: Language) => void) | null = null;

/** Sets who hears every change of the effective language (also the first evaluation). */
export function setLanguageReporter(report: ((language: Language) => void) | null): void {
  reporter = report;
}

export function currentLanguage(): Language {
  return state.current;
}

export function languagePreference(): LanguagePreference {
  return state.preference;
}

export function englishAllowed(): boolean {
  return state.englishAllowed;
}

/** Calls `listener` after every change of the effective language; returns the unsubscribe function. */
export function subscribeLanguage(listener: () => void): () => void {
  subscribers.add(listener);
  return () => subscribers.delete(listener);
}

function reevaluate(force = false): void {
  const next = effectiveLanguage(state.preference, state.system, state.englishAllowed);
  if (next === state.current && !force) return;
  state.current = next;
  if (typeof document !== "undefined") document.documentElement.lang = next;
  for (const listener of [...subscribers]) listener();
  // The console of the app's pages reaches the native trace.
  reporter?.(next);
}

/**
 * Starts the module for this page: preference, system language from the web view, then the core's
 * own report of the system language, and the other windows' changes.
 */
export async function startLanguage(): Promise<void> {
  state.preference = readPreference();
  state.system = languageFromTags(typeof navigator === "undefined" ? [] : navigator.languages ?? [navigator.language]);
  state.englishAllowed = englishAllowedByStoredConfig();
  reevaluate(true);
  stopListening?.();
  stopListening = listen<unknown>(LOCALE_CHANGED_EVENT, (payload) => {
    if (!isPreference(payload)) return;
    state.preference = payload;
    reevaluate();
  });
  if (!isDesktop()) return;
  try {
    const tag = await invoke<string | null>("system_locale", {});
    if (typeof tag === "string" && tag.trim() !== "") {
      state.system = languageFromTags([tag]);
      reevaluate();
    }
  } catch {
    // The web view's languages stand.
  }
}

/** The user's choice: stored, applied here and sent to the other windows. */
export function setLanguagePreference(preference: LanguagePreference): void {
  state.preference = preference;
  writeStored(STORAGE_KEYS.locale, preference);
  reevaluate();
  emit(LOCALE_CHANGED_EVENT, preference).catch((error: unknown) => console.warn("language change not sent to the other windows", error));
}

/** The backend configuration's feature flags, handed over by the configuration loader. */
export function applyRemoteFeatures(features: Record<string, unknown> | undefined): void {
  state.englishAllowed = features?.uiEnglish !== false;
  reevaluate();
}

/** Back to the state before `startLanguage`, for tests. */
export function resetLanguageForTests(): void {
  stopListening?.();
  stopListening = null;
  Object.assign(state, { preference: "system", system: "ru", englishAllowed: true, current: "ru" });
  subscribers.clear();
}
