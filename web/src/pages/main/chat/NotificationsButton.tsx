// The notifications button of the title bar: the badge of unseen items and the popover that opens their chats.
import { useEffect, useMemo, useState } from "react";
import { ActionIcon, Indicator, Popover, Text, UnstyledButton } from "@mantine/core";
import IconBell from "@tabler/icons-react/icons/IconBell";
import { useDictionary } from "../../common/use-dictionary";
import type { NotificationItem } from "./notifications";
import { readSeen, storeSeen } from "./notifications";

export interface NotificationsButtonProps {
  items: readonly NotificationItem[];
  /** The chat being viewed: its items count as seen at once. */
  viewedChat: string;
  onPick: (item: NotificationItem) => void;
}

export function NotificationsButton({ items, viewedChat, onPick }: NotificationsButtonProps) {
  const texts = useDictionary().chat.notifications;
  const [seen, setSeen] = useState<string[]>(readSeen);
  const [open, setOpen] = useState(false);
  const viewedIds = useMemo(() => items.filter((item) => item.chatId === viewedChat).map((item) => item.id), [items, viewedChat]);
  useEffect(() => {
    setSeen((current) => {
      const missing = viewedIds.filter((id) => !current.includes(id));
      return missing.length === 0 ? current : storeSeen([...current, ...missing], items);
    });
  }, [viewedIds, items]);
  const unseen = items.filter((item) => !seen.includes(item.id)).length;
  const toggle = () => {
    if (open) setSeen(storeSeen([...seen, ...items.map((item) => item.id)], items));
    setOpen(!open);
  };
  return (
    <Popover opened={open} onChange={setOpen} position="bottom-end" width={340} shadow="md">
      <Popover.Target>
        <Indicator label={unseen} size={16} disabled={unseen === 0} offset={4}>
          <ActionIcon variant="subtle" aria-label={unseen > 0 ? texts.titleWithCount(unseen) : texts.title} onClick={toggle} className="notifications-button">
            <IconBell size={18} stroke={1.75} />
          </ActionIcon>
        </Indicator>
      </Popover.Target>
      <Popover.Dropdown className="notifications-popover">
        <Text fw={600} size="sm" mb={6}>
          {texts.title}
        </Text>
        {items.length === 0 && (
          <Text size="sm" c="dimmed">
            {texts.empty}
          </Text>
        )}
        {items.slice(0, 30).map((item) => (
          <UnstyledButton
            key={item.id}
            className="notification-item"
            data-kind={item.kind}
            data-unseen={!seen.includes(item.id)}
            onClick={() => {
              setOpen(false);
              setSeen(storeSeen([...seen, item.id], items));
              onPick(item);
            }}
          >
            <span className="notification-title">{item.title}</span>
            <span className="notification-status">{item.status}</span>
            {item.detail && <span className="notification-detail">{item.detail}</span>}
          </UnstyledButton>
        ))}
      </Popover.Dropdown>
    </Popover>
  );
}
