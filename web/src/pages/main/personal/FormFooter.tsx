// The foot of a section's record form: the deletion on the left (while a record is edited; a new one has none)
// and cancel and save on the right.
import { Button, Group } from "@mantine/core";

export interface FormFooterProps {
  /** The delete button's text, or null for a new record. */
  deleteLabel: string | null;
  onDelete(): void;
  cancel: string;
  onCancel(): void;
  save: string;
  onSave(): void;
  saveDisabled?: boolean;
  saveClassName: string;
}

export function FormFooter({ deleteLabel, onDelete, cancel, onCancel, save, onSave, saveDisabled, saveClassName }: FormFooterProps) {
  return (
    <Group justify="space-between">
      {deleteLabel !== null ? (
        <Button variant="subtle" color="red" onClick={onDelete}>
          {deleteLabel}
        </Button>
      ) : (
        <span />
      )}
      <Group gap={6}>
        <Button variant="default" onClick={onCancel}>
          {cancel}
        </Button>
        <Button onClick={onSave} disabled={saveDisabled} className={saveClassName}>
          {save}
        </Button>
      </Group>
    </Group>
  );
}
