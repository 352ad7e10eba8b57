// What the phone hears of its tasks: the view built from a task and the publisher's timing rules.
import { describe, expect, it } from "vitest";
import { IDLE_VIEW } from "../../../lib/panel-protocol";
import type { PermissionRequest, QuestionRequest } from "../../../engine/contract";
import { phoneTaskView, ViewPublisher, type PhoneTask, type PhoneTaskView, type ViewInput } from "./views";
import { manualClock } from "./testing";

const task = (fields: Partial<PhoneTask> = {}): PhoneTask =>
  ({
    id: "t1",
    title: "Отчёт",
    request: "сделай отчёт",
    amendments: [],
    plan: [],
    logs: [],
    events: [],
    toolCalls: [],
    provider: "",
    model: "",
    usage: {},
    startedAt: "2026-12-01T10:00:00.000Z",
    status: "running",
    artifacts: [],
    remote: { channel: "app", linkId: "l1" },
    ...fields,
  }) as PhoneTask;

const question: QuestionRequest = {
  call: { id: "q1", name: "ask_user", args: {} },
  questions: [{ question: "За какой месяц?", options: [{ label: "Ноябрь" }, { label: "Декабрь" }], multiSelect: false }],
  step: { index: 1, total: 1 },
};
const permission: PermissionRequest = {
  call: { id: "p1", name: "delete_file", args: {} },
  risk: "dangerous",
  title: "Удалить файл",
  note: "Файл уйдёт в корзину",
  command: "rm a.txt",
  details: "",
  canRemember: false,
};

const input = (fields: Partial<ViewInput>): ViewInput => ({
  chatId: "c1",
  task: task(),
  title: "Отчёт",
  running: true,
  question: null,
  permission: null,
  waitingDesktop: false,
  panel: { ...IDLE_VIEW, currentStage: "Читаю файл" },
  ...fields,
});

describe("the phone's view of a task", () => {
  it.each<[string, Partial<ViewInput>, Partial<PhoneTaskView>]>([
    [
      "waits for a mailbox on the computer",
      { waitingDesktop: true, question },
      { status: "waiting_desktop", desktopWait: "Жду подключения почты на компьютере." },
    ],
    [
      "asks a question",
      { question },
      {
        status: "waiting_answer",
        question: { id: "q1", text: "За какой месяц?", options: ["Ноябрь", "Декабрь"], multiSelect: false, step: { index: 1, total: 1 } },
      },
    ],
    [
      "asks for a permission",
      { permission },
      {
        status: "waiting_permission",
        permission: {
          id: "p1",
          title: "Удалить файл",
          details: "Файл уйдёт в корзину\nrm a.txt",
          risk: "dangerous",
          desktopOnly: false,
          canAllowUntilTaskEnd: false,
        },
      },
    ],
    ["works", {}, { status: "working", stage: "Читаю файл", question: null, permission: null, result: null, error: null }],
    ["drops a question once the task no longer runs", { running: false, question, task: task({ status: "queued" }) }, { status: "queued", question: null }],
    ["waits for credits", { running: false, task: task({ status: "waiting_credits" }) }, { status: "waiting_credits" }],
    [
      "failed",
      { running: false, task: task({ status: "failed", summary: "Нет доступа" }), panel: { ...IDLE_VIEW, error: "Нет доступа к папке" } },
      { status: "failed", error: "Нет доступа к папке", result: null },
    ],
    ["stopped without a summary", { running: false, task: task({ status: "stopped" }) }, { status: "stopped", result: null }],
    [
      "a messenger task gets no files",
      { running: false, task: task({ status: "completed", summary: "Готово", remote: { channel: "telegram" } }) },
      { result: { summary: "Готово", canUndo: false } },
    ],
  ])("%s", (_name, fields, expected) => {
    expect(phoneTaskView(input(fields))).toMatchObject(expected);
  });

  it("carries a finished phone task's result with its files, the skipped-files sentence and the first 10 memory changes", () => {
    const files = Array.from({ length: 3 }, (_, index) => ({ fileId: `f${index}`, name: `${index}.pdf`, size: 10, path: `/home/u/out/${index}.pdf` }));
    const view = phoneTaskView(
      input({
        running: false,
        task: task({
          status: "completed",
          summary: "Отчёты готовы",
          phoneFiles: files,
          phoneResults: { skipped: 2, folder: "u/out" },
          memoryChanges: Array.from({ length: 12 }, (_, i) => i),
        }),
        panel: { ...IDLE_VIEW, result: { summary: "Отчёты готовы", canUndo: true } },
      }),
    );
    expect(view).toMatchObject({ status: "done", origin: { kind: "remote", linkId: "l1" }, startedAt: "2026-12-01T10:00:00.000Z" });
    expect(view.result).toEqual({
      summary: "Отчёты готовы\n\nЕщё 2 файла — на компьютере, в папке „u/out“",
      canUndo: true,
      memory: Array.from({ length: 10 }, (_, i) => i),
      files: files.map(({ fileId, name, size }) => ({ fileId, name, size })),
    });
  });
});

