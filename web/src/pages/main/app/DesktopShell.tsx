// The main window's desktop shell: title bar, sidebar with the chats, and the chat column with its banner.
import {
  useEffect,
  useRef,
  useState,
  type CSSProperties,
  type KeyboardEvent as ReactKeyboardEvent,
  type PointerEvent as ReactPointerEvent,
  type ReactNode,
  type UIEvent,
} from "react";
import { ActionIcon, Button, Group, Menu, Text } from "@mantine/core";
import { DeferredTooltip } from "./DeferredTooltip";
import IconArrowLeft from "@tabler/icons-react/icons/IconArrowLeft";
import IconArrowRight from "@tabler/icons-react/icons/IconArrowRight";
import IconLayoutSidebar from "@tabler/icons-react/icons/IconLayoutSidebar";
import IconMenu2 from "@tabler/icons-react/icons/IconMenu2";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconSearch from "@tabler/icons-react/icons/IconSearch";
import IconTrash from "@tabler/icons-react/icons/IconTrash";
import IconDotsVertical from "@tabler/icons-react/icons/IconDotsVertical";
import IconPencil from "@tabler/icons-react/icons/IconPencil";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { shortcutAria, shortcutLabel } from "../../../lib/shortcuts";
import { MarkdownText } from "../../common/LazyMarkdown";
import { followResizerDrag } from "../../common/resizer-drag";
import { useDictionary } from "../../common/use-dictionary";
import type { Banner } from "./launch";
import { DragRegion, WindowControls } from "./WindowChrome";
import { SettingsLink } from "../settings/open-settings";

export interface Chat {
  id: string;
  title: string | null;
  /** A running or queued task: a pulse instead of the delete button. */
  busy?: boolean;
  /** The channel's name when the latest task came from the phone. */
  remote?: string;
}

export interface BannerActions {
  retry?: () => void;
  /** The e-mail problem's fix (opens billing). */
  fix?: () => void;
  /** Installs the update the banner offers. */
  install?: () => void;
  /** The https address of the download; the shell opens it in the user's browser. */
  download?: string;
  dismiss?: () => void;
}

export interface DesktopShellProps {
  chats: Chat[];
  activeChat: string;
  accountLabel: string;
  sidebarCollapsed: boolean;
  sidebarWidth: number | null;
  banner: Banner | null;
  bannerActions: BannerActions;
  notice: string | null;
  onboarding: "access" | "skip" | null;
  canGoBack: boolean;
  canGoForward: boolean;
  onToggleSidebar: () => void;
  onSidebarWidth: (width: number | null) => void;
  onNewChat: () => void;
  onOpenChat: (id: string) => void;
  onDeleteChat: (id: string) => void;
  onBack: () => void;
  onForward: () => void;
  onOnboarding: (choice: "granted" | "deferred" | "skipped") => void;
  /** A guest saves the account from here; absent for a member. */
  onAccount?: () => void;
  /** The empty chat's intro question: sends its prompt at once. */
  onIntro?: (prompt: string) => void;
  /** A starter of the empty chat's grid: puts its prompt into the composer. */
  onStarter?: (prompt: string) => void;
  /** The strip under the timeline that offers a guest to keep the account. */
  accountOffer?: ReactNode;
  onSearch?: () => void;
  /** Items at the end of the title bar (notifications). */
  headerItems?: ReactNode;
  /** Further items of the app menu (the phone link). */
  menuItems?: ReactNode;
  /** The chat's timeline; without it the empty chat or the greeting is shown. */
  timeline?: ReactNode;
  /** The composer at the foot of the chat column. */
  composer?: ReactNode;
  /** Dialogs over the shell (search). */
  dialogs?: ReactNode;
  /** Opens the settings window (the sidebar's settings button). */
  onSettings?: () => void;
  /** The account label's hint when it opens something other than the guest's upgrade. */
  accountHint?: string;
  /** Renames a chat (the chat header's menu). */
  onRenameChat?: (id: string) => void;
  /** Items at the end of the chat header (the browser button). */
  chatHeaderItems?: ReactNode;
  /** The chat's in-app browser column, beside the chat; absent while the chat's browser is closed. */
  browser?: ReactNode;
  /** The browser column covers the chat instead of standing beside it. */
  browserExpanded?: boolean;
  /** The browser column's width in px. */
  browserWidth?: number;
  /** Under the chat list: the tiles of the personal sections. */
  sidebarExtra?: ReactNode;
  /** A personal section shown in place of the chat column. */
  sectionView?: ReactNode;
}

