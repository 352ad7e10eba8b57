// The sidebar's list of chats: one row per chat, drawn only for the rows in view so that ten thousand
// chats cost the first frame no more than a screenful.
import { useEffect, useRef, useState, type UIEvent } from "react";
import IconTrash from "@tabler/icons-react/icons/IconTrash";

export interface Chat {
  id: string;
  title: string | null;
  /** A running or queued task: a pulse instead of the delete button. */
  busy?: boolean;
  /** The channel's name when the latest task came from the phone. */
  remote?: string;
}

/** Height of one row of the chat list; the list draws only the rows in view. */
export const CHAT_ROW_HEIGHT = 34;
const ROWS_AROUND = 8;

export function ChatList({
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
