// Notes: check-list appending with the stemmer, checking items, the search with its fleeting vowels and title
// ranking, the snippet, and the copies that keep a text the server or another editor superseded.
import { describe, expect, it } from "vitest";
import { appendToNote, checkItem, noteProgress, noteTitle, type Note } from "./model";
import { NotesIndex, noteSnippet, searchNotes } from "./search";
import { NotesVault } from "./store";
import { HeldTransport, MemoryVaultServer, fakeClock } from "../vault/testing";
import { memoryStorage } from "../vault/storage";

const note = (id: string, title: string, body: string, updatedAt = 1): Note => ({
  id,
  title,
  body,
  updatedAt,
  source: "form",
  createdAt: "2026-01-01T00:00:00.000Z",
  extra: {},
});

describe("lists", () => {
  it("appending «молока» and «хлеб» to a list with a done «молоко» reopens it and adds «хлеб»", () => {
    const result = appendToNote("Покупки\n- [x] молоко\n- [ ] яйца", "молока\nхлеб");
    expect(result.body).toBe("Покупки\n- [ ] молоко\n- [ ] яйца\n- [ ] хлеб");
    expect(result).toMatchObject({ added: ["хлеб"], unchecked: ["молоко"], skipped: [] });
  });

  it("appends several lines to plain text as one paragraph line, and skips a known open item", () => {
    expect(appendToNote("Идея\n\n", "первая строка\nвторая").body).toBe("Идея\nпервая строка\nвторая");
    expect(appendToNote("* хлеб белый", "- Белый хлеб\n- сыр\n- сыр")).toEqual({
      body: "* хлеб белый\n* сыр",
      added: ["сыр"],
      skipped: ["хлеб белый"],
      unchecked: [],
    });
  });

  it.each([
    ["an exact item", "молоко", { item: "молоко" }],
    ["another form of the word", "яйцо", { item: "яйца" }],
    ["several that contain the text", "моло", { error: "Пункту «моло» подходят несколько: «молоко», «молоко миндальное» — назови точнее" }],
    ["a missing one", "хлеб", { error: "Пункта «хлеб» в заметке нет. Пункты: «молоко», «молоко миндальное», «яйца»" }],
  ])("checks %s", (_name, item, expected) => {
    const body = "- [ ] молоко\n- [ ] молоко миндальное\n- [ ] яйца";
    const result = checkItem(body, item, true);
    if ("error" in expected) expect(result).toEqual(expected);
    else expect((result as { item: string }).item).toBe(expected.item);
  });

  it("reads the display title from the first line without marks, and the progress of the boxes", () => {
    expect(noteTitle(note("a", "", "\n## - [x] Купить билеты\nтекст"))).toBe("Купить билеты");
    expect(noteProgress("- [x] a\n- [ ] b\n* c")).toEqual({ done: 1, total: 2 });
  });
});

describe("search", () => {
  const notes = [
    note("1", "Дача", "поменять замок на калитке"),
    note("2", "Ключи", "запасные от замка у соседа"),
    note("3", "Замок", "старый, скрипит"),
    note("4", "Рецепт", "молоко, мука, яйца"),
  ];

  it("finds «замка» for «замок» through the fleeting vowel, the title hit first", () => {
    expect(searchNotes(notes, "замок", 50, new NotesIndex()).map((item) => item.id)).toEqual(["3", "1", "2"]);
  });

  it("needs every word of a query, and follows the notes as they change", () => {
    const index = new NotesIndex();
    expect(searchNotes(notes, "замок калитка", 50, index).map((item) => item.id)).toEqual(["1"]);
    const changed = [note("1", "Дача", "покрасить забор", 2), ...notes.slice(1)];
    expect(searchNotes(changed, "калитка", 50, index)).toEqual([]);
    expect(searchNotes(changed, "забор", 50, index).map((item) => item.id)).toEqual(["1"]);
  });

  it("cuts a snippet around the first hit and marks the hit words", () => {
    const body = `${"вступление ".repeat(10)}главное про ремонт крыши и ещё ${"хвост ".repeat(30)}`;
    const snippet = noteSnippet(note("x", "", body), "ремонт");
    expect(snippet.text.startsWith("…")).toBe(true);
    expect(snippet.text.endsWith("…")).toBe(true);
    expect(snippet.text.length).toBeLessThanOrEqual(121);
    const [from, to] = snippet.ranges[0];
    expect(snippet.text.slice(from, to)).toBe("ремонт");
  });
});

