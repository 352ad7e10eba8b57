// The chats' state rules: repair at load, merging disk and local copy, titles, the saved index, search, attachments and drafts.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../../../lib/fake-ipc";
import { taskUndo } from "../../../lib/vault/undo";
import { ChatStore, mergeLoaded, newestFirst, normaliseChat, shownTitle, slimTask, titleFromRequest, type Chat, type ChatDisk, type ChatTask } from "./chats";
import { writtenBy } from "../personal/SectionFrame";
import { markdownPlain } from "../../../lib/markdown-plain";
import { searchChats, snippet } from "./search";
import { attachmentKey, mergeAttachments, splitAttachmentBlock, withAttachmentBlock, type Attachment } from "./attachments";
import { Drafts } from "./Composer";
import { buildNotifications } from "./notifications";

const NOW = new Date("2026-12-17T10:00:00Z");

function chat(id: string, updatedAt: string, messages: Chat["messages"] = [], extra: Partial<Chat> = {}): Chat {
  return { id, title: id, titleSource: "user", createdAt: updatedAt, updatedAt, messages, ...extra };
}

const message = (id: string, role: "user" | "assistant", content: string, createdAt = "2026-12-10T10:00:00Z") => ({ id, role, content, createdAt });

function task(status: string, extra: Record<string, unknown> = {}) {
  return {
    id: `t-${status}`,
    title: "",
    request: "r",
    amendments: [],
    plan: [],
    logs: [],
    events: [],
    toolCalls: [],
    provider: "",
    model: "",
    usage: { inputTokens: 0, cachedInputTokens: 0, outputTokens: 0 },
    startedAt: "2026-12-17T09:59:00Z",
    status,
    artifacts: [],
    resourceWait: { key: "k", label: "l", ownerTaskId: "o", ownerTitle: "t" },
    ...extra,
  };
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.useRealTimers());

describe("repair after a restart", () => {
  it.each([
    ["running", "failed", undefined, "Задача прервалась: приложение было закрыто."],
    ["waiting_permission", "failed", undefined, "Задача прервалась: приложение было закрыто."],
    ["waiting_credits", "stopped", "credits", "Задача прервалась, когда закончились кредиты."],
  ])("a task left %s loads as %s", (before, after, stopReason, summary) => {
    const loaded = normaliseChat({ id: "c", messages: [{ id: "m", role: "assistant", content: "", task: task(before) }] }, NOW);
    const repaired = loaded?.messages[0].task;
    expect(repaired?.status).toBe(after);
    expect(repaired?.stopReason).toBe(stopReason);
    expect(repaired?.summary).toBe(summary);
    expect(repaired?.durationMs).toBe(60_000);
    expect(repaired?.interruptedAt).toBe(NOW.toISOString());
    if (after === "failed") expect(repaired?.resourceWait).toBeUndefined();
  });

  it("keeps a finished task and drops fields of unknown values", () => {
    const loaded = normaliseChat(
      { id: "c", permissionMode: "weird", titleSource: "robot", messages: [{ id: "m", role: "assistant", content: "x", task: task("completed") }] },
      NOW,
    );
    expect(loaded?.messages[0].task?.status).toBe("completed");
    expect(loaded?.permissionMode).toBeUndefined();
    expect(loaded?.titleSource).toBe("local");
  });
});

