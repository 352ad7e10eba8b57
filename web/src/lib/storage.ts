// Local storage of the pages: every key begins "nivora-"; unreadable values count as absent and write failures are ignored.

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    // Some embeddings throw on the mere access to localStorage.
    return null;
  }
}

/** The stored text, or null when absent or unreadable. */
export function readStored(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The stored JSON value, or null; an unreadable value is removed so it is not read again. */
export function readStoredJson<T>(key: string): T | null {
  const text = readStored(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as T;
  } catch {
    removeStored(key);
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    // Quota or privacy mode: the page keeps working with what it has in memory.
  }
}

export function writeStoredJson(key: string, value: unknown): void {
  writeStored(key, JSON.stringify(value));
}

export function removeStored(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    // Ignored like every other write failure.
  }
}

/** The stored keys, or null when the storage cannot be listed. */
export function storedKeys(): string[] | null {
  try {
    const storage = store();
    if (storage === null) return null;
    const keys: string[] = [];
    for (let index = 0; index < storage.length; index += 1) {
      const key = storage.key(index);
      if (key !== null) keys.push(key);
    }
    return keys;
  } catch {
    return null;
  }
}

/** Every key the front end stores, in one place so that no two screens pick the same name. */
export const STORAGE_KEYS = {
  theme: "nivora-theme",
  locale: "nivora-locale",
  interfaceZoom: "nivora-interface-zoom",
  sidebar: "nivora-sidebar",
  sidebarWidth: "nivora-sidebar-width",
  browserWidth: "nivora-browser-width",
  remoteConfig: "nivora-remote-config",
  lastAccount: "nivora-last-account",
  accountOffer: "nivora-account-offer",
  onboarding: "nivora-onboarding-v1",
  starterWorkspace: "nivora-starter-workspace",
  remoteKeepAwake: "nivora-remote-keep-awake",
  remoteHandled: "nivora-remote-handled",
  appHint: "nivora-app-hint",
  autoUpdateFailed: "nivora-auto-update-failed",
} as const;
