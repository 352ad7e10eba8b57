// The mark under a finished task that changed the assistant's memory: a toggle with the changes (removed ones
// marked) and a link to the memory settings.
import { useState } from "react";
import { Button, Text } from "@mantine/core";
import IconBrain from "@tabler/icons-react/icons/IconBrain";
import { useDictionary } from "../../common/use-dictionary";

/** The event that asks the main window to open the memory settings. */
export const OPEN_MEMORY_EVENT = "nivora:open-memory";

interface Change {
  action?: string;
  text?: string;
  previous?: string;
}

export function MemoryMark({ changes }: { changes: readonly unknown[] | undefined }) {
  const texts = useDictionary().chat.memory;
  const [open, setOpen] = useState(false);
  const list = (changes ?? []).filter(
    (change): change is Change => typeof change === "object" && change !== null && typeof (change as Change).text === "string",
  );
  if (list.length === 0) return null;
  return (
    <div className="memory-mark">
      <Button size="compact-xs" variant="subtle" leftSection={<IconBrain size={14} />} onClick={() => setOpen((shown) => !shown)} aria-expanded={open}>
        {texts.updatedTitle}
      </Button>
      {open && (
        <div className="memory-mark-list">
          {list.map((change, index) => (
            <Text key={index} size="xs" className={change.action === "remove" ? "memory-mark-removed" : undefined}>
              {change.action === "remove" ? `${texts.removed}: ` : `${texts.updated}: `}
              {change.text}
            </Text>
          ))}
          <Button size="compact-xs" variant="subtle" onClick={() => window.dispatchEvent(new CustomEvent(OPEN_MEMORY_EVENT))}>
            {texts.manage}
          </Button>
        </div>
      )}
    </div>
  );
}
