// An answer with a copy button whose label follows the copy state.
import { useEffect, useRef, useState } from "react";
import IconCheck from "@tabler/icons-react/icons/IconCheck";
import IconCopy from "@tabler/icons-react/icons/IconCopy";
import { copyText } from "../../lib/clipboard";
import { MarkdownText } from "./LazyMarkdown";
import { useDictionary } from "./use-dictionary";

export type CopyState = "idle" | "copying" | "copied" | "failed";
export const COPY_STATE_MS = 1600;

export interface CopyableAnswerProps {
  text: string;
  className?: string;
  revealKey?: string;
  revealAt?: string;
}

export function CopyableAnswer({ text, className, revealKey, revealAt }: CopyableAnswerProps) {
  const dictionary = useDictionary();
  const [state, setState] = useState<CopyState>("idle");
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (state === "copying") return;
    setState("copying");
    let outcome: CopyState;
    try {
      await copyText(text);
      outcome = "copied";
    } catch {
      outcome = "failed";
    }
    setState(outcome);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setState("idle"), COPY_STATE_MS);
  };

  const label = dictionary.chat.copy[state === "idle" ? "copy" : state];
  return (
    <div className={["copyable-answer", className].filter(Boolean).join(" ")} data-no-drag="">
      <MarkdownText revealKey={revealKey} revealAt={revealAt}>
        {text}
      </MarkdownText>
      <div className="copyable-answer-actions">
        <button
          type="button"
          className={`copyable-answer-copy ${state}`}
          aria-label={label}
          title={label}
          disabled={state === "copying"}
          onClick={() => void copy()}
        >
          {state === "copied" ? <IconCheck size={16} stroke={1.75} /> : <IconCopy size={16} stroke={1.75} />}
        </button>
        <span className="copyable-answer-status" role="status" aria-live="polite">
          {state === "copied" || state === "failed" ? label : ""}
        </span>
      </div>
    </div>
  );
}
