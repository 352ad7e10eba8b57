// The in-app browser column of a chat: its toolbar, and the viewport over which the core places the
// chat's browser view (a native view above the page, so menus and popovers that would fall under it hide it).
import {
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  type FormEvent,
  type KeyboardEvent as ReactKeyboardEvent,
  type PointerEvent as ReactPointerEvent,
} from "react";
import { ActionIcon, Loader, TextInput, Tooltip } from "@mantine/core";
import IconArrowLeft from "@tabler/icons-react/icons/IconArrowLeft";
import IconArrowRight from "@tabler/icons-react/icons/IconArrowRight";
import IconArrowsMaximize from "@tabler/icons-react/icons/IconArrowsMaximize";
import IconArrowsMinimize from "@tabler/icons-react/icons/IconArrowsMinimize";
import IconRefresh from "@tabler/icons-react/icons/IconRefresh";
import IconX from "@tabler/icons-react/icons/IconX";
import { addressFromInput } from "../../../lib/address";
import { closeBrowserPanel, hideBrowserPanel, navigateBrowserPanel, openInBrowserPanel, setBrowserPanelBounds } from "../../../lib/wrappers";
import { followResizerDrag } from "../../common/resizer-drag";
import { useDictionary } from "../../common/use-dictionary";
import type { BrowserPanelView } from "./browser-panels";

export interface BrowserColumnProps {
  chatId: string;
  view: BrowserPanelView;
  expanded: boolean;
  onToggleExpand: () => void;
  /** A new width from the resizer, or null to go back to the default. */
  onWidth: (width: number | null) => void;
}

const OVERLAYS = ".mantine-Menu-dropdown, .mantine-Popover-dropdown, .mantine-Modal-inner";
const RESIZE_STEP = 16;

function overlaps(a: DOMRect, b: DOMRect): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

/** Keeps the core's view over `viewport`: its rectangle at most once per frame, hidden while an overlay covers it. */
function useViewportBounds(chatId: string, viewport: React.RefObject<HTMLDivElement | null>) {
  useLayoutEffect(() => {
    const element = viewport.current;
    if (element === null) return;
    let frame = 0;
    let covered = false;
    const send = () => {
      frame = 0;
      const rect = element.getBoundingClientRect();
      const overlay = [...document.querySelectorAll(OVERLAYS)].some((node) => overlaps(node.getBoundingClientRect(), rect));
      if (overlay) {
        if (!covered) void hideBrowserPanel(chatId).catch(() => undefined);
        covered = true;
        return;
      }
      covered = false;
      void setBrowserPanelBounds({ x: rect.left, y: rect.top, width: rect.width, height: rect.height }, chatId).catch(() => undefined);
    };
    const schedule = () => {
      if (frame === 0) frame = requestAnimationFrame(send);
    };
    schedule();
    const resize = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    resize?.observe(element);
    const portals = new MutationObserver(schedule);
    portals.observe(document.body, { childList: true, subtree: true });
    window.addEventListener("resize", schedule);
    return () => {
      if (frame !== 0) cancelAnimationFrame(frame);
      resize?.disconnect();
      portals.disconnect();
      window.removeEventListener("resize", schedule);
      void hideBrowserPanel(chatId).catch(() => undefined);
    };
  }, [chatId, viewport]);
}

export function BrowserColumn({ chatId, view, expanded, onToggleExpand, onWidth }: BrowserColumnProps) {
  const texts = useDictionary().chat.browser;
  const viewport = useRef<HTMLDivElement | null>(null);
  const [address, setAddress] = useState(view.url ?? "");
  const [editing, setEditing] = useState(false);
  const [busy, setBusy] = useState(false);
  useViewportBounds(chatId, viewport);
  useEffect(() => {
    if (!editing) setAddress(view.url === "about:blank" ? "" : (view.url ?? ""));
  }, [view.url, editing]);

  const run = (work: () => Promise<unknown>) => {
    setBusy(true);
    void work()
      .catch(() => undefined)
      .finally(() => setBusy(false));
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const url = addressFromInput(address);
    if (url === null) return;
    setEditing(false);
    run(() => openInBrowserPanel(chatId, url));
  };
  const resizeTo = (width: number) => onWidth(Math.round(width));
  const onResizerKey = (event: ReactKeyboardEvent<HTMLDivElement>) => {
    const column = event.currentTarget.parentElement;
    if (column === null) return;
    if (event.key === "ArrowLeft") resizeTo(column.getBoundingClientRect().width + RESIZE_STEP);
    else if (event.key === "ArrowRight") resizeTo(column.getBoundingClientRect().width - RESIZE_STEP);
    else return;
    event.preventDefault();
  };
  const onResizerDown = (event: ReactPointerEvent<HTMLDivElement>) => {
    const column = event.currentTarget.parentElement;
    if (column === null) return;
    const right = column.getBoundingClientRect().right;
    followResizerDrag(event, (moveEvent) => resizeTo(right - moveEvent.clientX));
  };

  return (
    <aside className={`browser-panel${expanded ? " expanded" : ""}`} aria-label={texts.title} data-chat-id={chatId}>
      {!expanded && (
        <div
          className="panel-resizer browser-resizer"
          role="separator"
          aria-orientation="vertical"
          aria-label={texts.title}
          tabIndex={0}
          onKeyDown={onResizerKey}
          onPointerDown={onResizerDown}
          onDoubleClick={() => onWidth(null)}
        />
      )}
      <form className="browser-toolbar" onSubmit={submit}>
        <ActionIcon variant="subtle" aria-label={texts.back} onClick={() => run(() => navigateBrowserPanel(chatId, "back"))}>
          <IconArrowLeft size={16} stroke={1.75} />
        </ActionIcon>
        <ActionIcon variant="subtle" aria-label={texts.forward} onClick={() => run(() => navigateBrowserPanel(chatId, "forward"))}>
          <IconArrowRight size={16} stroke={1.75} />
        </ActionIcon>
        <ActionIcon variant="subtle" aria-label={texts.reload} onClick={() => run(() => navigateBrowserPanel(chatId, "reload"))}>
          {busy || !view.loaded ? <Loader size={14} /> : <IconRefresh size={16} stroke={1.75} />}
        </ActionIcon>
        <TextInput
          className="browser-address"
          size="xs"
          aria-label={texts.address}
          placeholder={texts.address}
          value={address}
          onFocus={() => setEditing(true)}
          onBlur={() => setEditing(false)}
          onChange={(event) => setAddress(event.currentTarget.value)}
        />
        <Tooltip label={expanded ? texts.collapseLabel : texts.expandLabel}>
          <ActionIcon variant="subtle" aria-label={expanded ? texts.collapseLabel : texts.expandLabel} onClick={onToggleExpand}>
            {expanded ? <IconArrowsMinimize size={16} stroke={1.75} /> : <IconArrowsMaximize size={16} stroke={1.75} />}
          </ActionIcon>
        </Tooltip>
        <ActionIcon variant="subtle" aria-label={texts.close} onClick={() => run(() => closeBrowserPanel(chatId))}>
          <IconX size={16} stroke={1.75} />
        </ActionIcon>
      </form>
      <div className="browser-viewport" ref={viewport}>
        {!view.loaded && <div className="browser-loading">{texts.loading}</div>}
      </div>
    </aside>
  );
}
