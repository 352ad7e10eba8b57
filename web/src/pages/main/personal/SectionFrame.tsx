// The page frame the three personal sections share: the section's own conversation (a composer at the foot, the
// reply of the task sent from here, its result card with undo, the history), the sync cadence, and the lines that
// tell what did not reach the server or lost to another device.
import { useEffect, useState, type ReactNode } from "react";
import { Text } from "@mantine/core";
import { SectionHistory } from "./SectionHistory";
import type { FrameTexts } from "./section-results";
import { ResultCard } from "./ResultCard";
import { SectionBanners } from "./SectionBanners";
import { SectionComposer } from "./SectionComposer";
import { SectionReply } from "./SectionReply";
import { useSectionConversation, type SectionConversationOptions } from "./use-section-conversation";
import { useVault } from "./section-hooks";
import "./sections.css";

export { undoText, writtenBy, type FrameTexts, type ResultLine, type UndoOutcome } from "./section-results";
export { SYNC_EVERY_MS, sectionChat, useSeenSince, useSyncCadence, useVault } from "./section-hooks";

const NOTICE_MS = 10_000;

export interface SectionFrameProps extends SectionConversationOptions {
  texts: FrameTexts;
  offline: string;
  header: ReactNode;
  children: ReactNode;
  /** Finance and calendar show the superseded notice; notes keep a copy note instead. */
  supersededBanner: boolean;
  onManual: () => void;
  /** Opens the billing page: the no-credits reply's top-up action. */
  onTopUp?: () => void;
  onEdit?: (id: string) => void;
  /** Extra lines between the body and the composer (the question card of the calendar). */
  above?: ReactNode;
}

export function SectionFrame(props: SectionFrameProps) {
  const { store, section } = props;
  useVault(store);
  const { chat, busy, task, text, setText, error, send, onKeyStable, replyHidden, setReplyHidden, cardOpen, held, undone, undo, lines, canUndo, undoTask } =
    useSectionConversation(props);
  const [historyOpen, setHistoryOpen] = useState(false);

  const notice = store.supersededNotice;
  const [noticeShown, setNoticeShown] = useState<number | null>(null);
  useEffect(() => {
    if (!props.supersededBanner || notice === null || noticeShown === notice.at) return;
    setNoticeShown(notice.at);
    const timer = setTimeout(() => store.dismissSuperseded(), NOTICE_MS);
    return () => clearTimeout(timer);
  }, [notice, noticeShown, props.supersededBanner, store]);

  return (
    <div className="section-page" data-section={section}>
      {props.header}
      <SectionBanners store={store} offline={props.offline} supersededBanner={props.supersededBanner} notice={notice} />
      <div className="section-body">{props.children}</div>
      {historyOpen && (
        <SectionHistory
          section={section}
          chat={chat}
          engine={props.engine}
          texts={props.texts}
          describe={props.describe}
          {...(props.onEdit ? { onEdit: props.onEdit } : {})}
          canUndo={canUndo}
          undo={undoTask}
          onManual={props.onManual}
          {...(props.onTopUp ? { onTopUp: props.onTopUp } : {})}
          onSend={(typed) => send(typed)}
          onClose={() => setHistoryOpen(false)}
          busy={busy}
        />
      )}
      {props.above}
      {cardOpen && lines.length > 0 && (
        <ResultCard lines={lines} held={held} undone={undone} {...(props.onEdit ? { onEdit: props.onEdit } : {})} onUndo={() => void undo()} />
      )}
      {task !== undefined && !replyHidden && (
        <SectionReply
          task={task}
          texts={props.texts}
          onManual={props.onManual}
          {...(props.onTopUp ? { onTopUp: props.onTopUp } : {})}
          onHistory={() => setHistoryOpen(true)}
          onHide={() => setReplyHidden(true)}
        />
      )}
      {error !== null && (
        <Text size="sm" c="red" className="section-error" role="alert">
          {error}
        </Text>
      )}
      <SectionComposer
        texts={props.texts}
        text={text}
        busy={busy}
        stoppable={busy && chat !== undefined}
        onText={setText}
        onKey={onKeyStable}
        onManual={props.onManual}
        onHistory={() => setHistoryOpen((open) => !open)}
        onStop={() => chat && props.tasks.stop(chat.id)}
        onSend={() => void send()}
      />
    </div>
  );
}
