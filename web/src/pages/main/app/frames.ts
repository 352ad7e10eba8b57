// The window's first pictures come before work that can wait for them.

/**
 * Runs `work` in a task of its own after the window's next frame, so that the frame is drawn first; a
 * window that draws no frame (a hidden one) does not run it. Returns the function that cancels it.
 */
export function afterNextFrame(work: () => void): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(work, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    clearTimeout(timer);
  };
}
