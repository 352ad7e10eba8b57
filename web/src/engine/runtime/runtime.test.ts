// The main road of a task against the scripted model and a fake core: permission, refusal, stop, amendment, history, errors.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TaskRunner, PERMISSION_MODE_KEY } from "../runner/runner";
import { harness, taskOptions, type Harness } from "../testing/harness";
import type { ScriptStep } from "../testing/scripted-model";
import type { AgentTask, PermissionRequest } from "../types";
import { parseSessionLog } from "../history/session";
import { TASK_COMPACT_ABOVE } from "../history/compaction";
import { MODEL } from "../texts";

const WORK = "/tmp/nivora-work";
const FILE = `${WORK}/note.txt`;
const TEXT = "Привет из задачи";

const writeStep = (path = FILE, content = TEXT): ScriptStep => ({
  reply: {
    content: "",
    finish_reason: "tool_calls",
    tool_calls: [
      { id: "c1", name: "set_task_title", arguments: { title: "Создание файла с текстом" } },
      { id: "c2", name: "write_file", arguments: { path, content } },
    ],
    input_tokens: 100,
    output_tokens: 20,
  },
});
const finalStep = (text = "Готово: файл создан.", when?: ScriptStep["when"]): ScriptStep => ({
  ...(when ? { when } : {}),
  reply: { content: text, input_tokens: 50, output_tokens: 10 },
});

let h: Harness;
afterEach(() => {
  h?.dispose();
  localStorage.clear();
  vi.useRealTimers();
});

const options = taskOptions;

/** A runner whose permission cards the test answers through `onCard`. */
function runner(onCard: (chatId: string, request: PermissionRequest, runner: TaskRunner) => void = () => {}): TaskRunner {
  const result = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false });
  const seen = new Set<PermissionRequest>();
  result.subscribe(() => {
    for (const chatId of ["a", "b", "c"]) {
      const card = result.pendingPermission(chatId);
      if (card !== null && !seen.has(card.request)) {
        seen.add(card.request);
        queueMicrotask(() => onCard(chatId, card.request, result));
      }
    }
  });
  return result;
}

const allow = (chatId: string, _request: PermissionRequest, r: TaskRunner) => r.answerPermission(chatId, true, false);
const lastLog = (task: AgentTask, title: string) => task.logs.filter((entry) => entry.title === title);

