// The page start's preload of the chat history: the core's chat store, raced against 3000 ms, merged with the local copy.
// The disk answers first with every chat's head (title, dates, no messages), so the sidebar is there at once;
// the messages follow in the background, the shown chat's first.
import { chatStoreHeads, chatStoreIndex, chatStoreRead, chatStoreWrite, sessionPrune, traceUiNote } from "../../../lib/wrappers";
import { readStored, removeStored } from "../../../lib/storage";
import { ACTIVE_CHAT_KEY, ChatStore, CHATS_KEY, mergeLoaded, readLocalCopy, type ChatStoreOptions } from "./chats";

export const PRELOAD_MS = 3000;
const BODIES_DELAY_MS = 1500;
const BODIES_BATCH = 100;

/** The disk's chats without their messages, or null when the disk did not answer in time or failed. */
export async function loadFromDisk(timeoutMs = PRELOAD_MS): Promise<unknown[] | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), timeoutMs);
  });
  try {
    const answer = await Promise.race([chatStoreHeads().then((value) => (Array.isArray(value) ? value : [])), timeout]);
    if (answer === null) console.warn("Chat history could not be read from disk");
    return answer;
  } catch {
    console.warn("Chat history could not be read from disk");
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** The chat store of this page: the disk's chats merged with the local copy, saving back to the disk when it answered. */
export async function preloadChats(options: Omit<ChatStoreOptions, "disk"> = {}): Promise<ChatStore> {
  // The chat shown last is asked for beside the heads, so the first screen waits for the two together rather
  // than one after the other; its answer serves the store's first read of that chat.
  const shown = readStored(ACTIVE_CHAT_KEY);
  let early: { id: string; answer: Promise<unknown> } | null = shown === null ? null : { id: shown, answer: chatStoreRead([shown]) };
  early?.answer.catch(() => undefined);
  const read = (ids: string[]): Promise<unknown> => {
    const taken = early;
    early = null;
    return taken !== null && ids.length === 1 && ids[0] === taken.id ? taken.answer : chatStoreRead(ids);
  };
  const disk = await loadFromDisk();
  const now = options.now?.() ?? new Date();
  const loaded = mergeLoaded(disk, readLocalCopy(), now, true);
  if (loaded.dropLocal) removeStored(CHATS_KEY);
  performance.mark?.("nivora:chats-preloaded");
  const store = new ChatStore(loaded.chats, {
    ...options,
    disk: loaded.diskInUse ? { write: chatStoreWrite, index: chatStoreIndex } : null,
    bodies: loaded.diskInUse ? read : null,
    pending: loaded.pending,
    report: options.report ?? ((kind, message) => traceUiNote(`chat:storage ${kind}: ${message}`)),
  });
  // The shown chat comes whole before the first render (its read is asked for first, so that the list below
  // is made while the disk answers); the others follow once the window has drawn its first screens.
  const shownRead = store.ensureLoaded(store.activeChatId);
  // The session logs of chats that are gone are not needed any more. The list is taken now, before anything
  // can start a task: a tidying that ran later would delete the log a task began meanwhile for a chat the
  // list leaves out (the engine's own chats of the test hook, for one).
  if (loaded.diskInUse) void sessionPrune(store.getSnapshot().chats.map((chat) => chat.id));
  await shownRead;
  setTimeout(() => void store.loadBodies(BODIES_BATCH), BODIES_DELAY_MS);
  return store;
}
