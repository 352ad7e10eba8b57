// The main window draws its own title bar (the window has no system frame): a drag region that moves
// the window and toggles maximise on a double click, and the minimise, maximise or restore, and close
// controls. Both exist only inside the desktop shell, whatever the platform.
import { useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from "react";
import { ActionIcon } from "@mantine/core";
import IconCopy from "@tabler/icons-react/icons/IconCopy";
import IconMinus from "@tabler/icons-react/icons/IconMinus";
import IconSquare from "@tabler/icons-react/icons/IconSquare";
import IconX from "@tabler/icons-react/icons/IconX";
import { errorText, isDesktop, windowOperation, type WindowOperation } from "../../../lib/ipc";
import { traceUiNote } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import { DeferredTooltip } from "./DeferredTooltip";

/** Marks the part of the title bar that moves the window. */
export const DRAG_REGION_ATTRIBUTE = "data-nivora-drag-region";
/** How far the pointer moves with the button held before the window follows it. */
export const DRAG_THRESHOLD_PX = 3;

/** Runs a window action; a failure is traced with the action's name. */
export function windowAction(operation: WindowOperation): void {
  windowOperation(operation).catch((error: unknown) => traceUiNote(`Не удалось выполнить действие окна: ${operation}: ${errorText(error)}`));
}

/** Whether the window is maximised; read at start and after every resize of the window. */
function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (!isDesktop()) return;
    let current = true;
    const read = () =>
      windowOperation<boolean>("is_maximized").then(
        (value) => {
          if (current) setMaximized(value === true);
        },
        (error: unknown) => traceUiNote(`Не удалось выполнить действие окна: is_maximized: ${errorText(error)}`),
      );
    void read();
    window.addEventListener("resize", read);
    return () => {
      current = false;
      window.removeEventListener("resize", read);
    };
  }, []);
  return maximized;
}

/** True for a press on a control inside the drag region: those keep their own behaviour. */
function onControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("button, a, input, select, textarea, [role='button']") !== null;
}

/**
 * The drag region: a press with the main button that moves a few pixels starts the shell's move of
 * the window (a plain click or a double click never starts one); a double click toggles maximise.
 */
export function DragRegion({ children }: { children?: ReactNode }) {
  const press = useRef<{ x: number; y: number } | null>(null);
  if (!isDesktop()) return <div className="app-header-drag">{children}</div>;
  const onMouseDown = (event: ReactMouseEvent<HTMLDivElement>) => {
    press.current = event.button === 0 && !onControl(event.target) ? { x: event.screenX, y: event.screenY } : null;
  };
  const onMouseMove = (event: ReactMouseEvent<HTMLDivElement>) => {
    const start = press.current;
    if (start === null) return;
    if ((event.buttons & 1) === 0) {
      press.current = null;
      return;
    }
    if (Math.hypot(event.screenX - start.x, event.screenY - start.y) < DRAG_THRESHOLD_PX) return;
    press.current = null;
    windowAction("start_dragging");
  };
  const onDoubleClick = (event: ReactMouseEvent<HTMLDivElement>) => {
    if (event.button !== 0 || onControl(event.target)) return;
    windowAction("toggle_maximize");
  };
  return (
    <div
      className="app-header-drag"
      data-nivora-drag-region=""
      onMouseDown={onMouseDown}
      onMouseMove={onMouseMove}
      onMouseUp={() => (press.current = null)}
      onDoubleClick={onDoubleClick}
    >
      {children}
    </div>
  );
}

/** Minimise, maximise or restore, and close; nothing outside the shell. */
export function WindowControls() {
  const texts = useDictionary().chat.window;
  const maximized = useMaximized();
  if (!isDesktop()) return null;
  const controls: { operation: WindowOperation; label: string; icon: ReactNode; className?: string }[] = [
    { operation: "minimize", label: texts.minimize, icon: <IconMinus size={16} stroke={1.75} /> },
    {
      operation: "toggle_maximize",
      label: maximized ? texts.restore : texts.maximize,
      icon: maximized ? <IconCopy size={15} stroke={1.75} /> : <IconSquare size={14} stroke={1.75} />,
    },
    { operation: "close", label: texts.close, icon: <IconX size={16} stroke={1.75} />, className: "window-control-close" },
  ];
  return (
    <div className="window-controls" role="group" aria-label={texts.controls}>
      {controls.map((control) => (
        <DeferredTooltip key={control.operation} label={control.label}>
          <ActionIcon
            variant="subtle"
            color="gray"
            className={["window-control", control.className].filter(Boolean).join(" ")}
            data-operation={control.operation}
            aria-label={control.label}
            onClick={() => windowAction(control.operation)}
          >
            {control.icon}
          </ActionIcon>
        </DeferredTooltip>
      ))}
    </div>
  );
}

/** The title bar of a window page (and of the crash screen): the product's name in the drag region, and the controls. */
export function ProductTitleBar() {
  const product = useDictionary().common.product;
  return (
    <header className="app-header">
      <DragRegion>
        <div className="app-header-title">{product}</div>
      </DragRegion>
      <WindowControls />
    </header>
  );
}
