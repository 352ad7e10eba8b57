// The engine as the main window holds it: the task runner with the settings of the moment (home, work folder, configuration).
import { defaultConfig, type RemoteConfig } from "../lib/backend/remote-config";
import { newId } from "../lib/ids";
import type { TaskEngine } from "./task-engine";
import { advisoryHooks } from "./advisory/hooks";
import { rememberBridgeApps } from "./registry/groups";
import type { OfficeAvailability } from "./registry/registry";
import { withPersonalHooks } from "./personal/hooks";
import { TaskRunner, type TaskRunnerDependencies, type TaskStartOptions } from "./runner/runner";
import type { AgentTask, Amendment, DesktopContext, MemoryAccess, ModelMode, PersonalStores, RunOptions } from "./types";

/** What the chat surface gives to start a task; the rest comes from the engine's settings. */
export interface TaskRequest extends Partial<Omit<TaskStartOptions, "chatId" | "request" | "mode">> {
  chatId: string;
  request: string;
  /** How the model is reached; the account's remote configuration decides when absent. */
  mode?: ModelMode;
}

/** The model mode of a signed-in user under the remote configuration. */
export function modelModeFor(config: RemoteConfig): ModelMode {
  const model = config.model ?? {};
  const router = (model as { router?: { enabled?: unknown } }).router;
  const explicit = typeof (model as { model?: unknown }).model === "string" ? (model as { model: string }).model : undefined;
  return {
    kind: "saas",
    ...(config.limits?.maxOutputTokens !== undefined ? { maxOutputTokens: config.limits.maxOutputTokens } : {}),
    ...(explicit ? { model: explicit } : {}),
    autoRouting: router?.enabled === true,
  };
}

/** The run switches the remote configuration gives every task. */
function configSwitches(config: RemoteConfig): Partial<RunOptions> {
  const model = (config.model ?? {}) as Record<string, { enabled?: unknown; scope?: unknown; tier?: unknown } | undefined>;
  const on = (key: string) => model[key]?.enabled === true;
  const scope = model.checker?.scope;
  const tier = model.complex?.tier;
  return {
    triageEnabled: on("triage"),
    plannerEnabled: on("planner"),
    checkerEnabled: on("checker"),
    checkerScope: scope === "all" ? "all" : "complex",
    complexTier: tier === "max" ? "max" : "plus",
    features: config.features,
    ...(typeof config.integrations === "object" && config.integrations !== null ? { integrations: config.integrations as Record<string, unknown> } : {}),
  };
}

export class Engine implements TaskEngine {
  readonly runner: TaskRunner;
  private homePath: string | undefined;
  private defaultWorkFolder: string | undefined;
  private config: RemoteConfig = defaultConfig();
  private readonly dependencies: TaskRunnerDependencies;
  private paying = false;
  private stores: PersonalStores | undefined;
  private memory: (() => MemoryAccess["store"] | null) | undefined;

  constructor(dependencies: TaskRunnerDependencies = {}) {
    // The advisory stages (triage, planning, checks, guards) ride on the loop unless the caller brings its own.
    this.dependencies = { hooks: withPersonalHooks(advisoryHooks({ paymentInProgress: () => this.paying })), ...dependencies };
    this.runner = new TaskRunner(this.dependencies);
  }

  /** The core's operating system (`backend_info.os`); tasks started afterwards use its screen and Office features. */
  setOs(os: string): void {
    this.dependencies.os = os;
  }

  /** The office applications the core can run (`office_apps_status`); tasks started afterwards are offered their tools. */
  setOfficeApps(office: OfficeAvailability): void {
    this.dependencies.office = office;
    rememberBridgeApps(office);
  }

  /** While the user pays, every task's browser and screen tools are refused. */
  setPaymentInProgress(active: boolean): void {
    this.paying = active;
  }

  chatBusy(chatId: string): boolean {
    return this.runner.hasTask(chatId);
  }

  subscribe(listener: () => void): () => void {
    return this.runner.subscribe(listener);
  }

  setHomePath(path: string): void {
    this.homePath = path;
  }

  setDefaultWorkFolder(path: string): void {
    this.defaultWorkFolder = path;
  }

  /** The remote configuration of the signed-in account (model mode, switches, features). */
  setConfig(config: RemoteConfig): void {
    this.config = config;
  }

  /** The personal stores the screens hold; the section tools write through the same objects. */
  setPersonalStores(stores: PersonalStores, memory: () => MemoryAccess["store"] | null): void {
    this.stores = stores;
    this.memory = memory;
  }

  get defaultWorkspace(): string | undefined {
    return this.defaultWorkFolder;
  }

  /** Starts a task in a chat; resolves with its final record (a queued task resolves when it has run). */
  startTask(request: TaskRequest): Promise<AgentTask> {
    const memory = this.memory?.() ?? null;
    const channel = request.remote?.channel === "app" ? "app" : request.remote !== undefined ? "bot" : "pc";
    const options: TaskStartOptions = {
      assistantMessageId: newId(),
      ...configSwitches(this.config),
      ...(this.homePath === undefined ? {} : { homePath: this.homePath }),
      ...(this.stores === undefined ? {} : { stores: this.stores }),
      ...(memory === null ? {} : { memory: { store: memory, channel, chatId: request.chatId, allowDevice: request.remote === undefined } }),
      ...request,
      mode: request.mode ?? modelModeFor(this.config),
    };
    return this.runner.start(options);
  }

  stop(chatId: string): void {
    this.runner.stop(chatId);
  }

  /** A later message of the user to the chat's running or queued task. */
  amend(
    chatId: string,
    text: string,
    options: { id?: string; source?: string; desktopContext?: DesktopContext; taskId?: string } = {},
  ): ReturnType<TaskRunner["amend"]> {
    const amendment: Amendment = {
      id: options.id ?? newId(),
      text,
      source: options.source ?? "chat",
      ...(options.desktopContext ? { desktopContext: options.desktopContext } : {}),
    };
    return this.runner.amend(chatId, amendment, options.taskId);
  }
}
