// The Russian texts only the agent engine reads load apart from the dictionary every page parses before
// its first screen: the engine's loader waits for them, and the dictionary reads them through getters.
// English is loaded whole when it is wanted, so only the Russian ones are split off.
import type { later } from "./ru/later";

export type LaterTexts = typeof later;

let loaded: LaterTexts | null = null;
let loading: Promise<LaterTexts> | null = null;

/** Loads the engine's Russian texts once; a failed load may be tried again. */
export function loadLaterTexts(): Promise<LaterTexts> {
  if (loaded !== null) return Promise.resolve(loaded);
  return (loading ??= import("./ru/later").then(
    (module) => (loaded = module.later),
    (error: unknown) => {
      loading = null;
      throw error;
    },
  ));
}

/** The engine's Russian texts; reading them before `loadLaterTexts` resolved is a fault of the caller. */
export function laterTexts(): LaterTexts {
  if (loaded === null) throw new Error("the engine's Russian texts are read before they loaded (loadLaterTexts)");
  return loaded;
}
