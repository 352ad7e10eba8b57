// The main window's desktop shell: title bar, sidebar with the chats, and the chat column with its banner.
import type { CSSProperties, ReactNode } from "react";
import { ActionIcon, Menu, Text } from "@mantine/core";
import IconDotsVertical from "@tabler/icons-react/icons/IconDotsVertical";
import IconPencil from "@tabler/icons-react/icons/IconPencil";
import IconTrash from "@tabler/icons-react/icons/IconTrash";
import { useDictionary } from "../../common/use-dictionary";
import { BannerLine, type BannerActions } from "./BannerLine";
import type { Chat } from "./ChatList";
import { EmptyChat, type EmptyChatProps } from "./EmptyChat";
import type { Banner } from "./launch";
import { ShellHeader, type HeaderProps } from "./ShellHeader";
import { ShellSidebar, type SidebarProps } from "./ShellSidebar";

export type { BannerActions } from "./BannerLine";
export { CHAT_ROW_HEIGHT, type Chat } from "./ChatList";

export interface DesktopShellProps extends HeaderProps, SidebarProps, EmptyChatProps {
  sidebarWidth: number | null;
  banner: Banner | null;
  bannerActions: BannerActions;
  notice: string | null;
  /** The strip under the timeline that offers a guest to keep the account. */
  accountOffer?: ReactNode;
  /** The chat's timeline; without it the empty chat or the greeting is shown. */
  timeline?: ReactNode;
  /** The composer at the foot of the chat column. */
  composer?: ReactNode;
  /** Dialogs over the shell (search). */
  dialogs?: ReactNode;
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
  /** A personal section shown in place of the chat column. */
  sectionView?: ReactNode;
}

/** The chat column's header: the chat's title and its menu (rename, delete). */
function ChatHeader({
  active,
  onRename,
  onDelete,
  items,
}: {
  active: Chat | undefined;
  onRename?: (id: string) => void;
  onDelete: (id: string) => void;
  items: ReactNode;
}) {
  const chat = useDictionary().chat;
  return (
    <div className="chat-header">
      <Text fw={600} className="chat-header-title">
        {active?.title ?? chat.titles.newTask}
      </Text>
      {onRename && active !== undefined && (
        <Menu position="bottom-end">
          <Menu.Target>
            <ActionIcon variant="subtle" size="sm" aria-label={chat.chatMenu.actions} className="chat-header-menu">
              <IconDotsVertical size={16} stroke={1.75} />
            </ActionIcon>
          </Menu.Target>
          <Menu.Dropdown>
            <Menu.Item leftSection={<IconPencil size={14} />} onClick={() => onRename?.(active.id)}>
              {chat.chatMenu.rename}
            </Menu.Item>
            <Menu.Item leftSection={<IconTrash size={14} />} color="red" onClick={() => onDelete(active.id)}>
              {chat.chatMenu.delete}
            </Menu.Item>
          </Menu.Dropdown>
        </Menu>
      )}
      {items}
    </div>
  );
}

export function DesktopShell(props: DesktopShellProps) {
  const docked = props.browser !== undefined && props.browser !== null && props.browserExpanded !== true;
  const shellStyle = {
    ...(props.sidebarWidth === null ? {} : { "--sidebar-width": `${props.sidebarWidth}px` }),
    ...(props.browserWidth === undefined ? {} : { "--browser-panel-width": `${props.browserWidth}px` }),
  } as CSSProperties;
  const active = props.chats.find((entry) => entry.id === props.activeChat);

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
      <ShellHeader {...props} />

      <div className="desktop-body">
        {!props.sidebarCollapsed && <ShellSidebar {...props} docked={docked} />}

        {props.sectionView !== undefined ? (
          <main className="section-column">{props.sectionView}</main>
        ) : (
          <>
            <main className="chat-column">
              <ChatHeader active={active} onRename={props.onRenameChat} onDelete={props.onDeleteChat} items={props.chatHeaderItems} />
              {props.banner !== null && <BannerLine banner={props.banner} actions={props.bannerActions} />}
              {props.notice !== null && (
                <div className="app-notice" role="status">
                  {props.notice}
                </div>
              )}
              {props.timeline ?? <EmptyChat {...props} />}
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
