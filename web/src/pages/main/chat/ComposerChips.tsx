// What goes with the composer's request, above it: the folders and the work folder, the window in front (to
// leave out), and the attached files with their thumbnails.
import { ActionIcon } from "@mantine/core";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import IconX from "@tabler/icons-react/icons/IconX";
import type { ForegroundWindow } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import type { Attachment } from "./attachments";

export interface ComposerChipsProps {
  attachments: readonly Attachment[];
  /** The chat's work folder, shown while no folder is attached and it is not the starter one. */
  workspacePath: string | undefined;
  starterWorkspace: string | null | undefined;
  /** The window in front, or null where it is not shown (left out, or while a task runs). */
  foreground: ForegroundWindow | null;
  onRemove(path: string): void;
  onResetWorkspace(): void;
  onOmitContext(): void;
}

export function ComposerChips({ attachments, workspacePath, starterWorkspace, foreground, onRemove, onResetWorkspace, onOmitContext }: ComposerChipsProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.composer;
  const attachTexts = dictionary.chat.attachments;
  const folders = attachments.filter((item) => item.kind === "directory");
  const files = attachments.filter((item) => item.kind !== "directory");
  const workFolder = folders.length === 0 && workspacePath && workspacePath !== starterWorkspace ? workspacePath : null;
  const showContext = foreground !== null && (foreground.appName || foreground.windowTitle);
  const windowTitle = (foreground?.windowTitle ?? "").length > 60 ? `${foreground?.windowTitle?.slice(0, 60)}…` : (foreground?.windowTitle ?? "");
  const removeItem = onRemove;
  return (
    <>
      {(folders.length > 0 || workFolder !== null || showContext) && (
        <div className="composer-chips">
          {folders.map((item) => (
            <span key={item.path} className="composer-chip folder-chip" title={item.path}>
              <IconFolder size={14} />
              {item.name}
              <ActionIcon size="xs" variant="subtle" aria-label={texts.folderRemove} onClick={() => removeItem(item.path)}>
                <IconX size={12} />
              </ActionIcon>
            </span>
          ))}
          {workFolder !== null && (
            <span className="composer-chip folder-chip work-folder" title={workFolder}>
              <IconFolder size={14} />
              {workFolder.split(/[\\/]/).filter(Boolean).pop()}
              <ActionIcon size="xs" variant="subtle" aria-label={texts.folderRemove} onClick={onResetWorkspace}>
                <IconX size={12} />
              </ActionIcon>
            </span>
          )}
          {showContext && (
            <span className="composer-chip context-chip" title={texts.contextTitle}>
              {foreground?.appName}
              {windowTitle ? ` · ${windowTitle}` : ""}
              {foreground?.stillOpen === false && <em> ({texts.contextClosed})</em>}
              <ActionIcon size="xs" variant="subtle" aria-label={texts.contextOmit} onClick={onOmitContext}>
                <IconX size={12} />
              </ActionIcon>
            </span>
          )}
        </div>
      )}
      {files.length > 0 && (
        <div className="attachment-list">
          {files.map((item) => (
            <span key={item.path} className="attachment-chip" data-kind={item.kind} title={item.path}>
              {item.thumbnail ? <img src={item.thumbnail} alt="" className="attachment-thumb" /> : <IconFile size={14} />}
              <span className="attachment-name">{item.name}</span>
              {item.kind === "missing" && <em className="attachment-missing">{attachTexts.missing}</em>}
              <ActionIcon size="xs" variant="subtle" aria-label={attachTexts.removeItem(item.name)} onClick={() => removeItem(item.path)}>
                <IconX size={12} />
              </ActionIcon>
            </span>
          ))}
        </div>
      )}
    </>
  );
}