describe("loading", () => {
  it("merges by id, the newer instant wins whatever the string form, and skips unreadable chats", () => {
    const disk = [
      JSON.stringify(chat("a", "2026-12-17T09:00:00.000Z")),
      "{broken",
      JSON.stringify({ id: 5 }),
      JSON.stringify(chat("b", "2026-12-16T00:00:00Z")),
    ];
    // "+03:00" is later as an instant though smaller as a string.
    const local = [{ ...chat("a", "2026-12-17T12:30:00+03:00"), title: "local copy" }];
    const loaded = mergeLoaded(disk, local, NOW);
    expect(loaded.chats.map((item) => item.id)).toEqual(["a", "b"]);
    expect(loaded.chats[0].title).toBe("local copy");
    expect(loaded.dropLocal).toBe(false);
  });

  it("drops the local copy when the disk holds everything in it, and keeps it when the disk did not answer", () => {
    const disk = [JSON.stringify(chat("a", "2026-12-17T09:00:00Z"))];
    expect(mergeLoaded(disk, [chat("a", "2026-12-16T09:00:00Z")], NOW).dropLocal).toBe(true);
    expect(mergeLoaded(null, [chat("a", "2026-12-16T09:00:00Z")], NOW)).toMatchObject({ diskInUse: false, dropLocal: false });
  });

  it.each([
    ["in order already", ["c:2026-12-17T09:00:00.000Z", "b:2026-12-17T09:00:00.000Z", "a:2026-12-16T09:00:00Z", "x:not a time"], "cbax"],
    [
      "out of order, ties kept as given",
      ["a:2026-12-16T09:00:00Z", "x:not a time", "b:2026-12-17T09:00:00Z", "c:2026-12-17T12:00:00+03:00", "d:2026-12-17T10:00:00Z"],
      "dbcax",
    ],
    ["where only the offset tells the order", ["a:2026-12-17T11:00:00+03:00", "b:2026-12-17T09:00:00Z"], "ba"],
  ])("lists chats newest first (%s), an unreadable time as the oldest", (_, entries, order) => {
    const chats = entries.map((entry) => chat(entry.slice(0, 1), entry.slice(2)));
    const sorted = newestFirst(chats);
    expect(sorted.map((item) => item.id).join("")).toBe(order);
    expect(sorted).not.toBe(chats);
  });

  it("never holds zero visible chats", () => {
    const store = new ChatStore([chat("s", "2026-12-17T09:00:00Z", [], { section: "notes" })]);
    expect(store.visibleChats()).toHaveLength(1);
    expect(store.activeChat.section).toBeUndefined();
  });
});

describe("titles", () => {
  it.each([
    ["один два три четыре пять шесть", "один два три четыре пять шесть"],
    ["раз два три четыре пять шесть семь", "раз два три четыре пять шесть…"],
    ["а".repeat(60), `${"а".repeat(39)}…`],
    ["   ", "Новая задача"],
  ])("%s", (request, title) => expect(titleFromRequest(request)).toBe(title));

  it("the model's title applies only while the title is the local one", () => {
    const store = new ChatStore([]);
    const id = store.activeChatId;
    store.beginExchange(id, "сделай отчёт");
    expect(store.getChat(id)?.title).toBe("сделай отчёт");
    store.applyModelTitle(id, "  Отчёт   за месяц ");
    expect(store.getChat(id)?.title).toBe("Отчёт за месяц");
    store.renameChat(id, "Мой");
    store.applyModelTitle(id, "Другое");
    expect(store.getChat(id)?.title).toBe("Мой");
  });

  it("deleting the last visible chat leaves a new empty one with the same mode and model", () => {
    const store = new ChatStore([chat("a", "2026-12-17T09:00:00Z", [], { permissionMode: "full", model: "auto:max" })]);
    store.deleteChat("a");
    const [left] = store.visibleChats();
    expect(left.id).not.toBe("a");
    expect(left).toMatchObject({ permissionMode: "full", model: "auto:max", messages: [] });
  });
});

