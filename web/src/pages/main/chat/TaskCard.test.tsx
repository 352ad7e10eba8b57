// The task card's steps, opened by the person: they come into view (the last task's open below the timeline's edge).
import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { renderInPage } from "../../common/render";
import { TaskCard } from "./TaskCard";

afterEach(cleanup);

it("brings the steps into view when the person opens them, and not when they close", () => {
  const scrolled: Element[] = [];
  const spy = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
    scrolled.push(this);
  });
  const task = {
    id: "t1",
    request: "сделай отчёт",
    status: "completed",
    summary: "Готово.",
    startedAt: "2026-01-01T10:00:00.000Z",
    finishedAt: "2026-01-01T10:01:00.000Z",
    logs: [{ id: "l1", at: "2026-01-01T10:00:10.000Z", kind: "plan", title: "План" }],
    toolCalls: [],
    artifacts: [],
  };
  try {
    renderInPage(<TaskCard chatId="c1" task={task as never} tasks={{} as never} permission={null} question={null} />);
    const toggle = screen.getByRole("button", { name: /Ход работы/ });
    expect(scrolled).toEqual([]);
    fireEvent.click(toggle);
    expect(scrolled).toHaveLength(1);
    expect(scrolled[0]).toHaveClass("task-details");
    fireEvent.click(toggle);
    expect(scrolled).toHaveLength(1);
  } finally {
    spy.mockRestore();
  }
});
