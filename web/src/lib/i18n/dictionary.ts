// The interface dictionaries: the Russian one defines the tree of keys and the English one must match it exactly.
import { ru } from "./ru";
import { en } from "./en";
import { currentLanguage, type Language } from "./language";

/** The shape of a dictionary; the English dictionary is declared with this type, so keys cannot drift. */
export type Dictionary = typeof ru;

const DICTIONARIES: Record<Language, Dictionary> = { ru, en };

export function dictionaryFor(language: Language): Dictionary {
  return DICTIONARIES[language];
}

export function currentDictionary(): Dictionary {
  return DICTIONARIES[currentLanguage()];
}
