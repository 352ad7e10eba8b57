// Message text rendering: no raw HTML, safe outside links, the reveal decision, pace and markup, the copy button.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CopyableAnswer } from "./CopyableAnswer";
import { MarkdownText } from "./MarkdownText";
import { forgetRevealsForTests, revealStep, shouldReveal } from "./reveal";

beforeEach(() => forgetRevealsForTests());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("rendering", () => {
  it("raw HTML in the model's text never reaches the page", () => {
    const { container } = render(<MarkdownText>{'Привет <script>window.hacked = 1</script><img src=x onerror="alert(1)"> **жирный**'}</MarkdownText>);
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector("strong")?.textContent).toBe("жирный");
    expect(container.firstElementChild?.className).toBe("markdown-content");
  });

  it.each([
    ["[сайт](https://example.com)", "https://example.com/"],
    ["[почта](mailto:a@b.ru)", "mailto:a@b.ru"],
    ["<https://ya.ru>", "https://ya.ru/"],
  ])("%s opens outside the app", (markdown, href) => {
    const { container } = render(<MarkdownText>{markdown}</MarkdownText>);
    const link = container.querySelector("a")!;
    expect(new URL(link.getAttribute("href")!).toString()).toBe(href);
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it.each(["[x](javascript:alert(1))", "[x](file:///etc/passwd)", "[x](/index.html)", "[x](nivora://oauth)"])("%s is not a link", (markdown) => {
    const { container } = render(<MarkdownText>{markdown}</MarkdownText>);
    expect(container.querySelector("a")).toBeNull();
    expect(container.textContent).toBe("x");
  });

  it("tables, strikethrough and hard line breaks", () => {
    const { container } = render(<MarkdownText className="answer">{"| a | b |\n|---|---|\n| 1 | 2 |\n\n~~старое~~\nстрока 1\nстрока 2"}</MarkdownText>);
    expect(container.querySelector("table td")?.textContent).toBe("1");
    expect(container.querySelector("del")?.textContent).toBe("старое");
    expect(container.querySelectorAll("br").length).toBeGreaterThanOrEqual(1);
    expect(container.firstElementChild?.className).toBe("markdown-content answer");
  });
});

describe("reveal", () => {
  it("a message created 5 s ago does not animate; a fresh one animates once and never again after re-mounting", () => {
    const now = Date.now();
    expect(shouldReveal("old", new Date(now - 5000).toISOString(), now)).toBe(false);
    const fresh = new Date(now).toISOString();
    const first = render(
      <MarkdownText revealKey="m1" revealAt={fresh}>
        {"Два слова"}
      </MarkdownText>,
    );
    expect(first.container.querySelectorAll(".reveal-word")).toHaveLength(2);
    first.unmount();
    const again = render(
      <MarkdownText revealKey="m1" revealAt={fresh}>
        {"Два слова"}
      </MarkdownText>,
    );
    expect(again.container.querySelectorAll(".reveal-word")).toHaveLength(0);
  });

  it("without a key nothing animates", () => {
    expect(shouldReveal(undefined, new Date().toISOString(), Date.now())).toBe(false);
  });

  it.each([
    [1, 46],
    [1000, 6],
    [100, 15],
  ])("%d words step %d ms", (words, step) => {
    expect(revealStep(words)).toBe(step);
  });

  it("indexes words in order, keeps white space plain and reveals a code block as one unit", () => {
    const { container } = render(
      <MarkdownText revealKey="m2" revealAt={new Date().toISOString()}>
        {"Вот код:\n\n```\nlet a = 1;\nlet b = 2;\n```\n\nи всё"}
      </MarkdownText>,
    );
    const units = [...container.querySelectorAll(".reveal-word")];
    expect(units.map((element) => element.tagName.toLowerCase())).toEqual(["span", "span", "pre", "span", "span"]);
    expect(units.map((element) => (element as HTMLElement).style.getPropertyValue("--reveal-index").trim())).toEqual(["0", "1", "2", "3", "4"]);
    expect(container.querySelector("pre")?.querySelector(".reveal-word")).toBeNull();
    expect((container.firstElementChild as HTMLElement).style.getPropertyValue("--reveal-step")).toBe("46ms");
  });

  it("the animated rendering gives way to the plain one after words × step + 1080 ms", () => {
    vi.useFakeTimers();
    const { container } = render(
      <MarkdownText revealKey="m3" revealAt={new Date().toISOString()}>
        {"одно"}
      </MarkdownText>,
    );
    expect(container.querySelectorAll(".reveal-word")).toHaveLength(1);
    act(() => vi.advanceTimersByTime(46 + 1080 - 1));
    expect(container.querySelectorAll(".reveal-word")).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(container.querySelectorAll(".reveal-word")).toHaveLength(0);
  });
});

describe("copyable answer", () => {
  it("copies, shows the copied state in the button and the status, then returns to idle after 1600 ms", async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    const { container } = render(<CopyableAnswer text="Ответ **готов**" />);
    expect(container.firstElementChild).toHaveAttribute("data-no-drag");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Копировать" })));
    expect(writeText).toHaveBeenCalledWith("Ответ **готов**");
    expect(screen.getByRole("status")).toHaveTextContent("Скопировано");
    expect(container.querySelector(".copyable-answer-copy.copied")).not.toBeNull();
    act(() => vi.advanceTimersByTime(1600));
    expect(screen.getByRole("status")).toHaveTextContent("");
    expect(screen.getByRole("button", { name: "Копировать" })).toBeEnabled();
  });

  it("a failed copy shows the failed state", async () => {
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText: () => Promise.reject(new Error("no")) } });
    Object.defineProperty(document, "execCommand", { configurable: true, value: () => false });
    render(<CopyableAnswer text="x" />);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Копировать" })));
    expect(screen.getByRole("status")).toHaveTextContent("Не удалось скопировать");
  });
});
