// The main window's navigation: the chat or personal section shown, the back and forward history over
// both, a chat's deletion (which the history forgets), and the window's keyboard shortcuts.
import { useCallback, useEffect, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import type { Engine } from "../../../engine/contract";
import type { Dictionary } from "../../../lib/i18n/dictionary";
import { isDesktop } from "../../../lib/ipc";
import { MODAL_SELECTOR, shortcutAction, shortcutsBlocked } from "../../../lib/shortcuts";
import { readStored, STORAGE_KEYS } from "../../../lib/storage";
import { destroyBrowserPanel, sessionDelete } from "../../../lib/wrappers";
import type { Chat, ChatStore } from "../chat/chats";
import { viewOf, VIEW_PREFIX } from "../personal/PersonalShell";
import type { PersonalStores, SectionId } from "../personal/stores";
import { moveHistory, pruneHistory, pushHistory, type History, type Screen } from "./launch";
import { track } from "./telemetry";

/** What the navigation asks of the personal sections, which are made after it. */
export type PersonalLink = MutableRefObject<{ stores: PersonalStores | null; sectionExists: (section: SectionId) => boolean } | null>;

export interface NavigationScope {
  store: ChatStore;
  /** The visible chats. */
  chats: Chat[];
  activeChat: string;
  engine: Engine | undefined;
  personalRef: PersonalLink;
  dictionary: Dictionary;
  setNotice: Dispatch<SetStateAction<string | null>>;
  /** Asks before deleting a chat that holds something. */
  setConfirmDelete: Dispatch<SetStateAction<string | null>>;
}

export function useNavigation({ store, chats, activeChat, engine, personalRef, dictionary, setNotice, setConfirmDelete }: NavigationScope) {
  const setActiveChat = useCallback((id: string) => store.setActiveChatId(id), [store]);
  const [history, setHistory] = useState<History>(() => ({ entries: [store.activeChatId], index: 0 }));
  const [view, setView] = useState<SectionId | null>(null);
  const exists = useCallback(
    (entry: string) => {
      const section = viewOf(entry);
      return section !== null ? (personalRef.current?.sectionExists(section) ?? false) : chats.some((chat) => chat.id === entry);
    },
    [chats, personalRef],
  );

  const openChat = useCallback(
    (id: string) => {
      setActiveChat(id);
      setView(null);
      setHistory((current) => pushHistory(current, id));
    },
    [setActiveChat],
  );
  const openView = useCallback((section: SectionId) => {
    setView((shown) => {
      if (shown !== section) track(`${section}_screen_opened`);
      return section;
    });
    setHistory((current) => pushHistory(current, `${VIEW_PREFIX}${section}`));
  }, []);

  const createChat = useCallback(() => {
    const chat = store.newChat(readStored(STORAGE_KEYS.starterWorkspace) ?? undefined);
    openChat(chat.id);
  }, [openChat, store]);

  const deleteChat = (id: string, confirmed = false) => {
    if (engine?.chatBusy(id)) {
      setNotice(dictionary.chat.app.stopFirst);
      return;
    }
    const chat = store.getChat(id);
    if (!confirmed && chat !== undefined && (chat.messages.length > 0 || store.isPending(id))) {
      setConfirmDelete(id);
      return;
    }
    setConfirmDelete(null);
    setNotice(null);
    store.deleteChat(id);
    void sessionDelete(id);
    // The chat's browser goes with it.
    if (isDesktop()) void destroyBrowserPanel(id).catch(() => undefined);
    const next = store.visibleChats();
    const pruned = pruneHistory(history, (entry) => next.some((item) => item.id === entry));
    const target = id === activeChat ? (pruned.entries[pruned.index] ?? store.activeChatId) : activeChat;
    setHistory(pushHistory(pruned, target));
    setActiveChat(target);
  };

  const go = useCallback(
    (direction: -1 | 1) => {
      const moved = moveHistory(history, direction, exists);
      if (moved === null) return;
      setHistory(moved);
      const entry = moved.entries[moved.index];
      const section = viewOf(entry);
      if (section !== null) setView(section);
      else {
        setView(null);
        setActiveChat(entry);
      }
    },
    [history, exists, setActiveChat],
  );

  return {
    view,
    setView,
    openChat,
    openView,
    createChat,
    deleteChat,
    go,
    canGoBack: moveHistory(history, -1, exists) !== null,
    canGoForward: moveHistory(history, 1, exists) !== null,
  };
}

/** The shell's shortcuts: search (also while the search dialog is open), a new task, back and forward. */
export function useShortcuts({
  screen,
  searchOpen,
  setSearchOpen,
  createChat,
  go,
}: {
  screen: Screen;
  searchOpen: boolean;
  setSearchOpen: Dispatch<SetStateAction<boolean>>;
  createChat: () => void;
  go: (direction: -1 | 1) => void;
}) {
  useEffect(() => {
    if (screen !== "shell") return;
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing) return;
      const action = shortcutAction(event);
      if (action === null || (action !== "search" && shortcutsBlocked(false, document.querySelectorAll(MODAL_SELECTOR).length, searchOpen))) return;
      if (action === "search") {
        event.preventDefault();
        setSearchOpen((open) => !open);
        return;
      }
      if (searchOpen) return;
      event.preventDefault();
      if (action === "new_task") createChat();
      else go(action === "back" ? -1 : 1);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [screen, createChat, go, searchOpen, setSearchOpen]);
}
