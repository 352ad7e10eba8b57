// The Markdown view whose parser loads on first use: until it is there the text shows as it is written,
// in the same box, so a window's first screens do not wait for the parser.
import { lazy, Suspense } from "react";
import type { MarkdownTextProps } from "./MarkdownText";

const loadMarkdown = () => import("./MarkdownText");
const Markdown = lazy(() => loadMarkdown().then((module) => ({ default: module.MarkdownText })));

/** Starts loading the parser ahead of the first text that needs it. */
export function preloadMarkdown(): void {
  void loadMarkdown();
}

export function MarkdownText(props: MarkdownTextProps) {
  return (
    <Suspense fallback={<div className={["markdown-content", "markdown-pending", props.className].filter(Boolean).join(" ")}>{props.children}</div>}>
      <Markdown {...props} />
    </Suspense>
  );
}
