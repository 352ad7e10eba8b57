// The month picker of the section headers: year arrows within the allowed years, months outside the bounds off.
import { cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { renderInPage } from "../../common/render";
import { MonthPicker } from "./MonthPicker";

afterEach(cleanup);

const texts = { pick: "Выбрать месяц", previousYear: "Предыдущий год", nextYear: "Следующий год" };

it("opens on the shown year, moves by years within the bounds and picks a month", () => {
  const onPick = vi.fn();
  renderInPage(<MonthPicker month="2026-03" label="Март 2026" locale="ru" texts={texts} onPick={onPick} min="2025-01" max="2027-12" />);
  fireEvent.click(screen.getByRole("button", { name: "Выбрать месяц: Март 2026" }));
  expect(screen.getByText("2026")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: "март" })).toHaveAttribute("aria-pressed", "true");
  fireEvent.click(screen.getByRole("button", { name: texts.nextYear }));
  expect(screen.getByText("2027")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: texts.nextYear })).toBeDisabled();
  fireEvent.click(screen.getByRole("button", { name: texts.previousYear }));
  fireEvent.click(screen.getByRole("button", { name: texts.previousYear }));
  expect(screen.getByText("2025")).toBeInTheDocument();
  expect(screen.getByRole("button", { name: texts.previousYear })).toBeDisabled();
  fireEvent.click(screen.getByRole("button", { name: "нояб" }));
  expect(onPick).toHaveBeenCalledWith("2025-11");
});

it("keeps months after the last allowed one off", () => {
  const onPick = vi.fn();
  renderInPage(<MonthPicker month="2026-03" label="Март 2026" locale="ru" texts={texts} onPick={onPick} max="2026-05" />);
  fireEvent.click(screen.getByRole("button", { name: "Выбрать месяц: Март 2026" }));
  expect(screen.getByRole("button", { name: "июнь" })).toBeDisabled();
  fireEvent.click(screen.getByRole("button", { name: "июнь" }));
  expect(onPick).not.toHaveBeenCalled();
  fireEvent.click(screen.getByRole("button", { name: "май" }));
  expect(onPick).toHaveBeenCalledWith("2026-05");
});
