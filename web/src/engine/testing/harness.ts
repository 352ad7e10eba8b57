// A test harness of the engine: the fake command layer with the scripted model, core tools over an in-memory folder, and a session store.
import { FakeIpc, installFakeIpc } from "../../lib/fake-ipc";
import type { TaskStartOptions } from "../runner/runner";
import type { SessionStore } from "../types";
import { ScriptedModel, type ScriptStep } from "./scripted-model";

export interface ToolRequestRecord {
  name: string;
  args: Record<string, unknown>;
  workspace_guard: string | null;
  call_id: string;
  task_id: string | null;
  browser_session_id: string | null;
}

type CoreTool = (request: ToolRequestRecord) => unknown | Promise<unknown>;

/** An in-memory stand-in of the core's file tools and command, enough for the engine's journeys. */
export class FakeCore {
  readonly files = new Map<string, string>();
  readonly requests: ToolRequestRecord[] = [];
  readonly cancelled: string[] = [];
  readonly tools = new Map<string, CoreTool>();
  private readonly cancels = new Map<string, () => void>();

  constructor() {
    this.tools.set("write_file", (request) => {
      const path = String(request.args.path);
      this.files.set(path, String(request.args.content));
      return { ok: true, data: { path }, artifacts: [{ path, name: path.split("/").pop(), kind: "file" }] };
    });
    this.tools.set("read_file", (request) => {
      const path = String(request.args.path);
      const text = this.files.get(path);
      return text === undefined ? { ok: false, error: `Не найдено: ${path}`, code: "not_found" } : { ok: true, data: { content: text } };
    });
    this.tools.set("file_info", (request) => {
      const path = String(request.args.path);
      return this.files.has(path)
        ? { ok: true, data: { path, type: "file", executable: false, modified: new Date().toISOString() } }
        : { ok: false, error: `Не найдено: ${path}`, code: "not_found" };
    });
    this.tools.set("list_directory", (request) => ({ ok: true, data: { path: request.args.path, entries: [] } }));
    this.tools.set("get_system_info", () => ({ ok: true, data: { home_directory: "/home/user" } }));
  }

  /** A tool that waits until the core is told to cancel its call, then answers with the core's stop reply. */
  hangUntilCancelled(name: string): void {
    this.tools.set(
      name,
      (request) =>
        new Promise((resolve) => {
          this.cancels.set(request.call_id, () =>
            resolve({ ok: false, error: "Выполнение остановлено пользователем; ожидание результата прервано", code: "stopped" }),
          );
        }),
    );
  }

  cancel(callId: string): void {
    this.cancelled.push(callId);
    this.cancels.get(callId)?.();
  }

  async execute(request: ToolRequestRecord): Promise<unknown> {
    this.requests.push(structuredClone(request));
    const tool = this.tools.get(request.name);
    if (tool === undefined) return { ok: false, error: `Неизвестный tool: ${request.name}`, code: "unknown_tool" };
    return tool(request);
  }

  /** The requests of one tool, in order. */
  calls(name: string): ToolRequestRecord[] {
    return this.requests.filter((request) => request.name === name);
  }
}

export class MemorySessions implements SessionStore {
  readonly logs = new Map<string, string>();
  async load(chatId: string): Promise<string | null> {
    return this.logs.get(chatId) ?? null;
  }
  async append(chatId: string, lines: string): Promise<void> {
    this.logs.set(chatId, (this.logs.get(chatId) ?? "") + lines);
  }
  async write(chatId: string, content: string): Promise<void> {
    this.logs.set(chatId, content);
  }
}

export interface Harness {
  fake: FakeIpc;
  model: ScriptedModel;
  core: FakeCore;
  sessions: MemorySessions;
  dispose(): void;
}

/** Installs the fake command layer with a scripted model and a fake core; `dispose` removes it. */
export function harness(steps: ScriptStep[]): Harness {
  const fake = new FakeIpc();
  const remove = installFakeIpc(fake);
  const core = new FakeCore();
  const model = new ScriptedModel(steps).install(fake, (callId) => core.cancel(callId));
  fake.handle("execute_tool", (args) => core.execute(args?.request as ToolRequestRecord));
  fake.reply("save_task_log", "/data/logs/task.json");
  for (const name of [
    "lifecycle_task_started",
    "lifecycle_task_progress",
    "lifecycle_task_finished",
    "trace_note",
    "set_control_overlay",
    "move_agent_cursor",
  ] as const) {
    fake.reply(name, null);
  }
  return { fake, model, core, sessions: new MemorySessions(), dispose: remove };
}

/** The start options of a test task in a chat: the backend mode and a chat without older messages. */
export function taskOptions(chatId: string, request: string, extra: Partial<TaskStartOptions> = {}): TaskStartOptions {
  return {
    chatId,
    assistantMessageId: `m-${chatId}`,
    request,
    mode: { kind: "saas", maxOutputTokens: 4096, autoRouting: true },
    legacyHistory: { unlogged: () => ({ messages: [], anyKnown: false, lastTaskId: null }) },
    ...extra,
  };
}