describe("a task from the request to its end", () => {
  it("names the build's system in the prompt before the core has said which it is", async () => {
    h = harness([finalStep("Привет.")]);
    const task = await new TaskRunner({ sessionStore: h.sessions, userPresent: () => false }).start(options("a", "привет"));
    expect(task.status).toBe("completed");
    expect(String(h.model.requests[0].messages[0].content)).toMatch(/^Ты — НИВОРА, ИИ-помощница на компьютере пользователя \(Linux\)/);
  });

  it("asks before writing outside the known folders, writes, completes and keeps the turn for the next task", async () => {
    h = harness([writeStep(), finalStep(), finalStep("Вижу прошлую задачу.", { any_contains: TEXT })]);
    const cards: PermissionRequest[] = [];
    const r = runner((chatId, request, self) => {
      cards.push(request);
      allow(chatId, request, self);
    });
    const first = await r.start(options("a", `создай файл ${FILE} с текстом «${TEXT}»`, { homePath: "/home/user" }));

    expect(first.status).toBe("completed");
    expect(first.summary).toBe("Готово: файл создан.");
    expect(first.title).toBe("Создание файла с текстом");
    expect(h.core.files.get(FILE)).toBe(TEXT);
    expect(cards).toHaveLength(1);
    expect(cards[0].call.name).toBe("write_file");
    expect(cards[0].canRemember).toBe(true);
    // Asked because the path has no guard root: the core gets no guard for it.
    expect(h.core.calls("write_file")[0]).toMatchObject({ workspace_guard: null, task_id: first.id, browser_session_id: "a" });
    expect(first.artifacts).toEqual([{ path: FILE, name: "note.txt", kind: "file" }]);
    expect(first.usage).toMatchObject({ inputTokens: 150, outputTokens: 30 });
    expect(first.toolCalls.map((record) => record.call.name)).toEqual(["set_task_title", "write_file"]);
    expect(first.workMs).toBeLessThanOrEqual(first.durationMs!);

    // The model's second request carries the tool result; every request has its own call id.
    expect(h.model.requests.map((request) => request.call_id)).toEqual([`${first.id}-1`, `${first.id}-2`]);
    const toolMessage = h.model.requests[1].messages.find((message) => message.role === "tool" && String(message.content).includes(FILE));
    expect(toolMessage).toBeDefined();

    // The session log holds the turn, and the second task of the chat sees it.
    const state = parseSessionLog(h.sessions.logs.get("a")!);
    expect(state.turns).toHaveLength(1);
    expect(state.turns[0]).toMatchObject({ id: first.id, status: "completed" });
    expect(state.skills).toContain("files");
    const second = await r.start(options("a", "что было в прошлый раз?"));
    expect(second.summary).toBe("Вижу прошлую задачу.");
    const replayed = h.model.requests[2].messages.map((message) => String(message.content));
    expect(replayed.some((text) => text.includes(FILE))).toBe(true);
    expect(replayed.some((text) => text === "Готово: файл создан.")).toBe(true);
  });

  it("gives the model the refusal text and writes nothing when the user denies", async () => {
    h = harness([writeStep(), finalStep("Не стала записывать файл.", { last_role: "tool" })]);
    const r = runner((chatId, _request, self) => self.answerPermission(chatId, false, false));
    const task = await r.start(options("a", `создай файл ${FILE}`));
    expect(task.status).toBe("completed");
    expect(h.core.calls("write_file")).toEqual([]);
    expect(h.core.files.size).toBe(0);
    const refusal = h.model.requests[1].messages.find((message) => message.role === "tool" && message.name === "write_file");
    expect(JSON.parse(String(refusal?.content))).toEqual({
      ok: false,
      error: "Пользователь не разрешил действие. Не повторяй его; выбери безопасную альтернативу или заверши задачу.",
      errorCode: "permission_denied",
    });
    expect(lastLog(task, "Действие отклонено")).toHaveLength(1);
  });

  it("writes inside the work folder without a card and sends the folder as the guard", async () => {
    h = harness([writeStep(), finalStep()]);
    const cards: PermissionRequest[] = [];
    const r = runner((_chatId, request) => cards.push(request));
    const task = await r.start(options("a", "создай файл note.txt", { workspacePath: WORK }));
    expect(task.status).toBe("completed");
    expect(cards).toEqual([]);
    expect(h.core.calls("write_file")[0].workspace_guard).toBe(WORK);
  });

  it("asks nothing in the full mode and sends no guard", async () => {
    localStorage.setItem(PERMISSION_MODE_KEY, "full");
    h = harness([writeStep("/etc/x.conf"), finalStep()]);
    const cards: PermissionRequest[] = [];
    const r = runner((_chat, request) => cards.push(request));
    await r.start(options("a", "запиши"));
    expect(cards).toEqual([]);
    expect(h.core.calls("write_file")[0].workspace_guard).toBeNull();
  });
});

