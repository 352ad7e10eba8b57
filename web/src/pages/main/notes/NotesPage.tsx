// The notes page: a searchable list beside an editor that shows check lists as boxes, the trash, the export to
// Markdown files and the erase, inside the section frame. The editor saves 1.5 s after the last change; a note
// that changed meanwhile elsewhere keeps the user's text and its other version as a copy note.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { ActionIcon, Button, Checkbox, Group, Menu, Text, TextInput, Textarea, Tooltip } from "@mantine/core";
import IconDots from "@tabler/icons-react/icons/IconDots";
import IconPin from "@tabler/icons-react/icons/IconPin";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconTrash from "@tabler/icons-react/icons/IconTrash";
import IconX from "@tabler/icons-react/icons/IconX";
import { newId } from "../../../lib/ids";
import { localDate } from "../../../lib/finance/dates";
import { NOTE_BODY_MAX, NOTE_TITLE_MAX, noteProgress, noteTitle, type Note } from "../../../lib/notes/model";
import { noteSnippet, searchNotes, warmNotesIndex } from "../../../lib/notes/search";
import type { NotesVault } from "../../../lib/notes/store";
import { executeTool, openPath, selectDirectory } from "../../../lib/wrappers";
import type { Engine } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { SectionFrame, useSeenSince, useSyncCadence, useVault } from "../personal/SectionFrame";
import {
  addItem,
  bodyBlocks,
  daysLeft,
  deleteItem,
  exportContent,
  exportFileName,
  pasteIntoItem,
  previewText,
  removeDone,
  replaceTextBlock,
  setItem,
  splitItem,
  uncheckAll,
  type Block,
  type ListItem,
} from "./blocks";
import "./notes.css";
import { currentLanguage } from "../../../lib/i18n/language";
import { EmptySection } from "../personal/EmptySection";

export interface NotesPageProps {
  store: NotesVault;
  engine: Engine;
  tasks: ChatTasks;
  chats: ChatStore;
  /** Opens the billing page (the top-up action when credits ran out). */
  openBilling?: () => void;
  track?: (event: string, props?: Record<string, unknown>) => void;
}

const SAVE_MS = 1500;
const SEEN_KEY = "nivora-notes-seen-v1";
const ROWS = 150;

interface Editing {
  note: Note;
  /** The stored version the editor started from (0 for a new note). */
  base: number;
  isNew: boolean;
}

