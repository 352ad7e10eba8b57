// The update the panel offers: the version that is staged and ready to install, and whether it is
// installing now. The update flow of the main window notes it here and takes the panel's
// install-update intent through the installer it registers.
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

let installer: (() => void) | null = null;

/** The update flow installs what the panel (or the phone) asks for while it runs. */
export function setUpdateInstaller(install: (() => void) | null): void {
  installer = install;
}

/** The panel's or the phone's install request; false when no update flow runs to take it. */
export function requestUpdateInstall(): boolean {
  if (installer === null) return false;
  installer();
  return true;
}
