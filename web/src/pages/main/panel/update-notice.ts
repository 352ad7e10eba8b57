// The update the panel offers: the version that is staged and ready to install, and whether it is
// installing now. The update flow of the main window notes a staged version here; the panel's
// install-update intent marks it installing until the install fails (on success the app restarts).
export interface UpdateNotice {
  version: string;
  installing: boolean;
}

let notice: UpdateNotice | null = null;
const listeners = new Set<() => void>();

const set = (next: UpdateNotice | null) => {
  notice = next;
  for (const listener of listeners) listener();
};

export const updateNotice = (): UpdateNotice | null => notice;

/** A staged update is ready (null: none is). */
export const noteUpdateReady = (version: string | null) => set(version === null ? null : { version, installing: false });

export function noteUpdateInstalling(installing: boolean): void {
  if (notice !== null && notice.installing !== installing) set({ ...notice, installing });
}

export function subscribeUpdateNotice(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
