// The composer at the foot of the chat: the request, attached files and folders, the window in front, the access mode, send and stop.
import { useEffect, useRef, useState, useSyncExternalStore, type KeyboardEvent, type ReactNode } from "react";
import { ActionIcon, Button, Group, Menu, Textarea } from "@mantine/core";
import { DeferredTooltip } from "../app/DeferredTooltip";
import IconArrowUp from "@tabler/icons-react/icons/IconArrowUp";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import IconMicrophone from "@tabler/icons-react/icons/IconMicrophone";
import IconPaperclip from "@tabler/icons-react/icons/IconPaperclip";
import IconPlayerStopFilled from "@tabler/icons-react/icons/IconPlayerStopFilled";
import { isDesktop } from "../../../lib/ipc";
import { appendPhrase } from "../../../lib/voice/controller";
import { traceFailure } from "../../../lib/wrappers";
import { useDictionary } from "../../common/use-dictionary";
import { useVoiceInput } from "../../common/use-voice-input";
import { voiceFailureTelemetry } from "../app/voice-telemetry";
import { AccessModeMenu } from "./AccessModeMenu";
import { ComposerChips } from "./ComposerChips";
import type { Draft, Drafts } from "./drafts";
import { useAttachments } from "./use-attachments";
import { useForeground } from "./use-foreground";
import { useNotice } from "./use-notice";

export { Drafts, type Draft } from "./drafts";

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

export function Composer(props: ComposerProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.composer;
  const attachTexts = dictionary.chat.attachments;
  useSyncExternalStore(props.drafts.subscribe, props.drafts.getVersion);
  const draft = props.drafts.get(props.chatId);
  const { notice, showNotice } = useNotice();
  const [sending, setSending] = useState(false);
  const { foreground, omitted, setOmitted } = useForeground();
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
  const { dragging, setDragging, pickFiles, pickFolder, onPaste, onDrop } = useAttachments({
    drafts: props.drafts,
    chatRef,
    canAttach,
    workspacePath: props.workspacePath,
    showNotice,
  });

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
  const placeholder = dragging
    ? texts.dropHint
    : disabled
      ? (props.disabledReason ?? texts.disabled)
      : props.busy && props.steer
        ? texts.steerPlaceholder
        : props.busy
          ? texts.busy
          : (props.placeholder ?? texts.placeholder);
  const showContext = foreground !== null && !omitted && !props.busy && (foreground.appName || foreground.windowTitle);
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
      <ComposerChips
        attachments={draft.attachments}
        workspacePath={props.workspacePath}
        starterWorkspace={props.starterWorkspace}
        foreground={showContext ? foreground : null}
        onRemove={removeItem}
        onResetWorkspace={props.onResetWorkspace}
        onOmitContext={() => setOmitted(true)}
      />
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
            <AccessModeMenu />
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
