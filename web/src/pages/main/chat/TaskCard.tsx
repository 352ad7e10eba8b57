// The task card of the timeline: status and title, the answer and produced files, the steps, the cards that wait for the user, and the file changes.
import { useEffect, useRef, useState } from "react";
import { MemoryMark } from "./MemoryMark";
import { ActionIcon, Button, Checkbox, Group, Loader, Menu, Modal, Radio, Text, Textarea, UnstyledButton } from "@mantine/core";
import IconAlertTriangle from "@tabler/icons-react/icons/IconAlertTriangle";
import IconArrowBackUp from "@tabler/icons-react/icons/IconArrowBackUp";
import IconCheck from "@tabler/icons-react/icons/IconCheck";
import IconChevronDown from "@tabler/icons-react/icons/IconChevronDown";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import IconPlayerPlay from "@tabler/icons-react/icons/IconPlayerPlay";
import IconPlayerStop from "@tabler/icons-react/icons/IconPlayerStop";
import IconRefresh from "@tabler/icons-react/icons/IconRefresh";
import { copyText } from "../../../lib/clipboard";
import { errorText } from "../../../lib/ipc";
import { executeTool, openPath, openPathWith, previewFileChange, showPathInFolder } from "../../../lib/wrappers";
import { newId } from "../../../lib/ids";
import type { PermissionRequest, QuestionRequest } from "../../../engine/contract";
import {
  canPreview,
  canRevert,
  changeFolder,
  changeName,
  fileChangesOf,
  isRename,
  movedFromLabel,
  openablePath,
  resultFilesAfterUndo,
  revertOperations,
  type FileChange,
} from "../../../engine/contract";
import { changingCommandCount } from "../../../engine/contract";
import { MarkdownText } from "../../common/LazyMarkdown";
import { useNow } from "../../common/use-now";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatTask } from "./chats";
import { CreditsNote, MailboxConnectCard } from "./cards";
import { cardTitle, formatDuration, stepGroups } from "./steps";
import { isActiveStatus, type ChatTasks } from "./tasks";
import { VideoSetupLine, useVideoSetupProgress } from "./video-setup";
import { SettingsLink } from "../settings/open-settings";

export interface TaskCardProps {
  chatId: string;
  task: ChatTask;
  tasks: ChatTasks;
  permission: PermissionRequest | null;
  question: QuestionRequest | null;
}

/** Names that run a program when opened: never started by one click. */
const RUNNABLE = /\.(?:sh|bash|desktop|appimage|run|bin|exe|msi|bat|cmd|com|scr|ps1|vbs|vbe|js|jse|wsf|wsh|hta|cpl|jar|lnk|reg|py|pl)$/i;

async function isRunnable(path: string): Promise<boolean> {
  if (RUNNABLE.test(path)) return true;
  try {
    const reply = await executeTool({ id: `probe-${newId()}`, name: "file_info", args: { path } });
    const data = reply.data as { executable?: unknown; type?: unknown } | undefined;
    return reply.ok && data?.executable === true && data.type !== "directory";
  } catch {
    return false;
  }
}

function ArtifactChip({ path, name, kind }: { path: string; name: string; kind: string }) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.execution.artifact;
  const [error, setError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const act = (action: () => Promise<void>, failed: string) => {
    setError(null);
    action().catch((reason: unknown) => setError(`${failed} ${errorText(reason)}`));
  };
  const open = () => act(() => openPath(path), texts.openFailed);
  const click = () => void isRunnable(path).then((runnable) => (runnable ? act(() => showPathInFolder(path), texts.revealFailed) : open()));
  const openAsked = () => void isRunnable(path).then((runnable) => (runnable ? setConfirming(true) : open()));
  const folder = kind === "directory";
  return (
    <div className="artifact-card" data-path={path}>
      <Menu position="bottom-start" withinPortal>
        <Group gap={0} wrap="nowrap" className="artifact-chip">
          <UnstyledButton className="artifact-open" onClick={click} title={path}>
            {folder ? <IconFolder size={16} /> : <IconFile size={16} />}
            <span className="artifact-name">{name}</span>
          </UnstyledButton>
          <Menu.Target>
            <ActionIcon variant="subtle" size="sm" aria-label={texts.menu}>
              <IconChevronDown size={14} />
            </ActionIcon>
          </Menu.Target>
        </Group>
        <Menu.Dropdown>
          <Menu.Item onClick={openAsked}>{texts.open}</Menu.Item>
          {!folder && <Menu.Item onClick={() => act(() => openPathWith(path), texts.openWithFailed)}>{texts.openWith}</Menu.Item>}
          <Menu.Item onClick={() => act(() => copyText(path), texts.copyFailed)}>{texts.copyPath}</Menu.Item>
          <Menu.Item onClick={() => act(() => showPathInFolder(path), texts.revealFailed)}>{texts.reveal}</Menu.Item>
        </Menu.Dropdown>
      </Menu>
      {confirming && (
        <div className="artifact-confirm" role="alertdialog">
          <Text size="xs">{`${texts.open}: ${name}?`}</Text>
          <Group gap={4}>
            <Button size="compact-xs" variant="default" onClick={() => setConfirming(false)}>
              {dictionary.chat.dialog.cancel}
            </Button>
            <Button size="compact-xs" color="orange" onClick={() => (setConfirming(false), open())}>
              {texts.open}
            </Button>
          </Group>
        </div>
      )}
      {error !== null && (
        <Text size="xs" c="red" className="artifact-error">
          {/* The core's message names the path itself, mostly: then it is not repeated. */}
          {error.includes(path) ? error : `${error} · ${path}`}
        </Text>
      )}
    </div>
  );
}

