// The notes editor's model of a body: runs of check items as lists, other lines as text blocks, and the edits the
// editor makes on them (split an item at the caret, delete an empty one, uncheck all, drop the done ones); and the
// export's file names.
import { checkLine, parseLine } from "../../../lib/notes/model";

export interface ListItem {
  line: number;
  marker: string;
  indent: string;
  done: boolean;
  text: string;
}

export type Block = { kind: "list"; items: ListItem[] } | { kind: "text"; start: number; lines: string[]; virtual?: boolean };

/** The body as blocks; a text block between two lists keeps its first and last empty line as separators. */
export function bodyBlocks(body: string): Block[] {
  const lines = body.split("\n");
  const blocks: Block[] = [];
  lines.forEach((line, index) => {
    const parsed = parseLine(line);
    const last = blocks[blocks.length - 1];
    if (parsed.kind === "check") {
      const item = { line: index, marker: parsed.marker, indent: parsed.indent, done: parsed.done, text: parsed.text };
      if (last?.kind === "list") last.items.push(item);
      else blocks.push({ kind: "list", items: [item] });
    } else if (last?.kind === "text") last.lines.push(line);
    else blocks.push({ kind: "text", start: index, lines: [line] });
  });
  blocks.forEach((block, index) => {
    if (block.kind !== "text" || index === 0 || index === blocks.length - 1) return;
    if (blocks[index - 1].kind !== "list" || blocks[index + 1].kind !== "list") return;
    if (block.lines[0] === "") {
      block.lines = block.lines.slice(1);
      block.start += 1;
    }
    if (block.lines[block.lines.length - 1] === "") block.lines = block.lines.slice(0, -1);
  });
  if (blocks.length === 0 || blocks[blocks.length - 1].kind === "list") blocks.push({ kind: "text", start: lines.length, lines: [], virtual: true });
  return blocks;
}

/** The body with a text block's lines replaced; typing into the virtual block appends after the last list. */
export function replaceTextBlock(body: string, block: Extract<Block, { kind: "text" }>, text: string): string {
  const lines = body.split("\n");
  if (block.virtual) return text === "" ? body : [...lines, "", text].join("\n");
  lines.splice(block.start, block.lines.length, ...text.split("\n"));
  return lines.join("\n");
}

const setLine = (body: string, index: number, line: string) => {
  const lines = body.split("\n");
  lines[index] = line;
  return lines.join("\n");
};

export function setItem(body: string, item: ListItem, changes: Partial<Pick<ListItem, "done" | "text">>): string {
  return setLine(body, item.line, checkLine({ ...item, ...changes }));
}

/** Enter inside an item: the text after the caret becomes a new open item right below; the caret goes to its start. */
export function splitItem(body: string, item: ListItem, caret: number): { body: string; caret: { line: number; column: number } } {
  const lines = body.split("\n");
  const before = item.text.slice(0, caret).trimEnd();
  const after = item.text.slice(caret).trimStart();
  lines.splice(item.line, 1, checkLine({ ...item, text: before }), checkLine({ ...item, done: false, text: after }));
  return { body: lines.join("\n"), caret: { line: item.line + 1, column: 0 } };
}

/** Pasting several lines into an item: the first stays the item's text, the others become new open items below. */
export function pasteIntoItem(body: string, item: ListItem, text: string): string {
  const [first, ...rest] = text.split(/\r?\n/).map((line) => line.trim());
  const lines = body.split("\n");
  lines.splice(
    item.line,
    1,
    checkLine({ ...item, text: `${item.text}${first}` }),
    ...rest.filter((line) => line !== "").map((line) => checkLine({ ...item, done: false, text: line })),
  );
  return lines.join("\n");
}

/** Backspace in an empty item: its line goes, and the caret moves to the end of the line before. */
export function deleteItem(body: string, item: ListItem): { body: string; caret: { line: number } } {
  const lines = body.split("\n");
  lines.splice(item.line, 1);
  return { body: lines.join("\n"), caret: { line: Math.max(0, item.line - 1) } };
}

/** A new open item after the last open item of the list (or after its last item). */
export function addItem(body: string, items: readonly ListItem[]): { body: string; caret: { line: number } } {
  const open = items.filter((item) => !item.done);
  const after = (open.length > 0 ? open[open.length - 1] : items[items.length - 1]) ?? null;
  const lines = body.split("\n");
  const template = after ?? { marker: "-", indent: "" };
  const at = after === null ? lines.length : after.line + 1;
  lines.splice(at, 0, checkLine({ ...template, done: false, text: "" }));
  return { body: lines.join("\n"), caret: { line: at } };
}

export function uncheckAll(body: string, items: readonly ListItem[]): string {
  return items.reduce((text, item) => (item.done ? setItem(text, item, { done: false }) : text), body);
}

export function removeDone(body: string, items: readonly ListItem[]): string {
  const drop = new Set(items.filter((item) => item.done).map((item) => item.line));
  return body
    .split("\n")
    .filter((_line, index) => !drop.has(index))
    .join("\n");
}

/** Whole days, rounded up, until 30 days after `trashedAt` (at least 0; 30 when the time cannot be read). */
export function daysLeft(trashedAt: string | undefined, now: number): number {
  const at = Date.parse(trashedAt ?? "");
  if (!Number.isFinite(at)) return 30;
  return Math.max(0, Math.ceil((at + 30 * 86_400_000 - now) / 86_400_000));
}

const RESERVED = /^(con|prn|aux|nul|com\d|lpt\d)$/i;

/** The export's file name of a note: safe characters, 80 at most, reserved device names avoided, repeats numbered. */
export function exportFileName(title: string, untitled: string, used: Set<string>): string {
  let name = (title || untitled)
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, " ")
    .replace(/\s+/g, " ")
    .replace(/^[.\s]+|[.\s]+$/g, "")
    .slice(0, 80);
  if (name === "") name = untitled;
  if (RESERVED.test(name)) name = `${name}_`;
  let candidate = name;
  for (let n = 2; used.has(candidate.toLowerCase()); n += 1) candidate = `${name} (${n})`;
  used.add(candidate.toLowerCase());
  return `${candidate}.md`;
}

/** The content of a note's file: "# title", an empty line, the body and a final line break. */
export function exportContent(title: string, body: string): string {
  const text = body.replace(/\s+$/, "");
  const heading = title.replace(/[\r\n]+/g, " ").trim();
  return heading === "" ? `${text}\n` : `# ${heading}\n\n${text}\n`;
}

/** The preview of a list row: the lines without marks, the title line and done items skipped, joined. */
export function previewText(title: string, body: string): string {
  const lines = body.split("\n");
  const parts: string[] = [];
  let skippedTitle = title.trim() !== "";
  for (const raw of lines) {
    const parsed = parseLine(raw);
    if (parsed.kind === "check" && parsed.done) continue;
    const text = (parsed.kind === "text" ? raw : parsed.text)
      .replace(/^\s*(?:#{1,6}\s+|>\s*)/, "")
      .replace(/^\s*(?:\d+[.)])\s+/, "")
      .trim();
    if (text === "") continue;
    if (!skippedTitle) {
      skippedTitle = true;
      continue;
    }
    parts.push(text);
  }
  let out = "";
  for (const part of parts) {
    if (out === "") out = part;
    else out += /[.!?:;,…]$/.test(out) ? ` ${part}` : `, ${part}`;
    if (out.length > 140) break;
  }
  return out.length > 140 ? `${out.slice(0, 140)}…` : out;
}