describe("chats known by their heads until their bodies come", () => {
  const body = (id: string, updatedAt: string, messages: Chat["messages"]) => JSON.stringify(chat(id, updatedAt, messages));

  it("marks the disk's heads pending unless the local copy replaces them", () => {
    const heads = [
      { id: "a", title: "A", updatedAt: "2026-12-17T09:00:00Z" },
      { id: "b", title: "B", updatedAt: "2026-12-16T09:00:00Z" },
    ];
    const loaded = mergeLoaded(heads, [chat("b", "2026-12-17T09:30:00Z", [message("m", "user", "локально")])], NOW, true);
    expect(loaded.chats.map((entry) => entry.id)).toEqual(["b", "a"]);
    expect(loaded.pending).toEqual(["a"]);
    expect(mergeLoaded([JSON.stringify(chat("a", "2026-12-17T09:00:00Z"))], null, NOW).pending).toEqual([]);
  });

  it("reads the shown chat first, never writes a head, and keeps a change made before the body came", async () => {
    const reads: string[][] = [];
    const gate = deferred<void>();
    const stored = new Map([
      ["a", body("a", "2026-12-17T09:00:00Z", [message("a1", "user", "первая"), { ...message("a2", "assistant", ""), task: task("running") as never }])],
      ["b", body("b", "2026-12-16T09:00:00Z", [message("b1", "user", "вторая")])],
      ["c", body("c", "2026-12-15T09:00:00Z", [message("c1", "user", "третья")])],
    ]);
    const bodies = async (ids: string[]) => {
      reads.push(ids);
      if (ids.includes("b")) await gate.promise;
      return ids.flatMap((id) => (stored.has(id) ? [stored.get(id)] : []));
    };
    const writes = new Map<string, Chat>();
    const disk: ChatDisk = { write: async (id, content) => void writes.set(id, JSON.parse(content)), index: async () => undefined };
    localStorage.setItem("nivora-active-chat", "c");
    const heads = [...stored.keys()].map((id) => ({ ...chat(id, JSON.parse(stored.get(id) ?? "{}").updatedAt), messages: undefined }));
    const loaded = mergeLoaded(heads, null, NOW, true);
    const store = new ChatStore(loaded.chats, { disk, bodies, pending: loaded.pending, now: () => NOW });
    const done = store.loadBodies(1);
    await vi.waitFor(() => expect(reads).toEqual([["c"], ["a"], ["b"]]));
    // The body of "a" came whole, its half-done task repaired; "b" is still a head.
    expect(store.getChat("a")?.messages.map((entry) => entry.id)).toEqual(["a1", "a2"]);
    expect(store.getChat("a")?.messages[1].task?.status).toBe("failed");
    expect(store.isPending("b")).toBe(true);
    store.renameChat("b", "новое имя");
    await store.save();
    expect([...writes.keys()]).toEqual([]);
    gate.resolve();
    await done;
    await store.save();
    expect([...writes.keys()]).toEqual(["b"]);
    expect(writes.get("b")).toMatchObject({ title: "новое имя", titleSource: "user", messages: [{ id: "b1", content: "вторая" }] });
  });

  it("leaves heads out of the local copy when the disk fails, and a chat that cannot be read waits for its next opening", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    let fail = true;
    const bodies = async (ids: string[]) => {
      if (fail) throw new Error("read failed");
      return ids.map((id) => body(id, "2026-12-17T09:00:00Z", [message(`${id}1`, "user", "текст")]));
    };
    const disk: ChatDisk = { write: () => Promise.reject(new Error("disk full")), index: async () => undefined };
    const loaded = mergeLoaded(
      [
        { id: "a", title: "A", updatedAt: "2026-12-17T09:00:00Z" },
        { id: "b", title: "B", updatedAt: "2026-12-16T09:00:00Z" },
      ],
      null,
      NOW,
      true,
    );
    const store = new ChatStore(loaded.chats, { disk, bodies, pending: loaded.pending });
    await store.loadBodies();
    expect(store.isPending("a")).toBe(true);
    store.renameChat("a", "x");
    store.renameChat("b", "y");
    await store.save();
    expect(JSON.parse(localStorage.getItem("nivora-chats-v1") ?? "[]")).toEqual([]);
    fail = false;
    store.setActiveChatId("b");
    await store.ensureLoaded("b");
    expect(store.getChat("b")).toMatchObject({ title: "y", messages: [{ content: "текст" }] });
    expect(warn).toHaveBeenCalledWith("Chat history could not be read from disk", expect.any(Error));
    warn.mockRestore();
  });
});

