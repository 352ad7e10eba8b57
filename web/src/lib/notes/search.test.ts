// The notes index against a plain reading of every note: the same notes in the same order for each query,
// while notes change, go, come back and move (enough changes for the index to drop its dead entries).
import { describe, expect, it } from "vitest";
import { noteTitle, type Note } from "./model";
import { NotesIndex, noteSnippet, queryStems, searchNotes, stemVariants } from "./search";
import { russianStem, words } from "./stem";

const VOCABULARY =
  "замок замка замки ключ ключи ключа дача дачи ремонт краска обои плитка отчёт отчёта договор счёт поставка клиент молоко хлеб сыр поездка билеты отель врач анализы окно окна угол угла".split(
    " ",
  );

/** A deterministic sequence of numbers below `n`. */
function numbers(seed: number) {
  let state = seed;
  return (n: number) => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state % n;
  };
}

function corpus(count: number, seed: number): Note[] {
  const pick = numbers(seed);
  return Array.from({ length: count }, (_, index) => ({
    id: `n${index}`,
    updatedAt: 1000 + index,
    title: Array.from({ length: 1 + pick(3) }, () => VOCABULARY[pick(VOCABULARY.length)]).join(" "),
    body: Array.from({ length: pick(12) }, () => VOCABULARY[pick(VOCABULARY.length)]).join(pick(4) === 0 ? "\n- [ ] " : " "),
    source: "form" as const,
    createdAt: "2026-01-01T00:00:00.000Z",
    extra: {},
  }));
}

/** Every note read afresh: each query stem must hit its title (3 points) or body (1) by a word or its stem. */
function plainSearch(notes: readonly Note[], query: string, limit: number): string[] {
  const stems = queryStems(query);
  if (stems.length === 0) return notes.slice(0, limit).map((note) => note.id);
  const tokens = (text: string) => words(text).flatMap((word) => [word, russianStem(word)]);
  const scored: { id: string; score: number; place: number }[] = [];
  notes.forEach((note, place) => {
    const title = tokens(noteTitle(note));
    const body = tokens(note.body);
    let score = 0;
    for (const stem of stems) {
      const variants = stemVariants(stem);
      const hits = (list: string[]) => list.some((token) => variants.some((variant) => token.startsWith(variant)));
      const points = hits(title) ? 3 : hits(body) ? 1 : 0;
      if (points === 0) return;
      score += points;
    }
    scored.push({ id: note.id, score, place });
  });
  return scored
    .sort((a, b) => b.score - a.score || a.place - b.place)
    .slice(0, limit)
    .map((entry) => entry.id);
}

const QUERIES = [
  "з",
  "за",
  "зам",
  "замок",
  "замок к",
  "замок ключ",
  "ключ замок",
  "отчет",
  "ДАЧА ремонт",
  "окон",
  "угол окно",
  "сыр хлеб молоко",
  "нет такого",
  "  ",
];

describe("the notes index", () => {
  it("finds what a plain reading of every note finds, in the same order, as the notes change", () => {
    const index = new NotesIndex();
    const pick = numbers(7);
    let notes = corpus(1500, 3);
    const check = () => {
      for (const query of QUERIES)
        for (const limit of [5, 500]) expect(searchNotes(notes, query, limit, index).map((note) => note.id)).toEqual(plainSearch(notes, query, limit));
    };
    check();
    // Twice most notes rewritten (their old entries die), some gone and back, the order turned round.
    for (let round = 0; round < 2; round += 1) {
      notes = notes.map((note) =>
        pick(10) < 9
          ? {
              ...note,
              updatedAt: note.updatedAt + 10_000,
              body: `${note.body} ${VOCABULARY[pick(VOCABULARY.length)]}`,
              title: VOCABULARY[pick(VOCABULARY.length)],
            }
          : note,
      );
      check();
    }
    const removed = notes.filter((_note, place) => place % 3 === 0);
    notes = notes.filter((_note, place) => place % 3 !== 0).reverse();
    check();
    notes = [...removed, ...notes];
    check();
  });

  it("answers each list it is given, so a search of another list does not leave the first one's answers stale", () => {
    const index = new NotesIndex();
    const all = corpus(300, 11);
    const some = all.filter((_note, place) => place % 2 === 0);
    expect(searchNotes(all, "замок", 50, index).map((note) => note.id)).toEqual(plainSearch(all, "замок", 50));
    expect(searchNotes(some, "замок", 50, index).map((note) => note.id)).toEqual(plainSearch(some, "замок", 50));
    expect(searchNotes(all, "замок", 50, index).map((note) => note.id)).toEqual(plainSearch(all, "замок", 50));
  });

  it.each([
    ["a hit at the start and more within and past the window", `замок ${"слово ".repeat(10)}замка ${"хвост ".repeat(40)}замок`, ["замок", "замка"]],
    ["the first hit far in", `${"вступление ".repeat(12)}ключи и замок ${"хвост ".repeat(30)}замок`, ["замок"]],
    ["no hit", "просто текст без нужного слова", []],
  ])("marks in a snippet every hit of its window and none past it: %s", (_name, body, shown) => {
    const snippet = noteSnippet({ body }, "замок");
    expect(snippet.ranges.map(([from, to]) => snippet.text.slice(from, to))).toEqual(shown);
  });
});
