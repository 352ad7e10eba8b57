// A resizer's pointer drag: the moves go to `onMove` until the pointer is released.
import type { PointerEvent as ReactPointerEvent } from "react";

export function followResizerDrag(event: ReactPointerEvent<HTMLElement>, onMove: (moveEvent: PointerEvent) => void): void {
  const handle = event.currentTarget;
  handle.setPointerCapture?.(event.pointerId);
  const up = () => {
    handle.removeEventListener("pointermove", onMove);
    handle.removeEventListener("pointerup", up);
  };
  handle.addEventListener("pointermove", onMove);
  handle.addEventListener("pointerup", up);
}