function PermissionCard({ request, onAnswer }: { request: PermissionRequest; onAnswer: (allowed: boolean, remember: boolean) => void }) {
  const texts = useDictionary().chat.permission;
  const [details, setDetails] = useState(false);
  if (request.call.name === "task_cost_checkpoint") {
    return (
      <div className={`permission-card ${request.risk}`}>
        <Text fw={600}>{request.title}</Text>
        {request.note && <Text size="sm">{request.note}</Text>}
        <Group gap="xs" mt="xs">
          <Button size="xs" variant="default" onClick={() => onAnswer(false, false)}>
            {texts.stop}
          </Button>
          <Button size="xs" onClick={() => onAnswer(true, false)}>
            {texts.continue}
          </Button>
        </Group>
      </div>
    );
  }
  if (request.computerUse) {
    return (
      <div className={`permission-card ${request.risk}`}>
        <Text fw={600}>{texts.computerTitle}</Text>
        <Text size="sm">{request.title}</Text>
        <Text size="xs" c="dimmed">
          {texts.computerScope}
        </Text>
        <Text size="xs">
          <SettingsLink section="computer" className="permission-computer-settings">
            {texts.computerSettings}
          </SettingsLink>
        </Text>
        <Group gap="xs" mt="xs">
          <Button size="xs" variant="default" onClick={() => onAnswer(false, false)}>
            {texts.deny}
          </Button>
          <Button size="xs" variant="light" onClick={() => onAnswer(true, false)}>
            {texts.onlyNow}
          </Button>
          {request.canRemember !== false && (
            <Button size="xs" onClick={() => onAnswer(true, true)}>
              {texts.allowComputer}
            </Button>
          )}
        </Group>
      </div>
    );
  }
  const remember = request.call.name === "send_to_model" || request.canRemember === true;
  return (
    <div className={`permission-card ${request.risk}`}>
      <Text fw={600}>{request.title}</Text>
      {request.command && <code className="permission-command">{request.command}</code>}
      {request.note && <Text size="sm">{request.note}</Text>}
      {request.scope && request.scope.length > 0 && (
        <Text size="xs" c="dimmed">
          {request.scope.join(", ")}
        </Text>
      )}
      {request.details && (
        <>
          <UnstyledButton className="permission-details-toggle" onClick={() => setDetails(!details)}>
            <Text size="xs" c="dimmed">
              {details ? <IconChevronDown size={12} /> : <IconChevronRight size={12} />} {texts.details}
            </Text>
          </UnstyledButton>
          {details && <pre className="permission-details">{request.details}</pre>}
        </>
      )}
      <Group gap="xs" mt="xs">
        <Button size="xs" variant="default" onClick={() => onAnswer(false, false)}>
          {texts.deny}
        </Button>
        {remember && (
          <Button size="xs" variant="light" onClick={() => onAnswer(true, true)}>
            {request.call.name === "send_to_model" ? texts.always : texts.untilTaskEnd}
          </Button>
        )}
        <Button size="xs" onClick={() => onAnswer(true, false)}>
          {texts.once}
        </Button>
      </Group>
    </div>
  );
}

/** The answer of a question card: each question's text mapped to the picked labels and the other text, joined with ", ". */
export function questionAnswer(request: QuestionRequest, picked: readonly string[][], other: readonly (string | null)[]): Record<string, string> | null {
  const answers: Record<string, string> = {};
  for (const [index, question] of request.questions.entries()) {
    const parts = [...(picked[index] ?? [])];
    const otherText = other[index];
    if (otherText !== null && otherText !== undefined) {
      if (otherText.trim() === "") return null;
      parts.push(otherText.trim());
    }
    if (parts.length === 0) return null;
    answers[question.question] = parts.join(", ");
  }
  return answers;
}

