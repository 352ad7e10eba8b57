// The notes page's header: the title, the search field, a new note, and the menu (trash, export, erase).
import { ActionIcon, Menu, TextInput, Tooltip } from "@mantine/core";
import IconDots from "@tabler/icons-react/icons/IconDots";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import type { NotesTexts } from "./note-groups";

export interface NotesHeaderProps {
  texts: NotesTexts;
  search: string;
  onSearch: (text: string) => void;
  onNewNote: () => void;
  onTrash: () => void;
  onExport: () => void;
  onErase: () => void;
  /** Whether there is anything to erase. */
  canErase: boolean;
}

export function NotesHeader({ texts, search, onSearch, onNewNote, onTrash, onExport, onErase, canErase }: NotesHeaderProps) {
  return (
    <div className="section-header notes-header">
      <h2>{texts.title}</h2>
      <TextInput
        size="xs"
        className="notes-search"
        placeholder={texts.search.placeholder}
        aria-label={texts.search.label}
        value={search}
        onChange={(event) => onSearch(event.currentTarget.value)}
      />
      <span className="section-header-spacer" />
      <Tooltip label={texts.header.newNoteTitle}>
        <ActionIcon variant="subtle" aria-label={texts.header.newNote} onClick={onNewNote} className="notes-new">
          <IconPlus size={18} />
        </ActionIcon>
      </Tooltip>
      <Menu position="bottom-end">
        <Menu.Target>
          <ActionIcon variant="subtle" aria-label={texts.more.label}>
            <IconDots size={18} />
          </ActionIcon>
        </Menu.Target>
        <Menu.Dropdown>
          <Menu.Item onClick={onTrash}>{texts.more.trash}</Menu.Item>
          <Menu.Item onClick={onExport}>{texts.more.export}</Menu.Item>
          <Menu.Item color="red" disabled={!canErase} onClick={onErase}>
            {texts.more.eraseAll}
          </Menu.Item>
        </Menu.Dropdown>
      </Menu>
    </div>
  );
}