describe("stop and amendment", () => {
  it("stops during a slow model call within a second; the model call is cancelled and no tool runs after", async () => {
    h = harness([{ delay_ms: 60_000, ...writeStep() }]);
    const r = runner(allow);
    const updates: AgentTask[] = [];
    const done = r.start(options("a", "запиши файл", { onUpdate: (task) => updates.push(task) }));
    await vi.waitFor(() => expect(h.model.requests).toHaveLength(1));
    const stopped = Date.now();
    r.stop("a");
    const task = await done;
    expect(Date.now() - stopped).toBeLessThan(1000);
    expect(task.status).toBe("stopped");
    expect(task.stopReason).toBe("user");
    expect(task.summary).toBe("Остановлено пользователем. Ни одного действия выполнить не успела, файлы не тронуты.");
    expect(h.fake.argsOf("cancel_tool")).toContainEqual({ callId: `${task.id}-1` });
    expect(h.core.requests).toEqual([]);
    expect(updates.some((update) => update.status === "stopped")).toBe(true);
  });

  it("tells the core to cancel a tool in flight and runs nothing after the stop", async () => {
    h = harness([
      {
        reply: {
          tool_calls: [
            { id: "c1", name: "list_directory", arguments: { path: WORK } },
            { id: "c2", name: "write_file", arguments: { path: `${WORK}/later.txt`, content: "x" } },
          ],
        },
      },
    ]);
    h.core.hangUntilCancelled("list_directory");
    const r = runner(allow);
    const done = r.start(options("a", "посмотри папку и запиши", { workspacePath: WORK }));
    await vi.waitFor(() => expect(h.core.calls("list_directory")).toHaveLength(1));
    r.stop("a");
    const task = await done;
    expect(task.status).toBe("stopped");
    expect(h.core.cancelled).toContain("c1");
    expect(h.core.calls("write_file")).toEqual([]);
  });

  it.each([
    [
      "a question",
      { id: "q", name: "ask_user", arguments: { questions: [{ question: "Какой формат?", options: [{ label: "PDF" }, { label: "Word" }] }] } },
      (r: TaskRunner) => r.pendingQuestion("a"),
    ],
    ["the mailbox card", { id: "m", name: "email_connect", arguments: { provider: "yandex" } }, (r: TaskRunner) => r.pendingConnect("a")],
  ] as const)("a stop while %s is open ends the task as stopped, and it stays stopped", async (_name, card, pending) => {
    h = harness([{ reply: { tool_calls: [card] } }, finalStep("Не должна продолжать.")]);
    const r = runner(allow);
    const updates: AgentTask[] = [];
    const done = r.start(options("a", "подготовь отчёт и проверь почту", { onUpdate: (task) => updates.push(task) }));
    await vi.waitFor(() => expect(pending(r)).not.toBeNull());
    r.stop("a");
    const task = await done;
    expect(task).toMatchObject({ status: "stopped", stopReason: "user" });
    expect(task.summary).toMatch(/^Остановлено пользователем\./);
    expect(task.diagnostic).toBeUndefined();
    // Once stopped, no later record of the task says anything else.
    const first = updates.findIndex((update) => update.status === "stopped");
    expect(updates.slice(first).every((update) => update.status === "stopped")).toBe(true);
    expect(h.model.requests).toHaveLength(1);
  });

  it("discards the reply that was on its way when the user amended, and the next request carries the amendment", async () => {
    h = harness([{ delay_ms: 300, ...writeStep() }, finalStep("Учла уточнение.")]);
    const r = runner(allow);
    const done = r.start(options("a", "запиши файл", { workspacePath: WORK }));
    await vi.waitFor(() => expect(h.model.requests).toHaveLength(1));
    expect(r.amend("a", { id: "am-1", text: "назови его иначе", source: "chat" })).toBe("accepted");
    const task = await done;
    expect(task.status).toBe("completed");
    expect(h.core.calls("write_file")).toEqual([]);
    const last = h.model.requests[1].messages[h.model.requests[1].messages.length - 1];
    expect(last.content).toBe(
      "Уточнение текущей задачи от пользователя:\nназови его иначе\nУчти это до следующих действий. Уже выполненные действия не повторяй без необходимости.",
    );
    expect(task.amendments[0].appliedAt).toBeDefined();
  });

  it("closes an open permission card as refused when the user amends the task", async () => {
    h = harness([writeStep(), finalStep("Хорошо.")]);
    const r = runner((chatId, _request, self) => self.amend(chatId, { id: "am", text: "не надо файла", source: "chat" }));
    const task = await r.start(options("a", `создай ${FILE}`));
    expect(h.core.calls("write_file")).toEqual([]);
    expect(lastLog(task, "Подтверждение заменено уточнением")).toHaveLength(1);
    expect(task.status).toBe("completed");
  });
});

