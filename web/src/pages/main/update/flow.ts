// The main window's update flow: takes the outcome of the last install, checks for an update on a
// schedule, lets the core download and stage it, decides whether it installs now, at exit or only when
// the user asks, and tells the core whether a quit may install it.
//
// Automatic install off (the default) is manual mode: the same check and download by the core, under
// time limits, and the update then waits for the user's install; nothing installs at start or at exit.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { explainError } from "../../../lib/backend/explain";
import { isBackendError } from "../../../lib/backend/errors";
import { errorText, invoke, isDesktop } from "../../../lib/ipc";
import { readStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import {
  autoUpdateInstallNow,
  autoUpdatePrepare,
  autoUpdateTakeOutcome,
  lifecycleExitIntent,
  traceFailure,
  traceUiNote,
  type DownloadEvent,
} from "../../../lib/wrappers";
import { updateErrorClass, updateErrorCode } from "./errors";

export type UpdatePhase =
  | { phase: "checking" }
  | { phase: "idle" }
  | { phase: "downloading"; version: string; progress: number | null }
  | { phase: "ready"; version: string }
  | { phase: "installing"; version: string }
  | { phase: "error"; version?: string; text: string }
  | { phase: "unsupported" };

export type UpdateDecision = "off" | "wait" | "manual_only" | "on_exit" | "install_now";
export type InstallReason = "startup" | "manual";
type FailedStage = "check" | "download" | "install";

/** The first check waits this long after the start, once the configuration is known. */
export const FIRST_CHECK_MS = 1500;
/** A check at this time after the start even when the configuration never came. */
export const FALLBACK_CHECK_MS = 10_000;
export const CHECK_EVERY_MS = 1_800_000;
/** An update staged this soon after the launch, before any work, installs at once. */
export const INSTALL_AT_ONCE_MS = 300_000;
/** Manual mode: a check that has not found an update (or that none exists) by then has failed. */
export const MANUAL_CHECK_LIMIT_MS = 30_000;
/** Manual mode: a download that has not ended by then has failed. */
export const MANUAL_DOWNLOAD_LIMIT_MS = 1_800_000;

/** The facts the decision rests on. */
export interface UpdateFacts {
  enabled: boolean;
  stagedVersion: string | null;
  failedVersion: string | null;
  busy: boolean;
  workStarted: boolean;
  sinceLaunchMs: number;
}

/** What to do with a staged update, decided again after every change. */
export function decideUpdate(facts: UpdateFacts): UpdateDecision {
  if (!facts.enabled) return "off";
  if (facts.stagedVersion === null) return "wait";
  if (facts.stagedVersion === facts.failedVersion) return "manual_only";
  if (facts.busy) return "on_exit";
  if (!facts.workStarted && facts.sinceLaunchMs <= INSTALL_AT_ONCE_MS) return "install_now";
  return "on_exit";
}

/** Whether a quit may install the staged update: automatic mode, the user idle, not a version that failed before. */
export function exitInstallAllowed(facts: UpdateFacts): boolean {
  return facts.enabled && !facts.busy && !(facts.stagedVersion !== null && facts.stagedVersion === facts.failedVersion);
}

/** The download's percentage: none without a total, never above 100. */
export function downloadProgress(downloaded: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.min(100, Math.round((downloaded / total) * 100));
}

/**
 * A time limit raced against a call that cannot be stopped: `expired` rejects with the limit's text and
 * the time-out code when the limit passes; the limit can be moved while the call runs.
 */
class Deadline {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private reject: (reason: { message: string; errorCode: "timeout" }) => void = () => undefined;
  passed = false;
  readonly expired = new Promise<never>((_resolve, reject) => {
    this.reject = reject;
  });

  arm(ms: number, text: string): void {
    this.clear();
    this.timer = setTimeout(() => {
      this.passed = true;
      this.reject({ message: text, errorCode: "timeout" });
    }, ms);
  }

  clear(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }
}

export interface UpdateFlowDeps {
  track: (event: string, props?: Record<string, unknown>) => void;
  /** Sends the queued telemetry events (before an install, which ends the process). */
  flush?: () => Promise<void>;
  now?: () => number;
  /** Inside the desktop shell; outside it the flow only says it is unsupported. */
  desktop?: boolean;
}

/** What the page draws from the flow. */
export interface UpdateSnapshot {
  state: UpdatePhase;
  /** Shown in banners: automatic mode, a quit may install, and the update is ready. */
  installsOnExit: boolean;
}

export class UpdateFlow {
  private phase: UpdatePhase = { phase: "idle" };
  private shown: UpdateSnapshot = { state: this.phase, installsOnExit: false };
  private readonly listeners = new Set<() => void>();
  private readonly now: () => number;
  private readonly desktop: boolean;
  private readonly startedAt: number;
  /** Automatic install on; null while the configuration is not known. */
  private enabled: boolean | null = null;
  private staged: string | null = null;
  private failedVersion: string | null = readStored(STORAGE_KEYS.autoUpdateFailed);
  private busy = false;
  private workStarted = false;
  private checking = false;
  private started = false;
  /** The exit policy the core was last told; null when unknown (never told, or the telling failed). */
  private toldExit: boolean | null = null;
  private readonly recordedFailures = new Set<string>();
  private readonly timers: ReturnType<typeof setTimeout>[] = [];
  private interval: ReturnType<typeof setInterval> | undefined;
  private readonly onOnline = () => void this.check();

  constructor(private readonly deps: UpdateFlowDeps) {
    this.now = deps.now ?? Date.now;
    this.desktop = deps.desktop ?? isDesktop();
    this.startedAt = this.now();
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  snapshot = (): UpdateSnapshot => this.shown;

  /** Starts the schedule: the outcome of the last install first, then the fallback check, the half-hourly one and going online. */
  start(): void {
    if (this.started) return;
    this.started = true;
    if (!this.desktop) {
      this.set({ phase: "unsupported" });
      return;
    }
    void this.takeOutcome();
    this.timers.push(setTimeout(() => void this.check(), Math.max(0, this.startedAt + FALLBACK_CHECK_MS - this.now())));
    this.interval = setInterval(() => void this.check(), CHECK_EVERY_MS);
    window.addEventListener("online", this.onOnline);
    // The configuration may have come before the start.
    if (this.enabled !== null) this.scheduleFirstCheck();
  }

  stop(): void {
    this.timers.forEach((timer) => clearTimeout(timer));
    this.timers.length = 0;
    clearInterval(this.interval);
    window.removeEventListener("online", this.onOnline);
    this.started = false;
  }

  /** The configuration's automatic-install flag, each time the configuration is read. */
  setEnabled(enabled: boolean): void {
    const before = this.enabled;
    if (before === enabled) return;
    this.enabled = enabled;
    if (!this.started || !this.desktop) return;
    if (before === null) this.scheduleFirstCheck();
    else if (enabled) void this.check();
    this.decide();
  }

  /** What the user is doing: busy with work, or typing; either means work has started. */
  reportActivity({ busy, typing }: { busy: boolean; typing: boolean }): void {
    const started = this.workStarted || busy || typing;
    if (busy === this.busy && started === this.workStarted) return;
    this.busy = busy;
    this.workStarted = started;
    this.decide();
  }

  /** One check, unless one runs or an update is already held. */
  async check(): Promise<void> {
    if (!this.desktop || this.checking || this.staged !== null || this.phase.phase === "installing") return;
    // Without the flag (or before the configuration is known) the update is only offered.
    const manual = this.enabled !== true;
    this.checking = true;
    this.set({ phase: "checking" });
    let version: string | null = null;
    let total: number | null = null;
    let downloaded = 0;
    // Past a limit the core's call still runs: its progress is no longer shown, and no new check
    // starts until it has ended.
    let overdue = false;
    const deadline = manual ? new Deadline() : null;
    deadline?.arm(MANUAL_CHECK_LIMIT_MS, `update check timed out after ${MANUAL_CHECK_LIMIT_MS} ms`);
    const onEvent = (message: DownloadEvent) => {
      if (overdue) return;
      if (message.event === "Started") {
        if (version === null) deadline?.arm(MANUAL_DOWNLOAD_LIMIT_MS, `update download timed out after ${MANUAL_DOWNLOAD_LIMIT_MS / 60_000} minutes`);
        version = message.data.version;
        total = typeof message.data.contentLength === "number" ? message.data.contentLength : null;
        downloaded = 0;
      } else if (message.event === "Progress") {
        downloaded += message.data.chunkLength;
      } else {
        return;
      }
      if (version === null) return;
      const progress = downloadProgress(downloaded, total);
      const current = this.phase;
      if (current.phase !== "downloading" || current.version !== version || current.progress !== progress)
        this.set({ phase: "downloading", version, progress });
    };
    const call = autoUpdatePrepare(onEvent);
    try {
      const prepared = await (deadline === null ? call : Promise.race([call, deadline.expired]));
      if (prepared === null) {
        this.set({ phase: "idle" });
      } else {
        this.staged = prepared.version;
        if (!manual) this.deps.track("update_background_downloaded", { version: prepared.version, from: prepared.currentVersion });
        this.set({ phase: "ready", version: prepared.version });
      }
    } catch (error) {
      overdue = deadline?.passed === true;
      const stage = version === null ? "check" : "download";
      const code = overdue ? "timeout" : updateErrorCode(error);
      if (code === "update_managed" && isBackendError(error)) {
        // A copy the system's packages installed is updated by them: that is its status, not a failure.
        this.set({ phase: "error", text: error.message });
        return;
      }
      traceUiNote(`Обновление не удалось: ${errorText(error)}`);
      // The page's own time limit is a time-out; the core's failure carries its kind.
      this.recordFailure(stage, version, code, "background");
      this.set({ phase: "error", ...(version === null ? {} : { version }), text: await this.errorTextFor(stage, error) });
    } finally {
      deadline?.clear();
      if (overdue) {
        // Its late reply is dropped: an update it staged in the core comes back at the next check.
        void call.catch(() => undefined).finally(() => (this.checking = false));
      } else {
        this.checking = false;
      }
    }
    this.decide();
  }

  /** The user's install, from a banner, the about page or the panel. */
  installUpdate(): void {
    const version = this.staged;
    if (version === null || this.phase.phase === "installing") return;
    this.deps.track("update_prompt_shown", { version, action: "install" });
    void this.installNow("manual");
  }

  /**
   * Installs the staged update; the process restarts on success, so only failures come back. In
   * manual mode only the user's install ("manual") reaches it.
   */
  async installNow(reason: InstallReason): Promise<void> {
    const version = this.staged;
    if (version === null || this.phase.phase === "installing") return;
    this.set({ phase: "installing", version });
    // The install ends this process: what was recorded goes first.
    await this.deps.flush?.();
    // A manual download is installed by the user's choice alone: the quit for the installer is
    // announced first, so that the next start knows why this process ended.
    if (this.enabled !== true) await lifecycleExitIntent("updater_install", version);
    try {
      await autoUpdateInstallNow(reason);
      return;
    } catch (error) {
      traceUiNote(`Установка обновления не удалась: ${errorText(error)}`);
      const code = updateErrorCode(error);
      switch (code) {
        case "update_busy":
          // Something still runs: the update waits for a calmer moment or the exit.
          this.workStarted = true;
          this.set({ phase: "ready", version });
          break;
        case "update_needs_admin":
          this.markFailed(version);
          this.recordFailure("install", version, code, reason);
          this.set({ phase: "ready", version });
          break;
        case "update_not_staged":
          this.staged = null;
          this.set({ phase: "idle" });
          break;
        default:
          // The core drops a package whose install failed: the next check stages it again, to be
          // offered by hand only.
          this.staged = null;
          this.markFailed(version);
          this.recordFailure("install", version, code, reason);
          this.set({ phase: "error", version, text: await this.errorTextFor("install", error) });
      }
    }
    this.decide();
  }

  private scheduleFirstCheck(): void {
    const wait = this.startedAt + FIRST_CHECK_MS - this.now();
    if (wait <= 0) void this.check();
    else this.timers.push(setTimeout(() => void this.check(), wait));
  }

  private async takeOutcome(): Promise<void> {
    const outcome = await autoUpdateTakeOutcome();
    if (outcome === null || typeof outcome !== "object") return;
    if (outcome.installed) {
      this.deps.track("update_auto_installed", { version: outcome.version, from: outcome.from, when: outcome.when });
      return;
    }
    this.markFailed(outcome.version);
    this.deps.track("update_auto_install_failed", {
      version: outcome.version,
      from: outcome.from,
      when: outcome.when,
      stage: "install",
      // Only a failure has a text; its class comes from its kind (none in the record of an older version).
      error: typeof outcome.error === "string" && outcome.error !== "" ? updateErrorClass(outcome.error_code) : "unchanged",
    });
    this.decide();
  }

  private facts(): UpdateFacts {
    return {
      enabled: this.enabled === true,
      stagedVersion: this.staged,
      failedVersion: this.failedVersion,
      busy: this.busy,
      workStarted: this.workStarted,
      sinceLaunchMs: this.now() - this.startedAt,
    };
  }

  private decide(): void {
    if (!this.desktop || !this.started) return;
    const facts = this.facts();
    const allowed = exitInstallAllowed(facts);
    if (allowed !== this.toldExit) {
      this.toldExit = allowed;
      this.changed();
      invoke("auto_update_set_exit_policy", { allowed }).catch((error: unknown) => {
        // Told again at the next change.
        if (this.toldExit === allowed) {
          this.toldExit = null;
          this.changed();
        }
        traceFailure("auto_update_set_exit_policy")(error);
      });
    }
    if (decideUpdate(facts) === "install_now") void this.installNow("startup");
  }

  private markFailed(version: string): void {
    this.failedVersion = version;
    writeStored(STORAGE_KEYS.autoUpdateFailed, version);
  }

  /** Each stage and version is reported once per page, with the class of the failure's code. */
  private recordFailure(stage: FailedStage, version: string | null, code: string | null, when: string): void {
    const key = `${stage}:${version ?? ""}`;
    if (this.recordedFailures.has(key)) return;
    this.recordedFailures.add(key);
    this.deps.track("update_auto_install_failed", { stage, error: updateErrorClass(code), version, when });
  }

  private async errorTextFor(stage: FailedStage, error: unknown): Promise<string> {
    const prefix = currentDictionary().chat.update.failed[stage];
    // The user reads what the updater's own words explain, as before the failures had codes; the code
    // decides what happens next and the telemetry class.
    return `${prefix} ${await explainError(isBackendError(error) ? error.message : error, "update")}`;
  }

  private set(next: UpdatePhase): void {
    this.phase = next;
    this.changed();
  }

  private changed(): void {
    const phase = this.phase;
    const installsOnExit = this.enabled === true && this.toldExit === true && phase.phase === "ready" && phase.version !== this.failedVersion;
    if (this.shown.state === phase && this.shown.installsOnExit === installsOnExit) return;
    this.shown = { state: phase, installsOnExit };
    for (const listener of this.listeners) listener();
  }
}
