// The files a finished task changed: each with what was done to it, its difference to see and its undo, the
// whole list undone or kept at once, and the count of commands that may have changed files unseen.
import { useEffect, useState } from "react";
import { Button, Group, Loader, Modal, Text, UnstyledButton } from "@mantine/core";
import IconArrowBackUp from "@tabler/icons-react/icons/IconArrowBackUp";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import { errorText } from "../../../lib/ipc";
import { openPath, previewFileChange } from "../../../lib/wrappers";
import {
  canPreview,
  canRevert,
  changeFolder,
  changeName,
  changingCommandCount,
  fileChangesOf,
  isRename,
  movedFromLabel,
  openablePath,
  revertOperations,
  type FileChange,
} from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatTask } from "./chats";
import type { ChatTasks } from "./tasks";

interface PreviewLine {
  t: string;
  s: string;
}
interface Preview {
  kind: "text" | "binary" | "directory" | "missing";
  hunks?: { old_start: number; new_start: number; lines: PreviewLine[] }[];
  added?: number;
  removed?: number;
  truncated?: boolean;
  old_bytes?: number | null;
  new_bytes?: number | null;
}

function DiffDialog({ change, onClose }: { change: FileChange; onClose: () => void }) {
  const texts = useDictionary().chat.fileChanges.preview;
  const [preview, setPreview] = useState<Preview | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    previewFileChange(change.path, change.backupId).then(
      (value) => setPreview(value as Preview),
      (reason: unknown) => setError(`${texts.failed} ${errorText(reason)}`),
    );
  }, [change, texts.failed]);
  const subtitle = preview?.kind === "text" ? `+${preview.added ?? 0} −${preview.removed ?? 0}` : "";
  return (
    <Modal
      opened
      onClose={onClose}
      title={`${texts.title}: ${changeName(change)}`}
      size="xl"
      classNames={{ content: "diff-dialog" }}
      closeButtonProps={{ "aria-label": texts.close }}
    >
      {subtitle && (
        <Text size="sm" c="dimmed" className="diff-subtitle">
          {subtitle}
        </Text>
      )}
      {error !== null && <Text c="red">{error}</Text>}
      {preview === null && error === null && (
        <Group gap="xs">
          <Loader size="xs" />
          <Text size="sm">{texts.comparing}</Text>
        </Group>
      )}
      {preview?.kind === "binary" && (
        <Text size="sm">
          {texts.binary} ({preview.old_bytes ?? 0} → {preview.new_bytes ?? 0} B)
        </Text>
      )}
      {preview?.kind === "directory" && <Text size="sm">{texts.directory}</Text>}
      {preview?.kind === "missing" && <Text size="sm">{texts.missing}</Text>}
      {preview?.kind === "text" && (preview.hunks ?? []).length === 0 && <Text size="sm">{texts.unchanged}</Text>}
      {preview?.kind === "text" && (preview.hunks ?? []).length > 0 && (
        <div className="diff-body">
          {(preview.hunks ?? []).map((hunk, index) => (
            <div key={`${hunk.old_start}-${hunk.new_start}`} className="diff-hunk">
              {index > 0 && <div className="diff-gap">⋯</div>}
              {hunk.lines.map((line, lineIndex) => (
                <div key={lineIndex} className={`diff-line ${line.t === "+" ? "added" : line.t === "-" ? "removed" : "same"}`}>
                  <span className="diff-mark">{line.t}</span>
                  <span className="diff-text">{line.s}</span>
                </div>
              ))}
            </div>
          ))}
        </div>
      )}
      {preview?.truncated && (
        <Text size="xs" c="dimmed">
          {texts.truncated}
        </Text>
      )}
    </Modal>
  );
}

