// The chat list's confirmations: deleting a chat ("Удалить задачу?" with its title) and renaming it
// (a field with the title). Escape cancels, Enter confirms.
import { useState, type KeyboardEvent } from "react";
import { Button, Group, Modal, Text, TextInput } from "@mantine/core";
import { useDictionary } from "../../common/use-dictionary";

export type ChatDialogKind = "delete" | "rename";

export interface ChatDialogProps {
  kind: ChatDialogKind;
  title: string;
  onConfirm: (title?: string) => void;
  onCancel: () => void;
}

export function ChatDialog({ kind, title, onConfirm, onCancel }: ChatDialogProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.app.chatDialog;
  const [value, setValue] = useState(title);
  const confirm = () => {
    if (kind === "delete") onConfirm();
    else if (value.trim() !== "") onConfirm(value);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Enter" || event.nativeEvent.isComposing || event.shiftKey) return;
    // A focused button answers Enter itself: Enter on «Отмена» cancels, never confirms.
    if (event.target instanceof HTMLElement && event.target.closest("button") !== null) return;
    event.preventDefault();
    confirm();
  };
  return (
    <Modal
      opened
      onClose={onCancel}
      title={kind === "delete" ? texts.deleteTitle : texts.renameTitle}
      size="sm"
      classNames={{ content: `chat-dialog chat-dialog-${kind}` }}
    >
      <div onKeyDown={onKeyDown}>
        {kind === "delete" ? (
          <Text size="sm">{texts.quoted(title)}</Text>
        ) : (
          <TextInput aria-label={texts.renameTitle} value={value} maxLength={200} onChange={(event) => setValue(event.currentTarget.value)} data-autofocus />
        )}
        <Group justify="flex-end" mt="md" gap="xs">
          <Button variant="default" onClick={onCancel}>
            {dictionary.chat.dialog.cancel}
          </Button>
          {kind === "delete" ? (
            <Button color="red" onClick={confirm} data-autofocus>
              {texts.delete}
            </Button>
          ) : (
            <Button onClick={confirm} disabled={value.trim() === ""}>
              {texts.save}
            </Button>
          )}
        </Group>
      </div>
    </Modal>
  );
}
