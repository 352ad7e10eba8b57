// What the calendar asks of the person outside the records: the section task's pending single-choice question
// (as a card above the conversation; typing answers it too), and whether to move to this device's time zone
// when it differs from the calendar's (asked once a zone).
import { useState } from "react";
import { Button, Group, Text } from "@mantine/core";
import type { Engine } from "../../../engine/contract";
import { readStored, writeStored } from "../../../lib/storage";
import { zoneListLabel } from "../../../lib/calendar/zone-labels";
import { useDictionary } from "../../common/use-dictionary";
import type { ChatStore } from "../chat/chats";
import { sectionChat } from "../personal/SectionFrame";

const ZONE_KEY = "nivora-calendar-zone-v1";

/** The calendar task's question when it is one single-choice question, and the way to answer it. */
export function pendingChoice(engine: Engine, chats: ChatStore) {
  const chat = sectionChat(chats.getSnapshot().chats, "calendar");
  const pending = chat === undefined ? null : engine.runner.pendingQuestion(chat.id);
  const question = pending?.request.questions.length === 1 && !pending.request.questions[0].multiSelect ? pending.request.questions[0] : null;
  const answer = (text: string) => {
    if (question === null || chat === undefined) return false;
    engine.runner.answerQuestion(chat.id, { [question.question]: text });
    return true;
  };
  return { chat, question, answer };
}

type Question = NonNullable<ReturnType<typeof pendingChoice>["question"]>;

export function AskCard({ question, onAnswer, onSkip }: { question: Question; onAnswer(text: string): void; onSkip(): void }) {
  const texts = useDictionary().calendar;
  return (
    <div className="section-card calendar-ask" role="group">
      <Text size="sm" fw={600}>
        {question.question}
      </Text>
      <Group gap={6} mt={6}>
        {question.options.map((option) => (
          <Button key={option.label} size="xs" variant="light" onClick={() => onAnswer(option.label.split(" · ")[0])}>
            {option.label}
          </Button>
        ))}
        <Button size="xs" variant="subtle" onClick={onSkip}>
          {texts.ask.skip}
        </Button>
      </Group>
    </div>
  );
}

/** The zone the person last answered the zone question for, and how to remember an answer. */
export function useRememberedZone() {
  const [remembered, setRemembered] = useState(() => readStored(ZONE_KEY));
  const remember = (zone: string) => {
    writeStored(ZONE_KEY, zone);
    setRemembered(zone);
  };
  return { remembered, remember };
}

export function ZoneBanner({ device, onMove, onKeep }: { device: string; onMove(): void; onKeep(): void }) {
  const texts = useDictionary().calendar;
  return (
    <div className="section-banner" role="status" data-kind="zone">
      <Text size="sm">
        {texts.zone.question} {texts.zone.text(zoneListLabel(device))}
      </Text>
      <Group gap={4}>
        <Button size="xs" variant="light" onClick={onMove}>
          {texts.zone.move}
        </Button>
        <Button size="xs" variant="subtle" onClick={onKeep}>
          {texts.zone.keep}
        </Button>
      </Group>
    </div>
  );
}