export function FileChanges({ task, tasks }: { task: ChatTask; tasks: ChatTasks }) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.fileChanges;
  const labels = dictionary.agent.files;
  const changes = fileChangesOf(task);
  const commands = changingCommandCount(task);
  const review = task.fileChangesReview;
  const reverted = new Set(review?.reverted ?? []);
  const [showAll, setShowAll] = useState(false);
  const [preview, setPreview] = useState<FileChange | null>(null);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState<string | null>(null);
  if (changes.length === 0 && commands === 0) return null;
  const pending = changes.filter((change) => canRevert(change, review));
  const headline =
    review?.confirmedAt !== undefined
      ? texts.headline.confirmed
      : changes.length > 0 && changes.every((change) => reverted.has(change.key))
        ? texts.headline.reverted
        : texts.headline.pending(changes.length);
  const shown = showAll || changes.length <= 6 ? changes : changes.slice(0, 5);
  const revert = (change: FileChange) => {
    setBusy(change.key);
    void tasks.revert(task.id, change).then((error) => {
      setBusy(null);
      setErrors((current) => {
        const next = { ...current };
        if (error === null) delete next[change.key];
        else next[change.key] = error;
        return next;
      });
    });
  };
  const kindLabel = (change: FileChange) =>
    change.kind === "moved" ? (isRename(change) ? labels.renamed : texts.movedFrom(movedFromLabel(change))) : labels[change.kind];
  return (
    <div className="file-changes" data-confirmed={review?.confirmedAt !== undefined}>
      <Group justify="space-between" className="file-changes-head">
        <Text size="sm" fw={600}>
          {changes.length > 0 ? headline : texts.title}
        </Text>
        {pending.length > 0 && (
          <Group gap={4}>
            {pending.length > 1 && (
              <Button size="compact-xs" variant="subtle" disabled={busy !== null} onClick={() => void tasks.revertAll(task.id)}>
                {texts.revertAll}
              </Button>
            )}
            <Button size="compact-xs" variant="subtle" onClick={() => tasks.keepChanges(task.id)}>
              {texts.keep}
            </Button>
          </Group>
        )}
      </Group>
      {review?.confirmedAt === undefined &&
        shown.map((change) => {
          const isReverted = reverted.has(change.key);
          const openable = openablePath(change, isReverted);
          return (
            <div key={change.key} className="file-change" data-kind={change.kind} data-reverted={isReverted}>
              {change.directory ? <IconFolder size={16} /> : <IconFile size={16} />}
              <div className="file-change-main">
                <UnstyledButton
                  className="file-change-name"
                  disabled={openable === null}
                  onClick={() => openable && void openPath(openable).catch(() => undefined)}
                >
                  {changeName(change)}
                </UnstyledButton>
                <Text size="xs" c="dimmed" className="file-change-meta">
                  {isReverted ? texts.revertedAsWas : kindLabel(change)}
                  {changeFolder(change) ? ` · ${changeFolder(change)}` : ""}
                </Text>
                {errors[change.key] && (
                  <Text size="xs" c="red">
                    {errors[change.key]}
                  </Text>
                )}
              </div>
              {!isReverted && canPreview(change) && (
                <Button size="compact-xs" variant="subtle" onClick={() => setPreview(change)}>
                  {texts.whatChanged}
                </Button>
              )}
              {isReverted ? (
                <Text size="xs" c="dimmed">
                  {texts.reverted}
                </Text>
              ) : (
                revertOperations(change).length > 0 && (
                  <Button
                    size="compact-xs"
                    variant="light"
                    leftSection={<IconArrowBackUp size={12} />}
                    loading={busy === change.key}
                    disabled={busy !== null && busy !== change.key}
                    onClick={() => revert(change)}
                  >
                    {texts.revert}
                  </Button>
                )
              )}
            </div>
          );
        })}
      {review?.confirmedAt === undefined && !showAll && changes.length > 6 && (
        <Button size="compact-xs" variant="subtle" onClick={() => setShowAll(true)}>
          {texts.more(changes.length - 5)}
        </Button>
      )}
      {commands > 0 && (
        <Text size="xs" c="dimmed">
          {texts.commands(commands)}
        </Text>
      )}
      {preview !== null && <DiffDialog change={preview} onClose={() => setPreview(null)} />}
    </div>
  );
}
