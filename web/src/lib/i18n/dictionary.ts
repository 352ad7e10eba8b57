// The interface dictionaries as the pages read them: the one of the language shown.
import { loadedDictionary, type Dictionary } from "./dictionaries";
import { ru } from "./ru";
import { currentLanguage, type Language } from "./language";

export type { Dictionary } from "./dictionaries";

/** A loaded language's dictionary; the language shown always has its own (see the language module). */
export function dictionaryFor(language: Language): Dictionary {
  return loadedDictionary(language) ?? ru;
}

export function currentDictionary(): Dictionary {
  return dictionaryFor(currentLanguage());
}
