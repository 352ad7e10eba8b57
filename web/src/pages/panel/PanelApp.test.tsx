import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import { IDLE_VIEW, type PanelState } from "../../lib/panel-protocol";
import { PanelApp } from "./PanelApp";
import { sentIntents, tearDownPanelPage } from "./panel-test-page";

const acting = { ...IDLE_VIEW, status: "acting" as const, capsuleLabel: "Работаю", taskText: "Собери отчёт", currentStage: "Читаю файл" };
const running: PanelState = {
  taskViews: { c1: { taskId: "t1", view: acting } },
  view: acting,
  taskId: "t1",
  chatId: "c1",
  tasks: [],
  overview: { active: 1, attention: 0 },
  context: null,
  voice: { enabled: false, sampleRate: 16000 },
  blockedReason: null,
  update: null,
};

describe("floating panel page", () => {
  let fake: FakeIpc;
  let uninstall: () => void;
  beforeEach(() => {
    fake = new FakeIpc("floating-panel")
      .reply("panel_launch_state", { boot: false })
      .reply("panel_popover_side", { side: "above", pinRight: true })
      .reply("panel_get_prefs", { showInCapture: false, positions: {} })
      .reply("panel_menu_close", null)
      .reply("panel_menu_open", { above: true, pinRight: true })
      .reply("panel_resize", null)
      .reply("panel_set_activatable", null)
      .reply("panel_boot_done", null)
      .reply("panel_show_main", null)
      .reply("panel_exit", null)
      .reply("context_snapshot", { trigger: "submit" });
    uninstall = installFakeIpc(fake);
  });
  afterEach(() => tearDownPanelPage(uninstall));

  const intents = () => sentIntents(fake);
  const openComposer = async () => {
    fireEvent.click(await screen.findByRole("button", { name: "Панель НИВОРЫ" }));
    return (await screen.findByRole("textbox", { name: "Текст задачи" })) as HTMLInputElement;
  };

  it("announces itself to the main window and draws the published task", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.emitted.some((e) => e.label === "main" && e.event === "panel://ready")).toBe(true));
    act(() => fake.deliver("panel://state", running));
    expect(await screen.findByText("Работаю")).toBeInTheDocument();
  });

  it("sends a typed request as an intent and clears it on the receipt", async () => {
    render(<PanelApp />);
    const capsule = await screen.findByRole("button", { name: "Панель НИВОРЫ" });
    fireEvent.click(capsule);
    const field = await screen.findByRole("textbox", { name: "Текст задачи" });
    fireEvent.change(field, { target: { value: "  Сравни два договора " } });
    fireEvent.submit(field.closest("form") as HTMLFormElement);
    await waitFor(() => expect(fake.emitted.some((e) => e.event === "panel://intent")).toBe(true));
    const intent = fake.emitted.find((e) => e.event === "panel://intent")?.payload as { kind: string; id: string; text: string; chatId: null };
    expect(intent).toMatchObject({ kind: "submit", text: "Сравни два договора", chatId: null, source: "text" });
    // A second send while the first waits for its receipt does nothing.
    fireEvent.submit(field.closest("form") as HTMLFormElement);
    expect(fake.emitted.filter((e) => e.event === "panel://intent")).toHaveLength(1);
    act(() => fake.deliver("panel://receipt", { id: intent.id, status: "accepted", chatId: "c9" }));
    await waitFor(() => expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe(""));
  });

  it("takes the launch decision and falls back to the main window when it was already decided", async () => {
    fake.fail("panel_boot_done", "запуск уже решён главным окном");
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://launch")).toBe(1));
    act(() => fake.deliver("panel://launch", { surface: "capsule" }));
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(1));
  });

  it("quits from the menu's exit item", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel-menu://action")).toBe(1));
    act(() => fake.deliver("panel-menu://action", { kind: "exit" }));
    await waitFor(() => expect(fake.argsOf("panel_exit")).toHaveLength(1));
  });

  it("opens the main window with its settings from the menu's settings item, and without them from open tasks", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel-menu://action")).toBe(1));
    act(() => fake.deliver("panel-menu://action", { kind: "settings" }));
    act(() => fake.deliver("panel-menu://action", { kind: "open-main" }));
    await waitFor(() => expect(fake.argsOf("panel_show_main")).toHaveLength(2));
    expect(intents()).toEqual([{ kind: "open-main", settings: "general" }, { kind: "open-main" }]);
  });

  it("asks before quitting while a task runs, and stops it when the user quits", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel-menu://action")).toBe(1));
    act(() => fake.deliver("panel://state", running));
    await screen.findByText("Работаю");
    act(() => fake.deliver("panel-menu://action", { kind: "exit" }));
    fireEvent.click(await screen.findByRole("button", { name: "Остаться" }));
    expect(fake.argsOf("panel_exit")).toHaveLength(0);
    act(() => fake.deliver("panel-menu://action", { kind: "exit" }));
    fireEvent.click(await screen.findByRole("button", { name: "Закрыть" }));
    await waitFor(() => expect(fake.argsOf("panel_exit")).toHaveLength(1));
    expect(intents()).toEqual([{ kind: "stop", chatId: "c1" }]);
  });

  it("fills the field from a suggestion for the foreground window and installs a ready update", async () => {
    render(<PanelApp />);
    const capsule = await screen.findByRole("button", { name: "Панель НИВОРЫ" });
    const idle: PanelState = { ...running, taskViews: {}, view: IDLE_VIEW, taskId: null, chatId: null, overview: { active: 0, attention: 0 } };
    act(() =>
      fake.deliver("panel://state", {
        ...idle,
        context: { appName: "LibreOffice Calc", windowTitle: "итоги.xlsx" },
        update: { version: "2.1.0", installing: false },
      }),
    );
    expect(await screen.findByTestId("update-dot")).toBeInTheDocument();
    fireEvent.click(capsule);
    expect(await screen.findByTestId("context-chip")).toHaveTextContent("итоги.xlsx");
    fireEvent.click(screen.getByRole("button", { name: "Найди дубли в таблице" }));
    expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe("Найди дубли в таблице");
    expect(screen.queryByRole("group", { name: "Примеры задач" })).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Установить" }));
    expect(fake.emitted.filter((e) => e.event === "panel://intent").map((e) => e.payload)).toEqual([{ kind: "install-update" }]);
    act(() => fake.deliver("panel://state", { ...idle, update: { version: "2.1.0", installing: true } }));
    expect(await screen.findByRole("button", { name: "Установить" })).toBeDisabled();
    // A task that starts hides the notice and the dot.
    act(() => fake.deliver("panel://state", { ...running, update: { version: "2.1.0", installing: false } }));
    await waitFor(() => expect(screen.queryByTestId("update-notice")).toBeNull());
    expect(screen.queryByTestId("update-dot")).toBeNull();
  });

  it("marks a send without receipt after 5 s, keeps the text and retries with the same id", async () => {
    render(<PanelApp />);
    const field = await openComposer();
    fireEvent.change(field, { target: { value: "Разбери почту" } });
    // The page's receipt timer starts under fake time; the send itself only waits for promises.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.submit(field.closest("form") as HTMLFormElement);
    for (let turn = 0; turn < 5 && intents().length === 0; turn += 1) await act(async () => undefined);
    expect(intents()).toHaveLength(1);
    const first = intents()[0];

    act(() => vi.advanceTimersByTime(4999));
    expect(screen.queryByText("Главное окно не ответило. Попробуйте ещё раз.")).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByText("Главное окно не ответило. Попробуйте ещё раз.")).toBeInTheDocument();
    vi.useRealTimers();
    expect(field.value).toBe("Разбери почту");

    fireEvent.click(screen.getByRole("button", { name: "Отправить ещё раз" }));
    await waitFor(() => expect(intents()).toHaveLength(2));
    expect(intents()[1]).toEqual(first);
    // A receipt for the old id counts as the answer to the retry.
    act(() => fake.deliver("panel://receipt", { id: first.id, status: "accepted", chatId: "c5" }));
    await waitFor(() => expect(field.value).toBe(""));

    // A changed text is a new message, with an id of its own.
    fireEvent.change(field, { target: { value: "Другое" } });
    fireEvent.submit(field.closest("form") as HTMLFormElement);
    await waitFor(() => expect(intents()).toHaveLength(3));
    expect(intents()[2].id).not.toBe(first.id);
  });

  it("puts a rejected answer into the empty composer of the task it was meant for", async () => {
    const question = {
      ...IDLE_VIEW,
      status: "waiting_answer" as const,
      capsuleLabel: "Жду ответа",
      taskText: "Собери отчёт",
      question: { id: "q1", prompt: "За какой месяц?", options: ["Май", "Июнь"], tooComplex: false, step: { index: 2, total: 3 } },
    };
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", { ...running, taskViews: { c1: { taskId: "t1", view: question } }, view: question }));
    expect(await screen.findByText(/2 из 3/)).toBeInTheDocument();
    fireEvent.change(screen.getByRole("textbox", { name: "Ответ" }), { target: { value: "За июль" } });
    fireEvent.submit(screen.getByRole("textbox", { name: "Ответ" }).closest("form") as HTMLFormElement);
    await waitFor(() => expect(intents()).toHaveLength(1));
    const answer = intents()[0];
    expect(answer).toMatchObject({ kind: "answer", chatId: "c1", questionId: "q1", answers: { "За какой месяц?": "За июль" } });
    act(() => fake.deliver("panel://receipt", { id: answer.id, status: "rejected", message: "Вопрос уже закрыт." }));
    expect(await screen.findByText("Передала в задачу: Вопрос уже закрыт.")).toBeInTheDocument();
    expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe("За июль");
  });

  it("keeps a composer draft per task across switches and mode changes, but not across a reload", async () => {
    const second = { ...acting, taskText: "Разбери почту", capsuleLabel: "Разбираю почту" };
    const published: PanelState = {
      ...running,
      taskViews: { c1: { taskId: "t1", view: acting }, c2: { taskId: "t2", view: second } },
      view: IDLE_VIEW,
      chatId: null,
      taskId: null,
      tasks: [
        { chatId: "c1", taskId: "t1", title: "Собери отчёт", status: "running", stage: "Читаю файл", needsAttention: false },
        { chatId: "c2", taskId: "t2", title: "Разбери почту", status: "running", stage: "", needsAttention: false },
      ],
      overview: { active: 2, attention: 0 },
    };
    const page = render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", published));
    const field = await openComposer();
    const selector = screen.getByRole("combobox", { name: "Выбор задачи" });
    const choose = async (chatId: string) => {
      fireEvent.change(selector, { target: { value: chatId } });
      await waitFor(() => expect((selector as HTMLSelectElement).value).toBe(chatId));
    };
    fireEvent.change(field, { target: { value: "Новая мысль" } });
    await choose("c1");
    expect(field.value).toBe("");
    fireEvent.change(field, { target: { value: "Добавь итоги" } });
    await choose("c2");
    expect(field.value).toBe("");
    await choose("c1");
    expect(field.value).toBe("Добавь итоги");
    await choose("");
    expect(field.value).toBe("Новая мысль");

    fireEvent.click(screen.getByRole("button", { name: "Свернуть панель" }));
    await waitFor(() => expect(screen.queryByRole("textbox", { name: "Текст задачи" })).toBeNull());
    expect((await openComposer()).value).toBe("Новая мысль");

    page.unmount();
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", published));
    expect((await openComposer()).value).toBe("");
  });

  it("keeps an answer draft per question while the panel shows another task", async () => {
    const asking = (id: string, prompt: string) => ({
      ...IDLE_VIEW,
      status: "waiting_answer" as const,
      capsuleLabel: "Жду ответа",
      taskText: "Задача",
      question: { id, prompt, options: [], tooComplex: false, step: null },
    });
    const first = asking("q1", "За какой месяц?");
    const other = asking("q2", "Куда сохранить?");
    const focused = (chatId: string, view: typeof first): PanelState => ({
      ...running,
      taskViews: { c1: { taskId: "t1", view: first }, c2: { taskId: "t2", view: other } },
      view,
      chatId,
      taskId: chatId === "c1" ? "t1" : "t2",
    });
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", focused("c1", first)));
    await screen.findByText("За какой месяц?");
    fireEvent.change(screen.getByRole("textbox", { name: "Ответ" }), { target: { value: "За июль" } });

    act(() => fake.deliver("panel://state", focused("c2", other)));
    await screen.findByText("Куда сохранить?");
    const answer = screen.getByRole("textbox", { name: "Ответ" }) as HTMLInputElement;
    expect(answer.value).toBe("");
    fireEvent.change(answer, { target: { value: "В документы" } });

    act(() => fake.deliver("panel://state", focused("c1", first)));
    await screen.findByText("За какой месяц?");
    expect((screen.getByRole("textbox", { name: "Ответ" }) as HTMLInputElement).value).toBe("За июль");
    act(() => fake.deliver("panel://state", focused("c2", other)));
    await screen.findByText("Куда сохранить?");
    expect((screen.getByRole("textbox", { name: "Ответ" }) as HTMLInputElement).value).toBe("В документы");
  });

  it("carries a rejected answer to the task shown when it was sent, not to the one shown now", async () => {
    const question = {
      ...IDLE_VIEW,
      status: "waiting_answer" as const,
      capsuleLabel: "Жду ответа",
      taskText: "Собери отчёт",
      question: { id: "q1", prompt: "За какой месяц?", options: [], tooComplex: false, step: null },
    };
    const second = { ...acting, taskText: "Разбери почту", capsuleLabel: "Разбираю почту" };
    const base: PanelState = {
      ...running,
      taskViews: { c1: { taskId: "t1", view: question }, c2: { taskId: "t2", view: second } },
      view: question,
      chatId: "c1",
      taskId: "t1",
    };
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", base));
    const answerField = await screen.findByRole("textbox", { name: "Ответ" });
    fireEvent.change(answerField, { target: { value: "За июль" } });
    fireEvent.submit(answerField.closest("form") as HTMLFormElement);
    await waitFor(() => expect(intents()).toHaveLength(1));
    // The main window moves its focus to the other task before it answers.
    act(() => fake.deliver("panel://state", { ...base, view: second, chatId: "c2", taskId: "t2" }));
    await screen.findByText("Разбери почту");
    act(() => fake.deliver("panel://receipt", { id: intents()[0].id, status: "rejected", message: "Вопрос уже закрыт." }));
    expect(await screen.findByText("Передала в задачу: Вопрос уже закрыт.")).toBeInTheDocument();
    expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe("");
    // Back on the first task, with its question gone, the answer waits in its composer.
    const first = { ...acting };
    act(() => fake.deliver("panel://state", { ...base, taskViews: { ...base.taskViews, c1: { taskId: "t1", view: first } }, view: first }));
    await screen.findByText("Собери отчёт");
    expect((screen.getByRole("textbox", { name: "Текст задачи" }) as HTMLInputElement).value).toBe("За июль");
  });

  it("puts a finished task away on collapse and offers a new task", async () => {
    const done = { ...IDLE_VIEW, status: "done" as const, capsuleLabel: "Готово", taskText: "Собери отчёт", result: { summary: "Отчёт готов", canUndo: true } };
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() =>
      fake.deliver("panel://state", { ...running, taskViews: { c1: { taskId: "t1", view: done } }, view: done, overview: { active: 0, attention: 0 } }),
    );
    // A result opens the card by itself.
    expect(await screen.findByText("Отчёт готов")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Отменить изменения" }));
    expect(intents()).toEqual([{ kind: "undo", chatId: "c1" }]);
    fireEvent.click(screen.getByRole("button", { name: "Свернуть панель" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "Панель НИВОРЫ" })).toHaveAttribute("data-status", "idle"));
    // The same state again keeps it put away; the composer now starts a new task.
    act(() =>
      fake.deliver("panel://state", { ...running, taskViews: { c1: { taskId: "t1", view: done } }, view: done, overview: { active: 0, attention: 0 } }),
    );
    await openComposer();
    expect(screen.getByTestId("route-chip")).toHaveTextContent("Новая задача");
  });

  it("routes the composer through the task selector and links the task that waits", async () => {
    const waiting = { ...IDLE_VIEW, status: "waiting_consequence" as const, capsuleLabel: "Жду разрешения", taskText: "Удали старые файлы" };
    const published: PanelState = {
      ...running,
      taskViews: { c1: { taskId: "t1", view: acting }, c2: { taskId: "t2", view: waiting } },
      view: IDLE_VIEW,
      chatId: null,
      taskId: null,
      tasks: [
        { chatId: "c1", taskId: "t1", title: "Собери отчёт", status: "running", stage: "Читаю файл", needsAttention: false },
        { chatId: "c2", taskId: "t2", title: "Удали старые файлы", status: "waiting_permission", stage: "", needsAttention: true },
      ],
      overview: { active: 2, attention: 1 },
    };
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", published));
    // Idle with a task waiting: the warning dot.
    expect(await screen.findByTestId("indicator")).toHaveAttribute("data-indicator", "warning");
    await openComposer();
    expect(screen.getByTestId("route-chip")).toHaveTextContent("Новая задача");
    const selector = screen.getByRole("combobox", { name: "Выбор задачи" }) as HTMLSelectElement;
    expect([...selector.options].map((option) => option.textContent)).toEqual(["Новая задача", "Ждёт разрешения · Удали старые файлы", "Идёт · Собери отчёт"]);
    fireEvent.change(selector, { target: { value: "c1" } });
    await waitFor(() => expect(screen.getByTestId("route-chip")).toHaveTextContent("В задачу: Собери отчёт"));
    fireEvent.click(screen.getByTestId("attention-link"));
    await waitFor(() => expect(selector.value).toBe("c2"));
    expect(screen.queryByTestId("attention-link")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Новая задача" }));
    await waitFor(() => expect(screen.getByTestId("route-chip")).toHaveTextContent("Новая задача"));
  });

  it("shows a finished task's Markdown summary as plain words", async () => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    const done = {
      ...IDLE_VIEW,
      status: "done" as const,
      capsuleLabel: "Готово",
      taskText: "Собери отчёт",
      result: { summary: "**Отчёт** в `итог.xlsx`", canUndo: false },
    };
    act(() => fake.deliver("panel://state", { ...running, taskViews: { c1: { taskId: "t1", view: done } }, view: done }));
    expect(await screen.findByText("Отчёт в итог.xlsx")).toBeInTheDocument();
  });

  it("names the wake phrase in the first-use tip only while the wake word listens", async () => {
    const tipText = async () => (await screen.findByTestId("tip")).textContent ?? "";
    // No wake word in this build (its model is not there): the tip asks for a click.
    fake.reply("wake_word_get_settings", { enabled: true }).reply("wake_word_get_status", { state: "error" });
    const off = render(<PanelApp />);
    await waitFor(() => expect(fake.calls.some((c) => c.cmd === "wake_word_get_status")).toBe(true));
    expect(await tipText()).not.toContain("«НИВОРА»");
    expect(await tipText()).toContain("Нажмите на панель и напишите задачу.");
    off.unmount();
    fake.reply("wake_word_get_status", { state: "listening" });
    render(<PanelApp />);
    await waitFor(async () => expect(await tipText()).toContain("Скажите «НИВОРА» и задачу"));
    act(() => fake.deliver("wake-word-status", { state: "error" }));
    await waitFor(async () => expect(await tipText()).not.toContain("«НИВОРА»"));
  });

  it("shows the first-use tip until it is dismissed and remembers that", async () => {
    const first = render(<PanelApp />);
    fireEvent.click(await screen.findByRole("button", { name: "Понятно" }));
    expect(screen.queryByTestId("tip")).toBeNull();
    expect(Number.isNaN(Date.parse(window.localStorage.getItem("nivora-panel-tip-seen") ?? ""))).toBe(false);
    first.unmount();
    render(<PanelApp />);
    await screen.findByRole("button", { name: "Панель НИВОРЫ" });
    expect(screen.queryByTestId("tip")).toBeNull();
  });
});
