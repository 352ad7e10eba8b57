// The card of what a section task wrote: the first three records (and how many more), the one record to open,
// and the undo, held open while the pointer or focus is on it.
import type { RefObject } from "react";
import { Button, Group, Text } from "@mantine/core";
import IconPencil from "@tabler/icons-react/icons/IconPencil";
import { useDictionary } from "../../common/use-dictionary";
import type { ResultLine } from "./section-results";

export interface ResultCardProps {
  lines: readonly ResultLine[];
  /** Set while the pointer or focus is on the card, which then stays. */
  held: RefObject<boolean>;
  /** The undo's outcome once it ran. */
  undone: string | null;
  onEdit?: (id: string) => void;
  onUndo(): void;
}

export function ResultCard({ lines, held, undone, onEdit, onUndo }: ResultCardProps) {
  const dictionary = useDictionary();
  const shared = dictionary.personal;
  return (
    <div
      className="section-result-card"
      role="status"
      onPointerEnter={() => (held.current = true)}
      onPointerLeave={() => (held.current = false)}
      onFocus={() => (held.current = true)}
      onBlur={() => (held.current = false)}
    >
      {lines.slice(0, 3).map((line) => (
        <div key={line.id} className="section-result-line">
          <span className="section-fresh">{shared.fresh}</span>
          <Text size="sm" fw={500}>
            {line.title}
          </Text>
          {line.line && (
            <Text size="xs" c="dimmed">
              {line.line}
            </Text>
          )}
        </div>
      ))}
      {lines.length > 3 && <Text size="xs">{shared.recordedMore(lines.length - 3)}</Text>}
      <Group gap={6}>
        {lines.length === 1 && onEdit && (
          <Button size="xs" variant="light" leftSection={<IconPencil size={14} />} onClick={() => onEdit?.(lines[0].id)}>
            {dictionary.common.actions.open}
          </Button>
        )}
        <Button size="xs" variant="subtle" onClick={onUndo} disabled={undone !== null}>
          {undone ?? dictionary.finance.recorded.undo}
        </Button>
      </Group>
    </div>
  );
}
