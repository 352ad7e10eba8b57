// The history panel of a section page: every message of the section's conversation under day separators, each
// task's records (open and undo), its answer, failure, stopped or no-credits text, the pending question or
// permission prompt of the running task, and a compact composer.
import { useState, type ReactNode } from "react";
import { ActionIcon, Button, Group, Text, Textarea } from "@mantine/core";
import IconArrowUp from "@tabler/icons-react/icons/IconArrowUp";
import IconX from "@tabler/icons-react/icons/IconX";
import type { AgentTask, Engine } from "../../../engine/contract";
import { localDate, addDays } from "../../../lib/finance/dates";
import { currentLanguage } from "../../../lib/i18n/language";
import { MarkdownText } from "../../common/LazyMarkdown";
import { useDictionary } from "../../common/use-dictionary";
import type { Chat } from "../chat/chats";
import type { SectionId } from "./stores";
import { undoText, writtenBy, type FrameTexts, type ResultLine, type UndoOutcome } from "./section-results";

/** The text that closes a finished task: its answer, its failure, the no-credits text or the stopped line. A
 * task paused because the credits ran out gets the no-credits text too: it waits for a top-up, not for the model. */
export function taskOutcome(
  task: Pick<AgentTask, "status" | "summary" | "stopReason">,
  texts: Pick<FrameTexts, "failed" | "stopped" | "noCredits">,
): { kind: "answer" | "failed" | "stopped" | "credits"; text: string } | null {
  if (task.status === "completed") return { kind: "answer", text: task.summary ?? "" };
  if (task.status === "failed") return { kind: "failed", text: task.summary ?? texts.failed };
  if (task.status === "stopped") return task.stopReason === "credits" ? { kind: "credits", text: texts.noCredits } : { kind: "stopped", text: texts.stopped };
  if (task.status === "waiting_credits") return { kind: "credits", text: texts.noCredits };
  return null;
}

/** A day separator's label: today, yesterday, or the day and month. */
export function historyDay(at: string, today: string, texts: { today: string; yesterday: string }, locale: "ru" | "en"): string {
  const date = localDate(new Date(at));
  if (date === today) return texts.today;
  if (date === addDays(today, -1)) return texts.yesterday;
  return new Date(`${date}T12:00:00Z`).toLocaleDateString(locale === "en" ? "en-US" : "ru-RU", { day: "numeric", month: "long", timeZone: "UTC" });
}

export interface SectionHistoryProps {
  section: SectionId;
  chat: Chat | undefined;
  engine: Engine;
  texts: FrameTexts;
  describe: (id: string) => ResultLine | null;
  onEdit?: (id: string) => void;
  /** Whether a task's records can be undone: what undo needs was kept with each of its writes. */
  canUndo: (taskId: string) => boolean;
  /** Undoes a task's records; resolves how it ended (undone, failed, or why it cannot be undone). */
  undo: (taskId: string) => Promise<UndoOutcome>;
  onManual: () => void;
  /** Opens the billing page (the top-up action of the no-credits reply). */
  onTopUp?: () => void;
  onSend: (text: string) => Promise<void>;
  onClose: () => void;
  busy: boolean;
}

/** The no-credits reply's ways on: enter the record by hand, or top up on the billing page. */
export function NoCreditsActions(props: { texts: Pick<FrameTexts, "manualTitle" | "topUp">; onManual: () => void; onTopUp: (() => void) | undefined }) {
  return (
    <Group gap={6} className="section-no-credits">
      <Button size="compact-xs" variant="light" onClick={props.onManual}>
        {props.texts.manualTitle}
      </Button>
      {props.onTopUp && (
        <Button size="compact-xs" variant="filled" className="section-top-up" onClick={props.onTopUp}>
          {props.texts.topUp}
        </Button>
      )}
    </Group>
  );
}

