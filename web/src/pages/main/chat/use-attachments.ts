// How files reach the composer's draft: picked in a dialog, dropped on the window (by the desktop shell, or the
// browser's own drop outside it), or pasted (the copied files' paths, else the pasted data saved as a file),
// each described by the core and an image given a thumbnail.
import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent, type RefObject } from "react";
import { errorText, invoke, isDesktop, listen } from "../../../lib/ipc";
import { useDictionary } from "../../common/use-dictionary";
import { describeLocally, MAX_ATTACHMENTS, MAX_PASTED_BYTES, type Attachment } from "./attachments";
import type { Drafts } from "./drafts";

const THUMBNAIL_SIDE = 108;

async function thumbnailOf(path: string): Promise<string | undefined> {
  try {
    const url = await invoke<string>("attachment_preview", { path });
    const image = new Image();
    image.src = url;
    await image.decode();
    const scale = Math.min(1, THUMBNAIL_SIDE / Math.max(image.naturalWidth, image.naturalHeight, 1));
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
    canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
    canvas.getContext("2d")?.drawImage(image, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL("image/png");
  } catch {
    return undefined;
  }
}

async function describe(paths: readonly string[]): Promise<Attachment[]> {
  if (!isDesktop()) return paths.map(describeLocally);
  const described = await invoke<Attachment[]>("describe_attachments", { paths });
  return Promise.all(described.map(async (item) => (item.image ? { ...item, thumbnail: await thumbnailOf(item.path) } : item)));
}

const readDataUrl = (file: File) =>
  new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(file);
  });

export interface AttachmentOptions {
  drafts: Drafts;
  /** The chat shown now: a file described after a switch goes to the chat it was added in. */
  chatRef: RefObject<string>;
  canAttach: boolean;
  workspacePath: string | undefined;
  showNotice(text: string): void;
}

export function useAttachments({ drafts, chatRef, canAttach, workspacePath, showNotice }: AttachmentOptions) {
  const attachTexts = useDictionary().chat.attachments;
  const [dragging, setDragging] = useState(false);
  const addPaths = async (paths: readonly string[]) => {
    if (paths.length === 0) return;
    const chatId = chatRef.current;
    try {
      const described = await describe(paths);
      if (drafts.attach(chatId, described)) showNotice(attachTexts.tooMany(MAX_ATTACHMENTS));
    } catch (error) {
      showNotice(`${attachTexts.attachFailed} ${errorText(error)}`);
    }
  };
  const addPathsRef = useRef(addPaths);
  addPathsRef.current = addPaths;
  const canAttachRef = useRef(canAttach);
  canAttachRef.current = canAttach;
  // Files dropped on the window by the desktop shell.
  useEffect(
    () =>
      listen<{ type?: string; paths?: unknown }>("nivora://drag-drop", (payload) => {
        const type = payload?.type;
        if (type === "enter" || type === "over") setDragging(canAttachRef.current);
        else if (type === "leave") setDragging(false);
        else if (type === "drop") {
          setDragging(false);
          const paths = Array.isArray(payload?.paths) ? payload.paths.filter((path): path is string => typeof path === "string") : [];
          if (canAttachRef.current) void addPathsRef.current(paths);
        }
      }),
    [],
  );

  const pickFiles = async () => {
    try {
      const paths = await invoke<string[]>("select_attachment_files", { defaultPath: workspacePath ?? null });
      await addPaths(paths ?? []);
    } catch (error) {
      showNotice(`${attachTexts.attachFailed} ${errorText(error)}`);
    }
  };
  const pickFolder = async () => {
    try {
      const path = await invoke<string | null>("select_attachment_directory", { defaultPath: workspacePath ?? null });
      if (path) await addPaths([path]);
    } catch (error) {
      showNotice(`${attachTexts.attachFailed} ${errorText(error)}`);
    }
  };

  const onPaste = async (event: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = event.clipboardData;
    const hasFiles = data.types.includes("Files") || data.files.length > 0;
    if (!hasFiles || !canAttach) return;
    event.preventDefault();
    const files = [...data.files];
    if (isDesktop()) {
      const copied = await invoke<string[]>("clipboard_file_paths", {}).catch(() => []);
      if (copied.length > 0) return addPaths(copied);
    }
    if (files.length === 0) return showNotice(attachTexts.clipboardEmpty);
    const added: Attachment[] = [];
    for (const file of files) {
      // The page knows the pasted file's size: the core's own limits (the same) then only guard.
      if (file.size === 0) {
        showNotice(attachTexts.pastedEmpty);
        continue;
      }
      if (file.size > MAX_PASTED_BYTES) {
        showNotice(attachTexts.pastedTooBig);
        continue;
      }
      try {
        const url = await readDataUrl(file);
        const record = await invoke<Attachment>("save_pasted_attachment", { name: file.name || "vstavka.png", data: url.slice(url.indexOf(",") + 1) });
        added.push(record.image ? { ...record, thumbnail: await thumbnailOf(record.path) } : record);
      } catch (error) {
        showNotice(`${attachTexts.attachFailed} ${errorText(error)}`);
      }
    }
    if (added.length > 0 && drafts.attach(chatRef.current, added)) showNotice(attachTexts.tooMany(MAX_ATTACHMENTS));
  };

  // Outside the shell the browser's own drop events bring the file names.
  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    if (isDesktop()) return;
    event.preventDefault();
    setDragging(false);
    if (canAttach) void addPaths([...event.dataTransfer.files].map((file) => file.name));
  };

  return { dragging, setDragging, pickFiles, pickFolder, onPaste, onDrop };
}
