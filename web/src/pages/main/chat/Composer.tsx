// The composer at the foot of the chat: the request, attached files and folders, the window in front, the access mode, send and stop.
import { useEffect, useRef, useState, useSyncExternalStore, type ClipboardEvent, type DragEvent, type KeyboardEvent, type ReactNode } from "react";
import { ActionIcon, Button, Group, Menu, Text, Textarea } from "@mantine/core";
import { DeferredTooltip } from "../app/DeferredTooltip";
import IconArrowUp from "@tabler/icons-react/icons/IconArrowUp";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import IconMicrophone from "@tabler/icons-react/icons/IconMicrophone";
import IconPaperclip from "@tabler/icons-react/icons/IconPaperclip";
import IconPlayerStopFilled from "@tabler/icons-react/icons/IconPlayerStopFilled";
import IconShieldCheck from "@tabler/icons-react/icons/IconShieldCheck";
import IconX from "@tabler/icons-react/icons/IconX";
import { errorText, invoke, isDesktop, listen } from "../../../lib/ipc";
import { readStored, removeStored, writeStored } from "../../../lib/storage";
import { appendPhrase } from "../../../lib/voice/controller";
import { currentContext, onForegroundContext, traceFailure } from "../../../lib/wrappers";
import { PERMISSION_MODE_KEY } from "../../../engine/contract";
import type { ForegroundWindow } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";
import { useVoiceInput } from "../../common/use-voice-input";
import { voiceFailureTelemetry } from "../app/voice-telemetry";
import { describeLocally, mergeAttachments, MAX_ATTACHMENTS, MAX_PASTED_BYTES, type Attachment } from "./attachments";

export interface Draft {
  text: string;
  attachments: Attachment[];
}

const EMPTY: Draft = { text: "", attachments: [] };

/** The drafts of the chats: text and attachments kept per chat while the user switches chats. */
export class Drafts {
  private readonly drafts = new Map<string, Draft>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = () => this.version;

  get(chatId: string): Draft {
    return this.drafts.get(chatId) ?? EMPTY;
  }

  /** Whether some chat's draft holds text. */
  hasText = (): boolean => [...this.drafts.values()].some((draft) => draft.text.trim() !== "");

  set(chatId: string, draft: Partial<Draft>): void {
    this.drafts.set(chatId, { ...this.get(chatId), ...draft });
    this.changed();
  }

  /** Adds attachments up to the limit; returns whether some were left out. */
  attach(chatId: string, added: readonly Attachment[]): boolean {
    const merged = mergeAttachments(this.get(chatId).attachments, added);
    this.set(chatId, { attachments: merged.list });
    return merged.tooMany;
  }

  clear(chatId: string): void {
    this.drafts.delete(chatId);
    this.changed();
  }

  private changed(): void {
    this.version += 1;
    for (const listener of this.listeners) listener();
  }
}

export interface ComposerProps {
  chatId: string;
  drafts: Drafts;
  busy: boolean;
  /** Amendments to a running task are on (`features.mainWindowSteer`). */
  steer: boolean;
  disabledReason: string | null;
  placeholder?: string;
  workspacePath?: string;
  starterWorkspace?: string | null;
  onSend: (draft: Draft, contextOmitted: boolean) => Promise<string | null>;
  onStop: () => void;
  onResetWorkspace: () => void;
  /** Voice input for the account (the configuration's `voice`); dictation appends to the draft. */
  voice?: { enabled: boolean; sampleRate: number };
  onOpenPlan?: () => void;
  /** Told whenever dictation starts or ends (the update flow waits while the user speaks). */
  onRecording?: (recording: boolean) => void;
  /** The credits ring beside the access mode (shown once the balance is known). */
  credits?: ReactNode;
}

const NOTICE_MS = 6000;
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