describe("a long task", () => {
  it("keeps every request of a 300-step task bounded: a rebuild replaces the journal and keeps the early amendments", async () => {
    const steps = 300;
    const script: ScriptStep[] = Array.from({ length: steps }, (_, index) => ({
      reply: { tool_calls: [{ id: `r${index}`, name: "read_file", arguments: { path: `${WORK}/part-${index}.txt` } }] },
    }));
    h = harness([...script, finalStep("Прочитала все части.")]);
    for (let index = 0; index < steps; index += 1) h.core.files.set(`${WORK}/part-${index}.txt`, `${index}:`.padEnd(9000, "ж"));
    // Two long amendments: the newer one is kept whole, the older one lives on as a line of the journal.
    const first = `первое уточнение ${"а".repeat(12_000)}`;
    const second = `второе уточнение ${"б".repeat(12_000)}`;
    const amendments = [
      { id: "am-1", text: first, source: "chat" as const },
      { id: "am-2", text: second, source: "chat" as const },
    ];
    const task = await runner(allow).start(options("a", "прочитай все части", { workspacePath: WORK, amendments }));

    expect(task.status).toBe("completed");
    expect(h.core.calls("read_file").length).toBeGreaterThan(steps - 10);
    const journals = (request: (typeof h.model.requests)[number]) =>
      request.messages.filter((message) => typeof message.content === "string" && message.content.startsWith("Сжатая история предыдущих действий")).length;
    expect(h.model.requests.filter((request) => journals(request) > 0).length).toBeGreaterThan(steps / 2);
    for (const request of h.model.requests) {
      expect(JSON.stringify(request.messages).length).toBeLessThanOrEqual(TASK_COMPACT_ABOVE);
      expect(journals(request)).toBeLessThanOrEqual(1);
    }
    // Compared as booleans: a failure would otherwise print the whole request.
    const last = h.model.requests[h.model.requests.length - 1].messages.map((message) => String(message.content ?? ""));
    expect(last.some((content) => content.includes(`\n- ${MODEL.amendment(first).slice(0, 300)}`))).toBe(true);
    expect(last.includes(MODEL.amendment(second))).toBe(true);
  });
});

