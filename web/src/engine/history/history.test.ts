// History: the compaction thresholds, the action journal, result shrinking, the session log and its replay.
import { describe, expect, it } from "vitest";
import { TASK_COMPACT_ABOVE, actionJournal, compactTaskMessages, listSize } from "./compaction";
import {
  TurnLog,
  capSummary,
  chatMemo,
  compactSession,
  loadSessionState,
  mechanicalSummary,
  previousWork,
  emptySessionState,
  parseSessionLog,
  serializeSession,
  sessionReplay,
  type SessionState,
} from "./session";
import { cutMiddle, shrinkToolResult } from "../execution/shrink";
import { MemorySessions } from "../testing/harness";
import type { ChatMemo, ChatMessage, ToolCallRecord } from "../types";

const user = (content: string): ChatMessage => ({ role: "user", content });
const tool = (id: string, content: string): ChatMessage => ({ role: "tool", tool_call_id: id, name: "read_file", content });
const calling = (...ids: string[]): ChatMessage => ({
  role: "assistant",
  content: null,
  tool_calls: ids.map((id) => ({ id, type: "function", function: { name: "read_file", arguments: '{"path":"a"}' } })),
});

/** A working list of exactly `size` characters: base, then pairs of calls and results. */
function listOf(size: number, resultLength = 5000): { messages: ChatMessage[]; base: ChatMessage[] } {
  const base = [{ role: "system", content: "s" } as ChatMessage, user("Задача пользователя:\nx")];
  const messages = [...base];
  let index = 0;
  while (listSize(messages) < size - 12_000) {
    messages.push(calling(`c${index}`), tool(`c${index}`, "r".repeat(resultLength)));
    index += 1;
  }
  const padding = size - listSize([...messages, user("")]);
  messages.push(user("p".repeat(padding)));
  return { messages, base };
}

describe("in-task compaction", () => {
  it("leaves a list at the threshold alone and shrinks old results just above it", () => {
    const at = listOf(179_999);
    expect(listSize(at.messages)).toBe(179_999);
    expect(compactTaskMessages(at.messages, at.base, 2, [], new Set())).toBeNull();

    const above = listOf(180_001);
    expect(listSize(above.messages)).toBe(TASK_COMPACT_ABOVE + 1);
    const compacted = compactTaskMessages(above.messages, above.base, 2, [], new Set())!;
    expect(compacted.anchorLength).toBe(2);
    const shrunk = compacted.messages.filter(
      (message) => message.role === "tool" && String(message.content).includes("старый результат сокращён при сжатии истории"),
    );
    expect(shrunk.length).toBeGreaterThan(0);
    expect(listSize(compacted.messages)).toBeLessThanOrEqual(108_000);
    // The recent window keeps its results whole.
    expect(String(compacted.messages[compacted.messages.length - 2].content)).toHaveLength(5000);
  });

  it("rebuilds around the journal when shrinking is not enough, keeping a tail that starts at its call", () => {
    const base = [{ role: "system", content: "s" } as ChatMessage, user("Задача")];
    const messages = [...base];
    for (let index = 0; index < 60; index += 1) messages.push(calling(`c${index}`), tool(`c${index}`, "r".repeat(3900)));
    const amendment = user("Уточнение текущей задачи от пользователя:\nещё");
    messages.push(amendment);
    const calls: ToolCallRecord[] = Array.from({ length: 60 }, (_, index) => ({
      call: { id: `c${index}`, name: "read_file", args: { path: `${index}` } },
      result: { ok: true },
      durationMs: 1,
    }));
    const compacted = compactTaskMessages(messages, base, 2, calls, new Set([amendment]))!;
    expect(compacted.anchorLength).toBe(3);
    expect(compacted.messages[2].content).toMatch(/^Сжатая история предыдущих действий\. Считай её достоверным журналом:\n- read_file\(\{"path":"0"\}\): ok/);
    const tail = compacted.messages.slice(3);
    expect(tail[0].role).toBe("assistant");
    expect(tail[tail.length - 1]).toBe(amendment);
    expect(listSize(compacted.messages)).toBeLessThan(listSize(messages));
  });
});

