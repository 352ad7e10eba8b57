// What every section page uses beside its frame: drawing again when its store changes, the sync cadence, the
// section's own conversation among the chats, and the time new records are marked from.
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import type { VaultSync } from "../../../lib/vault/sync";
import type { Chat } from "../chat/chats";
import type { SectionId } from "./stores";

export const SYNC_EVERY_MS = 60_000;

/** Re-renders when the store changes; the number is the store's version. */
export function useVault(store: VaultSync | null): number {
  return useSyncExternalStore(
    useCallback((listener: () => void) => (store === null ? () => undefined : store.subscribe(listener)), [store]),
    () => store?.version ?? -1,
  );
}

/** Syncs on opening, every minute and when the window gets focus. */
export function useSyncCadence(store: VaultSync | null, onOpen?: () => Promise<void>): void {
  useEffect(() => {
    if (store === null) return;
    const sync = () => void store.sync().catch(() => undefined);
    void store
      .load()
      .then(() => (onOpen !== undefined ? onOpen() : store.sync()))
      .catch(() => undefined);
    const timer = setInterval(sync, SYNC_EVERY_MS);
    window.addEventListener("focus", sync);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", sync);
    };
  }, [store]);
}

/** The section's conversation: the most recently updated chat of the section. */
export function sectionChat(chats: readonly Chat[], section: SectionId): Chat | undefined {
  return chats.filter((chat) => chat.section === section).sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : -1))[0];
}

/** The time of the first opening, replaced by the closing time whenever the page closes. */
export function useSeenSince(key: string): number {
  const [since] = useState(() => {
    const stored = Number(globalThis.localStorage?.getItem(key));
    if (Number.isFinite(stored) && stored > 0) return stored;
    const now = Date.now();
    try {
      globalThis.localStorage?.setItem(key, String(now));
    } catch {
      // The mark of new records then covers this opening only.
    }
    return now;
  });
  useEffect(
    () => () => {
      try {
        globalThis.localStorage?.setItem(key, String(Date.now()));
      } catch {
        // Ignored like other storage failures.
      }
    },
    [key],
  );
  return since;
}