describe("saving to disk", () => {
  function recordingDisk() {
    const writes: string[] = [];
    const indexes: string[][] = [];
    const disk: ChatDisk = {
      write: async (id) => void writes.push(id),
      index: async (ids) => void indexes.push(ids),
    };
    return { disk, writes, indexes };
  }

  it("writes only changed chats, and the index lists every chat, beyond the first hundred", async () => {
    const chats = Array.from({ length: 150 }, (_, index) => chat(`c${index}`, new Date(NOW.getTime() - index * 1000).toISOString()));
    const { disk, writes, indexes } = recordingDisk();
    const store = new ChatStore(chats, { disk });
    store.renameChat("c120", "новое имя");
    await store.save();
    expect(writes).toEqual(["c120"]);
    expect(indexes).toEqual([]);
    store.newChat();
    await store.save();
    expect(indexes).toHaveLength(1);
    expect(indexes[0]).toHaveLength(151);
    expect(indexes[0]).toContain("c149");
  });

  it("writes a request and a task's end at once, and gathers the task's updates in between", async () => {
    vi.useFakeTimers();
    const { disk, writes } = recordingDisk();
    const store = new ChatStore([chat("a", "2026-12-17T09:00:00Z")], { disk });
    const answer = store.beginExchange("a", "посчитай НДС");
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["a"]);
    store.setMessageTask("a", answer, task("running") as unknown as ChatTask);
    store.setMessageContent("a", answer, "Считаю");
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["a"]);
    store.setMessageTask("a", answer, task("completed") as unknown as ChatTask);
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["a", "a"]);
    // Later changes of a finished task wait for the pause again.
    store.setMessageTask("a", answer, task("completed", { title: "НДС" }) as unknown as ChatTask);
    await vi.advanceTimersByTimeAsync(0);
    expect(writes).toEqual(["a", "a"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(writes).toEqual(["a", "a", "a"]);
  });

  it("serialises writes: requests during a write run once after it", async () => {
    const gate = deferred<void>();
    let writes = 0;
    const disk: ChatDisk = {
      write: async () => {
        writes += 1;
        if (writes === 1) await gate.promise;
      },
      index: async () => undefined,
    };
    const store = new ChatStore([chat("a", "2026-12-17T09:00:00Z")], { disk });
    store.renameChat("a", "1");
    const first = store.save();
    store.renameChat("a", "2");
    const second = store.save();
    store.renameChat("a", "3");
    const third = store.save();
    gate.resolve();
    await Promise.all([first, second, third]);
    expect(writes).toBe(2);
  });

  it("falls back to the local copy and reports once when the disk fails", async () => {
    const report = vi.fn();
    const disk: ChatDisk = { write: () => Promise.reject(new Error("disk full")), index: async () => undefined };
    const store = new ChatStore([chat("a", "2026-12-17T09:00:00Z")], { disk, report });
    store.renameChat("a", "x");
    await store.save();
    store.renameChat("a", "y");
    await store.save();
    expect(report).toHaveBeenCalledTimes(1);
    expect(JSON.parse(localStorage.getItem("nivora-chats-v1") ?? "[]")[0].title).toBe("y");
  });
});

describe("search", () => {
  const chats = [
    chat("new", "2026-12-17T09:00:00Z", [
      message("m1", "user", "Отчёт по продажам за квартал", "2026-12-17T08:00:00Z"),
      { ...message("m2", "assistant", "", "2026-12-17T08:01:00Z"), task: task("completed", { summary: "Готово: ПРОДАЖИ сведены в отчёт" }) as never },
    ]),
    chat("old", "2026-12-01T09:00:00Z", [message("m3", "user", "продажи выросли", "2026-12-01T08:00:00Z")], { title: "Отчёт продажи" }),
  ];

  it("a text matches when it holds every word, in any order and case; titles come first, then messages newest first", () => {
    const hits = searchChats(chats, "продаж ОТЧЁТ");
    expect(hits.map((hit) => `${hit.role}:${hit.messageId ?? hit.chatId}`)).toEqual(["title:old", "assistant:m2", "user:m1"]);
    expect(searchChats(chats, "выросли квартал")).toEqual([]);
  });

  it("gives the same results whichever query came before, as a look at every chat gives them", () => {
    // The rule itself, checked on every chat at every keystroke.
    const rule = (list: readonly Chat[], query: string) => {
      const words = query
        .toLowerCase()
        .split(/\s+/)
        .filter((word) => word !== "");
      if (words.length === 0) return [];
      const holds = (text: string) => words.every((word) => text.toLowerCase().includes(word));
      const plain = (item: Chat["messages"][number]) => markdownPlain(item.content.trim() !== "" ? item.content : (item.task?.summary ?? ""));
      const shown = list.filter((item) => item.section === undefined);
      const titles = shown.filter((item) => holds(shownTitle(item))).map((item) => `title:${item.id}`);
      const hits = shown.flatMap((item) =>
        item.messages
          .filter((entry) => holds(plain(entry)))
          .reverse()
          .slice(0, 3)
          .map((entry) => ({ key: `${entry.role}:${entry.id}`, at: Date.parse(entry.createdAt) })),
      );
      hits.sort((a, b) => b.at - a.at);
      return [...titles, ...hits.map((hit) => hit.key)].slice(0, 40);
    };
    const words = ["Отчёт", "продажи", "квартал", "**счёт**", "договор", "акт", "склад", "поставка"];
    let seed = 7;
    const next = (limit: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % limit;
    };
    // Many messages share an instant, so the order of hits of one instant is checked too.
    const at = () => `2026-12-0${1 + next(4)}T0${next(2)}:00:00Z`;
    const made = (index: number): Chat =>
      chat(
        `c${index}`,
        at(),
        Array.from({ length: next(9) }, (_, n) =>
          message(`c${index}-m${n}`, n % 2 === 0 ? "user" : "assistant", `${words[next(8)]} ${words[next(8)]} ${next(100)}`, at()),
        ),
        {
          title: `${words[next(8)]} ${index}`,
          ...(index % 17 === 0 ? { section: "notes" as const } : {}),
        },
      );
    let list = Array.from({ length: 120 }, (_, index) => made(index));
    const typed = (text: string) => Array.from(text, (_, end) => text.slice(0, end + 1));
    const steps = [...typed("продажи кв"), ...typed("продажи кв").reverse(), ...typed("акт 1"), "акт", "счёт акт", ...typed("ОТЧЁТ договор")];
    const keys = (found: readonly Chat[], query: string) => searchChats(found, query).map((hit) => `${hit.role}:${hit.messageId ?? hit.chatId}`);
    for (const [index, query] of steps.entries()) {
      // Now and then the chats change between keystrokes: a new chat whose message holds the words so far.
      if (index % 9 === 4)
        list = [chat(`new${index}`, "2026-12-18T00:00:00Z", [message(`new${index}-m`, "user", `${query} договор акт`, "2026-12-18T00:00:00Z")]), ...list];
      expect(keys(list, query), query).toEqual(rule(list, query));
    }
    // The 40th hit is an older one of a chat with newer hits; a chat listed first whose newest message is as old
    // as that hit still places its hit before it.
    const T = (hour: number) => `2026-12-10T0${hour}:00:00Z`;
    const tie = [
      chat("x", T(1), [message("x-m", "user", "акт", T(1))]),
      chat("y", T(2), [message("y-1", "user", "акт", T(1)), message("y-2", "user", "акт", T(2)), message("y-3", "user", "акт", T(2))]),
      ...Array.from({ length: 37 }, (_, index) => chat(`z${index}`, T(3), [message(`z${index}-m`, "user", "акт", T(3))])),
    ];
    expect(keys(tie, "акт")).toEqual(rule(tie, "акт"));
    expect(keys(tie, "акт").at(-1)).toBe("user:x-m");
  });

  it("a snippet starts 36 characters before the first hit and marks every word", () => {
    const text = `${"x".repeat(50)} найдено здесь ${"y".repeat(200)}`;
    const { text: shown, ranges } = snippet(text, "найдено");
    expect(shown.startsWith("…")).toBe(true);
    expect(shown.endsWith("…")).toBe(true);
    expect(shown.slice(ranges[0][0], ranges[0][1])).toBe("найдено");
    expect(ranges[0][0]).toBe(37);
  });
});

