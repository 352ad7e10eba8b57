// Word-by-word reveal of fresh answers: when to animate, the pace, and the markup added to the rendered tree.
import type { Element, ElementContent, Root, Text } from "hast";

/** Only messages created this recently animate, each at most once per page. */
export const REVEAL_FRESH_MS = 2000;
const seen = new Set<string>();

/** Decided once when a message first appears; remembers the key so it never animates again. */
export function shouldReveal(revealKey: string | undefined, revealAt: string | undefined, now: number): boolean {
  if (!revealKey || !revealAt || seen.has(revealKey)) return false;
  const created = Date.parse(revealAt);
  if (!Number.isFinite(created) || now - created >= REVEAL_FRESH_MS) return false;
  seen.add(revealKey);
  return true;
}

export function forgetRevealsForTests(): void {
  seen.clear();
}

export function wordCount(text: string): number {
  return Math.max(1, text.split(/\s+/).filter((word) => word !== "").length);
}

/** Milliseconds between two words: the whole answer takes about 1.5 s, within 6 to 46 ms a word. */
export function revealStep(words: number): number {
  return Math.min(46, Math.max(6, Math.round(1500 / words)));
}

/** When the animated rendering gives way to the plain one at the latest. */
export function revealDuration(words: number, step: number): number {
  return words * step + 380 + 700;
}

const UNITS = new Set(["code", "pre", "img", "hr", "input"]);

function withIndex(style: unknown, index: number): string {
  const own = `--reveal-index:${index}`;
  return typeof style === "string" && style.trim() !== "" ? `${style};${own}` : own;
}

function classes(node: Element): string[] {
  const value: unknown = node.properties.className;
  return Array.isArray(value) ? value.map(String) : typeof value === "string" ? value.split(" ") : [];
}

/** A rehype step: words become indexed spans, code, images, rules and checkboxes are revealed as one unit. */
export function rehypeReveal() {
  return (tree: Root) => {
    let index = 0;
    const visit = (children: ElementContent[]): ElementContent[] => {
      const out: ElementContent[] = [];
      for (const child of children) {
        if (child.type === "element") {
          if (UNITS.has(child.tagName)) {
            child.properties.className = [...classes(child), "reveal-word"];
            child.properties.style = withIndex(child.properties.style, index);
            index += 1;
          } else {
            child.children = visit(child.children);
          }
          out.push(child);
        } else if (child.type === "text") {
          for (const part of child.value.split(/(\s+)/)) {
            if (part === "") continue;
            if (/^\s+$/.test(part)) {
              out.push({ type: "text", value: part } satisfies Text);
            } else {
              out.push({
                type: "element",
                tagName: "span",
                properties: { className: ["reveal-word"], style: `--reveal-index:${index}` },
                children: [{ type: "text", value: part }],
              });
              index += 1;
            }
          }
        } else {
          out.push(child);
        }
      }
      return out;
    };
    tree.children = visit(tree.children as ElementContent[]) as Root["children"];
  };
}
