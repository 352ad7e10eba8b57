// The application version record: which version runs now, which ran before it and since when, as every
// task hands it to the engine (the model hears of a recent update).
import { readStoredJson, writeStoredJson } from "../../../lib/storage";

export const APP_VERSION_KEY = "nivora-app-version";

export interface AppVersionRecord {
  current: string;
  previous?: string;
  updatedAt?: string;
}

/** The record after a task start with `running`: a different version moves `current` to `previous`. */
export function noteAppVersion(running: string, now: Date): AppVersionRecord {
  const stored = readStoredJson<AppVersionRecord>(APP_VERSION_KEY);
  const known = stored !== null && typeof stored.current === "string" && stored.current !== "" ? stored : null;
  if (known !== null && known.current === running) return known;
  const next: AppVersionRecord = known === null ? { current: running } : { current: running, previous: known.current, updatedAt: now.toISOString() };
  writeStoredJson(APP_VERSION_KEY, next);
  return next;
}