export function Composer(props: ComposerProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.composer;
  const attachTexts = dictionary.chat.attachments;
  useSyncExternalStore(props.drafts.subscribe, props.drafts.getVersion);
  const draft = props.drafts.get(props.chatId);
  const [notice, setNotice] = useState<string | null>(null);
  const [dragging, setDragging] = useState(false);
  const [sending, setSending] = useState(false);
  const [mode, setMode] = useState<"consequence" | "full">(() => (readStored(PERMISSION_MODE_KEY) === "full" ? "full" : "consequence"));
  const [foreground, setForeground] = useState<ForegroundWindow | null>(null);
  const [omitted, setOmitted] = useState(false);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const chatRef = useRef(props.chatId);
  chatRef.current = props.chatId;

  const disabled = props.disabledReason !== null;
  const fieldDisabled = disabled || (props.busy && !props.steer);
  const voice = useVoiceInput(
    {
      enabled: props.voice?.enabled === true,
      locked: fieldDisabled,
      sampleRate: props.voice?.sampleRate ?? 16000,
      surface: "main",
      onPhrase: (phrase) => {
        const chatId = chatRef.current;
        props.drafts.set(chatId, { text: appendPhrase(props.drafts.get(chatId).text, phrase) });
      },
      onOpenPlan: props.onOpenPlan,
    },
    voiceFailureTelemetry,
  );
  const onRecording = props.onRecording;
  useEffect(() => onRecording?.(voice.recording), [onRecording, voice.recording]);
  // A composer that goes away while recording (another chat opened) no longer holds the update back.
  useEffect(() => () => onRecording?.(false), [onRecording]);
  const canAttach = !props.busy && !disabled;

  const showNotice = (text: string) => {
    setNotice(text);
    if (noticeTimer.current !== null) clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice(null), NOTICE_MS);
  };
  useEffect(
    () => () => {
      if (noticeTimer.current !== null) clearTimeout(noticeTimer.current);
    },
    [],
  );

  const addPaths = async (paths: readonly string[]) => {
    if (paths.length === 0) return;
    const chatId = chatRef.current;
    try {
      const described = await describe(paths);
      if (props.drafts.attach(chatId, described)) showNotice(attachTexts.tooMany(MAX_ATTACHMENTS));
    } catch (error) {
      showNotice(`${attachTexts.attachFailed} ${errorText(error)}`);
    }
  };
  const addPathsRef = useRef(addPaths);
  addPathsRef.current = addPaths;
  const canAttachRef = useRef(canAttach);
  canAttachRef.current = canAttach;

  // The window in front, as the capture context will name it.
  useEffect(() => {
    if (!isDesktop()) return;
    // A failed read leaves the chip out; it must not reach the crash handlers as an unhandled rejection.
    currentContext()
      .then((value) => setForeground((value as { foreground?: ForegroundWindow } | null)?.foreground ?? null))
      .catch(traceFailure("context_current"));
    return onForegroundContext((payload) => {
      const next = (payload as { foreground?: ForegroundWindow } | null)?.foreground ?? null;
      setForeground((previous) => {
        if (next === null || previous === null || previous.windowId !== next.windowId || previous.appName !== next.appName) setOmitted(false);
        return next;
      });
    });
  }, []);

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
      const paths = await invoke<string[]>("select_attachment_files", { defaultPath: props.workspacePath ?? null });
      await addPaths(paths ?? []);
    } catch (error) {
      showNotice(`${attachTexts.attachFailed} ${errorText(error)}`);
    }
  };
  const pickFolder = async () => {
    try {
      const path = await invoke<string | null>("select_attachment_directory", { defaultPath: props.workspacePath ?? null });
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
    if (added.length > 0 && props.drafts.attach(chatRef.current, added)) showNotice(attachTexts.tooMany(MAX_ATTACHMENTS));
  };

  // Outside the shell the browser's own drop events bring the file names.
  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    if (isDesktop()) return;
    event.preventDefault();
    setDragging(false);
    if (canAttach) void addPaths([...event.dataTransfer.files].map((file) => file.name));
  };

  const canSend = !fieldDisabled && !sending && (draft.text.trim() !== "" || draft.attachments.length > 0);
  const send = async () => {
    if (!canSend) return;
    setSending(true);
    const refusal = await props.onSend(draft, omitted);
    setSending(false);
    if (refusal !== null) showNotice(refusal);
    else setOmitted(false);
  };
  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      void send();
    }
  };

  const chooseMode = (next: "consequence" | "full") => {
    if (next === "full") writeStored(PERMISSION_MODE_KEY, "full");
    else removeStored(PERMISSION_MODE_KEY);
    setMode(next);
  };

  const placeholder = dragging
    ? texts.dropHint
    : disabled
      ? (props.disabledReason ?? texts.disabled)
      : props.busy && props.steer
        ? texts.steerPlaceholder
        : props.busy
          ? texts.busy
          : (props.placeholder ?? texts.placeholder);

  const folders = draft.attachments.filter((item) => item.kind === "directory");
  const files = draft.attachments.filter((item) => item.kind !== "directory");
  const workFolder = folders.length === 0 && props.workspacePath && props.workspacePath !== props.starterWorkspace ? props.workspacePath : null;
  const showContext = foreground !== null && !omitted && !props.busy && (foreground.appName || foreground.windowTitle);
  const windowTitle = (foreground?.windowTitle ?? "").length > 60 ? `${foreground?.windowTitle?.slice(0, 60)}…` : (foreground?.windowTitle ?? "");
  const removeItem = (path: string) => props.drafts.set(props.chatId, { attachments: draft.attachments.filter((item) => item.path !== path) });

  return (
    <div
      className={`composer${dragging ? " dragging" : ""}`}
      data-busy={props.busy}
      onDragOver={(event) => {
        if (isDesktop()) return;
        event.preventDefault();
        setDragging(canAttach);
      }}
      onDragLeave={() => !isDesktop() && setDragging(false)}
      onDrop={onDrop}
    >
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
              <ActionIcon size="xs" variant="subtle" aria-label={texts.folderRemove} onClick={props.onResetWorkspace}>
                <IconX size={12} />
              </ActionIcon>
            </span>
          )}
          {showContext && (
            <span className="composer-chip context-chip" title={texts.contextTitle}>
              {foreground?.appName}
              {windowTitle ? ` · ${windowTitle}` : ""}
              {foreground?.stillOpen === false && <em> ({texts.contextClosed})</em>}
              <ActionIcon size="xs" variant="subtle" aria-label={texts.contextOmit} onClick={() => setOmitted(true)}>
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
      {notice !== null && (
        <div className="composer-notice" role="status">
          {notice}
        </div>
      )}
      {voice.status !== null && (
        <div className="composer-voice-status" role="status" data-tone={voice.status.tone} data-icon={voice.status.icon}>
          <span>{dictionary.chat.voice[voice.status.text]}</span>
          {voice.status.action && (
            <Button size="compact-xs" variant="subtle" onClick={voice.status.action.run}>
              {dictionary.chat.voice[voice.status.action.label]}
            </Button>
          )}
        </div>
      )}
      <div className="composer-box">
        <Textarea
          className="composer-input"
          variant="unstyled"
          autosize
          minRows={1}
          maxRows={10}
          aria-label={texts.placeholder}
          placeholder={placeholder}
          disabled={fieldDisabled}
          value={voice.draft === "" ? draft.text : appendPhrase(draft.text, voice.draft)}
          onChange={(event) => props.drafts.set(props.chatId, { text: event.currentTarget.value })}
          onKeyDown={onKey}
          onPaste={(event) => void onPaste(event).catch(traceFailure("paste"))}
        />
        <Group justify="space-between" className="composer-actions" wrap="nowrap">
          <Group gap={4} wrap="nowrap">
            <Menu position="top-start" disabled={!canAttach}>
              <Menu.Target>
                <DeferredTooltip label={attachTexts.attach}>
                  <ActionIcon variant="subtle" aria-label={attachTexts.attach} disabled={!canAttach}>
                    <IconPaperclip size={18} stroke={1.75} />
                  </ActionIcon>
                </DeferredTooltip>
              </Menu.Target>
              <Menu.Dropdown>
                <Menu.Label>{attachTexts.whatToAttach}</Menu.Label>
                <Menu.Item leftSection={<IconFile size={16} />} onClick={() => void pickFiles()}>
                  {attachTexts.addFile}
                </Menu.Item>
                <Menu.Item leftSection={<IconFolder size={16} />} onClick={() => void pickFolder()}>
                  {attachTexts.addFolder}
                </Menu.Item>
              </Menu.Dropdown>
            </Menu>
            <Menu position="top-start">
              <Menu.Target>
                <Button
                  size="compact-sm"
                  variant="subtle"
                  color="gray"
                  className="permission-menu-button"
                  leftSection={<IconShieldCheck size={14} />}
                  aria-label={dictionary.chat.accessMode.buttonLabel(dictionary.chat.accessMode.modes[mode].title)}
                >
                  {dictionary.chat.accessMode.modes[mode].title}
                </Button>
              </Menu.Target>
              <Menu.Dropdown className="permission-menu">
                <Menu.Label>{dictionary.chat.accessMode.title}</Menu.Label>
                {(["consequence", "full"] as const).map((key) => (
                  <Menu.Item key={key} onClick={() => chooseMode(key)} data-selected={mode === key}>
                    <Text size="sm" fw={mode === key ? 600 : 400}>
                      {dictionary.chat.accessMode.modes[key].title}
                    </Text>
                    <Text size="xs" c="dimmed">
                      {dictionary.chat.accessMode.modes[key].hint}
                    </Text>
                  </Menu.Item>
                ))}
              </Menu.Dropdown>
            </Menu>
            {props.credits}
          </Group>
          <Group gap={4} wrap="nowrap">
            {(voice.available || voice.recording) && (
              <DeferredTooltip label={texts.dictate}>
                <ActionIcon
                  variant={voice.recording ? "filled" : "subtle"}
                  color={voice.recording ? "red" : undefined}
                  radius="xl"
                  aria-label={texts.dictate}
                  aria-pressed={voice.recording}
                  className="composer-dictate"
                  onClick={voice.toggle}
                >
                  <IconMicrophone size={18} stroke={1.75} />
                </ActionIcon>
              </DeferredTooltip>
            )}
            {props.busy && (
              <DeferredTooltip label={texts.stop}>
                <ActionIcon variant="light" color="red" radius="xl" aria-label={texts.stop} onClick={props.onStop}>
                  <IconPlayerStopFilled size={16} />
                </ActionIcon>
              </DeferredTooltip>
            )}
            {(!props.busy || props.steer) && (
              <DeferredTooltip label={props.busy ? texts.sendSteer : texts.send}>
                <ActionIcon
                  variant="filled"
                  radius="xl"
                  aria-label={props.busy ? texts.sendSteer : texts.send}
                  disabled={!canSend}
                  onClick={() => void send()}
                  className="composer-send"
                >
                  <IconArrowUp size={18} />
                </ActionIcon>
              </DeferredTooltip>
            )}
          </Group>
        </Group>
      </div>
    </div>
  );
}
