// The task card of the timeline: status and title, the answer and produced files, the steps, the cards that wait for the user, and the file changes.
import { useEffect, useRef, useState } from "react";
import { MemoryMark } from "./MemoryMark";
import { Button, Loader, Text, UnstyledButton } from "@mantine/core";
import IconAlertTriangle from "@tabler/icons-react/icons/IconAlertTriangle";
import IconCheck from "@tabler/icons-react/icons/IconCheck";
import IconChevronDown from "@tabler/icons-react/icons/IconChevronDown";
import IconChevronRight from "@tabler/icons-react/icons/IconChevronRight";
import IconCoins from "@tabler/icons-react/icons/IconCoins";
import IconPlayerPlay from "@tabler/icons-react/icons/IconPlayerPlay";
import IconPlayerStop from "@tabler/icons-react/icons/IconPlayerStop";
import IconRefresh from "@tabler/icons-react/icons/IconRefresh";
import type { PermissionRequest, QuestionRequest } from "../../../engine/contract";
import { resultFilesAfterUndo } from "../../../engine/contract";
import { MarkdownText } from "../../common/LazyMarkdown";
import { useNow } from "../../common/use-now";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatTask } from "./chats";
import { CreditsNote, MailboxConnectCard } from "./cards";
import { cardTitle, formatDuration, stepGroups } from "./steps";
import { isActiveStatus, type ChatTasks } from "./tasks";
import { VideoSetupLine, useVideoSetupProgress } from "./video-setup";
import { ArtifactChip } from "./ArtifactChip";
import { FileChanges } from "./FileChanges";
import { PermissionCard } from "./PermissionCard";
import { QuestionCard } from "./QuestionCard";

export interface TaskCardProps {
  chatId: string;
  task: ChatTask;
  tasks: ChatTasks;
  permission: PermissionRequest | null;
  question: QuestionRequest | null;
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
