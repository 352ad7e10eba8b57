// The notes list beside the editor: the groups (or the search's hits) a budget of rows at a time, more as it
// scrolls to its end, and the offer to ask NIVORA when a search finds nothing.
import { memo } from "react";
import { Button, Text } from "@mantine/core";
import { noteProgress, noteTitle, type Note } from "../../../lib/notes/model";
import { noteSnippet } from "../../../lib/notes/search";
import { previewText } from "./blocks";
import { changeTime, type NoteGroup, type NotesTexts } from "./note-groups";

export const ROWS = 150;

interface NoteRowProps {
  note: Note;
  active: boolean;
  fresh: boolean;
  /** The line under the title: the search's snippet or the note's start. */
  line: string;
  texts: NotesTexts;
  onSelect: (id: string) => void;
}

/** One row, drawn again only when what it shows changed: a keystroke in the search redraws the rows it changed. */
const NoteRow = memo(function NoteRow({ note, active, fresh, line, texts, onSelect }: NoteRowProps) {
  const progress = noteProgress(note.body);
  return (
    <button type="button" className={`notes-row${active ? " active" : ""}`} data-note-id={note.id} onClick={() => onSelect(note.id)}>
      <span className="notes-row-title">
        {noteTitle(note) || texts.list.untitled}
        {fresh && <span className="section-fresh"> {texts.list.fresh}</span>}
      </span>
      <span className="notes-row-meta">
        {changeTime(note.updatedAt, texts)} {line}
        {progress ? ` · ${texts.list.progress(progress.done, progress.total)}` : ""}
      </span>
    </button>
  );
});

export interface NotesListProps {
  groups: readonly NoteGroup[];
  /** The search's hits, or null when nothing is searched. */
  found: readonly Note[] | null;
  search: string;
  activeId: string | undefined;
  fresh: (note: Note) => boolean;
  rows: number;
  onMore: () => void;
  onSelect: (id: string) => void;
  onAsk: () => void;
  texts: NotesTexts;
}

export function NotesList({ groups, found, search, activeId, fresh, rows, onMore, onSelect, onAsk, texts }: NotesListProps) {
  let budget = rows;
  // Groups are keyed by their place among those shown: the first keystroke of a search turns the first group
  // into the hits' group, and its rows (keyed by note) stay instead of all being made again.
  let shownGroups = 0;
  return (
    <nav
      className="notes-list"
      aria-label={texts.list.label}
      onScroll={(event) => event.currentTarget.scrollTop + event.currentTarget.clientHeight > event.currentTarget.scrollHeight - 200 && onMore()}
    >
      {found !== null && found.length === 0 && (
        <div className="notes-nothing">
          <Text size="sm">{texts.search.nothing}</Text>
          <Button size="xs" variant="light" onClick={onAsk}>
            {texts.search.ask}
          </Button>
        </div>
      )}
      {groups.map((group) => {
        if (budget <= 0 || group.notes.length === 0) return null;
        const notes = group.notes.slice(0, budget);
        budget -= notes.length;
        shownGroups += 1;
        return (
          <div key={shownGroups} className="notes-group">
            <Text size="xs" c="dimmed" fw={600} className="notes-group-title">
              {group.title}
            </Text>
            {notes.map((note) => (
              <NoteRow
                key={note.id}
                note={note}
                active={activeId === note.id}
                fresh={fresh(note)}
                line={found !== null ? noteSnippet(note, search).text : previewText(note.title, note.body)}
                texts={texts}
                onSelect={onSelect}
              />
            ))}
          </div>
        );
      })}
    </nav>
  );
}
