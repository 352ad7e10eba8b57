// The card of the agent's questions: options to pick (one or several) and an own answer, sent together once
// every question has one.
import { useState } from "react";
import { Button, Checkbox, Radio, Text, Textarea } from "@mantine/core";
import type { QuestionRequest } from "../../../engine/contract";
import { useDictionary } from "../../common/use-dictionary";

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

export function QuestionCard({ request, onAnswer }: { request: QuestionRequest; onAnswer: (answers: Record<string, string>) => void }) {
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
