// Dictation in the floating panel: the capsule's microphone, the wake word and the menu's microphone
// item, against a scripted core and a scripted microphone.
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import { IDLE_VIEW, type PanelState, type PanelView } from "../../lib/panel-protocol";
import type { CaptureOptions } from "../../lib/voice/capture";
import { PanelApp } from "./PanelApp";
import { sentIntents, tearDownPanelPage } from "./panel-test-page";

const microphone = vi.hoisted(() => ({ onFrame: null as CaptureOptions["onFrame"] | null, opened: 0, stopped: 0 }));
vi.mock("../../lib/voice/capture", async (original) => ({
  ...(await original<typeof import("../../lib/voice/capture")>()),
  captureMicrophone: async (options: CaptureOptions) => {
    microphone.opened += 1;
    microphone.onFrame = options.onFrame;
    return { stop: () => void (microphone.stopped += 1) };
  },
}));

const idle: PanelState = {
  taskViews: {},
  view: IDLE_VIEW,
  taskId: null,
  chatId: null,
  tasks: [],
  overview: { active: 0, attention: 0 },
  context: { appName: "LibreOffice Calc", windowTitle: "итоги.xlsx" },
  voice: { enabled: true, sampleRate: 16000 },
  blockedReason: null,
  update: null,
};
const asking: PanelView = {
  ...IDLE_VIEW,
  status: "waiting_answer",
  capsuleLabel: "Ждёт ответа",
  taskText: "Собери отчёт",
  question: { id: "q1", prompt: "За какой месяц?", options: ["Ноябрь", "Декабрь"], tooComplex: false, step: null },
};
const withQuestion: PanelState = { ...idle, taskViews: { c1: { taskId: "t1", view: asking } }, view: asking, taskId: "t1", chatId: "c1" };

