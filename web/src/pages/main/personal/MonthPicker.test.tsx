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

it("shows a custom period from the chosen dates, refuses an end before the start or after the last allowed day", () => {
  const onRange = vi.fn(() => true);
  const custom = { texts: { title: "Свой период", from: "С", to: "По", show: "Показать" }, from: "2026-03-01", to: "2026-03-31", max: "2027-12-31", onRange };
  renderInPage(<MonthPicker month="2026-03" label="Март 2026" locale="ru" texts={texts} onPick={() => undefined} max="2027-12" custom={custom} />);
  fireEvent.click(screen.getByRole("button", { name: "Выбрать месяц: Март 2026" }));
  const show = screen.getByRole("button", { name: "Показать" });
  fireEvent.change(screen.getByLabelText("С"), { target: { value: "2026-04-01" } });
  expect(show).toBeDisabled();
  fireEvent.change(screen.getByLabelText("С"), { target: { value: "2026-03-10" } });
  fireEvent.change(screen.getByLabelText("По"), { target: { value: "2028-01-01" } });
  expect(show).toBeDisabled();
  fireEvent.change(screen.getByLabelText("По"), { target: { value: "2026-04-05" } });
  fireEvent.click(show);
  expect(onRange).toHaveBeenCalledWith("2026-03-10", "2026-04-05");
  expect(screen.queryByRole("dialog")).not.toBeInTheDocument();
});