describe("keeping a text", () => {
  function setup() {
    const server = new MemoryVaultServer();
    const transport = new HeldTransport(server);
    const clock = fakeClock(Date.parse("2026-03-01T10:00:00Z"));
    let n = 0;
    const store = new NotesVault({ userId: "u1", transport, storage: memoryStorage(), now: clock.now, newId: () => `copy-${++n}` });
    return { server, transport, store, clock };
  }

  it("makes a copy note of a local edit that another device's version superseded", async () => {
    const { server, transport, store } = setup();
    server.writeFromElsewhere("n1", "note", { title: "План", body: "v1", source: "form", createdAt: "2026-01-01T00:00:00.000Z" }, 10);
    await transport.drain(store.sync());
    server.writeFromElsewhere("n1", "note", { title: "План", body: "с телефона", source: "form", createdAt: "2026-01-01T00:00:00.000Z" }, 20);
    await store.put({ ...store.state.byId.get("n1")!, body: "с компьютера" });
    await transport.drain(store.sync());
    expect(store.state.byId.get("n1")?.body).toBe("с телефона");
    expect(store.state.byId.get("copy-1")).toMatchObject({ title: "План (копия с этого устройства)", body: "с компьютера" });
    await transport.drain(store.sync());
    expect(server.records.get("copy-1")?.data).toMatchObject({ body: "с компьютера" });
  });

  it("6: the editor's text wins over a version saved meanwhile, which is kept as a copy; a failed copy is kept as lost", async () => {
    const { server, transport, store } = setup();
    server.writeFromElsewhere("n1", "note", { title: "Список", body: "хлеб", source: "form", createdAt: "2026-01-01T00:00:00.000Z" }, 10);
    await transport.drain(store.sync());
    const opened = store.state.byId.get("n1")!;
    // The agent (or a sync) changes the note while the editor has it open.
    await store.put({ ...opened, body: "хлеб\nмолоко", source: "agent" });
    const { note: saved, copy } = await store.saveFromEditor({ ...opened, body: "хлеб\nсыр" }, opened.updatedAt);
    expect(saved.body).toBe("хлеб\nсыр");
    expect(copy).toMatchObject({ title: "Список (другая версия)", body: "хлеб\nмолоко" });

    const failing = setup();
    failing.server.writeFromElsewhere("n1", "note", { title: "Т", body: "a", source: "form", createdAt: "2026-01-01T00:00:00.000Z" }, 10);
    await failing.transport.drain(failing.store.sync());
    const base = failing.store.state.byId.get("n1")!;
    await failing.store.put({ ...base, body: "b" });
    let calls = 0;
    const put = failing.store.put.bind(failing.store);
    failing.store.put = async (value) => {
      calls += 1;
      if (calls === 1) throw new Error("disk full");
      return put(value);
    };
    await failing.store.saveFromEditor({ ...base, body: "c" }, base.updatedAt);
    expect(failing.store.state.byId.get("n1")?.body).toBe("c");
    expect(failing.store.lost).toMatchObject([{ id: "n1", data: { body: "b" } }]);
  });

  it("purges notes trashed 30 days ago and keeps a younger one", async () => {
    const { store, clock } = setup();
    await store.put(note("old", "Старое", "x"));
    await store.put(note("young", "Новое", "y"));
    await store.trash("old");
    clock.advance(0.5 * 86_400_000);
    await store.trash("young");
    clock.advance(29.6 * 86_400_000);
    expect(await store.purgeOld()).toBe(1);
    expect(store.state.trashed.map((item) => item.id)).toEqual(["young"]);
  });
});