describe("dictation in the floating panel", () => {
  let fake: FakeIpc;
  let uninstall: () => void;
  let wake = { enabled: false, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null };
  beforeEach(() => {
    microphone.onFrame = null;
    microphone.opened = microphone.stopped = 0;
    wake = { ...wake, enabled: false };
    fake = new FakeIpc("floating-panel")
      .reply("panel_launch_state", { boot: false })
      .reply("panel_popover_side", { side: "above", pinRight: true })
      .reply("panel_get_prefs", { showInCapture: false })
      .reply("panel_menu_close", null)
      .reply("panel_menu_open", null)
      .reply("panel_resize", null)
      .reply("panel_show", null)
      .reply("panel_hide", null)
      .reply("panel_set_activatable", null)
      .handle("context_snapshot", (args) => ({ trigger: args?.trigger, foreground: null }))
      .handle("wake_word_get_settings", () => wake)
      .handle("wake_word_get_status", () => ({
        state: wake.enabled ? "listening" : "disabled",
        message: null,
        deviceId: null,
        deviceName: null,
        lastScore: null,
      }))
      .handle("wake_word_set_settings", (args) => {
        wake = (args as { settings: typeof wake }).settings;
        return { state: wake.enabled ? "starting" : "disabled", message: null, deviceId: null, deviceName: null, lastScore: null };
      })
      .reply("wake_word_list_microphones", [])
      .reply("voice_start", null)
      .reply("voice_audio", null)
      .reply("voice_stop", null)
      .reply("voice_cancel", null);
    uninstall = installFakeIpc(fake);
  });
  afterEach(() => tearDownPanelPage(uninstall));

  const intents = () => sentIntents(fake);
  const service = (message: Record<string, unknown>) => act(() => fake.deliver("voice://message", message));
  const settle = async () => {
    for (let turn = 0; turn < 8; turn += 1) await act(async () => undefined);
  };
  const showPanel = async (state: PanelState) => {
    render(<PanelApp />);
    await waitFor(() => expect(fake.listenerCount("panel://state")).toBe(1));
    act(() => fake.deliver("panel://state", state));
  };
  const listeningTo = async () => {
    await waitFor(() => expect(fake.argsOf("voice_start")).toHaveLength(1));
    service({ type: "ready" });
    expect(await screen.findByText("Слушаю…")).toBeInTheDocument();
  };

  it("dictates a new task from the capsule: audio after ready, the phrase sent after a pause, a refusal kept, the receipt closes it", async () => {
    await showPanel(idle);
    fireEvent.click(await screen.findByRole("button", { name: "Надиктовать задачу" }));
    expect(await screen.findByTestId("voice")).toHaveTextContent("Новая задача");
    expect(screen.getByTestId("voice")).toHaveTextContent("LibreOffice Calc — итоги.xlsx");
    await waitFor(() => expect(microphone.onFrame).not.toBeNull());
    expect(screen.getByText("Подключаюсь…")).toBeInTheDocument();
    // A frame heard before the service is ready waits for it.
    microphone.onFrame?.(new Uint8Array([1, 0]).buffer, { peak: 0.3, rms: 0.1 });
    expect(fake.argsOf("voice_audio")).toHaveLength(0);
    await listeningTo();
    expect(fake.argsOf("voice_audio")).toEqual([{ chunk: "AQA=" }]);

    service({ type: "partial", text: "открой" });
    expect(screen.getByLabelText("Распознанный текст")).toHaveTextContent("«открой»");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    service({ type: "phrase", text: "Открой калькулятор" });
    act(() => vi.advanceTimersByTime(1199));
    expect(intents()).toHaveLength(0);
    act(() => vi.advanceTimersByTime(1));
    await settle();
    expect(intents()).toHaveLength(1);
    const sent = intents()[0];
    expect(sent).toMatchObject({ kind: "submit", chatId: null, text: "Открой калькулятор", source: "voice", context: { trigger: "submit" } });
    // The microphone goes quiet once the text is on its way.
    expect(fake.argsOf("voice_cancel")).toHaveLength(1);
    expect(microphone.stopped).toBe(1);
    expect(screen.getByRole("button", { name: "Отправляю…" })).toBeDisabled();

    act(() => fake.deliver("panel://receipt", { id: sent.id, status: "rejected", message: "Задач слишком много" }));
    expect(screen.getByText("Задач слишком много")).toBeInTheDocument();
    expect(screen.getByLabelText("Распознанный текст")).toHaveTextContent("«Открой калькулятор»");
    vi.useRealTimers();

    fireEvent.click(screen.getByRole("button", { name: "Отправить" }));
    await waitFor(() => expect(intents()).toHaveLength(2));
    expect(intents()[1]).toMatchObject({ kind: "submit", text: "Открой калькулятор", source: "voice" });
    expect(intents()[1].id).not.toBe(sent.id);
    act(() => fake.deliver("panel://receipt", { id: intents()[1].id, status: "accepted", chatId: "c7" }));
    expect(await screen.findByTestId("card-dialog")).toBeInTheDocument();
    expect(screen.queryByTestId("voice")).toBeNull();
  });

  it.each([
    ["the shown question gets the answer", "Ноябрь", { kind: "answer", chatId: "c1", questionId: "q1", answers: { "За какой месяц?": "Ноябрь" } }],
    [
      "«новая задача» leaves the question for a new task",
      "Новая  задача: сделай сводку",
      { kind: "submit", chatId: null, text: "сделай сводку", source: "voice" },
    ],
  ])("while a question waits, %s", async (_name, phrase, expected) => {
    await showPanel(withQuestion);
    fireEvent.click(await screen.findByRole("button", { name: "Надиктовать ответ" }));
    expect(await screen.findByTestId("voice-target")).toHaveTextContent("Ответ на вопрос: За какой месяц?");
    await listeningTo();
    service({ type: "phrase", text: phrase });
    fireEvent.click(screen.getByRole("button", { name: "Отправить ответ" }));
    await waitFor(() => expect(intents()).toHaveLength(1));
    expect(intents()[0]).toMatchObject(expected);
  });

  it("the two words alone send nothing and say so", async () => {
    await showPanel(idle);
    fireEvent.click(await screen.findByRole("button", { name: "Надиктовать задачу" }));
    await listeningTo();
    service({ type: "phrase", text: "Новая задача." });
    fireEvent.click(screen.getByRole("button", { name: "Отправить" }));
    expect(await screen.findByText("Ничего не услышала.")).toBeInTheDocument();
    await settle();
    expect(intents()).toHaveLength(0);
  });

  it("a refused start is shown and its failure goes to the main window's telemetry", async () => {
    fake.fail("voice_start", { code: "unauthorized", message: "Требуется вход в аккаунт", status: 401 });
    await showPanel(idle);
    fireEvent.click(await screen.findByRole("button", { name: "Надиктовать задачу" }));
    expect(await screen.findByText("Для голосового ввода войдите в аккаунт.")).toBeInTheDocument();
    await waitFor(() => expect(fake.emitted.filter((e) => e.event === "panel://telemetry")).toHaveLength(1));
    const [sent] = fake.emitted.filter((e) => e.event === "panel://telemetry");
    expect(sent.label).toBe("main");
    expect(sent.payload).toEqual({
      event: "voice_start_failed",
      properties: { reason: "service", stage: "connect", code: "unauthorized", surface: "panel", elapsed_ms: expect.any(Number) },
    });
    expect(microphone.stopped).toBe(microphone.opened); // the microphone is released
  });

  it("a recording that ended without a word closes the card by itself", async () => {
    await showPanel(idle);
    fireEvent.click(await screen.findByRole("button", { name: "Надиктовать задачу" }));
    await listeningTo();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fireEvent.click(screen.getByRole("button", { name: "Надиктовать задачу" })); // the capsule's microphone stops it
    expect(fake.argsOf("voice_stop")).toHaveLength(1);
    service({ type: "disconnected" });
    expect(screen.getByText("Запись остановлена")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1499));
    expect(screen.getByTestId("voice")).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByTestId("voice")).toBeNull();
    expect(intents()).toHaveLength(0);
  });

  it("the wake word shows the panel and dictates with the context of its moment, until the user hides the panel", async () => {
    await showPanel(idle);
    await waitFor(() => expect(fake.listenerCount("wake-word-detected")).toBe(1));
    act(() => fake.deliver("wake-word-detected", { score: 0.97, occurredAtMs: 5120, deviceId: "pulse:mic" }));
    await waitFor(() => expect(fake.argsOf("panel_show")).toHaveLength(1));
    expect(fake.argsOf("context_snapshot")).toEqual([{ trigger: "wake_word" }]);
    await listeningTo();
    service({ type: "phrase", text: "Посчитай сумму" });
    fireEvent.click(screen.getByRole("button", { name: "Отправить" }));
    await waitFor(() => expect(intents()).toHaveLength(1));
    expect(intents()[0]).toMatchObject({ kind: "submit", text: "Посчитай сумму", context: { trigger: "wake_word" } });
    expect(fake.argsOf("context_snapshot")).toHaveLength(1);

    act(() => fake.deliver("panel://receipt", { id: intents()[0].id, status: "accepted", chatId: "c2" }));
    act(() => fake.deliver("panel-menu://action", { kind: "hide" }));
    await waitFor(() => expect(fake.argsOf("panel_hide")).toHaveLength(1));
    act(() => fake.deliver("wake-word-detected", { score: 0.97, occurredAtMs: 9000, deviceId: "pulse:mic" }));
    await settle();
    expect(fake.argsOf("panel_show")).toHaveLength(1);
    expect(fake.argsOf("voice_start")).toHaveLength(1);
  });

  it("the menu's microphone item turns the wake word on and off, and the menu shows which", async () => {
    await showPanel(idle);
    const capsule = await screen.findByRole("button", { name: "Панель НИВОРЫ" });
    await waitFor(() => expect(screen.getByRole("button", { name: "Надиктовать задачу" })).toHaveClass("muted"));
    fireEvent.contextMenu(capsule);
    await waitFor(() => expect(fake.argsOf("panel_menu_open")).toHaveLength(1));
    expect(fake.argsOf("panel_menu_open")[0]).toMatchObject({ state: { micMuted: true } });

    act(() => fake.deliver("panel-menu://action", { kind: "mute" }));
    await waitFor(() => expect(fake.argsOf("wake_word_set_settings")).toHaveLength(1));
    expect(fake.argsOf("wake_word_set_settings")[0]).toEqual({
      settings: { enabled: true, deviceId: null, sensitivity: 50, logInferences: false, thresholdOverride: null },
    });
    await waitFor(() => expect(screen.getByRole("button", { name: "Надиктовать задачу" })).not.toHaveClass("muted"));
    fireEvent.contextMenu(capsule);
    await waitFor(() => expect(fake.argsOf("panel_menu_open")).toHaveLength(2));
    expect(fake.argsOf("panel_menu_open")[1]).toMatchObject({ state: { micMuted: false } });
  });
});
