// The main window's root: owns the account state, chooses the screen and the launch surface, navigation and shortcuts.
// The hooks beside it hold its concerns (the start, navigation, the tasks, the layout, the banner and
// waits, the greeting); the components beside it draw the shell's parts.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { Engine } from "../../../engine/contract";
import { isDesktop } from "../../../lib/ipc";
import { readStored, STORAGE_KEYS } from "../../../lib/storage";
import { ChatStore, isVisible } from "../chat/chats";
import { Composer, Drafts } from "../chat/Composer";
import { Timeline } from "../chat/Timeline";
import { prepareSearch } from "../chat/search";
import { BrowserColumn } from "../chat/BrowserColumn";
import { toggleBrowserPanel } from "../chat/browser-panels";
import { shellAttentionWindow, WindowAttention } from "../chat/attention";
import { SessionController } from "../session/session";
import type { UpgradeMode } from "../signin/SignInScreen";
import { useDictionary } from "../../common/use-dictionary";
import { computerDecision } from "./consent";
import { DesktopShell } from "./DesktopShell";
import { chooseScreen, firstRunFrame, launchSurface, updatedTermsDue } from "./launch";
import { BootScreen, LegalDialog } from "./screens";
import { WindowPage } from "./WindowPage";
import { ProductTitleBar } from "./WindowChrome";
import { flushTelemetry, track } from "./telemetry";
import { CreditsContext } from "../billing/CreditsContext";
import { CreditsRing } from "../billing/lazy";
import { useBilling } from "../billing/use-billing";
import { OpenSettingsContext, type OpenSettings } from "../settings/open-settings";
import { usePersonalSections } from "../personal/PersonalShell";
import { AppMenuItems } from "./AppMenuItems";
import { ShellDialogs } from "./ShellDialogs";
import { AccountOffer, BrowserButton, HeaderItems } from "./ShellItems";
import { useChatColumn } from "./use-chat-column";
import { useChatTasks, type WindowFacts } from "./use-chat-tasks";
import { useNavigation, useShortcuts, type PersonalLink } from "./use-navigation";
import { useBootCurtain, useOnboarding } from "./use-onboarding";
import { useLaunchSurface, usePageStart } from "./use-page-start";
import { useSettingsWindow } from "./use-settings-window";
import { useShellLayout } from "./use-shell-layout";
import { openWaits, useBanner, useWaitNotices } from "./use-shell-notices";