function QuestionCard({ request, onAnswer }: { request: QuestionRequest; onAnswer: (answers: Record<string, string>) => void }) {
  const texts = useDictionary().chat.question;
  const [picked, setPicked] = useState<string[][]>(() => request.questions.map(() => []));
  // "Other" is chosen from the start when a question offers no options.
  const [other, setOther] = useState<(string | null)[]>(() => request.questions.map((question) => (question.options.length === 0 ? "" : null)));
  const answer = questionAnswer(request, picked, other);
  const pick = (index: number, label: string, multi: boolean) => {
    setPicked((current) =>
      current.map((list, position) =>
        position !== index ? list : multi ? (list.includes(label) ? list.filter((item) => item !== label) : [...list, label]) : [label],
      ),
    );
    if (!multi) setOther((current) => current.map((value, position) => (position === index ? null : value)));
  };
  const toggleOther = (index: number, multi: boolean) => {
    setOther((current) => current.map((value, position) => (position !== index ? value : value === null ? "" : multi ? null : value)));
    if (!multi) setPicked((current) => current.map((list, position) => (position === index ? [] : list)));
  };
  return (
    <div className="question-card">
      <Text size="xs" c="dimmed" className="question-eyebrow">
        {request.step.total > 1 ? texts.eyebrowStep(request.step.index, request.step.total) : texts.eyebrow}
      </Text>
      {request.questions.map((question, index) => (
        <div key={question.question} className="question-item">
          {question.header && <span className="question-header-chip">{question.header}</span>}
          <Text fw={600}>{question.question}</Text>
          {question.multiSelect && (
            <Text size="xs" c="dimmed">
              {texts.multiSelect}
            </Text>
          )}
          <div className="question-options">
            {question.options.map((option) =>
              question.multiSelect ? (
                <Checkbox
                  key={option.label}
                  label={option.label}
                  description={option.description}
                  checked={picked[index].includes(option.label)}
                  onChange={() => pick(index, option.label, true)}
                />
              ) : (
                <Radio
                  key={option.label}
                  label={option.label}
                  description={option.description}
                  checked={picked[index].includes(option.label)}
                  onChange={() => pick(index, option.label, false)}
                />
              ),
            )}
            {question.options.length > 0 &&
              (question.multiSelect ? (
                <Checkbox label={texts.other} checked={other[index] !== null} onChange={() => toggleOther(index, true)} />
              ) : (
                <Radio label={texts.other} checked={other[index] !== null} onChange={() => toggleOther(index, false)} />
              ))}
            {other[index] !== null && (
              <Textarea
                autosize
                minRows={1}
                maxLength={2000}
                placeholder={texts.otherPlaceholder}
                aria-label={texts.otherHint}
                value={other[index] ?? ""}
                onChange={(event) => {
                  const value = event.currentTarget.value;
                  setOther((current) => current.map((item, position) => (position === index ? value : item)));
                }}
              />
            )}
          </div>
        </div>
      ))}
      <Button size="xs" mt="xs" disabled={answer === null} onClick={() => answer !== null && onAnswer(answer)}>
        {texts.answer}
      </Button>
    </div>
  );
}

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

