// The main window's root: owns the account state, chooses the screen and the launch surface, navigation and shortcuts.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { downloadUrl } from "../../../lib/backend/remote-config";
import type { Engine } from "../../../engine/contract";
import { newId } from "../../../lib/ids";
import { emitTo, invoke, isDesktop, listen } from "../../../lib/ipc";
import { MODAL_SELECTOR, shortcutAction, shortcutsBlocked } from "../../../lib/shortcuts";
import { readStored, removeStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import { destroyBrowserPanel, executeTool, lifecycleUiReady, sessionDelete, setupStarterWorkspace, traceFailure, traceUiNote } from "../../../lib/wrappers";
import { ChatStore, isVisible, shownTitle } from "../chat/chats";
import { Composer, Drafts, type Draft } from "../chat/Composer";
import { Timeline } from "../chat/Timeline";
import { SearchDialog } from "../chat/SearchDialog";
import { prepareSearch } from "../chat/search";
import { NotificationsButton } from "../chat/NotificationsButton";
import { BrowserColumn } from "../chat/BrowserColumn";
import { browserColumnWidth, toggleBrowserPanel, useBrowserPanels } from "../chat/browser-panels";
import { buildNotifications, notificationsSince, type OpenWait } from "../chat/notifications";
import { ChatTasks } from "../chat/tasks";
import { startPanelBridge } from "../panel/bridge";
import { PANEL_EVENTS, PANEL_LABEL } from "../../../lib/panel-protocol";
import { shellAttentionWindow, WindowAttention, type AttentionWait } from "../chat/attention";
import { startPhoneLink } from "../remote/start";
import type { PhoneLink } from "../remote/link";
import { notifyTaskEnded, onNotificationClicked, windowAway } from "../chat/os-notify";
import { ActionIcon, Button, Group, Menu, Text } from "@mantine/core";
import { DeferredTooltip } from "./DeferredTooltip";
import IconDeviceMobile from "@tabler/icons-react/icons/IconDeviceMobile";
import IconWorld from "@tabler/icons-react/icons/IconWorld";
import { RemoteButton } from "../remote/RemoteButton";
import { SessionController } from "../session/session";
import { SignInScreen, type UpgradeMode } from "../signin/SignInScreen";
import { offerAccountAfter } from "./account-offer";
import { useDictionary } from "../../common/use-dictionary";
import { launchedByAutostart } from "./autostart";
import { computerDecision, storeComputerDecision } from "./consent";
import { DesktopShell } from "./DesktopShell";
import {
  chooseBanner,
  chooseScreen,
  firstRunFrame,
  launchSurface,
  moveHistory,
  pruneHistory,
  pushHistory,
  updatedTermsDue,
  type History,
  type LaunchSurface,
  type Screen,
} from "./launch";
import { BootScreen, FirstRunScreen, LegalDialog, MeUnavailableScreen } from "./screens";
import { ProductTitleBar } from "./WindowChrome";
import { flushTelemetry, track } from "./telemetry";
import { useUpdateFlow } from "../update/use-update-flow";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import IconInfoCircle from "@tabler/icons-react/icons/IconInfoCircle";
import IconMessage from "@tabler/icons-react/icons/IconMessage";
import IconPlugConnected from "@tabler/icons-react/icons/IconPlugConnected";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { CreditsContext } from "../billing/CreditsContext";
import { CreditsRing } from "../billing/lazy";
import { useBilling } from "../billing/use-billing";
import { ChatDialog } from "../chat/ChatDialogs";
import { isSectionId, type SectionId as SettingsSection } from "../settings/sections";
import { OpenSettingsContext, type OpenSettings } from "../settings/open-settings";
import { useTaskTelemetry } from "../telemetry/use-task-telemetry";
import { setCrashHome } from "./crash";

// The settings window and the feedback dialog load when first opened, after the first screen.
const SettingsWindow = lazy(() => import("../settings/SettingsWindow"));
const AppFeedbackDialog = lazy(() => import("../settings/AppFeedbackDialog").then((module) => ({ default: module.AppFeedbackDialog })));
import { profileStorable, usePersonalSections, viewOf, VIEW_PREFIX } from "../personal/PersonalShell";
import type { PersonalStores, SectionId } from "../personal/stores";

export const BOOT_CURTAIN_MS = 460;

export { track };

export interface AppRootProps {
  /** The agent engine's task runtimes; without it the window shows the chat surface without tasks. */
  engine?: Engine;
  /** The chats, preloaded from disk by the page; tests pass their own. */
  chats?: ChatStore;
  /** Created by the page; tests pass their own. */
  session?: SessionController;
  /** Whether the app was started at login, when the page's start has asked already; else the root asks. */
  autostart?: boolean;
}

function storedBrowserWidth(): number | null {
  const value = Number(readStored(STORAGE_KEYS.browserWidth));
  return Number.isInteger(value) && value >= 180 && value <= 4000 ? value : null;
}

function storedSidebarWidth(): number | null {
  const value = Number(readStored(STORAGE_KEYS.sidebarWidth));
  return Number.isInteger(value) && value >= 180 && value <= 4000 ? value : null;
}

export function AppRoot({ engine, session: given, chats: givenChats, autostart: givenAutostart }: AppRootProps) {
  const dictionary = useDictionary();
  const session = useMemo(
    () => given ?? new SessionController({ now: () => Date.now(), track, forgetPersonalStores: () => undefined, flushTelemetry: () => void flushTelemetry() }),
    [given],
  );
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const [decided, setDecided] = useState(() => computerDecision() !== null);
  const [upgrade, setUpgrade] = useState<UpgradeMode | null>(null);
  const store = useMemo(() => givenChats ?? new ChatStore([]), [givenChats]);
  const snapshot = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const chats = useMemo(() => snapshot.chats.filter(isVisible), [snapshot.chats]);
  // The search index is made while the page is idle, so the first keystroke finds it ready.
  useEffect(() => prepareSearch(chats), [chats]);
  const activeChat = snapshot.activeChatId;
  const setActiveChat = useCallback((id: string) => store.setActiveChatId(id), [store]);
  const [history, setHistory] = useState<History>(() => ({ entries: [store.activeChatId], index: 0 }));
  const [, setTick] = useState(0);
  const drafts = useMemo(() => new Drafts(), []);
  const [searchOpen, setSearchOpen] = useState(false);
  const [searchTarget, setSearchTarget] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  // The settings window: closed (null) or open at a section; the guest upgrade it opened returns to it.
  const [settings, setSettings] = useState<{ section: SettingsSection | null } | null>(null);
  const [upgradeFromSettings, setUpgradeFromSettings] = useState(false);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [recording, setRecording] = useState(false);
  const [dismissedUpdate, setDismissedUpdate] = useState<string | null>(null);
  const activeRef = useRef(activeChat);
  activeRef.current = activeChat;
  const stateRef = useRef<{ blocked: string | null; onboarding: boolean; guest: boolean; voice: { enabled: boolean; sampleRate: number } }>({
    blocked: null,
    onboarding: false,
    guest: false,
    voice: { enabled: false, sampleRate: 16000 },
  });
  // Told when the blocked reason or the voice settings change: the floating panel draws them too.
  const windowStateListeners = useRef(new Set<() => void>());
  // The panel's bridge starts before the settings opener is made; it reaches the opener through this.
  const openSettingsRef = useRef<OpenSettings>(() => undefined);
  // The offer to keep a guest's account, shown once after a guest's task completes.
  const [accountOffer, setAccountOffer] = useState(false);
  const [sidebarStored, setSidebarStored] = useState(() => readStored(STORAGE_KEYS.sidebar));
  const [sidebarWidth, setSidebarWidth] = useState(storedSidebarWidth);
  const browserPanels = useBrowserPanels();
  const [browserExpanded, setBrowserExpanded] = useState(false);
  const [browserStored, setBrowserStored] = useState(storedBrowserWidth);
  const [notice, setNotice] = useState<string | null>(null);
  const [dismissedEmail, setDismissedEmail] = useState<string | null>(null);
  const [onboardingRecord, setOnboardingRecord] = useState(() => readStored(STORAGE_KEYS.onboarding));
  const [autostart, setAutostart] = useState<boolean | null>(() => givenAutostart ?? (isDesktop() ? null : false));
  const autostartGiven = useRef(givenAutostart !== undefined);
  const launched = useRef<LaunchSurface | null>(null);
  const attention = useMemo(() => {
    const window = shellAttentionWindow();
    return window === null ? null : new WindowAttention(window);
  }, []);
  const onboardingStarted = useRef(false);

  // ---- Once per page ----------------------------------------------------------------------------
  // The engine may arrive after the first screens: what the start-up learns for it is kept until then.
  const [workFolder, setWorkFolder] = useState<string | null>(null);
  const [homePath, setHomePath] = useState<string | null>(null);
  useEffect(() => {
    if (engine !== undefined && workFolder !== null) engine.setDefaultWorkFolder(workFolder);
  }, [engine, workFolder]);
  useEffect(() => {
    if (engine !== undefined && homePath !== null) engine.setHomePath(homePath);
  }, [engine, homePath]);
  useEffect(() => {
    void session.start();
    if (!isDesktop()) return () => session.dispose();
    void lifecycleUiReady();
    void setupStarterWorkspace().then((workspace) => {
      if (typeof workspace?.path === "string") {
        writeStored(STORAGE_KEYS.starterWorkspace, workspace.path);
        setWorkFolder(workspace.path);
      }
    });
    executeTool({ id: `system-info-${newId()}`, name: "get_system_info", args: {} })
      .then((reply) => {
        const home = (reply.data as { home_directory?: unknown } | undefined)?.home_directory;
        if (typeof home === "string") {
          setHomePath(home);
          setCrashHome(home);
        }
      })
      .catch(traceFailure("get_system_info"));
    if (!autostartGiven.current) void launchedByAutostart().then(setAutostart);
    // Closing the main window hands over to the panel, the way back to the tasks: from the first
    // screen on, also before the engine and its panel bridge have loaded.
    const stopHandOver = listen(PANEL_EVENTS.mainHidden, () => {
      invoke("panel_show", {})
        .then(() => emitTo(PANEL_LABEL, PANEL_EVENTS.attention, null))
        .catch(traceFailure("panel_show"));
    });
    return () => {
      stopHandOver();
      session.dispose();
    };
  }, [session]);

  useEffect(() => {
    if (engine !== undefined && state.config !== null) engine.setConfig(state.config);
  }, [engine, state.config]);

  useEffect(() => {
    if (engine === undefined) return;
    // Re-render on task changes so that what depends on running tasks stays true.
    return engine.subscribe(() => setTick((tick) => tick + 1));
  }, [engine]);

  // ---- Launch surface --------------------------------------------------------------------------
  const frame = firstRunFrame(state, decided);
  const surface = launchSurface(state, frame, autostart === true);
  // A launch still undecided when the window's code starts (a slow account, an unanswered question) shows
  // the floating panel's start-up card meanwhile; the decision below takes it away again.
  const bootAsked = useRef(false);
  useEffect(() => {
    if (!isDesktop() || bootAsked.current) return;
    bootAsked.current = true;
    if (autostart !== null && surface !== "wait") return;
    invoke("panel_show_boot", {}).catch(() => undefined);
  }, [autostart, surface]);
  useEffect(() => {
    if (!isDesktop() || autostart === null || launched.current !== null || surface === "wait") return;
    launched.current = surface;
    traceUiNote(`launch: surface=${surface} phase=${state.phase}`);
    track("launch_surface", { surface });
    // The session is resolved: the panel's start-up card (if one showed) goes; the core shows the panel itself later.
    invoke("panel_hide", {}).catch(traceFailure("panel_hide"));
    if (surface === "tray") return;
    emitTo("floating-panel", "panel://launch", { surface: "main" }).catch(traceFailure("panel://launch"));
    invoke("panel_show_main", {}).catch(traceFailure("panel_show_main"));
    // The core maps the window now. Meanwhile the first screen is laid out (its fonts looked up) at the
    // size the shell gave the hidden window, so that only painting is left once the window is on screen.
    // A page without that size (zero width) would lay out twice.
    if (window.innerWidth > 0) void document.body.offsetHeight;
  }, [surface, autostart, state.phase]);

  useEffect(
    () =>
      listen("panel://ready", () => {
        if (launched.current === "main") emitTo("floating-panel", "panel://launch", { surface: "main" }).catch(traceFailure("panel://launch"));
      }),
    [],
  );

  // ---- Guest upgrade closes when the session is no longer a guest's -------------------------------
  useEffect(() => {
    if (upgrade !== null && state.session?.user.is_guest !== true) setUpgrade(null);
  }, [upgrade, state.session]);

  // ---- Chats and navigation --------------------------------------------------------------------
  const [view, setView] = useState<SectionId | null>(null);
  const personalRef = useRef<{ stores: PersonalStores | null; sectionExists: (section: SectionId) => boolean } | null>(null);
  const exists = useCallback(
    (entry: string) => {
      const section = viewOf(entry);
      return section !== null ? (personalRef.current?.sectionExists(section) ?? false) : chats.some((chat) => chat.id === entry);
    },
    [chats],
  );
  const sidebarCollapsed = sidebarStored === null ? chats.length < 2 : sidebarStored === "collapsed";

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

  const finalizer = useTaskTelemetry({ store, session, signedIn: state.phase === "signed_in", track, flush: flushTelemetry });
  const tasks = useMemo(
    () =>
      engine === undefined
        ? null
        : new ChatTasks(store, engine, {
            blockedReason: () => stateRef.current.blocked,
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
            firstRun: () => stateRef.current.onboarding,
            onOnboardingDone: () => setOnboardingRecord("done"),
            // Memory syncs before a task; the profile goes to the model as context unless memory keeps it or is off.
            beforeStart: () => personalRef.current?.stores?.beforeTask() ?? Promise.resolve(),
            leaveOutProfile: () => {
              const memory = personalRef.current?.stores?.memory ?? null;
              return memory !== null && (!memory.enabled || profileStorable(memory));
            },
            onFinished: (chatId, task) => {
              void finalizer.finished(task);
              const chat = store.getChat(chatId);
              if (offerAccountAfter(task.status, stateRef.current.guest, track)) setAccountOffer(true);
              // While the window is hidden or in the background the system announces it too.
              if (chat?.section === undefined && windowAway())
                void notifyTaskEnded(chat === undefined ? dictionary.chat.notifications.task : shownTitle(chat), task);
              // A task that ends in a chat not shown is announced in the page.
              if (chatId === activeRef.current) return;
              const status = dictionary.chat.notifications.status;
              const word = task.status === "completed" ? status.completed : task.status === "failed" ? status.failed : status.stopped;
              setNotice(`${chat === undefined ? dictionary.chat.notifications.task : shownTitle(chat)}: ${word}`);
            },
          }),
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
            blockedReason: () => stateRef.current.blocked,
            voice: () => stateRef.current.voice,
            subscribeWindowState: (listener) => {
              windowStateListeners.current.add(listener);
              return () => windowStateListeners.current.delete(listener);
            },
          }),
    [engine, store, tasks, openChat],
  );

  // The phone link runs while signed in: the phone's commands go through the same chats and router.
  const signedIn = state.phase === "signed_in";
  const [phoneLink, setPhoneLink] = useState<PhoneLink | null>(null);
  const remoteOpen = settings?.section === "remote";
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

  // ---- Settings window, billing and feedback -------------------------------------------------------
  const openSettings = useCallback(
    (section: SettingsSection | null = null) => {
      if (section === "billing") {
        track("plan_dialog_opened");
        void session.refreshBalance();
      }
      setSettings({ section });
    },
    [session],
  );
  openSettingsRef.current = openSettings;
  const closeSettings = () => setSettings(null);
  const openBilling = useCallback(() => openSettings("billing"), [openSettings]);
  const { view: credits, busy: billingBusy } = useBilling({ session, state, engine, chats: snapshot.chats, track, openBilling });
  const openFeedback = (source: "menu" | "settings") => {
    track("app_feedback_opened", { source });
    setFeedbackOpen(true);
  };
  const upgradeFromSettingsPage = () => {
    setUpgradeFromSettings(true);
    setSettings(null);
    setUpgrade("signin");
  };
  // The settings' browser connect: a new task that asks for the user's browser.
  const connectBrowser = () => {
    setSettings(null);
    const chat = store.newChat(readStored(STORAGE_KEYS.starterWorkspace) ?? undefined);
    openChat(chat.id);
    void tasks?.startTask({ chatId: chat.id, text: dictionary.account.connections.browserConnectRequest });
  };
  const renameChat = (id: string, title?: string) => {
    setRenaming(null);
    if (title !== undefined && title.trim() !== "") store.renameChat(id, title);
  };
  // The memory page is a section of the settings window (opened from the menu and from a task's memory mark).
  const personal = usePersonalSections({
    session,
    state,
    engine,
    tasks,
    chats: store,
    track,
    openView,
    view,
    openMemory: () => openSettings("memory"),
    openBilling,
  });
  personalRef.current = { stores: personal.stores, sectionExists: personal.sectionExists };
  // A section whose store is gone falls back to the chat view.
  useEffect(() => {
    if (view !== null && !personal.sectionExists(view) && state.phase !== "loading") setView(null);
  });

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
    [history, exists],
  );

  const toggleSidebar = () => {
    const next = sidebarCollapsed ? "open" : "collapsed";
    writeStored(STORAGE_KEYS.sidebar, next);
    setSidebarStored(next);
  };

  const changeBrowserWidth = (width: number | null) => {
    const kept = width === null ? null : browserColumnWidth(width, window.innerWidth, sidebarCollapsed ? 0 : (sidebarWidth ?? 235));
    if (kept === null) removeStored(STORAGE_KEYS.browserWidth);
    else writeStored(STORAGE_KEYS.browserWidth, String(kept));
    setBrowserStored(kept);
  };

  const changeSidebarWidth = (width: number | null) => {
    if (width === null) removeStored(STORAGE_KEYS.sidebarWidth);
    else writeStored(STORAGE_KEYS.sidebarWidth, String(width));
    setSidebarWidth(width);
  };

  const screen: Screen = chooseScreen(state, frame, upgrade !== null, activeChat);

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
  }, [screen, createChat, go, searchOpen]);

  // ---- Onboarding greeting ----------------------------------------------------------------------
  // A start with chats already in use needs no greeting: onboarding counts as done at once.
  const chatsInUse = chats.some((chat) => chat.messages.length > 0);
  useEffect(() => {
    if (onboardingRecord === null && chatsInUse) {
      writeStored(STORAGE_KEYS.onboarding, "done");
      setOnboardingRecord("done");
    }
  }, [onboardingRecord, chatsInUse]);
  const onboarding = screen === "shell" && state.phase === "signed_in" && onboardingRecord === null && !chatsInUse ? (decided ? "skip" : "access") : null;
  useEffect(() => {
    if (onboarding !== null && !onboardingStarted.current) {
      onboardingStarted.current = true;
      track("onboarding_started");
    }
  }, [onboarding]);
  const onOnboarding = (choice: "granted" | "deferred" | "skipped") => {
    if (choice === "skipped") {
      writeStored(STORAGE_KEYS.onboarding, "skipped");
      setOnboardingRecord("skipped");
      track("onboarding_skipped");
      return;
    }
    storeComputerDecision(choice);
    track(choice === "granted" ? "computer_use_granted" : "computer_use_deferred", { source: "main" });
    setDecided(true);
  };

  // ---- Boot curtain ----------------------------------------------------------------------------
  const [curtain, setCurtain] = useState(false);
  const previousScreen = useRef<Screen>(screen);
  useEffect(() => {
    if (previousScreen.current === "boot" && screen !== "boot") {
      setCurtain(true);
      const timer = setTimeout(() => setCurtain(false), BOOT_CURTAIN_MS);
      previousScreen.current = screen;
      return () => clearTimeout(timer);
    }
    previousScreen.current = screen;
  }, [screen]);

  const user = state.session?.user;
  const accountLabel = user === undefined ? "" : user.is_guest ? dictionary.chat.app.guest : (user.email ?? "");

  // ---- The chat column ---------------------------------------------------------------------------
  const blocked = state.phase === "signed_in" ? state.blockedReason : state.signedOutReason === "offline" ? dictionary.chat.app.offlineComposer : null;
  stateRef.current.blocked = blocked;
  stateRef.current.onboarding = onboarding !== null;
  stateRef.current.guest = state.session?.user.is_guest === true;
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
  stateRef.current.voice = voiceConfig;
  useEffect(() => windowStateListeners.current.forEach((listener) => listener()), [blocked, voiceConfig]);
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

  const waits: OpenWait[] = [];
  const attentionWaits: AttentionWait[] = [];
  if (runner !== undefined && taskChats.size > 0) {
    for (const chat of chats) {
      if (!taskChats.has(chat.id)) continue;
      const card = runner.pendingPermission(chat.id)?.request;
      const asked = runner.pendingQuestion(chat.id)?.request;
      if (card) waits.push({ chatId: chat.id, callId: card.call.id, kind: "permission", detail: card.title, at: "" });
      if (asked) waits.push({ chatId: chat.id, callId: asked.call.id, kind: "question", detail: asked.questions[0]?.question ?? "", at: "" });
      if (!card && !asked) continue;
      const messageId = runner.runningMessage(chat.id);
      const task = chat.messages.find((message) => message.id === messageId)?.task;
      const origin = { chatId: chat.id, fromPanel: task?.source?.startsWith("panel") === true, fromPhone: task?.remote !== undefined };
      if (card) attentionWaits.push({ ...origin, kind: "permission", callId: card.call.id, step: 0 });
      if (asked) attentionWaits.push({ ...origin, kind: "question", callId: asked.call.id, step: asked.step.index });
    }
  }
  // The update flow waits for a calm moment: no task, wait, dictation or typed draft.
  const draftTyped = useSyncExternalStore(drafts.subscribe, drafts.hasText);
  const update = useUpdateFlow({
    enabled: state.config === null ? null : state.config.features?.autoInstallUpdates === true,
    busy: waits.length > 0 || billingBusy || recording || [...taskChats].some((id) => store.getChat(id) !== undefined),
    typing: state.phase === "signed_out" || draftTyped,
  });
  const updateState = update.state;
  const held =
    (updateState.phase === "ready" || updateState.phase === "installing") && updateState.version !== dismissedUpdate
      ? { version: updateState.version, installing: updateState.phase === "installing", onExit: updateState.phase === "ready" && update.installsOnExit }
      : null;
  const banner = chooseBanner(state, settings === null ? dismissedEmail : (state.emailProblem?.email ?? dismissedEmail), held);
  // The ready banner is counted as shown once per version.
  const promptedVersions = useRef(new Set<string>());
  const promptedVersion = screen === "shell" && banner?.kind === "update-ready" && !banner.installing ? (banner.text ?? null) : null;
  useEffect(() => {
    if (promptedVersion === null || promptedVersions.current.has(promptedVersion)) return;
    promptedVersions.current.add(promptedVersion);
    track("update_prompt_shown", { version: promptedVersion });
  }, [promptedVersion]);
  const problemShown = useRef(new Set<string>());
  const problemAddress = screen === "shell" && banner?.kind === "email-problem" ? (banner.text ?? null) : null;
  useEffect(() => {
    if (problemAddress === null || problemShown.current.has(problemAddress)) return;
    problemShown.current.add(problemAddress);
    track("email_problem_shown");
  }, [problemAddress]);
  const download = state.configState && state.info ? downloadUrl(state.configState, state.info.os) : null;
  const retryConfig = () => void session.refreshConfig();
  const bannerActions =
    banner === null
      ? {}
      : banner.kind === "offline"
        ? { retry: () => void session.refreshConfig().then(session.retrySignIn) }
        : banner.kind === "email-problem"
          ? {
              dismiss: () => setDismissedEmail(banner.text ?? null),
              fix: () => {
                track("email_problem_clicked");
                openBilling();
              },
            }
          : banner.kind === "update-ready"
            ? {
                install: banner.installing || banner.onExit ? undefined : update.installUpdate,
                dismiss: () => setDismissedUpdate(banner.text ?? null),
              }
            : {
                retry: banner.kind === "update-available" ? undefined : retryConfig,
                download: download !== null && (banner.kind === "blocked" || banner.kind === "update-available") ? download : undefined,
              };

  const attentionKey = JSON.stringify(attentionWaits);
  useEffect(() => attention?.update(JSON.parse(attentionKey) as AttentionWait[]), [attention, attentionKey]);
  const waitsKey = JSON.stringify(waits);
  const since = useMemo(() => notificationsSince(new Date()), []);
  // The list walks every message of every chat: made again only when the chats or the waits change.
  const taskNotifications = useMemo(() => buildNotifications(chats, JSON.parse(waitsKey) as OpenWait[], since, new Date()), [chats, waitsKey, since]);
  const updateItem = update.notification;
  const notifications = useMemo(() => (updateItem === null ? taskNotifications : [updateItem, ...taskNotifications]), [updateItem, taskNotifications]);

  const pickSearch = (chatId: string, messageId?: string) => {
    setSearchOpen(false);
    openChat(chatId);
    setSearchTarget(messageId ?? null);
  };

  let content;
  switch (screen) {
    case "boot":
      content = <BootScreen />;
      break;
    case "sign-in":
      content = <SignInScreen state={state} session={session} />;
      break;
    case "guest-upgrade":
      content = (
        <SignInScreen
          state={state}
          session={session}
          upgrade={upgrade ?? "signin"}
          onBack={() => {
            setUpgrade(null);
            if (upgradeFromSettings) {
              setUpgradeFromSettings(false);
              setSettings({ section: "general" });
            }
          }}
        />
      );
      break;
    case "me-unavailable":
      content = <MeUnavailableScreen offline={state.meUnavailableOffline} onRetry={session.retryMeState} onSignOut={() => void session.signOut()} />;
      break;
    case "first-run":
      content = (
        <FirstRunScreen
          frame={frame ?? "intro"}
          legal={state.legal}
          onAccept={session.acceptLegal}
          onDecline={() => void session.signOut()}
          onAccessDecided={(choice) => {
            track(choice === "granted" ? "computer_use_granted" : "computer_use_deferred", { source: "main" });
            setDecided(true);
          }}
        />
      );
      break;
    default:
      content = (
        <CreditsContext.Provider value={credits}>
          <OpenSettingsContext.Provider value={openSettings}>
            <DesktopShell
              chats={sidebarChats}
              activeChat={activeChat}
              accountLabel={accountLabel}
              sidebarCollapsed={sidebarCollapsed}
              sidebarWidth={sidebarWidth}
              banner={banner}
              bannerActions={bannerActions}
              notice={notice}
              onboarding={onboarding}
              canGoBack={moveHistory(history, -1, exists) !== null}
              canGoForward={moveHistory(history, 1, exists) !== null}
              onToggleSidebar={toggleSidebar}
              onSidebarWidth={changeSidebarWidth}
              onNewChat={createChat}
              onOpenChat={openChat}
              onDeleteChat={deleteChat}
              onBack={() => go(-1)}
              onForward={() => go(1)}
              onOnboarding={onOnboarding}
              onIntro={(prompt) => void tasks?.startTask({ chatId: activeChat, text: prompt })}
              onStarter={(prompt) => drafts.set(activeChat, { text: prompt })}
              accountOffer={
                accountOffer && user?.is_guest === true ? (
                  <div className="account-offer" role="status">
                    <Text size="sm">{dictionary.account.offer.text}</Text>
                    <Group gap="xs">
                      <Button
                        size="xs"
                        onClick={() => {
                          track("account_offer_opened");
                          setAccountOffer(false);
                          setUpgrade("save");
                        }}
                      >
                        {dictionary.account.offer.save}
                      </Button>
                      <Button size="xs" variant="subtle" onClick={() => setAccountOffer(false)}>
                        {dictionary.account.offer.dismiss}
                      </Button>
                    </Group>
                  </div>
                ) : null
              }
              onAccount={user?.is_guest ? () => setUpgrade("save") : user !== undefined ? () => openSettings("general") : undefined}
              accountHint={user?.is_guest ? undefined : dictionary.chat.sidebar.account}
              onSettings={() => openSettings()}
              onRenameChat={(id) => setRenaming(id)}
              onSearch={() => setSearchOpen(true)}
              chatHeaderItems={
                isDesktop() && (
                  <DeferredTooltip label={dictionary.chat.browser.title}>
                    <ActionIcon
                      variant={browserPanels[activeChat]?.open ? "light" : "subtle"}
                      aria-label={dictionary.chat.browser.title}
                      aria-pressed={browserPanels[activeChat]?.open === true}
                      className="chat-browser-button"
                      onClick={() => void toggleBrowserPanel(activeChat).catch(() => undefined)}
                    >
                      <IconWorld size={18} stroke={1.75} />
                    </ActionIcon>
                  </DeferredTooltip>
                )
              }
              browser={
                browserPanels[activeChat]?.open ? (
                  <BrowserColumn
                    key={activeChat}
                    chatId={activeChat}
                    view={browserPanels[activeChat]}
                    expanded={browserExpanded}
                    onToggleExpand={() => setBrowserExpanded((expanded) => !expanded)}
                    onWidth={changeBrowserWidth}
                  />
                ) : undefined
              }
              browserExpanded={browserExpanded}
              browserWidth={browserStored ?? undefined}
              headerItems={
                <>
                  {phoneLink !== null && (
                    <RemoteButton link={phoneLink} busy={remoteOpen || searchOpen || confirmDelete !== null} onOpen={() => openSettings("remote")} />
                  )}
                  <NotificationsButton
                    items={notifications}
                    viewedChat={activeChat}
                    onPick={(item) => (item.kind === "update" ? update.installUpdate() : item.chatId && openChat(item.chatId))}
                  />
                </>
              }
              menuItems={
                <>
                  {personal.menuItems}
                  {signedIn && (
                    <>
                      <Menu.Divider />
                      {user?.is_guest !== true && (
                        <Menu.Item leftSection={<IconPlugConnected size={16} />} className="app-menu-connections" onClick={() => openSettings("connections")}>
                          {dictionary.chat.app.menu.connections}
                        </Menu.Item>
                      )}
                      <Menu.Item
                        leftSection={<IconCoins size={16} />}
                        className="app-menu-plan"
                        rightSection={credits?.available != null ? <Text size="xs">{credits.available.toLocaleString()}</Text> : undefined}
                        onClick={openBilling}
                      >
                        {dictionary.chat.app.menu.plan}
                      </Menu.Item>
                      {phoneLink !== null && (
                        <Menu.Item leftSection={<IconDeviceMobile size={16} />} className="app-menu-remote" onClick={() => openSettings("remote")}>
                          {dictionary.account.sections.remote.title}
                        </Menu.Item>
                      )}
                      <Menu.Item leftSection={<IconSettings size={16} />} className="app-menu-settings" onClick={() => openSettings()}>
                        {dictionary.chat.app.menu.settings}
                      </Menu.Item>
                    </>
                  )}
                  {!signedIn && (
                    <Menu.Item leftSection={<IconSettings size={16} />} className="app-menu-settings" onClick={() => openSettings()}>
                      {dictionary.chat.app.menu.settings}
                    </Menu.Item>
                  )}
                  <Menu.Divider />
                  <Menu.Item leftSection={<IconInfoCircle size={16} />} className="app-menu-about" onClick={() => openSettings("about")}>
                    {dictionary.chat.app.menu.about}
                  </Menu.Item>
                  {state.config?.features?.appFeedback !== false && (
                    <Menu.Item
                      leftSection={<IconMessage size={16} />}
                      className="app-menu-feedback"
                      disabled={!signedIn}
                      title={signedIn ? undefined : dictionary.chat.app.menu.signInNeeded}
                      onClick={() => openFeedback("menu")}
                    >
                      {dictionary.chat.app.menu.feedback}
                    </Menu.Item>
                  )}
                </>
              }
              sidebarExtra={personal.tiles}
              sectionView={personal.sectionView}
              timeline={
                current !== undefined && current.messages.length > 0 && tasks !== null ? (
                  <Timeline chat={current} tasks={tasks} permission={permission} question={question} target={searchTarget} />
                ) : undefined
              }
              composer={
                current !== undefined && tasks !== null ? (
                  <Composer
                    chatId={current.id}
                    drafts={drafts}
                    busy={busy}
                    steer={steer}
                    disabledReason={blocked}
                    placeholder={onboarding !== null ? dictionary.chat.onboarding.placeholder : undefined}
                    workspacePath={current.workspacePath}
                    starterWorkspace={starter}
                    onSend={send}
                    onStop={() => tasks.stop(current.id)}
                    onResetWorkspace={() => store.patchChat(current.id, { workspacePath: starter ?? undefined })}
                    voice={voiceConfig}
                    onOpenPlan={openBilling}
                    onRecording={setRecording}
                    credits={<CreditsRing />}
                  />
                ) : undefined
              }
              dialogs={
                <>
                  {personal.dialogs}
                  {searchOpen && <SearchDialog chats={chats} onPick={pickSearch} onClose={() => setSearchOpen(false)} />}
                  {confirmDelete !== null && (
                    <ChatDialog
                      kind="delete"
                      title={shownTitle(store.getChat(confirmDelete) ?? { title: "", titleSource: "local" })}
                      onConfirm={() => deleteChat(confirmDelete, true)}
                      onCancel={() => setConfirmDelete(null)}
                    />
                  )}
                  {renaming !== null && store.getChat(renaming) !== undefined && (
                    <ChatDialog
                      kind="rename"
                      title={shownTitle(store.getChat(renaming)!)}
                      onConfirm={(title) => renameChat(renaming, title)}
                      onCancel={() => setRenaming(null)}
                    />
                  )}
                  {settings !== null && (
                    <Suspense fallback={null}>
                      <SettingsWindow
                        section={settings.section}
                        onSection={(section) => (section === "billing" ? openSettings("billing") : setSettings({ section }))}
                        onClose={closeSettings}
                        state={state}
                        session={session}
                        credits={credits}
                        chats={snapshot.chats}
                        phoneLink={phoneLink}
                        memoryStore={personal.stores?.memory ?? null}
                        update={update}
                        track={track}
                        onGuestUpgrade={upgradeFromSettingsPage}
                        onFeedback={() => openFeedback("settings")}
                        onBrowserConnect={connectBrowser}
                      />
                    </Suspense>
                  )}
                  {feedbackOpen && (
                    <Suspense fallback={null}>
                      <AppFeedbackDialog email={user?.is_guest ? null : (user?.email ?? null)} onClose={() => setFeedbackOpen(false)} />
                    </Suspense>
                  )}
                </>
              }
            />
          </OpenSettingsContext.Provider>
          {updatedTermsDue(state) && state.legal !== null && (
            <LegalDialog legal={state.legal} onAccept={session.acceptLegal} onDecline={() => void session.signOut()} />
          )}
        </CreditsContext.Provider>
      );
  }

  const windowPage = screen !== "shell";
  return (
    <div className={windowPage ? "window-page-shell" : "app-root"} data-screen={screen}>
      {windowPage && <ProductTitleBar />}
      {content}
      {curtain && (
        <div className="boot-curtain" aria-hidden="true">
          <BootScreen />
        </div>
      )}
    </div>
  );
}