export function NotesPage({ store, engine, tasks, chats, track, openBilling }: NotesPageProps) {
  const dictionary = useDictionary();
  const texts = dictionary.notes;
  useVault(store);
  const state = store.state;
  const seen = useSeenSince(SEEN_KEY);
  const [search, setSearch] = useState("");
  const [editing, setEditing] = useState<Editing | null>(null);
  const [trashOpen, setTrashOpen] = useState(false);
  const [status, setStatus] = useState<{ text: string; action?: () => void; actionLabel?: string } | null>(null);
  const [rows, setRows] = useState(ROWS);
  const [draft, setDraft] = useState<{ text: string; at: number } | null>(null);
  const [agentWritten, setAgentWritten] = useState<Set<string>>(new Set());
  const [caret, setCaret] = useState<{ line: number; column?: number } | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const pending = useRef<Editing | null>(null);
  const editorRef = useRef<HTMLDivElement | null>(null);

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

  const flush = async (): Promise<void> => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    const next = pending.current;
    pending.current = null;
    if (next === null) return;
    const note = { ...next.note, title: next.note.title.slice(0, NOTE_TITLE_MAX) };
    if (next.isNew && note.title.trim() === "" && note.body.trim() === "") return;
    try {
      const { note: saved } = await store.saveFromEditor(note, next.base);
      if (next.isNew) track?.("notes_entry", { source: "form" });
      setEditing((current) =>
        current !== null && current.note.id === saved.id
          ? { note: { ...current.note, updatedAt: saved.updatedAt }, base: saved.updatedAt, isNew: false }
          : current,
      );
      void store.sync().catch(() => undefined);
    } catch {
      setStatus({ text: texts.export.failed });
    }
  };
  useEffect(() => () => void flush(), []);

  const change = (note: Note) => {
    if (note.body.length > NOTE_BODY_MAX) {
      setStatus({ text: texts.note.tooLong });
      return;
    }
    const next = { note, base: editing?.base ?? 0, isNew: editing?.isNew ?? false };
    setEditing(next);
    pending.current = next;
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => void flush(), SAVE_MS);
  };

  // The editor gets callbacks that stay the same, so a keystroke in the search does not draw it again.
  const latest = useRef({ change, trash: () => undefined as unknown });
  latest.current.change = change;
  const onChange = useCallback((note: Note) => latest.current.change(note), []);
  const onTrash = useCallback(() => void latest.current.trash(), []);

  const found = useMemo(() => (search.trim() === "" ? null : searchNotes(state.notes, search, 500)), [state.notes, search]);
  const candidates = found ?? state.notes;
  const stored = editing !== null && !editing.isNew ? state.byId.get(editing.note.id) : undefined;
  // The editor shows the selected note while it exists (and, searching, is among the hits), else the first one;
  // a note changed elsewhere while the editor holds no change of its own is shown as it is now.
  useEffect(() => {
    if (editing !== null && editing.isNew) return;
    const gone =
      editing !== null && (stored === undefined || stored.trashedAt !== undefined || (found !== null && !found.some((note) => note.id === editing.note.id)));
    if (editing === null || gone) {
      if (pending.current !== null) return;
      const first = candidates[0];
      setEditing(first === undefined ? null : { note: first, base: first.updatedAt, isNew: false });
      return;
    }
    if (pending.current === null && stored !== undefined && stored.updatedAt !== editing.base)
      setEditing({ note: stored, base: stored.updatedAt, isNew: false });
  }, [state, found, editing, stored, candidates]);
  const shownNote = editing?.note;

  const select = async (id: string) => {
    await flush();
    const note = state.byId.get(id);
    setEditing(note === undefined ? null : { note, base: note.updatedAt, isNew: false });
  };

  const newNote = async () => {
    await flush();
    const note: Note = { id: newId(), updatedAt: 0, title: "", body: "", source: "form", createdAt: new Date().toISOString(), extra: {} };
    setSearch("");
    setEditing({ note, base: 0, isNew: true });
    setCaret({ line: 0 });
  };

  const trash = async (note: Note) => {
    await flush();
    if (editing?.isNew && editing.note.id === note.id) {
      setEditing(null);
      return;
    }
    await store.trash(note.id);
    void store.sync().catch(() => undefined);
    setStatus({
      text: texts.note.trashed,
      actionLabel: texts.note.restore,
      action: () =>
        void store
          .restore(note.id)
          .then(() => store.sync())
          .catch(() => undefined),
    });
    setEditing(null);
  };
  latest.current.trash = () => (editing !== null ? trash(editing.note) : undefined);

  const exportAll = async () => {
    await flush();
    const notes = state.notes;
    if (notes.length === 0) return setStatus({ text: texts.export.nothing });
    const parent = await selectDirectory();
    if (parent === null) return;
    const run = (name: string, args: Record<string, unknown>) => executeTool({ id: `notes-export-${newId()}`, name, args });
    let folder = "";
    for (let n = 1; n <= 50; n += 1) {
      const candidate = `${parent}/${texts.export.folder} ${localDate()}${n > 1 ? ` (${n})` : ""}`;
      if (!(await run("file_info", { path: candidate })).ok) {
        folder = candidate;
        break;
      }
    }
    if (folder === "") return setStatus({ text: `${texts.export.failed} export folder: too many copies` });
    const made = await run("create_directory", { path: folder });
    if (!made.ok) return setStatus({ text: `${texts.export.failed} ${made.error ?? ""}` });
    const used = new Set<string>();
    for (const note of notes) {
      const written = await run("write_file", {
        path: `${folder}/${exportFileName(noteTitle(note), texts.export.untitledFile, used)}`,
        content: exportContent(note.title, note.body),
      });
      if (!written.ok) return setStatus({ text: `${texts.export.failed} ${written.error ?? ""}` });
    }
    setStatus({
      text: `${texts.export.saved}: ${notes.length} → ${folder}`,
      actionLabel: texts.export.open,
      action: () => void openPath(folder).catch(() => undefined),
    });
  };

  const erase = async () => {
    await flush();
    try {
      await store.erase();
      setEditing(null);
      setStatus({ text: texts.erase.done });
    } catch {
      setStatus({ text: texts.erase.failed });
    }
  };

  const header = (
    <div className="section-header notes-header">
      <h2>{texts.title}</h2>
      <TextInput
        size="xs"
        className="notes-search"
        placeholder={texts.search.placeholder}
        aria-label={texts.search.label}
        value={search}
        onChange={(event) => setSearch(event.currentTarget.value)}
      />
      <span className="section-header-spacer" />
      <Tooltip label={texts.header.newNoteTitle}>
        <ActionIcon variant="subtle" aria-label={texts.header.newNote} onClick={() => void newNote()} className="notes-new">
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
          <Menu.Item onClick={() => setTrashOpen(true)}>{texts.more.trash}</Menu.Item>
          <Menu.Item onClick={() => void exportAll()}>{texts.more.export}</Menu.Item>
          <Menu.Item color="red" disabled={state.notes.length + state.trashed.length === 0} onClick={() => void erase()}>
            {texts.more.eraseAll}
          </Menu.Item>
        </Menu.Dropdown>
      </Menu>
    </div>
  );

  const fresh = (note: Note) => agentWritten.has(note.id) || (note.source === "agent" && Date.parse(note.createdAt) > seen);
  const groups = useMemo(
    () => (found === null ? groupNotes(state.notes, texts) : [{ title: texts.search.found(found.length), notes: found }]),
    [found, state.notes, texts],
  );
  let budget = rows;

  return (
    <SectionFrame
      section="notes"
      store={store}
      engine={engine}
      tasks={tasks}
      chats={chats}
      texts={texts.field}
      offline={texts.offline}
      header={header}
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
          <nav
            className="notes-list"
            aria-label={texts.list.label}
            onScroll={(event) =>
              event.currentTarget.scrollTop + event.currentTarget.clientHeight > event.currentTarget.scrollHeight - 200 && setRows((value) => value + ROWS)
            }
          >
            {found !== null && found.length === 0 && (
              <div className="notes-nothing">
                <Text size="sm">{texts.search.nothing}</Text>
                <Button size="xs" variant="light" onClick={() => setDraft({ text: texts.search.askDraft(search), at: Date.now() })}>
                  {texts.search.ask}
                </Button>
              </div>
            )}
            {groups.map((group) => {
              if (budget <= 0 || group.notes.length === 0) return null;
              const notes = group.notes.slice(0, budget);
              budget -= notes.length;
              return (
                <div key={group.title} className="notes-group">
                  <Text size="xs" c="dimmed" fw={600} className="notes-group-title">
                    {group.title}
                  </Text>
                  {notes.map((note) => {
                    const progress = noteProgress(note.body);
                    const snippet = found !== null ? noteSnippet(note, search).text : previewText(note.title, note.body);
                    return (
                      <button
                        key={note.id}
                        type="button"
                        className={`notes-row${shownNote?.id === note.id ? " active" : ""}`}
                        data-note-id={note.id}
                        onClick={() => void select(note.id)}
                      >
                        <span className="notes-row-title">
                          {noteTitle(note) || texts.list.untitled}
                          {fresh(note) && <span className="section-fresh"> {texts.list.fresh}</span>}
                        </span>
                        <span className="notes-row-meta">
                          {changeTime(note.updatedAt, texts)} {snippet}
                          {progress ? ` · ${texts.list.progress(progress.done, progress.total)}` : ""}
                        </span>
                      </button>
                    );
                  })}
                </div>
              );
            })}
          </nav>
          <div className="notes-editor" ref={editorRef}>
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
      {trashOpen && (
        <>
          <div className="section-scrim" onClick={() => setTrashOpen(false)} />
          <aside className="section-panel notes-trash" aria-label={texts.trash.title}>
            <Group justify="space-between">
              <Text fw={600}>{texts.trash.title}</Text>
              <ActionIcon variant="subtle" aria-label={texts.trash.close} onClick={() => setTrashOpen(false)}>
                <IconX size={16} />
              </ActionIcon>
            </Group>
            <Text size="xs" c="dimmed">
              {texts.trash.lead}
            </Text>
            {state.trashed.length === 0 && <Text size="sm">{texts.trash.empty}</Text>}
            {state.trashed.map((note) => (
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
      )}
    </SectionFrame>
  );
}

type NotesTexts = ReturnType<typeof useDictionary>["notes"];

function changeTime(ms: number, texts: NotesTexts): string {
  if (ms <= 0) return "";
  const at = new Date(ms);
  const now = new Date();
  const day = (date: Date) => new Date(date.getFullYear(), date.getMonth(), date.getDate()).getTime();
  const diff = Math.round((day(now) - day(at)) / 86_400_000);
  if (diff === 0) return `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
  if (diff === 1) return texts.dates.yesterday;
  if (diff < 7) return texts.dates.weekdaysShort[at.getDay()];
  return `${at.getDate()} ${texts.dates.monthsShort[at.getMonth()]}${at.getFullYear() !== now.getFullYear() ? ` ${at.getFullYear()}` : ""}`;
}

function groupNotes(notes: readonly Note[], texts: NotesTexts): { title: string; notes: Note[] }[] {
  const now = new Date();
  const monday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - ((now.getDay() + 6) % 7)).getTime();
  const pinned = notes.filter((note) => note.pinned);
  const week = notes.filter((note) => !note.pinned && note.updatedAt >= monday);
  const months = new Map<string, Note[]>();
  for (const note of notes) {
    if (note.pinned || note.updatedAt >= monday) continue;
    const at = new Date(note.updatedAt);
    const key = `${at.getFullYear()}-${at.getMonth()}`;
    months.set(key, [...(months.get(key) ?? []), note]);
  }
  const monthTitle = (key: string) => {
    const [year, month] = key.split("-").map(Number);
    const name = texts.dates.months[month];
    const title = name.charAt(0).toUpperCase() + name.slice(1);
    return year === now.getFullYear() ? title : texts.dates.monthYear(title, year);
  };
  return [
    { title: texts.groups.pinned, notes: pinned },
    { title: texts.groups.week, notes: week },
    ...[...months].map(([key, list]) => ({ title: monthTitle(key), notes: list })),
  ];
}

const NoteEditor = memo(function NoteEditor({
  note,
  onChange,
  onTrash,
  caret,
  onCaret,
  written,
}: {
  note: Note;
  onChange: (note: Note) => void;
  onTrash: () => void;
  caret: { line: number; column?: number } | null;
  onCaret: (caret: { line: number; column?: number } | null) => void;
  written: boolean;
}) {
  const texts = useDictionary().notes.note;
  const [titleFocus, setTitleFocus] = useState(false);
  const root = useRef<HTMLDivElement | null>(null);
  const blocks = bodyBlocks(note.body);
  const setBody = (body: string) => onChange({ ...note, body });

  useEffect(() => {
    if (caret === null || root.current === null) return;
    const field =
      root.current.querySelector<HTMLTextAreaElement | HTMLInputElement>(`[data-line="${caret.line}"]`) ??
      root.current.querySelector<HTMLTextAreaElement>("textarea.notes-text");
    if (field) {
      field.focus();
      const position = caret.column ?? field.value.length;
      field.setSelectionRange?.(position, position);
    }
    onCaret(null);
  });

  const itemKeys = (item: ListItem) => (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && !event.nativeEvent.isComposing) {
      event.preventDefault();
      const split = splitItem(note.body, item, event.currentTarget.selectionStart ?? item.text.length);
      setBody(split.body);
      onCaret(split.caret);
    } else if (event.key === "Backspace" && item.text === "") {
      event.preventDefault();
      const removed = deleteItem(note.body, item);
      setBody(removed.body);
      onCaret(removed.caret);
    }
  };
  const paste = (item: ListItem) => (event: ClipboardEvent<HTMLInputElement>) => {
    const text = event.clipboardData.getData("text");
    if (!text.includes("\n")) return;
    event.preventDefault();
    setBody(pasteIntoItem(note.body, item, text));
  };

  const renderList = (block: Extract<Block, { kind: "list" }>, index: number) => {
    const open = block.items.filter((item) => !item.done);
    const done = block.items.filter((item) => item.done);
    const row = (item: ListItem) => (
      <div key={item.line} className={`notes-item${item.done ? " done" : ""}`}>
        <Checkbox
          aria-label={item.done ? texts.uncheck : texts.check}
          checked={item.done}
          onChange={(event) => setBody(setItem(note.body, item, { done: event.currentTarget.checked }))}
        />
        <input
          className="notes-item-text"
          aria-label={texts.item}
          data-line={item.line}
          value={item.text}
          onChange={(event) => setBody(setItem(note.body, item, { text: event.currentTarget.value }))}
          onKeyDown={itemKeys(item)}
          onPaste={paste(item)}
        />
      </div>
    );
    return (
      <div key={`list-${index}`} className="notes-list-block" aria-label={texts.list}>
        {open.map(row)}
        <Button
          size="compact-xs"
          variant="subtle"
          leftSection={<IconPlus size={12} />}
          onClick={() => {
            const added = addItem(note.body, block.items);
            setBody(added.body);
            onCaret(added.caret);
          }}
        >
          {texts.addItem}
        </Button>
        {done.length > 0 && (
          <>
            <Group gap={6} className="notes-done-bar">
              <Text size="xs" c="dimmed">
                {texts.checked(done.length)}
              </Text>
              <Button size="compact-xs" variant="subtle" onClick={() => setBody(uncheckAll(note.body, block.items))}>
                {texts.uncheckAll}
              </Button>
              <Button size="compact-xs" variant="subtle" onClick={() => setBody(removeDone(note.body, block.items))}>
                {texts.removeChecked}
              </Button>
            </Group>
            {done.map(row)}
          </>
        )}
      </div>
    );
  };

  return (
    <div className="notes-note" ref={root}>
      <Group gap={6} justify="space-between">
        {note.title !== "" || titleFocus ? (
          <TextInput
            className="notes-title"
            variant="unstyled"
            aria-label={texts.titleLabel}
            placeholder={texts.titlePlaceholder}
            value={note.title}
            onFocus={() => setTitleFocus(true)}
            onBlur={() => setTitleFocus(false)}
            onChange={(event) => onChange({ ...note, title: event.currentTarget.value.replace(/[\r\n]+/g, " ").slice(0, NOTE_TITLE_MAX) })}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                onCaret({ line: 0, column: 0 });
              }
            }}
          />
        ) : (
          <Button size="compact-xs" variant="subtle" onClick={() => setTitleFocus(true)}>
            {texts.titleLabel}
          </Button>
        )}
        <Group gap={2}>
          <Tooltip label={note.pinned ? texts.unpin : texts.pin}>
            <ActionIcon
              variant={note.pinned ? "light" : "subtle"}
              aria-label={note.pinned ? texts.unpin : texts.pin}
              onClick={() => onChange({ ...note, ...(note.pinned ? { pinned: undefined } : { pinned: true }) })}
            >
              <IconPin size={16} />
            </ActionIcon>
          </Tooltip>
          <Tooltip label={texts.trash}>
            <ActionIcon variant="subtle" aria-label={texts.trash} onClick={onTrash}>
              <IconTrash size={16} />
            </ActionIcon>
          </Tooltip>
        </Group>
      </Group>
      {note.updatedAt > 0 && (
        <Text size="xs" c="dimmed">
          {texts.changed(
            new Date(note.updatedAt).toLocaleString(currentLanguage() === "en" ? "en-US" : "ru-RU", {
              day: "numeric",
              month: "long",
              hour: "2-digit",
              minute: "2-digit",
            }),
          )}
          {written ? ` · ${texts.writtenByNivora}` : ""}
        </Text>
      )}
      {blocks.map((block, index) =>
        block.kind === "list" ? (
          renderList(block, index)
        ) : (
          <Textarea
            key={`text-${index}-${block.start}`}
            className="notes-text"
            variant="unstyled"
            autosize
            minRows={block.virtual && blocks.length > 1 ? 1 : 3}
            aria-label={texts.bodyLabel}
            placeholder={index === 0 ? texts.hint : undefined}
            data-line={block.start}
            value={block.lines.join("\n")}
            onChange={(event) => setBody(replaceTextBlock(note.body, block, event.currentTarget.value))}
          />
        ),
      )}
    </div>
  );
});