describe("the action journal", () => {
  it("writes one line per call and keeps the newest within the limit", () => {
    const record = (index: number, ok = true): ToolCallRecord => ({
      call: { id: `${index}`, name: "write_file", args: { path: `/w/${index}.txt`, content: "x".repeat(40) } },
      result: ok ? { ok, artifacts: [{ path: `/w/${index}.txt`, name: "", kind: "file" }] } : { ok, error: "нет места" },
      durationMs: 1,
    });
    expect(actionJournal([])).toBe("- Исполненных native tools пока нет.");
    expect(actionJournal([record(1), record(2, false)])).toBe(
      `- write_file({"content":"${"x".repeat(40)}","path":"/w/1.txt"}): ok; artifacts=/w/1.txt\n- write_file({"content":"${"x".repeat(40)}","path":"/w/2.txt"}): error=нет места`,
    );
    const limited = actionJournal(
      Array.from({ length: 50 }, (_, index) => record(index)),
      1000,
    );
    const lines = limited.split("\n");
    expect(lines[0]).toBe(`- Ранних вызовов опущено: ${50 - (lines.length - 1)}, ниже — последние ${lines.length - 1}.`);
    expect(lines[lines.length - 1]).toContain("/w/49.txt");
  });
});

describe("result shrinking", () => {
  it("cuts a long string in the middle: 4200 first, 1800 last", () => {
    const text = `${"a".repeat(4200)}${"b".repeat(24_000)}${"c".repeat(1800)}`;
    const shrunk = JSON.parse(shrinkToolResult({ ok: true, data: { content: text } }, 12_000));
    expect(shrunk.data.content).toBe(`${"a".repeat(4200)}…[пропущено символов: 24000]…${"c".repeat(1800)}`);
  });

  it("never splits a surrogate pair", () => {
    const text = "😀".repeat(100);
    const cut = cutMiddle(text, 51);
    expect(cut).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])/);
    expect(cut).not.toMatch(/(?<![\ud800-\udbff])[\udc00-\udfff]/);
  });

  it("omits deep data, long lists and many keys, and falls back to a preview", () => {
    const deep = { a: { b: { c: { d: { e: { f: { g: 1 } } } } } } };
    const walked = JSON.parse(
      shrinkToolResult(
        {
          ok: true,
          data: { deep, list: Array.from({ length: 70 }, (_, i) => i), keys: Object.fromEntries(Array.from({ length: 90 }, (_, i) => [`k${i}`, i])) },
        },
        12_000,
      ),
    );
    expect(walked.data.deep.a.b.c.d).toBe("[nested data omitted]");
    expect(walked.data.list).toHaveLength(61);
    expect(walked.data.list[60]).toBe("[10 more items omitted]");
    expect(walked.data.keys._omitted_keys).toBe(10);
    const huge = { ok: true, data: Array.from({ length: 60 }, () => "x".repeat(5000)) };
    const preview = JSON.parse(shrinkToolResult(huge, 12_000));
    expect(preview).toMatchObject({ ok: true, truncated: true, original_chars: JSON.stringify(huge).length });
    expect(JSON.stringify(preview).length).toBeLessThanOrEqual(12_000);
  });
});