export function SectionHistory(props: SectionHistoryProps) {
  const dictionary = useDictionary();
  const shared = dictionary.personal;
  const dayTexts = dictionary[props.section].history;
  const permissionTexts = dictionary.chat.permission;
  const locale = currentLanguage() === "en" ? "en" : "ru";
  const today = localDate();
  const [text, setText] = useState("");
  const [undone, setUndone] = useState<Record<string, string>>({});
  const { chat, engine } = props;
  const question = chat === undefined ? null : engine.runner.pendingQuestion(chat.id);
  const permission = chat === undefined ? null : engine.runner.pendingPermission(chat.id);

  const send = async () => {
    const trimmed = text.trim();
    if (trimmed === "" || props.busy) return;
    setText("");
    await props.onSend(trimmed);
  };

  const items: ReactNode[] = [];
  let lastDay: string | null = null;
  for (const message of chat?.messages ?? []) {
    const day = historyDay(message.createdAt, today, dayTexts, locale);
    if (day !== lastDay) {
      items.push(
        <div key={`day:${message.id}`} className="section-history-day" role="separator">
          {day}
        </div>,
      );
      lastDay = day;
    }
    if (message.role === "user") {
      items.push(
        <div key={message.id} className="section-history-user">
          <Text size="sm">{message.content}</Text>
        </div>,
      );
      continue;
    }
    const task = message.task as AgentTask | undefined;
    const rows =
      task === undefined
        ? []
        : writtenBy(props.section, task)
            .map((item) => props.describe(item.id))
            .filter((line): line is ResultLine => line !== null);
    const outcome = task === undefined ? { kind: "answer" as const, text: message.content } : taskOutcome(task, props.texts);
    const taskId = task?.id;
    // An undone task's records are gone from its rows; the outcome of the undo stays in their place.
    const undo = taskId !== undefined && ((rows.length > 0 && props.canUndo(taskId)) || undone[taskId] !== undefined) ? taskId : null;
    items.push(
      <div key={message.id} className="section-history-assistant" data-task-status={task?.status}>
        {rows.map((row) => (
          <Group key={row.id} justify="space-between" className="section-history-row" wrap="nowrap">
            <div>
              <Text size="sm" fw={500}>
                {row.title}
              </Text>
              {row.line && (
                <Text size="xs" c="dimmed">
                  {row.line}
                </Text>
              )}
            </div>
            {props.onEdit && (
              <Button size="compact-xs" variant="subtle" onClick={() => props.onEdit?.(row.id)}>
                {dictionary.common.actions.open}
              </Button>
            )}
          </Group>
        ))}
        {undo !== null && (
          <Button
            size="compact-xs"
            variant="subtle"
            className="section-history-undo"
            disabled={undone[undo] !== undefined}
            onClick={() => void props.undo(undo).then((outcome) => setUndone((known) => ({ ...known, [undo]: undoText(outcome, shared) })))}
          >
            {undone[undo] ?? dictionary.finance.recorded.undo}
          </Button>
        )}
        {outcome === null ? (
          <Text size="sm" c="dimmed" className="section-thinking">
            {props.texts.thinking}
          </Text>
        ) : outcome.kind === "answer" ? (
          <MarkdownText className="assistant-message">{outcome.text}</MarkdownText>
        ) : (
          <Text size="sm" c={outcome.kind === "failed" ? "red" : "dimmed"} data-outcome={outcome.kind}>
            {outcome.text}
          </Text>
        )}
        {outcome?.kind === "credits" && <NoCreditsActions texts={props.texts} onManual={props.onManual} onTopUp={props.onTopUp} />}
      </div>,
    );
  }

  return (
    <aside className="section-history" aria-label={shared.history}>
      <Group justify="space-between">
        <Text fw={600}>{shared.history}</Text>
        <ActionIcon variant="subtle" aria-label={shared.dismiss} onClick={props.onClose}>
          <IconX size={16} />
        </ActionIcon>
      </Group>
      <div className="section-history-list">
        {items.length === 0 ? (
          <Text size="sm" c="dimmed">
            {shared.historyEmpty}
          </Text>
        ) : (
          items
        )}
        {question !== null && chat !== undefined && (
          <div className="section-history-prompt" role="group" aria-label={question.request.questions[0]?.question}>
            {question.request.questions.map((item) => (
              <div key={item.question}>
                <Text size="sm" fw={500}>
                  {item.question}
                </Text>
                {question.request.questions.length === 1 && !item.multiSelect && (
                  <Group gap={4} mt={4}>
                    {item.options.map((option) => (
                      <Button
                        key={option.label}
                        size="compact-xs"
                        variant="light"
                        onClick={() => engine.runner.answerQuestion(chat.id, { [item.question]: option.label })}
                      >
                        {option.label}
                      </Button>
                    ))}
                  </Group>
                )}
              </div>
            ))}
          </div>
        )}
        {permission !== null && chat !== undefined && (
          <div className="section-history-prompt" role="group" aria-label={permission.request.title}>
            <Text size="sm" fw={500}>
              {permission.request.title}
            </Text>
            {permission.request.note && <Text size="xs">{permission.request.note}</Text>}
            <Group gap={4} mt={4}>
              <Button size="compact-xs" onClick={() => engine.runner.answerPermission(chat.id, true, false)}>
                {permissionTexts.once}
              </Button>
              <Button size="compact-xs" variant="default" onClick={() => engine.runner.answerPermission(chat.id, false, false)}>
                {permissionTexts.deny}
              </Button>
            </Group>
          </div>
        )}
      </div>
      <div className="section-history-composer">
        <Textarea
          size="xs"
          aria-label={props.texts.label}
          placeholder={props.texts.placeholderShort}
          autosize
          minRows={1}
          maxRows={3}
          value={text}
          onChange={(event) => setText(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
              event.preventDefault();
              void send();
            }
          }}
        />
        <ActionIcon aria-label={props.texts.send} disabled={text.trim() === "" || props.busy} onClick={() => void send()}>
          <IconArrowUp size={16} />
        </ActionIcon>
      </div>
    </aside>
  );
}
