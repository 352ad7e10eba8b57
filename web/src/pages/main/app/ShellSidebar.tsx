// The shell's sidebar: the new-task button, the chat list, the personal sections' tiles, the account
// and settings, and the resizer on its edge.
import type { KeyboardEvent as ReactKeyboardEvent, PointerEvent as ReactPointerEvent, ReactNode } from "react";
import { ActionIcon, Button, Text } from "@mantine/core";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconSettings from "@tabler/icons-react/icons/IconSettings";
import { followResizerDrag } from "../../common/resizer-drag";
import { useDictionary } from "../../common/use-dictionary";
import { ChatList, type Chat } from "./ChatList";
import { DeferredTooltip } from "./DeferredTooltip";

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

export interface SidebarProps {
  chats: Chat[];
  activeChat: string;
  accountLabel: string;
  onSidebarWidth: (width: number | null) => void;
  onNewChat: () => void;
  onOpenChat: (id: string) => void;
  onDeleteChat: (id: string) => void;
  /** A guest saves the account from here; absent for a member. */
  onAccount?: () => void;
  /** Opens the settings window (the sidebar's settings button). */
  onSettings?: () => void;
  /** The account label's hint when it opens something other than the guest's upgrade. */
  accountHint?: string;
  /** Under the chat list: the tiles of the personal sections. */
  sidebarExtra?: ReactNode;
}

/** The sidebar; `docked` tells that a browser column stands beside the chat, which the width leaves room for. */
export function ShellSidebar({ docked, ...props }: SidebarProps & { docked: boolean }) {
  const dictionary = useDictionary();
  const chat = dictionary.chat;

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
  );
}
