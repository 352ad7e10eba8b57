// The loaded interface dictionaries. The Russian one defines the tree of keys and is part of every page;
// the English one is loaded when English is wanted, and the language module shows a language only once
// its dictionary is here, so every text read synchronously is in the language shown.
import { ru } from "./ru";
import type { Dictionary } from "./dictionary-type";
import type { Language } from "./language-types";

export type { Dictionary } from "./dictionary-type";

const loaded: Partial<Record<Language, Dictionary>> = { ru };
const loading: Partial<Record<Language, Promise<Dictionary>>> = {};

export function loadedDictionary(language: Language): Dictionary | undefined {
  return loaded[language];
}

/** Loads a language's dictionary once; a failed load may be tried again. */
export function loadDictionary(language: Language): Promise<Dictionary> {
  const ready = loaded[language];
  if (ready !== undefined) return Promise.resolve(ready);
  return (loading[language] ??= import("./en").then(
    ({ en }) => (loaded.en = en),
    (error: unknown) => {
      delete loading[language];
      throw error;
    },
  ));
}
