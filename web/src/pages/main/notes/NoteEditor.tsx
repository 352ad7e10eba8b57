// The note editor: the title, the pin and the trash, and the body as text blocks and check lists whose items
// are boxes with their own fields (Enter splits an item, Backspace in an empty one deletes it).
import { memo, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { ActionIcon, Button, Checkbox, Group, Text, TextInput, Textarea, Tooltip } from "@mantine/core";
import IconPin from "@tabler/icons-react/icons/IconPin";
import IconPlus from "@tabler/icons-react/icons/IconPlus";
import IconTrash from "@tabler/icons-react/icons/IconTrash";
import { NOTE_TITLE_MAX, type Note } from "../../../lib/notes/model";
import { currentLanguage } from "../../../lib/i18n/language";
import { useDictionary } from "../../common/use-dictionary";
import {
  addItem,
  bodyBlocks,
  deleteItem,
  pasteIntoItem,
  removeDone,
  replaceTextBlock,
  setItem,
  splitItem,
  uncheckAll,
  type Block,
  type ListItem,
} from "./blocks";

export interface Caret {
  line: number;
  column?: number;
}

export const NoteEditor = memo(function NoteEditor({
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
  caret: Caret | null;
  onCaret: (caret: Caret | null) => void;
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
