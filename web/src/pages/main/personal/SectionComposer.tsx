// The composer at the foot of a section page: entering by hand, the request, the history, and send or stop.
import { memo, type KeyboardEvent } from "react";
import { ActionIcon, Textarea, Tooltip } from "@mantine/core";
import IconArrowUp from "@tabler/icons-react/icons/IconArrowUp";
import IconHistory from "@tabler/icons-react/icons/IconHistory";
import IconPencil from "@tabler/icons-react/icons/IconPencil";
import IconPlayerStopFilled from "@tabler/icons-react/icons/IconPlayerStopFilled";
import { useDictionary } from "../../common/use-dictionary";
import type { FrameTexts } from "./section-results";

interface ComposerInputProps {
  label: string;
  placeholder: string;
  value: string;
  onText: (text: string) => void;
  onKey: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
}

/** The composer's field, drawn again only when its text changes: sizing it is not done for every sync. */
const ComposerInput = memo(function ComposerInput(props: ComposerInputProps) {
  return (
    <Textarea
      className="section-input"
      aria-label={props.label}
      placeholder={props.placeholder}
      autosize
      minRows={1}
      maxRows={5}
      value={props.value}
      onChange={(event) => props.onText(event.currentTarget.value)}
      onKeyDown={props.onKey}
    />
  );
});

export interface SectionComposerProps {
  texts: FrameTexts;
  text: string;
  busy: boolean;
  /** A task of the section runs: the send button is its stop. */
  stoppable: boolean;
  onText: (text: string) => void;
  onKey: (event: KeyboardEvent<HTMLTextAreaElement>) => void;
  onManual: () => void;
  onHistory(): void;
  onStop(): void;
  onSend(): void;
}

export function SectionComposer({ texts, text, busy, stoppable, onText, onKey, onManual, onHistory, onStop, onSend }: SectionComposerProps) {
  const shared = useDictionary().personal;
  return (
    <div className="section-composer" data-busy={busy ? "true" : "false"}>
      <Tooltip label={texts.manualTitle}>
        <ActionIcon variant="subtle" size="lg" aria-label={texts.manualTitle} onClick={onManual} className="section-manual">
          <IconPencil size={18} />
        </ActionIcon>
      </Tooltip>
      <ComposerInput label={texts.label} placeholder={texts.placeholder} value={text} onText={onText} onKey={onKey} />
      <Tooltip label={shared.history}>
        <ActionIcon variant="subtle" size="lg" aria-label={shared.history} onClick={onHistory}>
          <IconHistory size={18} />
        </ActionIcon>
      </Tooltip>
      {stoppable ? (
        <ActionIcon size="lg" color="red" aria-label={texts.stop} onClick={onStop}>
          <IconPlayerStopFilled size={16} />
        </ActionIcon>
      ) : (
        <ActionIcon size="lg" aria-label={texts.send} disabled={text.trim() === ""} onClick={onSend} className="section-send">
          <IconArrowUp size={18} />
        </ActionIcon>
      )}
    </div>
  );
}
