// The reply of the task sent from a section page: its stage while it runs, then its answer (with the top-up
// and by-hand actions where credits ran out), the history and a way to hide it.
import { Button, Group, Text } from "@mantine/core";
import type { AgentTask } from "../../../engine/contract";
import { MarkdownText } from "../../common/LazyMarkdown";
import { stageLabel } from "../../common/stages";
import type { ChatTask } from "../chat/chats";
import { NoCreditsActions, taskOutcome } from "./SectionHistory";
import type { FrameTexts } from "./section-results";

export interface SectionReplyProps {
  task: ChatTask;
  texts: FrameTexts;
  onManual: () => void;
  onTopUp?: () => void;
  onHistory(): void;
  onHide(): void;
}

export function SectionReply({ task, texts, onManual, onTopUp, onHistory, onHide }: SectionReplyProps) {
  const stage = task.logs.filter((entry) => entry.kind === "tool").at(-1);
  const outcome = taskOutcome(task as AgentTask, texts);
  const replyText = outcome?.text ?? null;
  return (
    <div className="section-reply" data-task-status={task.status}>
      {replyText === null ? (
        <Text size="sm" c="dimmed" className="section-thinking">
          {stage?.title ?? (task.toolCalls.length > 0 ? stageLabel(task.toolCalls[task.toolCalls.length - 1].call.name) : texts.thinking)}
        </Text>
      ) : (
        <MarkdownText className="assistant-message">{replyText}</MarkdownText>
      )}
      {outcome?.kind === "credits" && <NoCreditsActions texts={texts} onManual={onManual} onTopUp={onTopUp} />}
      <Group gap={6}>
        <Button size="compact-xs" variant="subtle" onClick={onHistory}>
          {texts.openHistory}
        </Button>
        <Button size="compact-xs" variant="subtle" onClick={onHide}>
          {texts.hideReply}
        </Button>
      </Group>
    </div>
  );
}
