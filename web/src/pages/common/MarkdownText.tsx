// Model-written Markdown shown safely: no raw HTML, links open outside the app, fresh answers appear word by word.
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";
import remarkBreaks from "remark-breaks";
import remarkGfm from "remark-gfm";
import { rehypeReveal, revealDuration, revealStep, shouldReveal, wordCount } from "./reveal";
import "./markdown.css";

export interface MarkdownTextProps {
  children: string;
  className?: string;
  revealKey?: string;
  revealAt?: string;
}

const OUTSIDE_LINK = /^(?:https?:|mailto:)/i;

/** Only web and mail links survive; anything else (javascript:, file:, app paths) loses its target. */
export function linkTarget(url: string): string {
  const safe = defaultUrlTransform(url);
  return OUTSIDE_LINK.test(safe) ? safe : "";
}

const components: Components = {
  a: ({ href, children }) =>
    href ? (
      <a href={href} target="_blank" rel="noopener noreferrer">
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
};

const PLUGINS = [remarkGfm, remarkBreaks];

export function MarkdownText({ children, className, revealKey, revealAt }: MarkdownTextProps) {
  const [revealing, setRevealing] = useState(() => shouldReveal(revealKey, revealAt, Date.now()));
  const root = useRef<HTMLDivElement>(null);
  const words = useMemo(() => wordCount(children), [children]);
  const step = revealStep(words);

  useEffect(() => {
    if (!revealing) return;
    let done = false;
    const finish = () => {
      if (!done) {
        done = true;
        setRevealing(false);
      }
    };
    const timer = setTimeout(finish, revealDuration(words, step));
    const animations = root.current?.getAnimations?.({ subtree: true }) ?? [];
    if (animations.length > 0) void Promise.all(animations.map((animation) => animation.finished)).then(finish, finish);
    return () => clearTimeout(timer);
    // The reveal runs once, for the text it started with.
  }, [revealing]);

  const style = revealing ? ({ "--reveal-step": `${step}ms` } as CSSProperties) : undefined;
  return (
    <div ref={root} className={["markdown-content", className].filter(Boolean).join(" ")} style={style}>
      <ReactMarkdown remarkPlugins={PLUGINS} rehypePlugins={revealing ? [rehypeReveal] : []} skipHtml urlTransform={linkTarget} components={components}>
        {children}
      </ReactMarkdown>
    </div>
  );
}