describe("attachments and drafts", () => {
  const file = (path: string): Attachment => ({ path, name: path.split("/").pop() ?? path, kind: "file" });

  it("a trailing slash names the same item; letter case makes another one on Linux only", () => {
    expect(attachmentKey("/home/u/Docs/")).toBe(attachmentKey("/home/u/Docs"));
    expect(attachmentKey("/home/u/a.txt")).not.toBe(attachmentKey("/home/u/A.txt"));
    expect(attachmentKey("C:\\Users\\A.txt")).toBe(attachmentKey("c:/users/a.txt/"));
    expect(mergeAttachments([file("/a/x.txt")], [file("/a/x.txt/"), file("/a/X.txt")]).list.map((item) => item.path)).toEqual(["/a/x.txt", "/a/X.txt"]);
  });

  it("keeps the first ten of twelve and says it cut", () => {
    const drafts = new Drafts();
    const cut = drafts.attach(
      "c",
      Array.from({ length: 12 }, (_, index) => file(`/f${index}.txt`)),
    );
    expect(cut).toBe(true);
    expect(drafts.get("c").attachments.map((item) => item.path)).toEqual(Array.from({ length: 10 }, (_, index) => `/f${index}.txt`));
  });

  it("keeps a draft per chat", () => {
    const drafts = new Drafts();
    drafts.set("a", { text: "первый" });
    drafts.set("b", { text: "второй" });
    drafts.clear("b");
    expect(drafts.get("a").text).toBe("первый");
    expect(drafts.get("b").text).toBe("");
  });

  it("the block ends the request and reads back; a folder alone is the whole request", () => {
    const request = withAttachmentBlock("посмотри", [file("/d/a.txt"), { path: "/d/папка", name: "папка", kind: "directory" }]);
    expect(request).toBe("посмотри\n\nПрикреплено:\n- /d/a.txt\n- /d/папка (папка)");
    expect(splitAttachmentBlock(request)).toEqual({
      text: "посмотри",
      items: [
        { path: "/d/a.txt", directory: false },
        { path: "/d/папка", directory: true },
      ],
    });
    expect(withAttachmentBlock("  ", [{ path: "/d", name: "d", kind: "directory" }])).toBe("Прикреплено:\n- /d (папка)");
  });
});

