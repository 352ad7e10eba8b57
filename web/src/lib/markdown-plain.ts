// Message text without its Markdown marks, for the places that show a line of it as plain text (the
// panel's result card, the notification list, search snippets): "**Готово**" reads "Готово" there.

// What any of the rules below needs to find: a mark character anywhere, or a heading, quote, list or table
// rule mark at a line's start. A text without one is its own plain form (most messages of a long history).
const MARKS = /[`~[|*_]|^[ \t]*(?:[#>:+-]|\d+[.)])/m;

/** The text a reader sees of a Markdown message: emphasis, code, link and heading marks dropped, the words kept. */
export function markdownPlain(text: string): string {
  return MARKS.test(text) ? stripMarks(text) : text;
}

/** Every rule applied, with no look for marks first (the short way must give the same). */
export function stripMarks(text: string): string {
  return (
    text
      // Fenced code keeps its lines, the fences go.
      .replace(/^[ \t]*(```|~~~)[^\n]*$/gm, "")
      // Images keep their description, links their text.
      .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
      .replace(/\[([^\]]+)\]\([^)]*\)/g, "$1")
      // Headings, quotes and list markers at a line's start.
      .replace(/^[ \t]{0,3}#{1,6}[ \t]+/gm, "")
      .replace(/^[ \t]{0,3}>[ \t]?/gm, "")
      .replace(/^([ \t]*)(?:[-*+]|\d+[.)])[ \t]+/gm, "$1")
      // Table rules and pipes.
      .replace(/^[ \t]*\|?[ \t]*:?-{3,}:?[ \t]*(\|[ \t]*:?-{3,}:?[ \t]*)*\|?[ \t]*$/gm, "")
      .replace(/^[ \t]*\|(.*)\|[ \t]*$/gm, (_row, cells: string) =>
        cells
          .split("|")
          .map((cell) => cell.trim())
          .join(" · "),
      )
      // Emphasis and inline code: the marks around words, not a lone asterisk or underscore in a word.
      .replace(/(\*\*|__)(?=\S)([\s\S]*?\S)\1/g, "$2")
      .replace(/(^|[^\p{L}\p{N}*])\*(?=\S)([^*\n]*?\S)\*(?![\p{L}\p{N}])/gu, "$1$2")
      .replace(/(^|[^\p{L}\p{N}_])_(?=\S)([^_\n]*?\S)_(?![\p{L}\p{N}])/gu, "$1$2")
      .replace(/~~(?=\S)([\s\S]*?\S)~~/g, "$1")
      .replace(/`([^`\n]+)`/g, "$1")
  );
}
