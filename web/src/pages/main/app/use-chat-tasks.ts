// The chats' tasks over the engine, and the ways into them besides the composer: the floating panel's
// bridge, the phone link while signed in, and a click on a system notification.
import { useEffect, useMemo, useState, type MutableRefObject } from "react";
import type { Engine } from "../../../engine/contract";
import type { Dictionary } from "../../../lib/i18n/dictionary";
import { shownTitle, type ChatStore } from "../chat/chats";
import { notifyTaskEnded, onNotificationClicked, windowAway } from "../chat/os-notify";
import { ChatTasks } from "../chat/tasks";
import { startPanelBridge } from "../panel/bridge";
import { profileStorable } from "../personal/PersonalShell";
import type { PhoneLink } from "../remote/link";
import { startPhoneLink } from "../remote/start";
import type { SessionController } from "../session/session";
import { isSectionId } from "../settings/sections";
import type { OpenSettings } from "../settings/open-settings";
import { useTaskTelemetry } from "../telemetry/use-task-telemetry";
import { offerAccountAfter } from "./account-offer";
import { flushTelemetry, track } from "./telemetry";
import type { PersonalLink } from "./use-navigation";

/** What the tasks read of the window at the moment they need it. */
export interface WindowFacts {
  blocked: string | null;
  onboarding: boolean;
  guest: boolean;
  voice: { enabled: boolean; sampleRate: number };
}

export interface ChatTasksScope {
  engine: Engine | undefined;
  store: ChatStore;
  session: SessionController;
  signedIn: boolean;
  dictionary: Dictionary;
  facts: MutableRefObject<WindowFacts>;
  personalRef: PersonalLink;
  /** The chat shown now: a task that ends elsewhere is announced in the page. */
  activeRef: MutableRefObject<string>;
  openChat: (id: string) => void;
  /** The panel's bridge starts before the settings opener is made; it reaches the opener through this. */
  openSettingsRef: MutableRefObject<OpenSettings>;
  /** Told when the blocked reason or the voice settings change: the floating panel draws them too. */
  windowStateListeners: MutableRefObject<Set<() => void>>;
  onAccountOffer: () => void;
  onNotice: (text: string) => void;
  onOnboardingDone: () => void;
}

export function useChatTasks(scope: ChatTasksScope): { tasks: ChatTasks | null; phoneLink: PhoneLink | null } {
  const { engine, store, session, signedIn, dictionary, facts, personalRef, activeRef, openChat, openSettingsRef, windowStateListeners } = scope;
  const { onAccountOffer, onNotice, onOnboardingDone } = scope;
  const finalizer = useTaskTelemetry({ store, session, signedIn, track, flush: flushTelemetry });
  const tasks = useMemo(
    () =>
      engine === undefined
        ? null
        : new ChatTasks(store, engine, {
            blockedReason: () => facts.current.blocked,
            track,
            onStarted: (taskId) => finalizer.started(taskId),
            appVersion: () => session.getState().info?.app_version ?? null,
            // A model reply that carries the balance keeps the ring and the cards current.
            onGatewayUsage: (accounting) => {
              const balance = accounting.credits_balance;
              const reserved = accounting.credits_reserved;
              if (typeof balance === "number" && Number.isFinite(balance))
                session.applyGatewayBalance(balance, typeof reserved === "number" && Number.isFinite(reserved) ? reserved : 0);
            },
            firstRun: () => facts.current.onboarding,
            onOnboardingDone,
            // Memory syncs before a task; the profile goes to the model as context unless memory keeps it or is off.
            beforeStart: () => personalRef.current?.stores?.beforeTask() ?? Promise.resolve(),
            leaveOutProfile: () => {
              const memory = personalRef.current?.stores?.memory ?? null;
              return memory !== null && (!memory.enabled || profileStorable(memory));
            },
            onFinished: (chatId, task) => {
              void finalizer.finished(task);
              const chat = store.getChat(chatId);
              if (offerAccountAfter(task.status, facts.current.guest, track)) onAccountOffer();
              // While the window is hidden or in the background the system announces it too.
              if (chat?.section === undefined && windowAway())
                void notifyTaskEnded(chat === undefined ? dictionary.chat.notifications.task : shownTitle(chat), task);
              // A task that ends in a chat not shown is announced in the page.
              if (chatId === activeRef.current) return;
              const status = dictionary.chat.notifications.status;
              const word = task.status === "completed" ? status.completed : task.status === "failed" ? status.failed : status.stopped;
              onNotice(`${chat === undefined ? dictionary.chat.notifications.task : shownTitle(chat)}: ${word}`);
            },
          }),
    // The callbacks only call state setters: the first ones serve the page's life.
    [engine, store, dictionary, finalizer, session],
  );

  // The floating panel starts and steers tasks through the same routine as the composer.
  useEffect(
    () =>
      engine === undefined || tasks === null
        ? undefined
        : startPanelBridge({
            engine,
            store,
            tasks,
            track,
            openChat,
            openSettings: (section) => openSettingsRef.current(isSectionId(section) ? section : null),
            blockedReason: () => facts.current.blocked,
            voice: () => facts.current.voice,
            subscribeWindowState: (listener) => {
              windowStateListeners.current.add(listener);
              return () => windowStateListeners.current.delete(listener);
            },
          }),
    [engine, store, tasks, openChat, facts, openSettingsRef, windowStateListeners],
  );

  // The phone link runs while signed in: the phone's commands go through the same chats and router.
  const [phoneLink, setPhoneLink] = useState<PhoneLink | null>(null);
  useEffect(() => {
    if (engine === undefined || tasks === null || !signedIn) return;
    const started = startPhoneLink({ engine, store, tasks, track, openChat });
    setPhoneLink(started?.link ?? null);
    return () => {
      started?.stop();
      setPhoneLink(null);
    };
  }, [engine, store, tasks, openChat, signedIn]);

  // A click on a system notification opens the chat of its task.
  useEffect(
    () =>
      onNotificationClicked((taskId) => {
        const found = store.findTask(taskId);
        if (found !== null) openChat(found.chat.id);
      }),
    [store, openChat],
  );

  return { tasks, phoneLink };
}
