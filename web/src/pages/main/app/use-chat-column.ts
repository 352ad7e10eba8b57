// The chat column's facts of this render: why nothing can be sent, the chats with a task, the shown
// chat's cards, the voice settings, and the composer's send (a new task, or a steer of the running one).
import { useEffect, useMemo, type MutableRefObject } from "react";
import type { Engine } from "../../../engine/contract";
import type { Dictionary } from "../../../lib/i18n/dictionary";
import { readStored, STORAGE_KEYS } from "../../../lib/storage";
import { shownTitle, type Chat, type ChatStore } from "../chat/chats";
import type { Draft, Drafts } from "../chat/drafts";
import type { ChatTasks } from "../chat/tasks";
import type { SessionState } from "../session/session";
import type { WindowFacts } from "./use-chat-tasks";

export interface ChatColumnScope {
  state: SessionState;
  engine: Engine | undefined;
  store: ChatStore;
  chats: Chat[];
  activeChat: string;
  tasks: ChatTasks | null;
  drafts: Drafts;
  dictionary: Dictionary;
  /** The greeting is due: the tasks' first run. */
  onboarding: boolean;
  facts: MutableRefObject<WindowFacts>;
  /** Told when the blocked reason or the voice settings change: the floating panel draws them too. */
  windowStateListeners: MutableRefObject<Set<() => void>>;
}

export function useChatColumn({
  state,
  engine,
  store,
  chats,
  activeChat,
  tasks,
  drafts,
  dictionary,
  onboarding,
  facts,
  windowStateListeners,
}: ChatColumnScope) {
  const blocked = state.phase === "signed_in" ? state.blockedReason : state.signedOutReason === "offline" ? dictionary.chat.app.offlineComposer : null;
  facts.current.blocked = blocked;
  facts.current.onboarding = onboarding;
  facts.current.guest = state.session?.user.is_guest === true;
  const current = store.getChat(activeChat);
  const runner = engine?.runner;
  // The chats with a task are a few, also among ten thousand: each render asks about them, not about every chat.
  const taskChatKey = (runner?.chatsWithTasks() ?? []).sort().join("\n");
  const taskChats = useMemo(() => new Set(taskChatKey === "" ? [] : taskChatKey.split("\n")), [taskChatKey]);
  const sidebarChats = useMemo(
    () => chats.map((chat) => ({ id: chat.id, title: shownTitle(chat), busy: taskChats.has(chat.id) })),
    // A default title is worded in the interface language.
    [chats, taskChats, dictionary],
  );
  const permission = runner?.pendingPermission(activeChat)?.request ?? null;
  const question = runner?.pendingQuestion(activeChat)?.request ?? null;
  const starter = readStored(STORAGE_KEYS.starterWorkspace);
  const steer = state.config?.features?.mainWindowSteer === true;
  const voiceEnabled = state.phase === "signed_in" && state.config?.voice?.enabled === true;
  const voiceRate = state.config?.voice?.sampleRateHertz ?? 16000;
  const voiceConfig = useMemo(() => ({ enabled: voiceEnabled, sampleRate: voiceRate }), [voiceEnabled, voiceRate]);
  facts.current.voice = voiceConfig;
  useEffect(() => windowStateListeners.current.forEach((listener) => listener()), [blocked, voiceConfig, windowStateListeners]);
  const busy = engine?.chatBusy(activeChat) ?? false;

  const send = async (draft: Draft, omitted: boolean): Promise<string | null> => {
    if (tasks === null) return dictionary.chat.composer.disabled;
    const chatId = activeChat;
    if (busy && steer) {
      const outcome = tasks.amend(chatId, draft.text, draft.attachments);
      if (outcome === "accepted") {
        drafts.clear(chatId);
        return null;
      }
      if (typeof outcome === "object") return outcome.rejected;
    }
    const answer = await tasks.startTask({ chatId, text: draft.text, attachments: draft.attachments, contextOmitted: omitted });
    if (answer.status === "rejected") return answer.message;
    drafts.clear(chatId);
    return null;
  };

  return { blocked, current, runner, taskChats, sidebarChats, permission, question, starter, steer, voiceConfig, busy, send };
}
