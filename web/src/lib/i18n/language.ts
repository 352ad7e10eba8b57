// Choice of the interface language: the stored preference, the system language, the backend's switch for English.
import { emit, invoke, isDesktop, listen } from "../ipc";
import { readStored, readStoredJson, STORAGE_KEYS, storedKeys, writeStored } from "../storage";
import { loadDictionary, loadedDictionary } from "./dictionaries";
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
// The first evaluation is always applied and reported, also when it keeps the initial language.
let applyDue = false;
let evaluated = false;
// A language whose dictionary is loading: it is shown once its texts are here.
let awaited: Language | null = null;
const readyWaiters: (() => void)[] = [];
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
  if (force) applyDue = true;
  const next = effectiveLanguage(state.preference, state.system, state.englishAllowed);
  if (loadedDictionary(next) === undefined) {
    // The language shown stays until the wanted one's texts are here; then the latest wish applies.
    if (awaited !== next) {
      awaited = next;
      loadDictionary(next).then(
        () => {
          if (awaited === next) awaited = null;
          reevaluate();
        },
        (error: unknown) => {
          if (awaited === next) awaited = null;
          console.warn(`the ${next} interface dictionary did not load`, error);
          settle();
        },
      );
    }
    return;
  }
  awaited = null;
  if (next !== state.current || applyDue) {
    applyDue = false;
    state.current = next;
    if (typeof document !== "undefined") document.documentElement.lang = next;
    for (const listener of [...subscribers]) listener();
    // The console of the app's pages reaches the native trace.
    reporter?.(next);
  }
  settle();
}

function settle(): void {
  if (!evaluated || awaited !== null) return;
  for (const resolve of readyWaiters.splice(0)) resolve();
}

/**
 * Resolves once the page's language is decided and shown with its own dictionary: a page whose first
 * screen should not change its language right after it is drawn waits for this.
 */
export function languageReady(): Promise<void> {
  if (evaluated && awaited === null) return Promise.resolve();
  return new Promise((resolve) => readyWaiters.push(resolve));
}

/**
 * Starts the module for this page: preference, system language from the web view, then the core's
 * own report of the system language, and the other windows' changes.
 */
export async function startLanguage(): Promise<void> {
  state.preference = readPreference();
  state.system = languageFromTags(typeof navigator === "undefined" ? [] : (navigator.languages ?? [navigator.language]));
  state.englishAllowed = englishAllowedByStoredConfig();
  stopListening?.();
  stopListening = listen<unknown>(LOCALE_CHANGED_EVENT, (payload) => {
    if (!isPreference(payload)) return;
    state.preference = payload;
    reevaluate();
  });
  // In the shell the core knows the system language better than the web view: when the choice follows
  // the system, the language is decided on the core's answer, not shown (and loaded) on a guess first.
  const followsSystem = effectiveLanguage(state.preference, "ru", state.englishAllowed) !== effectiveLanguage(state.preference, "en", state.englishAllowed);
  const askCore = isDesktop();
  if (!askCore || !followsSystem) {
    evaluated = true;
    reevaluate(true);
  }
  if (!askCore) return;
  try {
    const tag = await invoke<string | null>("system_locale", {});
    if (typeof tag === "string" && tag.trim() !== "") state.system = languageFromTags([tag]);
  } catch {
    // The web view's languages stand.
  }
  const first = !evaluated;
  evaluated = true;
  reevaluate(first);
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
  applyDue = false;
  evaluated = false;
  awaited = null;
  readyWaiters.splice(0);
}