describe("model errors take their path", () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true, advanceTimeDelta: 5 }));

  it("waits the retry-after of a rate limit, then goes on", async () => {
    h = harness([{ error: { status: 429, code: "rate_limited", message: "Слишком часто", details: { retryAfterSeconds: 7 } } }, finalStep("Готово.")]);
    const done = runner().start(options("a", "привет"));
    await vi.waitFor(() => expect(h.model.requests).toHaveLength(1));
    // The fake clock also moves with real time here, so the check before the end of the wait keeps a
    // margin of two seconds for a busy machine.
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.model.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2100);
    const task = await done;
    expect(task.status).toBe("completed");
    expect(lastLog(task, "Слишком много запросов подряд — немного подожду")[0].detail).toBe(
      "Сервис принимает ограниченное число запросов в минуту. Повторю через 7 с.",
    );
    expect(h.model.requests[0].call_id).toBe(h.model.requests[1].call_id);
  });

  it("retries an unavailable provider twice and then fails the task with a refund that is due", async () => {
    const unavailable: ScriptStep = { error: { status: 502, code: "provider_error", message: "upstream" } };
    h = harness([unavailable, unavailable, unavailable]);
    const done = runner().start(options("a", "привет"));
    await vi.advanceTimersByTimeAsync(30_000);
    const task = await done;
    expect(task.status).toBe("failed");
    expect(task.logs.filter((entry) => entry.title.startsWith("Сервис модели не ответил")).map((entry) => entry.title)).toEqual([
      "Сервис модели не ответил — повторяю запрос (2 из 3)",
      "Сервис модели не ответил — повторяю запрос (3 из 3)",
    ]);
    expect(task.creditsRefund).toEqual({ reason: "provider_error", state: "pending" });
    expect(task.diagnostic).toContain("provider_error");
    expect(h.model.requests).toHaveLength(3);
  });

  it("reports a reply the core could not read to the product telemetry", async () => {
    h = harness([{ error: { status: 200, code: "bad_response", message: "unreadable", details: { body: "<html>" } } }]);
    const events: [string, Record<string, unknown>][] = [];
    const r = new TaskRunner({ os: "linux", sessionStore: h.sessions, userPresent: () => false, telemetry: (event, props) => events.push([event, props]) });
    const task = await r.start(options("a", "привет"));
    expect(task.status).toBe("failed");
    expect(events.filter(([event]) => event === "model_response_unreadable")).toEqual([
      ["model_response_unreadable", { status: 200, details: { body: "<html>" }, call_id: `${task.id}-1` }],
    ]);
  });

  it("ends a task whose credits ran out with the service's sentence when no credits wait is plugged in", async () => {
    h = harness([{ error: { status: 402, code: "insufficient_credits", message: "Кредиты закончились" } }]);
    const task = await runner().start(options("a", "привет"));
    expect(task.status).toBe("failed");
    expect(task.summary).toBe("Кредиты закончились Ни одного действия выполнить не успела, файлы не тронуты.");
    expect(lastLog(task, "Выполнение прервано сервисом")).toHaveLength(1);
  });

  it("answers malformed tool calls with their texts and goes on", async () => {
    h = harness([
      {
        reply: {
          tool_calls: [
            { id: "u", name: "read_fil", arguments: { path: "a" } },
            { id: "j", name: "read_file", arguments: '{"path": "a.txt' },
            { id: "r", name: "write_file", arguments: { path: `${WORK}/a.txt` } },
          ],
        },
      },
      finalStep("Исправлюсь."),
    ]);
    const task = await runner(allow).start(options("a", "создай и прочитай файл", { workspacePath: WORK }));
    expect(task.status).toBe("completed");
    const results = Object.fromEntries(
      h.model.requests[1].messages
        .filter((message) => message.role === "tool")
        .map((message) => [(message as { tool_call_id?: string }).tool_call_id, JSON.parse(String(message.content)).error]),
    );
    expect(results.u).toBe("Tool read_fil не существует. Возможно, ты имела в виду read_file");
    expect(results.j).toMatch(/^Невалидные аргументы tool: /);
    expect(results.r).toBe("Отсутствует обязательный аргумент: content");
    expect(h.core.requests).toEqual([]);
  });

  it("fails the task when the model insists on an unknown tool five times", async () => {
    const unknown: ScriptStep = { repeat: true, reply: { tool_calls: [{ id: "x", name: "teleport", arguments: {} }] } };
    h = harness([unknown]);
    const task = await runner().start(options("a", "телепортируйся"));
    expect(task.status).toBe("failed");
    expect(task.summary).toMatch(/^Остановила задачу: несколько раз подряд не получилось выполнить один и тот же шаг\./);
    expect(task.diagnostic).toBe("Модель 5 раз повторила вызов teleport, отклонённый до исполнения (unknown_tool)");
    expect(h.model.requests).toHaveLength(5);
  });

  it("fails after three length-cut replies with calls in a row, escalates on two empty replies", async () => {
    const cut: ScriptStep = { reply: { finish_reason: "length", tool_calls: [{ id: "c", name: "read_file", arguments: '{"path": "' }] } };
    h = harness([cut, cut, cut]);
    const task = await runner().start(options("a", "прочитай"));
    expect(task.status).toBe("failed");
    expect(task.summary).toMatch(/^Остановила задачу: ответы модели раз за разом обрывались по пределу длины/);

    h.dispose();
    h = harness([{ reply: { content: "" } }, { reply: { content: "" } }, finalStep("Есть ответ.")]);
    const escalations: string[] = [];
    const second = await runner().start(options("b", "привет", { onTierEscalated: (step) => escalations.push(`${step.from}→${step.to}:${step.reason}`) }));
    expect(second.status).toBe("completed");
    expect(escalations).toEqual(["plus→max:empty_response"]);
    expect(h.model.requests.map((request) => request.model)).toEqual(["auto:plus", "auto:plus", "auto:max"]);
  });

  it("retries a generation time-out twice with the splitting advice and fails on the third", async () => {
    const timeout: ScriptStep = { error: { status: 504, code: "generation_timeout", message: "долго" } };
    h = harness([timeout, timeout, timeout]);
    const task = await runner().start(options("a", "напиши роман"));
    expect(task.status).toBe("failed");
    expect(h.model.requests).toHaveLength(3);
    const advice = h.model.requests[2].messages.filter((message) => String(message.content).startsWith("Предыдущий ответ не успел сформироваться"));
    expect(advice).toHaveLength(2);
  });

  it("reads a final answer written as a JSON decision, and takes an unreadable one as such", async () => {
    h = harness([{ reply: { content: '{"final": {"summary": 5}}' } }, { reply: { content: '{"final": "Готово"}' } }]);
    const task = await runner().start(options("a", "привет"));
    expect(task.summary).toBe("Готово");
    const retry = h.model.requests[1].messages[h.model.requests[1].messages.length - 1];
    expect(retry.content).toBe('Некорректный формат final: нужен объект {"summary":"текст итога"}. Используй native tool call или верни обычный итог.');
  });
});

