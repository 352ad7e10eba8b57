// The chat's timeline: the user's requests with their attached files, and for each request the agent's task card or answer.
import { memo, useEffect, useLayoutEffect, useRef } from "react";
import { Loader, Text, UnstyledButton } from "@mantine/core";
import IconFile from "@tabler/icons-react/icons/IconFile";
import IconFolder from "@tabler/icons-react/icons/IconFolder";
import IconPhoto from "@tabler/icons-react/icons/IconPhoto";
import { openPath } from "../../../lib/wrappers";
import type { PermissionRequest, QuestionRequest } from "../../../engine/contract";
import { MarkdownText } from "../../common/LazyMarkdown";
import { useDictionary } from "../../common/use-dictionary";
import { isImagePath, splitAttachmentBlock } from "./attachments";
import type { Chat, ChatMessage } from "./chats";
import { TaskCard } from "./TaskCard";
import { ProblemReportRow, RatingBar } from "./cards";
import { isActiveStatus, type ChatTasks } from "./tasks";

export interface TimelineProps {
  chat: Chat;
  tasks: ChatTasks;
  permission: PermissionRequest | null;
  question: QuestionRequest | null;
  /** The message reached from search: scrolled to and marked for a moment. */
  target?: string | null;
}

const FOLLOW_SLACK = 24;
const TARGET_MS = 1600;

// Rows hang on their message alone: a message is replaced when it changes, so an unchanged row is not drawn again.
const UserRow = memo(function UserRow({ message }: { message: ChatMessage }) {
  const { text, items } = splitAttachmentBlock(message.content);
  return (
    <div className="message-row user" data-message-id={message.id}>
      <div className="user-message">
        {text !== "" && <div className="user-text">{text}</div>}
        {items.length > 0 && (
          <div className="user-attachments">
            {items.map((item) => (
              <UnstyledButton key={item.path} className="user-attachment" title={item.path} onClick={() => void openPath(item.path).catch(() => undefined)}>
                {item.directory ? <IconFolder size={14} /> : isImagePath(item.path) ? <IconPhoto size={14} /> : <IconFile size={14} />}
                <span>
                  {item.path
                    .replace(/[\\/]+$/, "")
                    .split(/[\\/]/)
                    .pop()}
                </span>
              </UnstyledButton>
            ))}
          </div>
        )}
      </div>
    </div>
  );
});

const AnswerText = memo(function AnswerText({ content }: { content: string }) {
  return <MarkdownText className="assistant-message">{content}</MarkdownText>;
});

function Amendments({ message }: { message: ChatMessage }) {
  const texts = useDictionary().chat.timeline;
  const amendments = message.task?.amendments ?? [];
  if (amendments.length === 0) return null;
  const finished = message.task !== undefined && ["completed", "failed", "stopped"].includes(message.task.status);
  return (
    <div className="amendments" aria-label={texts.amendments}>
      {amendments.map((amendment) => (
        <div key={amendment.id} className="amendment">
          <div className="amendment-text">{amendment.text}</div>
          <Text size="xs" c="dimmed">
            {amendment.kind === "status"
              ? (amendment.reply ?? texts.statusAnswering)
              : amendment.appliedAt
                ? texts.amendmentApplied
                : finished
                  ? texts.amendmentMissed
                  : texts.amendmentAccepted}
          </Text>
        </div>
      ))}
    </div>
  );
}

export function Timeline({ chat, tasks, permission, question, target }: TimelineProps) {
  const texts = useDictionary().chat;
  const scroller = useRef<HTMLElement | null>(null);
  const follow = useRef(true);
  const lastTask = [...chat.messages].reverse().find((message) => message.task !== undefined)?.task?.id;

  // Follow the bottom while the user has not scrolled away from it.
  useLayoutEffect(() => {
    const element = scroller.current;
    if (element !== null && follow.current && !target) element.scrollTop = element.scrollHeight;
  });
  useEffect(() => {
    follow.current = true;
  }, [chat.id]);
  // What grows or shrinks after a render is followed too: a card that lays out later (a rating row
  // after a restart) or the room the composer takes would otherwise leave the last row under it.
  const targeted = useRef(target);
  targeted.current = target;
  useEffect(() => {
    const element = scroller.current;
    const inner = element?.firstElementChild;
    if (!element || !inner || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      if (follow.current && !targeted.current) element.scrollTop = element.scrollHeight;
    });
    observer.observe(element);
    observer.observe(inner);
    return () => observer.disconnect();
  }, []);
  useEffect(() => {
    if (!target) return;
    const row = scroller.current?.querySelector<HTMLElement>(`[data-message-id="${CSS.escape(target)}"]`);
    if (!row || !scroller.current) return;
    follow.current = false;
    scroller.current.scrollTop = Math.max(0, row.offsetTop - 28);
    row.classList.add("search-target");
    const timer = setTimeout(() => row.classList.remove("search-target"), TARGET_MS);
    return () => clearTimeout(timer);
  }, [target, chat.id]);
  useEffect(() => {
    if (permission === null && question === null) return;
    scroller.current?.querySelector(".permission-card, .question-card")?.scrollIntoView?.({ behavior: "smooth", block: "nearest" });
  }, [permission, question]);

  const onScroll = () => {
    const element = scroller.current;
    if (element === null) return;
    follow.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_SLACK;
  };

  return (
    <section className="timeline" ref={scroller} onScroll={onScroll}>
      <div className="timeline-inner">
        {chat.messages.map((message) =>
          message.role === "user" ? (
            <UserRow key={message.id} message={message} />
          ) : (
            <div key={message.id} className="message-row assistant" data-message-id={message.id}>
              {message.task !== undefined ? (
                <>
                  <Amendments message={message} />
                  <TaskCard
                    chatId={chat.id}
                    task={message.task}
                    tasks={tasks}
                    permission={message.task.id === lastTask ? permission : null}
                    question={message.task.id === lastTask ? question : null}
                  />
                  {!isActiveStatus(message.task.status) && (
                    <div className="task-after">
                      {(message.task.status === "completed" || message.task.status === "failed") && <RatingBar task={message.task} tasks={tasks} />}
                      <ProblemReportRow task={message.task} tasks={tasks} title={message.task.title} />
                    </div>
                  )}
                </>
              ) : message.content !== "" ? (
                <AnswerText content={message.content} />
              ) : (
                <div className="assistant-starting">
                  <Loader size="xs" />
                  <Text size="sm" c="dimmed">
                    {texts.timeline.starting}
                  </Text>
                </div>
              )}
            </div>
          ),
        )}
      </div>
    </section>
  );
}