export { BOOT_CURTAIN_MS } from "./use-onboarding";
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
  const drafts = useMemo(() => new Drafts(), []);
  const [searchOpen, setSearchOpen] = useState(false);
  const [searchTarget, setSearchTarget] = useState<string | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<string | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);
  const [recording, setRecording] = useState(false);
  const activeRef = useRef(activeChat);
  activeRef.current = activeChat;
  const facts = useRef<WindowFacts>({ blocked: null, onboarding: false, guest: false, voice: { enabled: false, sampleRate: 16000 } });
  const windowStateListeners = useRef(new Set<() => void>());
  const openSettingsRef = useRef<OpenSettings>(() => undefined);
  // The offer to keep a guest's account, shown once after a guest's task completes.
  const [accountOffer, setAccountOffer] = useState(false);
  const layout = useShellLayout(chats.length);
  const [notice, setNotice] = useState<string | null>(null);
  const [onboardingRecord, setOnboardingRecord] = useState(() => readStored(STORAGE_KEYS.onboarding));
  const attention = useMemo(() => {
    const window = shellAttentionWindow();
    return window === null ? null : new WindowAttention(window);
  }, []);

  const autostart = usePageStart({ session, engine, state, givenAutostart });
  const frame = firstRunFrame(state, decided);
  useLaunchSurface(launchSurface(state, frame, autostart === true), autostart, state.phase);

  // The guest upgrade closes when the session is no longer a guest's.
  useEffect(() => {
    if (upgrade !== null && state.session?.user.is_guest !== true) setUpgrade(null);
  }, [upgrade, state.session]);

  const personalRef: PersonalLink = useRef(null);
  const navigation = useNavigation({ store, chats, activeChat, engine, personalRef, dictionary, setNotice, setConfirmDelete });
  const { view, openChat, createChat, go } = navigation;
  const signedIn = state.phase === "signed_in";
  const { tasks, phoneLink } = useChatTasks({
    engine,
    store,
    session,
    signedIn,
    dictionary,
    facts,
    personalRef,
    activeRef,
    openChat,
    openSettingsRef,
    windowStateListeners,
    onAccountOffer: () => setAccountOffer(true),
    onNotice: setNotice,
    onOnboardingDone: () => setOnboardingRecord("done"),
  });

  // ---- Settings window, billing and feedback -------------------------------------------------------
  const settingsWindow = useSettingsWindow({ session, openSettingsRef, setUpgrade });
  const { settings, openSettings, openBilling, openFeedback } = settingsWindow;
  const { view: credits, busy: billingBusy } = useBilling({ session, state, engine, chats: snapshot.chats, track, openBilling });
  // The settings' browser connect: a new task that asks for the user's browser.
  const connectBrowser = () => {
    settingsWindow.closeSettings();
    const chat = store.newChat(readStored(STORAGE_KEYS.starterWorkspace) ?? undefined);
    openChat(chat.id);
    void tasks?.startTask({ chatId: chat.id, text: dictionary.account.connections.browserConnectRequest });
  };
  // The memory page is a section of the settings window (opened from the menu and from a task's memory mark).
  const personal = usePersonalSections({
    session,
    state,
    engine,
    tasks,
    chats: store,
    track,
    openView: navigation.openView,
    view,
    openMemory: () => openSettings("memory"),
    openBilling,
  });
  personalRef.current = { stores: personal.stores, sectionExists: personal.sectionExists };
  // A section whose store is gone falls back to the chat view.
  useEffect(() => {
    if (view !== null && !personal.sectionExists(view) && state.phase !== "loading") navigation.setView(null);
  });

  const screen = chooseScreen(state, frame, upgrade !== null, activeChat);
  useShortcuts({ screen, searchOpen, setSearchOpen, createChat, go });
  const { onboarding, onOnboarding } = useOnboarding({
    record: onboardingRecord,
    setRecord: setOnboardingRecord,
    chats,
    screen,
    phase: state.phase,
    decided,
    setDecided,
  });
  const curtain = useBootCurtain(screen);

  const user = state.session?.user;
  const accountLabel = user === undefined ? "" : user.is_guest ? dictionary.chat.app.guest : (user.email ?? "");

  const column = useChatColumn({
    state,
    engine,
    store,
    chats,
    activeChat,
    tasks,
    drafts,
    dictionary,
    onboarding: onboarding !== null,
    facts,
    windowStateListeners,
  });
  const { blocked, current, runner, taskChats, starter, busy } = column;

  const { waits, attentionWaits } = openWaits(runner, chats, taskChats);
  const { update, banner, bannerActions } = useBanner({
    state,
    session,
    screen,
    settingsOpen: settings !== null,
    busy: waits.length > 0 || billingBusy || recording || [...taskChats].some((id) => store.getChat(id) !== undefined),
    drafts,
    openBilling,
  });
  const notifications = useWaitNotices({ chats, waits, attentionWaits, attention, updateItem: update.notification });

  const pickSearch = (chatId: string, messageId?: string) => {
    setSearchOpen(false);
    openChat(chatId);
    setSearchTarget(messageId ?? null);
  };
  const browserView = layout.browserPanels[activeChat];

  const content =
    screen !== "shell" ? (
      <WindowPage
        screen={screen}
        state={state}
        session={session}
        frame={frame}
        upgrade={upgrade}
        onUpgradeBack={settingsWindow.upgradeBack}
        onAccessDecided={() => setDecided(true)}
      />
    ) : (
      <CreditsContext.Provider value={credits}>
        <OpenSettingsContext.Provider value={openSettings}>
          <DesktopShell
            chats={column.sidebarChats}
            activeChat={activeChat}
            accountLabel={accountLabel}
            sidebarCollapsed={layout.sidebarCollapsed}
            sidebarWidth={layout.sidebarWidth}
            banner={banner}
            bannerActions={bannerActions}
            notice={notice}
            onboarding={onboarding}
            canGoBack={navigation.canGoBack}
            canGoForward={navigation.canGoForward}
            onToggleSidebar={layout.toggleSidebar}
            onSidebarWidth={layout.changeSidebarWidth}
            onNewChat={createChat}
            onOpenChat={openChat}
            onDeleteChat={navigation.deleteChat}
            onBack={() => go(-1)}
            onForward={() => go(1)}
            onOnboarding={onOnboarding}
            onIntro={(prompt) => void tasks?.startTask({ chatId: activeChat, text: prompt })}
            onStarter={(prompt) => drafts.set(activeChat, { text: prompt })}
            accountOffer={
              accountOffer && user?.is_guest === true ? (
                <AccountOffer
                  onSave={() => {
                    track("account_offer_opened");
                    setAccountOffer(false);
                    setUpgrade("save");
                  }}
                  onDismiss={() => setAccountOffer(false)}
                />
              ) : null
            }
            onAccount={user?.is_guest ? () => setUpgrade("save") : user !== undefined ? () => openSettings("general") : undefined}
            accountHint={user?.is_guest ? undefined : dictionary.chat.sidebar.account}
            onSettings={() => openSettings()}
            onRenameChat={(id) => setRenaming(id)}
            onSearch={() => setSearchOpen(true)}
            chatHeaderItems={
              isDesktop() && <BrowserButton open={browserView?.open === true} onToggle={() => void toggleBrowserPanel(activeChat).catch(() => undefined)} />
            }
            browser={
              browserView?.open ? (
                <BrowserColumn
                  key={activeChat}
                  chatId={activeChat}
                  view={browserView}
                  expanded={layout.browserExpanded}
                  onToggleExpand={layout.toggleBrowserExpanded}
                  onWidth={layout.changeBrowserWidth}
                />
              ) : undefined
            }
            browserExpanded={layout.browserExpanded}
            browserWidth={layout.browserWidth ?? undefined}
            headerItems={
              <HeaderItems
                phoneLink={phoneLink}
                phoneBusy={settings?.section === "remote" || searchOpen || confirmDelete !== null}
                onOpenPhone={() => openSettings("remote")}
                items={notifications}
                viewedChat={activeChat}
                onPick={(item) => (item.kind === "update" ? update.installUpdate() : item.chatId && openChat(item.chatId))}
              />
            }
            menuItems={
              <AppMenuItems
                personal={personal.menuItems}
                signedIn={signedIn}
                guest={user?.is_guest === true}
                available={credits?.available}
                phone={phoneLink !== null}
                feedback={state.config?.features?.appFeedback !== false}
                openSettings={openSettings}
                openBilling={openBilling}
                openFeedback={() => openFeedback("menu")}
              />
            }
            sidebarExtra={personal.tiles}
            sectionView={personal.sectionView}
            timeline={
              current !== undefined && current.messages.length > 0 && tasks !== null ? (
                <Timeline chat={current} tasks={tasks} permission={column.permission} question={column.question} target={searchTarget} />
              ) : undefined
            }
            composer={
              current !== undefined && tasks !== null ? (
                <Composer
                  chatId={current.id}
                  drafts={drafts}
                  busy={busy}
                  steer={column.steer}
                  disabledReason={blocked}
                  placeholder={onboarding !== null ? dictionary.chat.onboarding.placeholder : undefined}
                  workspacePath={current.workspacePath}
                  starterWorkspace={starter}
                  onSend={column.send}
                  onStop={() => tasks.stop(current.id)}
                  onResetWorkspace={() => store.patchChat(current.id, { workspacePath: starter ?? undefined })}
                  voice={column.voiceConfig}
                  onOpenPlan={openBilling}
                  onRecording={setRecording}
                  credits={<CreditsRing />}
                />
              ) : undefined
            }
            dialogs={
              <ShellDialogs
                personal={personal.dialogs}
                store={store}
                search={searchOpen ? { chats, onPick: pickSearch, onClose: () => setSearchOpen(false) } : null}
                confirmDelete={confirmDelete}
                onDelete={(id) => navigation.deleteChat(id, true)}
                onCancelDelete={() => setConfirmDelete(null)}
                renaming={renaming}
                onRename={(id, title) => {
                  setRenaming(null);
                  if (title !== undefined && title.trim() !== "") store.renameChat(id, title);
                }}
                onCancelRename={() => setRenaming(null)}
                settings={
                  settings === null
                    ? null
                    : {
                        section: settings.section,
                        onSection: settingsWindow.showSection,
                        onClose: settingsWindow.closeSettings,
                        state,
                        session,
                        credits,
                        chats: snapshot.chats,
                        phoneLink,
                        memoryStore: personal.stores?.memory ?? null,
                        update,
                        track,
                        onGuestUpgrade: settingsWindow.upgradeFromSettings,
                        onFeedback: () => openFeedback("settings"),
                        onBrowserConnect: connectBrowser,
                      }
                }
                feedback={settingsWindow.feedbackOpen ? { email: user?.is_guest ? null : (user?.email ?? null), onClose: settingsWindow.closeFeedback } : null}
              />
            }
          />
        </OpenSettingsContext.Provider>
        {updatedTermsDue(state) && state.legal !== null && (
          <LegalDialog legal={state.legal} onAccept={session.acceptLegal} onDecline={() => void session.signOut()} />
        )}
      </CreditsContext.Provider>
    );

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