function FileChanges({ task, tasks }: { task: ChatTask; tasks: ChatTasks }) {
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

const STEPS_SHOWN = 6;

export function TaskCard({ chatId, task, tasks, permission, question }: TaskCardProps) {
  const dictionary = useDictionary();
  const texts = dictionary.chat.execution;
  const active = isActiveStatus(task.status);
  const now = useNow(active);
  const [expanded, setExpanded] = useState<boolean | null>(null);
  const [allSteps, setAllSteps] = useState(false);
  const open = expanded ?? active;
  const details = useRef<HTMLDivElement | null>(null);
  // Steps opened by the person on the last task of the timeline open below its lower edge: they are
  // brought into view, or the click would seem to do nothing.
  useEffect(() => {
    if (expanded === true) details.current?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [expanded]);
  const groups = open ? stepGroups(task, active) : [];
  const shownGroups = allSteps ? groups : groups.slice(-STEPS_SHOWN);
  const { title, hint } = cardTitle(task, now);
  const setup = useVideoSetupProgress(task.id, active);
  const answer = task.summary || (task.status === "failed" ? texts.fallbackFailed : task.status === "stopped" ? texts.fallbackStopped : "");
  const forCredits = task.status === "waiting_credits" || (task.status === "stopped" && task.stopReason === "credits");
  const connect = active && permission === null && question === null ? (tasks.engine.runner.pendingConnect(chatId)?.request ?? null) : null;
  const icon = forCredits ? (
    <IconCoins size={16} className="status-credits" />
  ) : active ? (
    <Loader size={14} />
  ) : task.status === "completed" && !(task.needsHuman?.length ?? 0) ? (
    <IconCheck size={16} className="status-ok" />
  ) : (
    <IconAlertTriangle size={16} className="status-alert" />
  );
  const duration = task.durationMs ?? (task.finishedAt ? Date.parse(task.finishedAt) - Date.parse(task.startedAt) : null);
  const results = resultFilesAfterUndo(task, task.artifacts ?? []);
  return (
    <div className="execution-message" data-task-status={task.status} data-task-id={task.id}>
      {!active && answer !== "" && <MarkdownText className="assistant-message task-answer">{answer}</MarkdownText>}
      {!active && results.length > 0 && (
        <div className="artifacts">
          {results.map((artifact) => (
            <ArtifactChip key={artifact.path} {...artifact} />
          ))}
        </div>
      )}
      {!active && <FileChanges task={task} tasks={tasks} />}
      {!active && <MemoryMark changes={task.memoryChanges} />}
      <div className="task-disclosure">
        <UnstyledButton className="task-disclosure-toggle" onClick={() => setExpanded(!open)} aria-expanded={open}>
          <span className="task-status-icon">{icon}</span>
          <span className="task-title">{title}</span>
          {active && task.narration?.text && <span className="task-narration">{task.narration.text}</span>}
          {open ? <IconChevronDown size={14} /> : <IconChevronRight size={14} />}
        </UnstyledButton>
        {task.status === "stopped" && task.stopReason === "credits" && (
          <Button size="compact-xs" variant="subtle" leftSection={<IconPlayerPlay size={12} />} onClick={() => void tasks.continueAfterCredits(chatId)}>
            {texts.continueFromHere}
          </Button>
        )}
        {task.status === "failed" && !active && (
          <Button
            size="compact-xs"
            variant="subtle"
            leftSection={<IconRefresh size={12} />}
            onClick={() => void tasks.startTask({ chatId, text: task.request, source: "retry" })}
          >
            {texts.retry}
          </Button>
        )}
        {active && (
          <Button size="compact-xs" variant="subtle" color="red" leftSection={<IconPlayerStop size={12} />} onClick={() => tasks.stop(chatId)}>
            {texts.stop}
          </Button>
        )}
      </div>
      {hint && active && (
        <Text size="xs" c="dimmed">
          {hint}
        </Text>
      )}
      {setup !== null && active && <VideoSetupLine progress={setup} />}
      {open && (
        <div className="task-details" ref={details}>
          {(task.plan ?? []).length > 0 && (
            <ol className="task-plan">
              {task.plan.map((step) => (
                <li key={step.id} data-status={step.status}>
                  {step.title}
                </li>
              ))}
            </ol>
          )}
          {!allSteps && groups.length > STEPS_SHOWN && (
            <Button size="compact-xs" variant="subtle" onClick={() => setAllSteps(true)}>
              {texts.moreSteps(groups.length - STEPS_SHOWN)}
            </Button>
          )}
          {shownGroups.map((group) => (
            <details key={group.id} className="step-group" data-status={group.status} open={group.status === "running"}>
              <summary>
                <span className="step-label">{group.label}</span>
                {group.target && <span className="step-target">{group.target}</span>}
                {group.count > 1 && <span className="step-count">×{group.count}</span>}
                {group.durationMs !== null && <span className="step-duration">{formatDuration(group.durationMs)}</span>}
              </summary>
              <ul>
                {group.items.map((item, index) => (
                  <li key={index} data-failed={item.failed} data-pending={item.pending}>
                    {item.title}
                    {item.detail && item.failed && <div className="step-detail">{item.detail}</div>}
                  </li>
                ))}
              </ul>
            </details>
          ))}
          {(task.toolCalls ?? []).length > 0 && (
            <Text size="xs" c="dimmed" className="task-footer">
              {texts.actions}: {task.toolCalls.length}
              {duration !== null && duration >= 0 ? ` · ${formatDuration(duration)}` : ""}
            </Text>
          )}
        </div>
      )}
      <CreditsNote task={task} now={now} chatId={chatId} />
      {permission !== null && (
        <PermissionCard request={permission} onAnswer={(allowed, remember) => tasks.engine.runner.answerPermission(chatId, allowed, remember)} />
      )}
      {question !== null && (
        <QuestionCard key={question.call.id} request={question} onAnswer={(answers) => tasks.engine.runner.answerQuestion(chatId, answers)} />
      )}
      {connect !== null && (
        <MailboxConnectCard key={connect.call.id} request={connect} onAnswer={(answer) => tasks.engine.runner.answerConnect(chatId, answer)} />
      )}
    </div>
  );
}
