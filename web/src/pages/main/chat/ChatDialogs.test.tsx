// The chat list's confirmations answer the keys as the user means them: Escape cancels, Enter
// confirms, and a focused button keeps its own meaning.
import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { renderInPage } from "../../common/render";
import { ChatDialog } from "./ChatDialogs";

afterEach(cleanup);

function open(kind: "delete" | "rename") {
  const onConfirm = vi.fn();
  const onCancel = vi.fn();
  renderInPage(<ChatDialog kind={kind} title="Отчёт за ноябрь" onConfirm={onConfirm} onCancel={onCancel} />);
  return { onConfirm, onCancel };
}

describe("chat dialogs", () => {
  it("renames with Enter in the field, never to a blank title", () => {
    const { onConfirm } = open("rename");
    const field = screen.getByRole("textbox", { name: "Переименовать задачу" });
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "Итоги ноября" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledWith("Итоги ноября");
  });

  it("deletes on Enter, but Enter on the focused cancel button cancels", () => {
    const { onConfirm, onCancel } = open("delete");
    expect(screen.getByText("«Отчёт за ноябрь»", { exact: false })).toBeInTheDocument();
    const cancel = screen.getByRole("button", { name: "Отмена" });
    cancel.focus();
    fireEvent.keyDown(cancel, { key: "Enter" });
    expect(onConfirm).not.toHaveBeenCalled();
    fireEvent.keyDown(screen.getByText("«Отчёт за ноябрь»", { exact: false }), { key: "Enter" });
    expect(onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(screen.getByRole("dialog"), { key: "Escape" });
    expect(onCancel).toHaveBeenCalled();
  });
});
