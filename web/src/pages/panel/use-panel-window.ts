// The panel's window: the start-up card, the side the card opens on, the window following the content's
// size, the attention pulse, the network, the first-use tip and dragging the capsule over the desktop.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type RefObject } from "react";
import { invoke, listen, windowOperation } from "../../lib/ipc";
import { PANEL_EVENTS } from "../../lib/panel-protocol";
import { isDoublePress, opaqueParts } from "./panel-logic";

const DRAG_START_PX = 4;
const DRAG_END_MS = 400;
const ATTENTION_MS = 1400;
export const TIP_SEEN_KEY = "nivora-panel-tip-seen";

const ignore = () => undefined;

/** The start-up card (shown until the launch is decided) and the side of the capsule the card opens on. */
export function usePanelLaunch() {
  const [boot, setBoot] = useState<boolean | null>(null);
  const [side, setSide] = useState({ above: true, pinRight: true });

  const askSide = useCallback(() => {
    invoke<{ side?: string; pinRight?: boolean }>("panel_popover_side", {}).then(
      (reply) => setSide({ above: reply?.side === "above", pinRight: reply?.pinRight === true }),
      () => setSide({ above: false, pinRight: false }),
    );
  }, []);

  // Start-up card: the main window's decision, then the core's own answer when none came yet.
  useEffect(() => {
    let decided = false;
    const stop = listen<{ surface?: string }>(PANEL_EVENTS.launch, (payload) => {
      if (decided) return;
      decided = true;
      if (payload?.surface !== "capsule") {
        setBoot(false);
        return;
      }
      invoke("panel_boot_done", {}).then(
        () => setBoot(false),
        () => {
          setBoot(false);
          invoke("panel_show_main", {}).catch(ignore);
        },
      );
    });
    invoke<{ boot?: boolean }>("panel_launch_state", {}).then(
      (reply) => setBoot((current) => (current === null ? reply?.boot === true : current)),
      () => setBoot((current) => current ?? false),
    );
    return stop;
  }, []);

  useEffect(() => {
    if (boot === false) askSide();
  }, [boot, askSide]);

  // A drag may have moved the capsule to another edge of the screen.
  useEffect(() => listen(PANEL_EVENTS.dragDone, askSide), [askSide]);

  return { boot, side, askSide };
}

/** The window follows the content's size; without a compositor it shows only the parts the page draws
 *  opaque (the card, the capsule), so the room between and beside them is the desktop. */
export function useFitWindow(content: RefObject<HTMLDivElement | null>) {
  useLayoutEffect(() => {
    const element = content.current;
    if (element === null) return;
    let frame = 0;
    const observer = new ResizeObserver(() => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        for (const child of element.children) observer.observe(child);
        const box = element.getBoundingClientRect();
        const width = Math.ceil(box.width);
        const height = Math.ceil(box.height);
        if (width > 0 && height > 0) invoke("panel_resize", { width, height, opaque: opaqueParts(element) }).catch(ignore);
      });
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, [content]);
}

/** The capsule's pulse when the main window hands over to the panel. */
export function useAttention(): boolean {
  const [attention, setAttention] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(
    () =>
      listen(PANEL_EVENTS.attention, () => {
        setAttention(false);
        requestAnimationFrame(() => setAttention(true));
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setAttention(false), ATTENTION_MS);
      }),
    [],
  );
  return attention;
}

/** Whether the page has a network (the panel shows offline without one). */
export function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const goOnline = () => setOnline(true);
    const goOffline = () => setOnline(false);
    window.addEventListener("online", goOnline);
    window.addEventListener("offline", goOffline);
    return () => {
      window.removeEventListener("online", goOnline);
      window.removeEventListener("offline", goOffline);
    };
  }, []);
  return online;
}

function readTipSeen(): boolean {
  try {
    return window.localStorage.getItem(TIP_SEEN_KEY) !== null;
  } catch {
    return false;
  }
}

/** The first-use tip beside the capsule, put away for good by the first press. */
export function useTip() {
  const [tipSeen, setTipSeen] = useState(readTipSeen);
  const dismissTip = () => {
    if (tipSeen) return;
    setTipSeen(true);
    try {
      window.localStorage.setItem(TIP_SEEN_KEY, new Date().toISOString());
    } catch {
      // Storage may be off; the tip stays away for this page's life.
    }
  };
  return { tipSeen, dismissTip };
}

/**
 * Dragging: a press on the frame (not on a control) that moves more than 4 px starts the shell's window
 * drag; the drag has ended once the window has stood still for 400 ms. A press also closes the menu, and
 * a double press opens the main window.
 */
export function usePanelDrag({ closeMenu, onDoublePress, askSide }: { closeMenu: () => void; onDoublePress: () => void; askSide: () => void }) {
  const lastPress = useRef<{ x: number; y: number; at: number } | null>(null);

  const followDrag = () => {
    let last = `${window.screenX},${window.screenY}`;
    let still = 0;
    const timer = setInterval(() => {
      const now = `${window.screenX},${window.screenY}`;
      still = now === last ? still + 100 : 0;
      last = now;
      if (still < DRAG_END_MS) return;
      clearInterval(timer);
      invoke("panel_drag_done", {}).catch(ignore).finally(askSide);
    }, 100);
  };

  return (event: ReactPointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    closeMenu();
    const press = { x: event.screenX, y: event.screenY, at: Date.now() };
    if (isDoublePress(lastPress.current, press)) {
      lastPress.current = null;
      onDoublePress();
      return;
    }
    lastPress.current = press;
    if ((event.target as Element).closest("button, input, textarea, a, [data-no-drag]") !== null) return;
    const move = (moved: PointerEvent) => {
      if (Math.hypot(moved.screenX - press.x, moved.screenY - press.y) <= DRAG_START_PX) return;
      cleanup();
      invoke("panel_menu_close", {}).catch(ignore);
      windowOperation("start_dragging").then(() => followDrag(), ignore);
    };
    const cleanup = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", cleanup);
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", cleanup);
  };
}
