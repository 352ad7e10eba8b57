// The shell's title bar: the sidebar switch, the app menu, back and forward, search, the product's
// name to drag the window by, the header's own items and the window buttons.
import type { ReactNode } from "react";
import { ActionIcon, Group, Menu, Text } from "@mantine/core";
import IconArrowLeft from "@tabler/icons-react/icons/IconArrowLeft";
import IconArrowRight from "@tabler/icons-react/icons/IconArrowRight";
import IconLayoutSidebar from "@tabler/icons-react/icons/IconLayoutSidebar";
import IconMenu2 from "@tabler/icons-react/icons/IconMenu2";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconSearch from "@tabler/icons-react/icons/IconSearch";
import { shortcutAria, shortcutLabel } from "../../../lib/shortcuts";
import { useDictionary } from "../../common/use-dictionary";
import { DeferredTooltip } from "./DeferredTooltip";
import { DragRegion, WindowControls } from "./WindowChrome";

export interface HeaderProps {
  sidebarCollapsed: boolean;
  canGoBack: boolean;
  canGoForward: boolean;
  onToggleSidebar: () => void;
  onNewChat: () => void;
  onBack: () => void;
  onForward: () => void;
  onSearch?: () => void;
  /** Items at the end of the title bar (notifications). */
  headerItems?: ReactNode;
  /** Further items of the app menu (the phone link). */
  menuItems?: ReactNode;
}

export function ShellHeader(props: HeaderProps) {
  const dictionary = useDictionary();
  const chat = dictionary.chat;
  return (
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
        <ActionIcon variant="subtle" aria-label={chat.header.back} aria-keyshortcuts={shortcutAria("back")} disabled={!props.canGoBack} onClick={props.onBack}>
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
  );
}