const view = (status: PhoneTaskView["status"], stage = "", taskId = "t1"): Omit<PhoneTaskView, "seq"> => ({
  ...phoneTaskView(input({})),
  taskId,
  status,
  stage,
});

function publisher() {
  const clock = manualClock();
  const posted: PhoneTaskView[] = [];
  const pub = new ViewPublisher({ ...clock, post: async (v) => void posted.push(v) });
  return { clock, posted, pub };
}

describe("the publisher of phone views", () => {
  it("posts a stage change 2 s after the first unsent change, later changes riding along without restarting the wait", () => {
    const { clock, posted, pub } = publisher();
    pub.update([{ view: view("working", "Читаю") }]);
    expect(posted).toHaveLength(0);
    clock.advance(1500);
    pub.update([{ view: view("working", "Пишу") }]);
    clock.advance(499);
    expect(posted).toHaveLength(0);
    clock.advance(1);
    expect(posted.map((v) => v.stage)).toEqual(["Пишу"]);
    // The same view again is not posted.
    pub.update([{ view: view("working", "Пишу") }]);
    clock.advance(5000);
    expect(posted).toHaveLength(1);
  });

  it.each(["waiting_answer", "waiting_permission", "waiting_desktop", "waiting_credits", "done", "failed", "stopped"] as const)(
    "posts a %s view at once",
    (status) => {
      const { posted, pub } = publisher();
      pub.update([{ view: view("working", "Читаю") }]);
      pub.update([{ view: view(status) }]);
      expect(posted.map((v) => v.status)).toEqual([status]);
    },
  );

  it("numbers the views by the clock and never twice the same", () => {
    const { clock, posted, pub } = publisher();
    pub.update([{ view: view("waiting_answer") }]);
    pub.update([{ view: view("waiting_permission") }]);
    clock.advance(10);
    pub.update([{ view: view("failed") }]);
    expect(posted.map((v) => v.seq)).toEqual([clock.now() - 10, clock.now() - 9, clock.now()]);
  });

  it("on its first pass records finished views older than 5 minutes without posting them, and posts fresh ones", () => {
    const { clock, posted, pub } = publisher();
    pub.update([
      { view: view("done", "", "old"), finishedAt: clock.now() - 5 * 60_000 - 1 },
      { view: view("done", "", "fresh"), finishedAt: clock.now() - 60_000 },
    ]);
    expect(posted.map((v) => v.taskId)).toEqual(["fresh"]);
    pub.update([{ view: view("done", "", "old"), finishedAt: clock.now() - 5 * 60_000 - 1 }]);
    expect(posted).toHaveLength(1);
    // Later passes post an old finished view that is new to the publisher.
    pub.update([{ view: view("done", "", "later"), finishedAt: clock.now() - 10 * 60_000 }]);
    expect(posted.map((v) => v.taskId)).toEqual(["fresh", "later"]);
  });

  it("posts a view again after the backend refused it", async () => {
    const clock = manualClock();
    const posted: PhoneTaskView[] = [];
    let refuse = true;
    const pub = new ViewPublisher({
      ...clock,
      post: async (v) => {
        posted.push(v);
        if (refuse) throw new Error("502");
      },
    });
    pub.update([{ view: view("done") }]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    refuse = false;
    pub.update([{ view: view("done") }]);
    expect(posted).toHaveLength(2);
    expect(posted[1].seq).toBeGreaterThan(posted[0].seq);
  });
});
