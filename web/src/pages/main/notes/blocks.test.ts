// The notes editor's body edits and the export's names.
import { describe, expect, it } from "vitest";
import {
  addItem,
  bodyBlocks,
  daysLeft,
  deleteItem,
  exportContent,
  exportFileName,
  previewText,
  removeDone,
  splitItem,
  uncheckAll,
  type ListItem,
} from "./blocks";

const list = (body: string) => (bodyBlocks(body).find((block) => block.kind === "list") as { items: ListItem[] }).items;

describe("the editor's body", () => {
  it("splits «хлеб белый» at the caret into «хлеб» and a new open «белый» below, the caret at its start", () => {
    const body = "Покупки\n- [ ] хлеб белый\n- [ ] молоко";
    const [bread] = list(body);
    expect(splitItem(body, bread, 4)).toEqual({ body: "Покупки\n- [ ] хлеб\n- [ ] белый\n- [ ] молоко", caret: { line: 2, column: 0 } });
  });

  it("groups lists and text, keeps the separators of a text between lists, and ends with a virtual block after a list", () => {
    const blocks = bodyBlocks("- [ ] a\n\nтекст\n\n- [x] b");
    expect(blocks.map((block) => block.kind)).toEqual(["list", "text", "list", "text"]);
    expect(blocks[1]).toMatchObject({ lines: ["текст"], start: 2 });
    expect(blocks[3]).toMatchObject({ virtual: true });
  });

  it("deletes an empty item, adds one after the last open item, unchecks all and removes the done ones", () => {
    const body = "- [ ] a\n- [ ] \n- [x] b";
    const items = list(body);
    expect(deleteItem(body, items[1])).toEqual({ body: "- [ ] a\n- [x] b", caret: { line: 0 } });
    expect(addItem("- [ ] a\n- [x] b", list("- [ ] a\n- [x] b")).body).toBe("- [ ] a\n- [ ] \n- [x] b");
    expect(uncheckAll(body, items)).toBe("- [ ] a\n- [ ] \n- [ ] b");
    expect(removeDone(body, items)).toBe("- [ ] a\n- [ ] ");
  });

  it("shows a note trashed 29.5 days ago with 1 day left and 0 at 30 days", () => {
    const now = Date.parse("2026-03-31T12:00:00Z");
    expect(daysLeft(new Date(now - 29.5 * 86_400_000).toISOString(), now)).toBe(1);
    expect(daysLeft(new Date(now - 30 * 86_400_000).toISOString(), now)).toBe(0);
    expect(daysLeft("не дата", now)).toBe(30);
  });

  it("previews a list without the title line and the done items", () => {
    expect(previewText("", "Покупки\n- [ ] хлеб\n- [x] молоко\n- [ ] сыр")).toBe("хлеб, сыр");
  });
});

describe("the export", () => {
  it("writes two notes titled «План» as «План.md» and «План (2).md», and «con» as «con_.md»", () => {
    const used = new Set<string>();
    expect([
      exportFileName("План", "Без названия", used),
      exportFileName("план", "Без названия", used),
      exportFileName("con", "Без названия", used),
      exportFileName("a/b:c?", "x", used),
    ]).toEqual(["План.md", "план (2).md", "con_.md", "a b c.md"]);
    expect(exportContent("Заголовок", "текст  \n\n")).toBe("# Заголовок\n\nтекст\n");
    expect(exportContent("", "текст")).toBe("текст\n");
  });
});
