// The shape of a dictionary, apart from the modules that load them, so a dictionary can declare its type
// without importing the loader that imports it.
import type { ru } from "./ru";

/** The shape of a dictionary; the English dictionary is declared with this type, so keys cannot drift. */
export type Dictionary = typeof ru;
