// The tooltips of the window's first screen come once its first picture is drawn.
import { cloneElement, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactElement, type Ref, type SyntheticEvent } from "react";
import { Tooltip, type TooltipProps } from "@mantine/core";
import { afterNextFrame } from "./frames";

interface Batch {
  arms: Set<() => void>;
  cancel: () => void;
}

// The controls that wait for the same frame get their tooltips in one render.
let waiting: Batch | null = null;
// Once the first screen's frame is drawn, a control that comes later (a screen opened, a button that
// shows while a task runs) gets its tooltip with it.
let drawn = false;

/** Forgets the drawn frame, for tests that start a page over. */
export function resetDeferredTooltipsForTests(): void {
  drawn = false;
}

function armAfterNextFrame(arm: () => void): () => void {
  if (waiting === null) {
    const batch: Batch = { arms: new Set(), cancel: () => undefined };
    batch.cancel = afterNextFrame(() => {
      drawn = true;
      if (waiting === batch) waiting = null;
      for (const each of batch.arms) each();
    });
    waiting = batch;
  }
  const batch = waiting;
  batch.arms.add(arm);
  return () => {
    batch.arms.delete(arm);
    if (batch.arms.size === 0 && waiting === batch) {
      batch.cancel();
      waiting = null;
    }
  };
}

type Handler = ((event: SyntheticEvent) => void) | undefined;
const both =
  (first: Handler, second: Handler) =>
  (event: SyntheticEvent): void => {
    first?.(event);
    second?.(event);
  };

function assign<T>(ref: Ref<T> | undefined, value: T | null): void {
  if (typeof ref === "function") ref(value);
  else if (ref) ref.current = value;
}

/**
 * The component library's tooltip around a control of the first screen, from the frame after its first
 * one on. Closed, a tooltip still runs its hooks and positioning code: the chat screen's (up to nine) took about
 * 15 ms of its first render in a web view that has just started, for nothing a user sees before a
 * pointer or the focus comes. Till then the control stands alone, with what a menu or popover target
 * around the tooltip gives it; a hover or a focus before that frame brings the tooltip at once, and a
 * control that had the focus keeps it. A control that comes after that frame has its tooltip at once.
 */
export function DeferredTooltip(props: TooltipProps & { children: ReactElement; ref?: Ref<HTMLElement> }) {
  const { children, ref, ...tooltip } = props;
  const [armed, setArmed] = useState(() => drawn);
  const refocus = useRef(false);
  const element = useRef<HTMLElement | null>(null);
  const ownRef = (children.props as { ref?: Ref<HTMLElement> }).ref;
  // The control's own ref and, before the tooltip comes, the one a menu or popover target hands on.
  const target = useCallback(
    (node: HTMLElement | null) => {
      element.current = node;
      assign(ownRef, node);
      if (!armed) assign(ref, node);
    },
    [ownRef, ref, armed],
  );
  useEffect(() => (armed ? undefined : armAfterNextFrame(() => setArmed(true))), [armed]);
  // A shown tooltip goes when the window is maximised, restored or resized under a still pointer: no
  // pointer leaves the control then, and the tooltip would hang on over what is there now. It comes
  // again when the pointer next reaches the control.
  const [hidden, setHidden] = useState(false);
  useEffect(() => {
    if (!armed) return;
    const onResize = () => {
      if (element.current?.hasAttribute("aria-describedby")) setHidden(true);
    };
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [armed]);
  useLayoutEffect(() => {
    if (!armed || !refocus.current) return;
    refocus.current = false;
    element.current?.focus();
  }, [armed]);
  if (armed) {
    return (
      <Tooltip {...tooltip} {...(hidden ? { opened: false } : {})} ref={ref}>
        {cloneElement(children as ReactElement<{ ref?: Ref<HTMLElement>; onPointerEnter?: Handler }>, {
          ref: target,
          ...(hidden ? { onPointerEnter: both((children.props as { onPointerEnter?: Handler }).onPointerEnter, () => setHidden(false)) } : {}),
        })}
      </Tooltip>
    );
  }
  // What the tooltip hands on to its control: the handlers and the class it was given (by a menu or
  // popover target around it); the control's own props come first, as the tooltip has it.
  const child = children as ReactElement<Record<string, unknown>>;
  const own = child.props;
  const { onClick, onMouseEnter, onMouseLeave, onMouseMove, onPointerDown, onPointerEnter, className } = tooltip;
  return cloneElement(child, {
    onClick,
    onMouseEnter,
    onMouseLeave,
    onMouseMove,
    onPointerDown,
    ...own,
    className: [className, own.className].filter(Boolean).join(" ") || undefined,
    onPointerEnter: both((own.onPointerEnter ?? onPointerEnter) as Handler, () => setArmed(true)),
    onFocus: both(own.onFocus as Handler, () => {
      refocus.current = true;
      setArmed(true);
    }),
    ref: target,
  });
}
