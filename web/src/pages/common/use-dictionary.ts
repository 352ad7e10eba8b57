// React access to the interface dictionary: components read texts at render time and render again on a language change.
import { useSyncExternalStore } from "react";
import { currentDictionary, type Dictionary } from "../../lib/i18n/dictionary";
import { currentLanguage, subscribeLanguage, type Language } from "../../lib/i18n/language";

export function useDictionary(): Dictionary {
  return useSyncExternalStore(subscribeLanguage, currentDictionary);
}

export function useLanguage(): Language {
  return useSyncExternalStore(subscribeLanguage, currentLanguage);
}