describe("the session log", () => {
  it("reads lines, skips other versions and lost turns, and writes them back", () => {
    const text = [
      JSON.stringify({ v: 1, kind: "summary", content: "раньше", turnIds: ["old", 5] }),
      JSON.stringify({ v: 1, kind: "message", turn: "t1", message: user("привет") }),
      JSON.stringify({ v: 2, kind: "message", turn: "t1", message: user("чужая версия") }),
      "не json",
      JSON.stringify({ v: 1, kind: "turn", turn: "ghost", status: "completed" }),
      JSON.stringify({ v: 1, kind: "message", turn: "t1", message: { role: "assistant", content: "ответ" } }),
      JSON.stringify({ v: 1, kind: "turn", turn: "t1", status: "completed" }),
      JSON.stringify({ v: 1, kind: "skills", skills: ["files", "nope", "files"] }),
      "",
    ].join("\n");
    const state = parseSessionLog(text);
    expect(state).toEqual({
      summary: "раньше",
      summarizedIds: ["old"],
      turns: [{ id: "t1", messages: [user("привет"), { role: "assistant", content: "ответ" }], status: "completed" }],
      skills: ["files"],
      memory: null,
    });
    expect(parseSessionLog(serializeSession(state))).toEqual(state);
  });

  it("replays half-answered calls with the notice and an interrupted turn with its note", () => {
    const state: SessionState = {
      summary: null,
      summarizedIds: [],
      skills: [],
      memory: null,
      turns: [
        {
          id: "t1",
          status: "completed",
          messages: [
            user("a"),
            calling("x", "y"),
            tool("x", "ok"),
            tool("zzz", "stray"),
            { role: "assistant", content: "1" },
            { role: "assistant", content: "2" },
          ],
        },
        { id: "t2", status: null, messages: [user("b")] },
      ],
    };
    const replay = sessionReplay(state);
    expect(replay.map((message) => message.role)).toEqual(["user", "assistant", "tool", "tool", "assistant", "user", "assistant"]);
    expect(replay[3]).toMatchObject({
      tool_call_id: "y",
      name: "read_file",
      content: '{"ok":false,"error":"Не выполнено: ход прервался раньше, чем дошла очередь до этого действия."}',
    });
    expect(replay[4].content).toBe("2");
    expect(replay[6].content).toBe("Работа над этим ходом оборвалась: приложение закрылось посреди неё. Что успела сделать — выше.");
  });

  it("appends a turn in order, drops reasoning, and ends it with its status and skills", async () => {
    const store = new MemorySessions();
    const log = new TurnLog(store, "chat", "t1");
    log.add(user("привет"), { role: "assistant", content: "думаю", reasoning_content: "секрет" });
    log.flush();
    await log.finish("completed", "Итог", ["files"]);
    log.add(user("после конца"));
    await log.finish("failed", "x", []);
    const state = parseSessionLog(store.logs.get("chat")!);
    expect(state.turns[0].status).toBe("completed");
    expect(state.turns[0].messages.map((message) => message.content)).toEqual(["привет", "думаю", "Итог"]);
    expect(store.logs.get("chat")).not.toContain("секрет");
    expect(state.skills).toEqual(["files"]);
  });

  it("keeps writing after a failed append", async () => {
    const store = new MemorySessions();
    let fail = true;
    const flaky = {
      ...store,
      load: store.load.bind(store),
      write: store.write.bind(store),
      append: async (chatId: string, lines: string) => (fail ? ((fail = false), Promise.reject(new Error("disk"))) : store.append(chatId, lines)),
    };
    const log = new TurnLog(flaky, "chat", "t");
    log.add(user("a"));
    log.flush();
    await log.finish("completed", undefined, []);
    // The messages' append failed; the turn's end still went out after it.
    expect(store.logs.get("chat")).toBe(
      `${JSON.stringify({ v: 1, kind: "turn", turn: "t", status: "completed", at: JSON.parse(store.logs.get("chat")!.split("\n")[0]).at })}\n${JSON.stringify({ v: 1, kind: "skills", skills: [] })}\n`,
    );
  });

  it("rewrites a log that belongs to other content and catches up unlogged messages", async () => {
    const store = new MemorySessions();
    store.logs.set("chat", JSON.stringify({ v: 1, kind: "message", turn: "foreign", message: user("чужое") }) + "\n");
    const state = await loadSessionState({
      chatId: "chat",
      store,
      memo: chatMemo(new Map(), "chat", 0),
      legacyHistory: { unlogged: () => ({ messages: [{ role: "user", content: "старое" }], anyKnown: false, lastTaskId: "t0" }) },
    });
    expect(state.turns).toEqual([{ id: "t0", messages: [user("старое")], status: "completed" }]);
    expect(parseSessionLog(store.logs.get("chat")!).turns.map((turn) => turn.id)).toEqual(["t0"]);
  });
});

