// The history panel of a section page: day separators, each task's records with open and undo, the closing text
// of every kind of end, the pending question answered from the panel, and its compact composer.
import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import type { AgentTask, Engine } from "../../../engine/contract";
import { addDays, localDate } from "../../../lib/finance/dates";
import { ru } from "../../../lib/i18n/ru";
import { renderInPage } from "../../common/render";
import type { Chat, ChatMessage } from "../chat/chats";
import { SectionHistory, historyDay, taskOutcome } from "./SectionHistory";
import type { UndoOutcome } from "./SectionFrame";

afterEach(cleanup);

const texts = ru.finance.field;
const shared = ru.personal;

it("closes each kind of finished task with its own text", () => {
  const cases: [Partial<AgentTask>, string | null][] = [
    [{ status: "completed", summary: "Записала такси." }, "Записала такси."],
    [{ status: "failed", summary: "Нет счёта." }, "Нет счёта."],
    [{ status: "failed" }, texts.failed],
    [{ status: "stopped", stopReason: "user" }, texts.stopped],
    [{ status: "stopped", stopReason: "credits" }, texts.noCredits],
    [{ status: "waiting_credits" }, texts.noCredits],
    [{ status: "running" }, null],
  ];
  expect(cases.map(([task]) => [task, taskOutcome(task as AgentTask, texts)?.text ?? null])).toEqual(cases);
});

it("names the days of the separators", () => {
  const today = "2026-03-10";
  const at = (date: string) => new Date(`${date}T10:00:00`).toISOString();
  const labels = ru.finance.history;
  expect([at("2026-03-10"), at("2026-03-09"), at("2026-03-01")].map((value) => historyDay(value, today, labels, "ru"))).toEqual([
    labels.today,
    labels.yesterday,
    "1 марта",
  ]);
});

function task(id: string, fields: Partial<AgentTask>): AgentTask {
  return { id, status: "completed", toolCalls: [], logs: [], ...fields } as unknown as AgentTask;
}

function message(id: string, role: "user" | "assistant", content: string, day: string, taskValue?: AgentTask): ChatMessage {
  return { id, role, content, createdAt: new Date(`${day}T10:00:00`).toISOString(), ...(taskValue ? { task: taskValue } : {}) } as ChatMessage;
}

it("lists the conversation by day with each task's records, undo where it is known, and the pending question", async () => {
  const today = localDate();
  const wrote = task("t1", {
    toolCalls: [{ call: { id: "c1", name: "finance_add", arguments: {} }, result: { ok: true, data: { finance: { written: ["op-1"] } } } }] as never,
    summary: "Записала такси 640 ₽.",
  });
  const chat = {
    id: "chat-1",
    messages: [
      message("m1", "user", "такси 640", addDays(today, -1)),
      message("m2", "assistant", "", addDays(today, -1), wrote),
      message("m3", "user", "кофе", today),
      message("m4", "assistant", "", today, task("t2", { status: "stopped", stopReason: "credits" })),
      message("m5", "user", "сколько на карте?", today),
      message("m6", "assistant", "", today, task("t3", { status: "running" })),
    ],
  } as unknown as Chat;
  const answerQuestion = vi.fn();
  const engine = {
    runner: {
      pendingQuestion: () => ({
        request: { questions: [{ question: "С какого счёта?", options: [{ label: "Карта" }, { label: "Наличные" }], multiSelect: false }] },
      }),
      pendingPermission: () => null,
      answerQuestion,
    },
  } as unknown as Engine;
  // Undoing removes the task's record, so its row goes while the undo's outcome stays.
  let undoneAlready = false;
  const undo = vi.fn(async (): Promise<UndoOutcome> => {
    undoneAlready = true;
    return "undone";
  });
  const canUndo = (taskId: string) => taskId === "t1";
  const onEdit = vi.fn();
  const onManual = vi.fn();
  const onTopUp = vi.fn();
  const onSend = vi.fn(async () => undefined);
  renderInPage(
    <SectionHistory
      section="finance"
      chat={chat}
      engine={engine}
      texts={texts}
      describe={(id) => (id === "op-1" && !undoneAlready ? { id, title: "Такси", line: "−640 ₽" } : null)}
      onEdit={onEdit}
      canUndo={canUndo}
      undo={undo}
      onManual={onManual}
      onTopUp={onTopUp}
      onSend={onSend}
      onClose={() => undefined}
      busy={false}
    />,
  );
  expect(screen.getAllByRole("separator").map((item) => item.textContent)).toEqual([ru.finance.history.yesterday, ru.finance.history.today]);
  expect(screen.getByText("Такси")).toBeInTheDocument();
  // Drawing the history undoes nothing; only the button does.
  expect(undo).not.toHaveBeenCalled();
  fireEvent.click(screen.getByRole("button", { name: ru.common.actions.open }));
  expect(onEdit).toHaveBeenCalledWith("op-1");
  fireEvent.click(screen.getByRole("button", { name: ru.finance.recorded.undo }));
  await waitFor(() => expect(screen.getByRole("button", { name: shared.undone })).toBeDisabled());
  expect(undo).toHaveBeenCalledWith("t1");
  // Out of credits: its text, the way to enter by hand and the way to the billing page.
  expect(screen.getByText(texts.noCredits)).toBeInTheDocument();
  fireEvent.click(screen.getByRole("button", { name: texts.manualTitle }));
  expect(onManual).toHaveBeenCalled();
  expect(onTopUp).not.toHaveBeenCalled();
  fireEvent.click(screen.getByRole("button", { name: texts.topUp }));
  expect(onTopUp).toHaveBeenCalledTimes(1);
  // The running task's question is answered from the panel.
  fireEvent.click(screen.getByRole("button", { name: "Карта" }));
  expect(answerQuestion).toHaveBeenCalledWith("chat-1", { "С какого счёта?": "Карта" });
  // The compact composer sends through the frame.
  fireEvent.change(screen.getByLabelText(texts.label), { target: { value: "  ещё кофе 200 " } });
  fireEvent.keyDown(screen.getByLabelText(texts.label), { key: "Enter" });
  await waitFor(() => expect(onSend).toHaveBeenCalledWith("ещё кофе 200"));
});