describe("the runner", () => {
  it("runs two tasks, queues the third, and starts it when one ends; one task per chat", async () => {
    h = harness([
      { when: { any_contains: "задача А" }, delay_ms: 100, reply: { content: "А готова" } },
      { when: { any_contains: "задача Б" }, delay_ms: 300, reply: { content: "Б готова" } },
      { when: { any_contains: "задача В" }, reply: { content: "В готова" } },
    ]);
    const r = runner();
    const records: AgentTask[] = [];
    const a = r.start(options("a", "задача А"));
    const b = r.start(options("b", "задача Б"));
    const c = r.start(options("c", "задача В", { onUpdate: (task) => records.push(task) }));
    expect(records[0].status).toBe("queued");
    expect(r.queuedMessage("c")).toBe("m-c");
    // The chats with a task are the running ones and the queued one, each once.
    expect(r.chatsWithTasks().sort()).toEqual(["a", "b", "c"]);
    expect((await r.start(options("a", "ещё одна"))).summary).toBe("В этой задаче уже идёт выполнение");
    expect(r.chatsWithTasks().sort()).toEqual(["a", "b", "c"]);
    const [first] = await Promise.race([a.then((task) => [task, "a"]), b.then((task) => [task, "b"])]);
    expect((first as AgentTask).summary).toBe("А готова");
    expect(r.hasRuntime("c")).toBe(true);
    expect((await c).summary).toBe("В готова");
    expect((await b).summary).toBe("Б готова");
    expect(r.chatsWithTasks()).toEqual([]);
  });

  it("stops a queued task before its start and answers a status question in the queue", async () => {
    h = harness([{ repeat: true, delay_ms: 200, reply: { content: "ok" } }]);
    const r = new TaskRunner({ os: "linux", sessionStore: h.sessions, slots: 1 });
    const running = r.start(options("a", "первая"));
    const queued = r.start(options("b", "вторая"));
    expect(r.amend("b", { id: "s", text: "что делаешь?", source: "chat", kind: "status" })).toBe("accepted");
    expect(r.getTaskSnapshot("b")?.amendments[0]).toMatchObject({ kind: "status", reply: "Задача ещё в очереди: начну, как только закончится предыдущая." });
    r.stop("b");
    const stopped = await queued;
    expect(stopped).toMatchObject({ status: "stopped", stopReason: "before_start" });
    await running;
  });

  it("never runs the writes of two tasks to the same file at once", async () => {
    h = harness([
      { when: { any_contains: "первая" }, reply: { tool_calls: [{ id: "w1", name: "write_file", arguments: { path: FILE, content: "1" } }] } },
      { when: { any_contains: "вторая" }, reply: { tool_calls: [{ id: "w2", name: "write_file", arguments: { path: FILE, content: "2" } }] } },
      { repeat: true, when: { last_role: "tool" }, reply: { content: "Записала." } },
    ]);
    let active = 0;
    let overlap = 0;
    h.core.tools.set("write_file", async () => {
      active += 1;
      overlap = Math.max(overlap, active);
      await new Promise((resolve) => setTimeout(resolve, 50));
      active -= 1;
      return { ok: true, data: {} };
    });
    const r = runner();
    const waits: AgentTask[] = [];
    const [one, two] = await Promise.all([
      r.start(options("a", "запиши первая", { workspacePath: WORK, onUpdate: (task) => task.status === "waiting_resource" && waits.push(task) })),
      r.start(options("b", "запиши вторая", { workspacePath: WORK, onUpdate: (task) => task.status === "waiting_resource" && waits.push(task) })),
    ]);
    expect([one.status, two.status]).toEqual(["completed", "completed"]);
    expect(h.core.calls("write_file")).toHaveLength(2);
    expect(overlap).toBe(1);
    expect(waits[0].resourceWait).toMatchObject({ key: `directory:${WORK}`, label: "папке" });
  });
});