describe("notifications", () => {
  it("lists open waits first and tasks finished within seven days after the start, newest first", () => {
    const finished = (id: string, at: string, status = "completed") => ({
      ...message(id, "assistant", ""),
      task: task(status, { id, finishedAt: at, summary: `итог ${id}` }) as never,
    });
    const chats = [
      chat("a", "2026-12-17T09:00:00Z", [
        finished("recent", "2026-12-16T00:00:00Z"),
        finished("old", "2026-12-09T00:00:00Z"),
        finished("failed", "2026-12-17T01:00:00Z", "failed"),
      ]),
      chat("section", "2026-12-17T09:00:00Z", [], { section: "finance" }),
    ];
    // A wait of a section's chat or of a chat no longer listed is not shown.
    const waits = ["a", "section", "gone"].map((chatId) => ({
      chatId,
      callId: `call-${chatId}`,
      kind: "permission" as const,
      detail: "Записать файл",
      at: NOW.toISOString(),
    }));
    const items = buildNotifications(chats, waits, "2026-01-01T00:00:00Z", NOW);
    expect(items.map((item) => item.id)).toEqual(["wait:call-a", "task:failed:failed", "task:recent:completed"]);
    expect(items[0].title).toBe(chats[0].title);
  });

  it("a result's Markdown reaches the list and the search as plain words", () => {
    const done = {
      ...message("m", "assistant", ""),
      task: task("completed", { id: "t", finishedAt: "2026-12-16T00:00:00Z", summary: "**Готово**: отчёт в `итог.xlsx`" }) as never,
    };
    const chats = [chat("a", "2026-12-17T09:00:00Z", [done])];
    expect(buildNotifications(chats, [], "2026-01-01T00:00:00Z", NOW)[0].detail).toBe("Готово: отчёт в итог.xlsx");
    const [hit] = searchChats(chats, "готово");
    expect(snippet(hit.text, "готово").text).toBe("Готово: отчёт в итог.xlsx");
  });
});

describe("a task as it is stored", () => {
  it("keeps the ids the section tools wrote, so the section pages' result card and history still find them", () => {
    const record = (id: string, name: string, data: unknown) => ({ call: { id, name, args: {} }, result: { ok: true, data }, durationMs: 1 });
    const task = {
      id: "t1",
      toolCalls: [
        record("f1", "finance_add", {
          written: [{ id: "op-1", date: "2026-12-19", amount: "−640 ₽", counterparty: "Ситимобил" }],
          finance: { written: ["op-1"], planned: ["plan-1"] },
        }),
        record("f2", "finance_edit", { after: { id: "op-2" }, finance: { edited: ["op-2"], deleted: ["op-3"] } }),
        record("n1", "notes_add", {
          written: [
            { id: "note-1", title: "Покупки", text: "молоко" },
            { id: "note-2", deleted: true },
          ],
        }),
        record("c1", "calendar_add", { written: [{ id: "event-1", title: "Стоматолог" }] }),
      ],
      logs: [],
      events: [],
    } as unknown as ChatTask;
    const stored = slimTask(task);
    for (const section of ["finance", "notes", "calendar"] as const) expect(writtenBy(section, stored)).toEqual(writtenBy(section, task));
    expect(writtenBy("finance", stored).map((item) => item.id)).toEqual(["op-1", "plan-1", "op-2", "op-3"]);
    // What else the replies said stays out of the stored copy.
    expect(JSON.stringify(stored)).not.toContain("Ситимобил");
    expect(JSON.stringify(stored)).not.toContain("молоко");
  });

  it("keeps a section write's undo entries whole, even an earlier version longer than the cut of strings", () => {
    const before = { title: "Список", body: "м".repeat(5000) };
    const undo = [{ id: "note-1", kind: "note", created: false, updatedAt: 7, deleted: false, before }];
    const task = {
      id: "t1",
      toolCalls: [{ call: { id: "n1", name: "notes_edit", args: {} }, result: { ok: true, data: { written: [{ id: "note-1" }] }, undo }, durationMs: 1 }],
      logs: [],
      events: [],
    } as unknown as ChatTask;
    const stored = JSON.parse(JSON.stringify(slimTask(task))) as ChatTask;
    expect(taskUndo("notes", stored as never)).toEqual(undo);
  });
});