describe("chat compaction", () => {
  const bigTurn = (id: string, size: number) => ({
    id,
    status: "completed",
    messages: [user(`Задача пользователя:\nпросьба ${id}`), { role: "assistant" as const, content: "x".repeat(size) }],
  });

  it("folds every turn when the newest alone is too large, mechanically without the model", async () => {
    const store = new MemorySessions();
    const state: SessionState = { summary: null, summarizedIds: [], skills: [], memory: null, turns: [bigTurn("t1", 30_000), bigTurn("t2", 70_000)] };
    const result = (await compactSession({ chatId: "c", store, memo: chatMemo(new Map(), "c", 0) }, state, { useModel: false }))!;
    expect(result.summary).toBe("mechanical");
    expect(result.state.turns).toEqual([]);
    expect(result.state.summarizedIds).toEqual(["t1", "t2"]);
    expect(result.state.summary).toContain("- Просьба: просьба t1");
    expect(parseSessionLog(store.logs.get("c")!).summary).toBe(result.state.summary);
  });

  it("keeps the newest turns within their budgets and summarises the rest by model", async () => {
    const store = new MemorySessions();
    const state: SessionState = {
      summary: "прежде",
      summarizedIds: ["t0"],
      skills: [],
      memory: null,
      turns: [bigTurn("t1", 50_000), bigTurn("t2", 25_000), bigTurn("t3", 10_000)],
    };
    const seen: string[] = [];
    const result = (await compactSession({ chatId: "c", store, memo: chatMemo(new Map(), "c", 0) }, state, {
      useModel: true,
      summarise: async (messages) => (seen.push(String(messages[1].content)), { content: "Сводка ".repeat(10), cutByLimit: false }),
    }))!;
    expect(result.summary).toBe("model");
    expect(result.state.turns.map((turn) => turn.id)).toEqual(["t2", "t3"]);
    expect(result.state.summarizedIds).toEqual(["t0", "t1"]);
    expect(seen[0]).toMatch(/^Прежняя сводка:\nпрежде\n\nРанние ходы разговора:\n### Ход 1\n/);
  });

  it("takes a model summary under 40 characters as none and caps a cut one", () => {
    expect(capSummary("коротко", false)).toBe("коротко");
    const capped = capSummary("строка\n".repeat(2000), true);
    expect(capped.length).toBeLessThanOrEqual(8000);
    expect(capped.endsWith("(Сводка обрезана по длине: конец не вошёл — нужное из него перепроверь.)")).toBe(true);
    expect(mechanicalSummary("старое", [])).toBe("старое\n\nДальше:\n");
  });

  it("leaves the task's bookkeeping calls out of the summary and the earlier work", () => {
    const calls = ["set_task_title", "set_plan", "enable_tools", "read_file"].map((name, index) => ({
      id: `c${index}`,
      type: "function" as const,
      function: { name, arguments: name === "read_file" ? '{"path":"/a.txt"}' : "{}" },
    }));
    const turn = {
      id: "t",
      status: "completed",
      messages: [
        { role: "user" as const, content: "прочитай" },
        { role: "assistant" as const, content: null, tool_calls: calls },
      ],
    };
    const named = (text: string | null) => [...(text ?? "").matchAll(/([a-z_]+)\(/g)].map((match) => match[1]);
    expect(named(mechanicalSummary(null, [turn]))).toEqual(["read_file"]);
    expect(named(previousWork({ ...emptySessionState(), turns: [turn] }))).toEqual(["read_file"]);
  });

  it("reuses a chat's memo within fifteen minutes and keeps only its browser page after", () => {
    const memos = new Map<string, ChatMemo>();
    const memo = chatMemo(memos, "c", 0);
    memo.remembered.add("computer");
    memo.lastBrowserUrl = "https://x.ru";
    expect(chatMemo(memos, "c", 15 * 60_000)).toBe(memo);
    const fresh = chatMemo(memos, "c", 31 * 60_000);
    expect(fresh).not.toBe(memo);
    expect(fresh.remembered.size).toBe(0);
    expect(fresh.lastBrowserUrl).toBe("https://x.ru");
  });
});
