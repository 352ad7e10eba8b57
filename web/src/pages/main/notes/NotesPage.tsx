// The notes page: a searchable list beside an editor that shows check lists as boxes, the trash, the export to
// Markdown files and the erase, inside the section frame. The editor saves 1.5 s after the last change; a note
// that changed meanwhile elsewhere keeps the user's text and its other version as a copy note.
import { useCallback, useEffect, useMemo, useState } from "react";
import { ActionIcon, Button, Group, Text } from "@mantine/core";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconX from "@tabler/icons-react/icons/IconX";
import { noteTitle, type Note } from "../../../lib/notes/model";
import { searchNotes, warmNotesIndex } from "../../../lib/notes/search";
import type { NotesVault } from "../../../lib/notes/store";
import type { Engine } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { SectionFrame, useSeenSince, useSyncCadence, useVault } from "../personal/SectionFrame";
import { EmptySection } from "../personal/EmptySection";
import { NoteEditor } from "./NoteEditor";
import { NotesHeader } from "./NotesHeader";
import { NotesList, ROWS } from "./NotesList";
import { NotesTrash } from "./NotesTrash";
import { groupNotes } from "./note-groups";
import { useNoteEditing, type NotesStatus } from "./use-note-editing";
import { useNotesExport } from "./use-notes-export";
import "./notes.css";

export interface NotesPageProps {
  store: NotesVault;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** Opens the billing page (the top-up action when credits ran out). */
  openBilling?: () => void;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

const SEEN_KEY = "nivora-notes-seen-v1";

export function NotesPage({ store, engine, tasks, chats, track, openBilling }: NotesPageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.notes;
  useVault(store);
  const state = store.state;
  const seen = useSeenSince(SEEN_KEY);
  const [search, setSearch] = useState("");
  const [trashOpen, setTrashOpen] = useState(false);
  const [status, setStatus] = useState<NotesStatus | null>(null);
  const [rows, setRows] = useState(ROWS);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [agentWritten, setAgentWritten] = useState<Set<string>>(new Set());

  // Opening: load, sync, delete notes 30 days in the trash, and sync again when any went.
  useSyncCadence(store, async () => {
    await store.sync().catch(() => undefined);
    if ((await store.purgeOld()) > 0) await store.sync().catch(() => undefined);
  });
  // The search index is made while the page is idle, so the first keystroke finds it ready.
  useEffect(() => {
    let idle: number | null = null;
    const handle = setTimeout(() => {
      if (typeof requestIdleCallback === "function") idle = requestIdleCallback(() => warmNotesIndex(state.notes), { timeout: 1000 });
      else warmNotesIndex(state.notes);
    }, 300);
    return () => {
      clearTimeout(handle);
      if (idle !== null) cancelIdleCallback(idle);
    };
  }, [state.notes]);

  const found = useMemo(() => (search.trim() === "" ? null : searchNotes(state.notes, search, 500)), [state.notes, search]);
  const { editing, setEditing, caret, setCaret, flush, select, newNote, onChange, onTrash, onSelect } = useNoteEditing({
    store,
    state,
    found,
    texts,
    setStatus,
    setSearch,
    track,
  });
  const { exportAll, erase } = useNotesExport({ store, notes: state.notes, texts, flush, setStatus, clearEditor: () => setEditing(null) });

  const fresh = useCallback((note: Note) => agentWritten.has(note.id) || (note.source === "agent" && Date.parse(note.createdAt) > seen), [agentWritten, seen]);
  const groups = useMemo(
    () => (found === null ? groupNotes(state.notes, texts) : [{ title: texts.search.found(found.length), notes: found }]),
    [found, state.notes, texts],
  );

  return (
    <SectionFrame
      section="notes"
      store={store}
      engine={engine}
      tasks={tasks}
      chats={chats}
      texts={texts.field}
      offline={texts.offline}
      header={
        <NotesHeader
          texts={texts}
          search={search}
          onSearch={setSearch}
          onNewNote={() => void newNote()}
          onTrash={() => setTrashOpen(true)}
          onExport={() => void exportAll()}
          onErase={() => void erase()}
          canErase={state.notes.length + state.trashed.length > 0}
        />
      }
      supersededBanner={false}
      onManual={() => void newNote()}
      {...(openBilling ? { onTopUp: openBilling } : {})}
      describe={(id) => {
        const note = store.state.byId.get(id);
        return note === undefined ? null : { id, title: noteTitle(note) || texts.list.untitled, line: note.body.replace(/\s+/g, " ").slice(0, 120) };
      }}
      onEdit={(id) => {
        setSearch("");
        void select(id);
      }}
      draft={draft}
      onTaskRecords={(ids) => setAgentWritten((known) => new Set([...known, ...ids]))}
    >
      {status !== null && (
        <div className="section-banner" role="status">
          <Text size="sm">{status.text}</Text>
          <Group gap={4}>
            {status.action && (
              <Button size="xs" variant="light" onClick={status.action}>
                {status.actionLabel}
              </Button>
            )}
            <ActionIcon variant="subtle" aria-label={texts.export.dismiss} onClick={() => setStatus(null)}>
              <IconX size={14} />
            </ActionIcon>
          </Group>
        </div>
      )}
      {state.notes.length === 0 && editing === null && search === "" ? (
        <EmptySection
          title={texts.empty.title}
          body={texts.empty.body}
          examples={texts.empty.examples}
          onExample={(text) => setDraft({ text, at: Date.now() })}
        >
          <Button variant="default" size="xs" leftSection={<IconPlus size={14} />} onClick={() => void newNote()}>
            {texts.header.newNote}
          </Button>
        </EmptySection>
      ) : (
        <div className="notes-layout">
          <NotesList
            groups={groups}
            found={found}
            search={search}
            activeId={editing?.note.id}
            fresh={fresh}
            rows={rows}
            onMore={() => setRows((value) => value + ROWS)}
            onSelect={onSelect}
            onAsk={() => setDraft({ text: texts.search.askDraft(search), at: Date.now() })}
            texts={texts}
          />
          <div className="notes-editor">
            {editing === null ? (
              <Text c="dimmed">{texts.note.noSelection}</Text>
            ) : (
              <NoteEditor
                note={editing.note}
                onChange={onChange}
                onTrash={onTrash}
                caret={caret}
                onCaret={setCaret}
                written={editing.note.source === "agent" || agentWritten.has(editing.note.id)}
              />
            )}
          </div>
        </div>
      )}
      {trashOpen && <NotesTrash trashed={state.trashed} store={store} texts={texts} onClose={() => setTrashOpen(false)} />}
    </SectionFrame>
  );
}
