// Interface zoom of the main window: keyboard steps, the settings' choice, the automatic factor and its toast.
import { useEffect, useRef, useState } from "react";
import { isDesktop } from "../../../lib/ipc";
import { automaticZoom, chooseZoom, setZoomFactor, stepZoom, storedZoom, zoomFactor, ZOOM_EVENT } from "../../../lib/zoom";
import { useDictionary } from "../../common/use-dictionary";

const RESIZE_SETTLE_MS = 120;
const TOAST_MS = 1400;

/**
 * The automatic step from the window's outer size in logical pixels: the page reads it in CSS pixels,
 * which are already the device pixels divided by the scale factor. Outside the shell a browser window
 * may outgrow the screen, so there it is capped by the screen's available size.
 */
function windowZoom(): number {
  try {
    const cap = (available: number | undefined) => (isDesktop() ? Number.POSITIVE_INFINITY : available || Number.POSITIVE_INFINITY);
    const width = Math.min(window.outerWidth, cap(window.screen?.availWidth));
    const height = Math.min(window.outerHeight, cap(window.screen?.availHeight));
    return automaticZoom(width, height);
  } catch (error) {
    console.warn("Не удалось определить размер окна для автомасштаба", error);
    return 1;
  }
}

/** The usable height of the page under the factor; it follows every change of the window's height. */
function applyHeight(factor: number): void {
  document.documentElement.style.setProperty("--app-height", `${window.innerHeight / factor}px`);
}

/** Applies the factor to the page: CSS zoom, with the usable height corrected for it. */
function applyZoom(factor: number): void {
  try {
    document.documentElement.style.setProperty("zoom", String(factor));
    applyHeight(factor);
    setZoomFactor(factor);
  } catch (error) {
    console.warn("Не удалось применить масштаб интерфейса", error);
  }
}

type Toast = { percent: number; manual: boolean } | null;

export function ZoomController() {
  const texts = useDictionary().account.zoom;
  const [manual, setManual] = useState<number | null>(() => storedZoom());
  const [automatic, setAutomatic] = useState(() => windowZoom());
  const [toast, setToast] = useState<Toast>(null);
  const toastTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const factor = manual ?? automatic;

  useEffect(() => applyZoom(factor), [factor]);

  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onResize = () => {
      // The height at once, whether or not the factor changes: a window first laid out hidden, then
      // shown or maximised, must not keep the height it had then.
      applyHeight(zoomFactor());
      clearTimeout(timer);
      timer = setTimeout(() => setAutomatic(windowZoom()), RESIZE_SETTLE_MS);
    };
    const onChoice = (event: Event) => {
      const detail = (event as CustomEvent<number | null>).detail;
      setManual(typeof detail === "number" ? detail : null);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || event.isComposing || !(event.ctrlKey || event.metaKey) || event.altKey) return;
      let next: number | null | undefined;
      if (["+", "=", "Add"].includes(event.key)) next = stepZoom(manual ?? automatic, 1);
      else if (["-", "_", "Subtract"].includes(event.key)) next = stepZoom(manual ?? automatic, -1);
      else if (event.key === "0") next = null;
      if (next === undefined) return;
      event.preventDefault();
      chooseZoom(next);
      const shown = next ?? windowZoom();
      setToast({ percent: Math.round(shown * 100), manual: next !== null });
      clearTimeout(toastTimer.current);
      toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
    };
    window.addEventListener("resize", onResize);
    window.addEventListener(ZOOM_EVENT, onChoice);
    window.addEventListener("keydown", onKey);
    return () => {
      clearTimeout(timer);
      window.removeEventListener("resize", onResize);
      window.removeEventListener(ZOOM_EVENT, onChoice);
      window.removeEventListener("keydown", onKey);
    };
  }, [manual, automatic]);

  useEffect(() => () => clearTimeout(toastTimer.current), []);

  return (
    <div className="interface-zoom-toast" role="status" aria-live="polite" hidden={toast === null}>
      {toast === null ? "" : toast.manual ? texts.manual(toast.percent) : texts.automatic(toast.percent)}
    </div>
  );
}
