// The trash beside the notes: each trashed note with the days it has left, to restore or delete for good.
import { ActionIcon, Button, Group, Text } from "@mantine/core";
import IconX from "@tabler/icons-react/icons/IconX";
import { noteTitle, type Note } from "../../../lib/notes/model";
import type { NotesVault } from "../../../lib/notes/store";
import { daysLeft } from "./blocks";
import type { NotesTexts } from "./note-groups";

export function NotesTrash({ trashed, store, texts, onClose }: { trashed: readonly Note[]; store: NotesVault; texts: NotesTexts; onClose: () => void }) {
  return (
    <>
      <div className="section-scrim" onClick={onClose} />
      <aside className="section-panel notes-trash" aria-label={texts.trash.title}>
        <Group justify="space-between">
          <Text fw={600}>{texts.trash.title}</Text>
          <ActionIcon variant="subtle" aria-label={texts.trash.close} onClick={onClose}>
            <IconX size={16} />
          </ActionIcon>
        </Group>
        <Text size="xs" c="dimmed">
          {texts.trash.lead}
        </Text>
        {trashed.length === 0 && <Text size="sm">{texts.trash.empty}</Text>}
        {trashed.map((note) => (
          <div key={note.id} className="notes-trash-row">
            <Text size="sm" fw={500}>
              {noteTitle(note) || texts.list.untitled}
            </Text>
            <Text size="xs" c="dimmed">
              {texts.trash.left(daysLeft(note.trashedAt, Date.now()))}
            </Text>
            <Group gap={4}>
              <Button
                size="compact-xs"
                variant="light"
                onClick={() =>
                  void store
                    .restore(note.id)
                    .then(() => store.sync())
                    .catch(() => undefined)
                }
              >
                {texts.trash.restore}
              </Button>
              <Button
                size="compact-xs"
                variant="subtle"
                color="red"
                onClick={() =>
                  void store
                    .remove(note.id, "note")
                    .then(() => store.sync())
                    .catch(() => undefined)
                }
              >
                {texts.trash.purge}
              </Button>
            </Group>
          </div>
        ))}
      </aside>
    </>
  );
}