/** Height of one row of the chat list; the list draws only the rows in view. */
export const CHAT_ROW_HEIGHT = 34;
const ROWS_AROUND = 8;

function ChatList({
  chats,
  activeChat,
  label,
  onOpen,
  onDelete,
  deleteLabel,
  running,
  newTitle,
}: {
  chats: Chat[];
  activeChat: string;
  label: string;
  onOpen: (id: string) => void;
  onDelete: (id: string) => void;
  deleteLabel: string;
  running: string;
  newTitle: string;
}) {
  // The list is never taller than the window: the first render draws every row in view without measuring the
  // list (a measure in the commit would lay out the whole page before its first frame). A list that grows
  // past what was drawn is told by the resize observer, which reads the frame's own layout.
  const [scroll, setScroll] = useState(() => ({ top: 0, height: typeof window === "undefined" ? 800 : window.innerHeight }));
  const onScroll = (event: UIEvent<HTMLElement>) => setScroll({ top: event.currentTarget.scrollTop, height: event.currentTarget.clientHeight });
  const list = useRef<HTMLElement | null>(null);
  useEffect(() => {
    const element = list.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const height = element.clientHeight;
      setScroll((shown) => (height > shown.height ? { top: element.scrollTop, height } : shown));
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);
  const first = Math.max(0, Math.floor(scroll.top / CHAT_ROW_HEIGHT) - ROWS_AROUND);
  const last = Math.min(chats.length, Math.ceil((scroll.top + scroll.height) / CHAT_ROW_HEIGHT) + ROWS_AROUND);
  return (
    <nav className="chat-list chat-sidebar" aria-label={label} onScroll={onScroll} ref={list}>
      <div className="chat-list-space" style={{ height: chats.length * CHAT_ROW_HEIGHT, position: "relative" }}>
        {chats.slice(first, last).map((entry, offset) => (
          <div
            key={entry.id}
            className={`chat-list-item${entry.id === activeChat ? " active" : ""}`}
            data-chat-id={entry.id}
            style={{ position: "absolute", top: (first + offset) * CHAT_ROW_HEIGHT, left: 0, right: 0, height: CHAT_ROW_HEIGHT }}
          >
            <button type="button" className="chat-list-open" onClick={() => onOpen(entry.id)} title={entry.remote}>
              {entry.title ?? newTitle}
            </button>
            {entry.busy ? (
              <span className="chat-pulse" role="status" aria-label={running} />
            ) : (
              // A plain button: every drawn row has one, and the library's icon button costs the first frame more.
              <button type="button" className="chat-list-delete" aria-label={deleteLabel} onClick={() => onDelete(entry.id)}>
                <IconTrash size={14} stroke={1.75} aria-hidden="true" />
              </button>
            )}
          </div>
        ))}
      </div>
    </nav>
  );
}

const RESIZE_STEP = 16;
export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 420;
const CHAT_MIN = 360;
const BROWSER_MIN = 320;

/** The sidebar width kept within its limits for a shell of this width; a docked browser column leaves room for itself. */
export function clampSidebar(width: number, shellWidth: number, browserDocked = false): number {
  const max = Math.min(SIDEBAR_MAX, shellWidth - CHAT_MIN - (browserDocked ? BROWSER_MIN : 0));
  return Math.round(Math.max(SIDEBAR_MIN, Math.min(max, width)));
}

function BannerLine({ banner, actions }: { banner: Banner; actions: BannerActions }) {
  const dictionary = useDictionary();
  const texts = dictionary.chat;
  let text: string;
  switch (banner.kind) {
    case "offline":
      text = texts.app.offlineBanner;
      break;
    case "update-available":
      text = texts.app.updateBanner.available(banner.text ?? "");
      break;
    case "email-problem":
      text = texts.banner.emailProblem(banner.text ?? "");
      break;
    case "blocked-offline":
      text = texts.service.offlineBlocked;
      break;
    case "update-ready":
      text = banner.installing
        ? texts.app.updateBanner.installing
        : banner.onExit
          ? texts.app.updateBanner.readyOnExit
          : texts.app.updateBanner.ready(banner.text ?? "");
      break;
    default:
      text = banner.text ?? texts.service.fallbackMessage;
  }
  return (
    <div className="app-banner" data-kind={banner.kind} role="status">
      <Text size="sm">{text}</Text>
      <Group gap="xs">
        {actions.download && (
          <Button size="xs" variant="light" component="a" href={actions.download} target="_blank" rel="noopener noreferrer">
            {texts.banner.download}
          </Button>
        )}
        {actions.retry && (
          <Button size="xs" variant="light" onClick={actions.retry}>
            {texts.banner.retry}
          </Button>
        )}
        {actions.fix && (
          <Button size="xs" variant="light" onClick={actions.fix} className="banner-fix">
            {texts.banner.emailProblemFix}
          </Button>
        )}
        {actions.install && (
          <Button size="xs" variant="light" onClick={actions.install} className="banner-install">
            {texts.app.updateBanner.installNow}
          </Button>
        )}
        {actions.dismiss && (
          <Button size="xs" variant="subtle" onClick={actions.dismiss}>
            {texts.banner.dismiss}
          </Button>
        )}
      </Group>
    </div>
  );
}

export function DesktopShell(props: DesktopShellProps) {
  const dictionary = useDictionary();
  const chat = dictionary.chat;
  const docked = props.browser !== undefined && props.browser !== null && props.browserExpanded !== true;
  const shellStyle = {
    ...(props.sidebarWidth === null ? {} : { "--sidebar-width": `${props.sidebarWidth}px` }),
    ...(props.browserWidth === undefined ? {} : { "--browser-panel-width": `${props.browserWidth}px` }),
  } as CSSProperties;
  const active = props.chats.find((entry) => entry.id === props.activeChat);

  const resizeBy = (delta: number, element: HTMLElement) => {
    const shell = element.closest(".desktop-shell") as HTMLElement | null;
    const current = element.parentElement?.getBoundingClientRect().width ?? SIDEBAR_MIN;
    props.onSidebarWidth(clampSidebar(current + delta, shell?.clientWidth ?? window.innerWidth, docked));
  };
  const onResizerKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    if (event.key === "ArrowLeft") resizeBy(-RESIZE_STEP, event.currentTarget);
    else if (event.key === "ArrowRight") resizeBy(RESIZE_STEP, event.currentTarget);
    else return;
    event.preventDefault();
  };
  const onResizerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const shell = event.currentTarget.closest(".desktop-shell") as HTMLElement | null;
    const left = shell?.getBoundingClientRect().left ?? 0;
    followResizerDrag(event, (moveEvent) => props.onSidebarWidth(clampSidebar(moveEvent.clientX - left, shell?.clientWidth ?? window.innerWidth, docked)));
  };

  return (
    <div
      className={[
        "desktop-shell",
        props.sidebarCollapsed ? "sidebar-collapsed" : "",
        props.browser ? (props.browserExpanded ? "browser-expanded" : "browser-open") : "",
      ]
        .filter(Boolean)
        .join(" ")}
      style={shellStyle}
    >
      <header className="app-header">
        <Group gap={4} wrap="nowrap">
          <DeferredTooltip label={props.sidebarCollapsed ? chat.header.showTasks : chat.header.hideTasks}>
            <ActionIcon variant="subtle" aria-label={props.sidebarCollapsed ? chat.header.showTasks : chat.header.hideTasks} onClick={props.onToggleSidebar}>
              <IconLayoutSidebar size={18} stroke={1.75} />
            </ActionIcon>
          </DeferredTooltip>
          <Menu position="bottom-start">
            <Menu.Target>
              <ActionIcon variant="subtle" aria-label={chat.header.menu} className="app-menu-button">
                <IconMenu2 size={18} stroke={1.75} />
              </ActionIcon>
            </Menu.Target>
            <Menu.Dropdown>
              <Menu.Item
                leftSection={<IconPlus size={16} />}
                rightSection={<Text size="xs">{shortcutLabel("new_task")}</Text>}
                aria-keyshortcuts={shortcutAria("new_task")}
                onClick={props.onNewChat}
              >
                {chat.app.menu.newTask}
              </Menu.Item>
              {props.onSearch && (
                <Menu.Item
                  leftSection={<IconSearch size={16} />}
                  rightSection={<Text size="xs">{shortcutLabel("search")}</Text>}
                  aria-keyshortcuts={shortcutAria("search")}
                  onClick={props.onSearch}
                >
                  {chat.app.menu.search}
                </Menu.Item>
              )}
              {props.menuItems}
            </Menu.Dropdown>
          </Menu>
          <ActionIcon
            variant="subtle"
            aria-label={chat.header.back}
            aria-keyshortcuts={shortcutAria("back")}
            disabled={!props.canGoBack}
            onClick={props.onBack}
          >
            <IconArrowLeft size={18} stroke={1.75} />
          </ActionIcon>
          <ActionIcon
            variant="subtle"
            aria-label={chat.header.forward}
            aria-keyshortcuts={shortcutAria("forward")}
            disabled={!props.canGoForward}
            onClick={props.onForward}
          >
            <IconArrowRight size={18} stroke={1.75} />
          </ActionIcon>
          {props.onSearch && (
            <ActionIcon
              variant="subtle"
              aria-label={chat.header.search}
              aria-keyshortcuts={shortcutAria("search")}
              onClick={props.onSearch}
              className="app-search-button"
            >
              <IconSearch size={18} stroke={1.75} />
            </ActionIcon>
          )}
          {props.sidebarCollapsed && (
            <ActionIcon variant="subtle" aria-label={chat.header.newTask} onClick={props.onNewChat}>
              <IconPlus size={18} stroke={1.75} />
            </ActionIcon>
          )}
        </Group>
        <DragRegion>
          <div className="app-header-title">{dictionary.common.product}</div>
        </DragRegion>
        {props.headerItems}
        <WindowControls />
      </header>

      <div className="desktop-body">
        {!props.sidebarCollapsed && (
          <aside className="sidebar">
            <Button variant="light" leftSection={<IconPlus size={16} />} onClick={props.onNewChat} className="sidebar-new-task">
              {chat.sidebar.newTask}
            </Button>
            <Text size="xs" c="dimmed" className="sidebar-heading">
              {chat.sidebar.tasks}
            </Text>
            <ChatList
              chats={props.chats}
              activeChat={props.activeChat}
              label={chat.sidebar.tasks}
              onOpen={props.onOpenChat}
              onDelete={props.onDeleteChat}
              deleteLabel={chat.sidebar.delete}
              running={chat.sidebar.running}
              newTitle={chat.titles.newTask}
            />
            {props.sidebarExtra}
            {props.onAccount ? (
              <DeferredTooltip label={props.accountHint ?? dictionary.account.offer.save}>
                <button type="button" className="sidebar-account" onClick={props.onAccount}>
                  {props.accountLabel}
                </button>
              </DeferredTooltip>
            ) : (
              <Text size="sm" className="sidebar-account">
                {props.accountLabel}
              </Text>
            )}
            {props.onSettings && (
              <DeferredTooltip label={chat.sidebar.settings}>
                <ActionIcon variant="subtle" aria-label={chat.sidebar.settings} onClick={props.onSettings} className="sidebar-settings">
                  <IconSettings size={16} stroke={1.75} />
                </ActionIcon>
              </DeferredTooltip>
            )}
            <div
              className="panel-resizer"
              role="separator"
              aria-orientation="vertical"
              aria-label={chat.app.sidebarWidth}
              tabIndex={0}
              onKeyDown={onResizerKey}
              onPointerDown={onResizerDown}
              onDoubleClick={() => props.onSidebarWidth(null)}
            />
          </aside>
        )}

        {props.sectionView !== undefined ? (
          <main className="section-column">{props.sectionView}</main>
        ) : (
          <>
            <main className="chat-column">
              <div className="chat-header">
                <Text fw={600} className="chat-header-title">
                  {active?.title ?? chat.titles.newTask}
                </Text>
                {props.onRenameChat && active !== undefined && (
                  <Menu position="bottom-end">
                    <Menu.Target>
                      <ActionIcon variant="subtle" size="sm" aria-label={chat.chatMenu.actions} className="chat-header-menu">
                        <IconDotsVertical size={16} stroke={1.75} />
                      </ActionIcon>
                    </Menu.Target>
                    <Menu.Dropdown>
                      <Menu.Item leftSection={<IconPencil size={14} />} onClick={() => props.onRenameChat?.(active.id)}>
                        {chat.chatMenu.rename}
                      </Menu.Item>
                      <Menu.Item leftSection={<IconTrash size={14} />} color="red" onClick={() => props.onDeleteChat(active.id)}>
                        {chat.chatMenu.delete}
                      </Menu.Item>
                    </Menu.Dropdown>
                  </Menu>
                )}
                {props.chatHeaderItems}
              </div>
              {props.banner !== null && <BannerLine banner={props.banner} actions={props.bannerActions} />}
              {props.notice !== null && (
                <div className="app-notice" role="status">
                  {props.notice}
                </div>
              )}
              {props.timeline ?? (
                <section className="timeline">
                  {props.onboarding !== null ? (
                    <div className="onboarding">
                      <MarkdownText className="assistant-message">{chat.onboarding.greeting}</MarkdownText>
                      <div className="onboarding-strip">
                        {props.onboarding === "access" ? (
                          <section className="computer-access-card computer-access-prompt" aria-labelledby="computer-access-title">
                            <Text fw={600} id="computer-access-title">
                              {dictionary.account.computerAccess.title}
                            </Text>
                            <Text size="sm">{dictionary.account.computerAccess.body}</Text>
                            <Text size="sm">{dictionary.account.computerAccess.safety}</Text>
                            <Group gap="xs">
                              <Button size="xs" variant="default" onClick={() => props.onOnboarding("deferred")}>
                                {dictionary.account.computerAccess.defer}
                              </Button>
                              <Button size="xs" onClick={() => props.onOnboarding("granted")}>
                                {dictionary.account.computerAccess.allow}
                              </Button>
                            </Group>
                            <Text size="xs" c="dimmed">
                              <SettingsLink section="computer">{dictionary.account.computerAccess.fine}</SettingsLink>
                            </Text>
                          </section>
                        ) : (
                          <Button size="xs" variant="subtle" onClick={() => props.onOnboarding("skipped")}>
                            {dictionary.account.onboarding.skip}
                          </Button>
                        )}
                      </div>
                    </div>
                  ) : (
                    <div className="timeline-empty">
                      <Text fw={600} size="lg">
                        {chat.timeline.emptyTitle}
                      </Text>
                      <Text c="dimmed">{chat.timeline.emptyBody}</Text>
                      <div className="intro-questions">
                        <Button variant="light" onClick={() => props.onIntro?.(chat.onboarding.intro.prompt)}>
                          {chat.onboarding.intro.title}
                        </Button>
                      </div>
                      <div className="starter-grid">
                        {Object.values(chat.onboarding.examples).map((example) => (
                          <button type="button" key={example.title} className="starter-card" onClick={() => props.onStarter?.(example.prompt)}>
                            <Text fw={600} size="sm">
                              {example.title}
                            </Text>
                            <Text size="xs" c="dimmed">
                              {example.prompt}
                            </Text>
                          </button>
                        ))}
                      </div>
                    </div>
                  )}
                </section>
              )}
              {props.accountOffer}
              {props.composer}
            </main>
            {props.browser}
          </>
        )}
      </div>
      {props.dialogs}
    </div>
  );
}
