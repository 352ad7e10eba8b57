// The main window's account state: restore at start, automatic guest sign-in, offline retries, terms, sign-in operations.
import {
  apiRequest,
  attachEmail as attachEmailRequest,
  backendInfo,
  backendPath,
  changeBouncedEmail,
  guestLogin,
  login,
  loginWithEmailCode,
  loginWithFlashCall,
  logout,
  register,
  requestFlashCall as requestFlashCallCommand,
  resetPasswordWithCode,
  restoreSession,
  sendEmailCode,
  setAccountPassword as setAccountPasswordRequest,
  type BackendInfo,
  type BackendUser,
  type CodePurpose,
  type Session,
} from "../../../lib/backend/client";
import { BackendFailure, backendFailure, isBackendError, isOfflineError, isTransientBackendError } from "../../../lib/backend/errors";
import { accessDecision, CONFIG_REFRESH_MS, loadRemoteConfig, updateAvailable, type ConfigState, type RemoteConfig } from "../../../lib/backend/remote-config";
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { subscribeLanguage } from "../../../lib/i18n/language";
import { isDesktop } from "../../../lib/ipc";
import { readStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import { traceFailure } from "../../../lib/wrappers";

export type Phase = "loading" | "signed_in" | "signed_out";
export type SignedOutReason = "offline" | "error" | "guest_disabled" | "logout";

export interface Legal {
  accepted: boolean;
  previously_accepted?: boolean;
  terms_version?: string;
  privacy_version?: string;
}

export interface Balance {
  credits_balance?: number;
  credits_reserved?: number;
  credits_available?: number;
  total_granted?: number;
  percent_remaining?: number;
  [key: string]: unknown;
}

export interface SessionState {
  phase: Phase;
  session: Session | null;
  info: BackendInfo | null;
  configState: ConfigState | null;
  config: RemoteConfig | null;
  blockedReason: string | null;
  updateReady: boolean;
  balance: Balance | null;
  plans: unknown[] | null;
  currentPlan: unknown;
  freeTier: unknown;
  legal: Legal | null;
  emailProblem: { email: string } | null;
  signedOutReason: SignedOutReason | null;
  /** Why the sign-in at start failed, for the sign-in screen; null when it did not or the cause was the network. */
  signInError: string | null;
  /** A stored session whose restore failed while offline and is tried again. */
  restorePending: boolean;
  meFailures: number;
  meUnavailable: boolean;
  meUnavailableOffline: boolean;
}

/** What the controller needs from the rest of the page. */
export interface SessionDeps {
  now(): number;
  /** Records a product telemetry event. */
  track(event: string, props?: Record<string, unknown>): void;
  /** Forgets the signed-in user's personal stores (memory, finance, notes, calendar) at sign-out. */
  forgetPersonalStores(): void;
  /** Sends the queued telemetry events (at sign-out, before the session goes). */
  flushTelemetry?(): void;
  /**
   * Before sign-out: the personal stores sync once and, when changes are still pending, the user is asked;
   * false keeps the user signed in.
   */
  beforeSignOut?(): Promise<boolean>;
}

export const OFFLINE_RETRY_MS = 20_000;
export const ME_POLL_MS = 5_000;
export const ME_UNAVAILABLE_AFTER = 6;
const ME_READS_AFTER_SIGN_IN = 3;
const ME_READ_STEP_MS = 600;

const INITIAL: SessionState = {
  phase: "loading",
  session: null,
  info: null,
  configState: null,
  config: null,
  blockedReason: null,
  updateReady: false,
  balance: null,
  plans: null,
  currentPlan: null,
  freeTier: null,
  legal: null,
  emailProblem: null,
  signedOutReason: null,
  signInError: null,
  restorePending: false,
  meFailures: 0,
  meUnavailable: false,
  meUnavailableOffline: false,
};

interface MeReply {
  plan?: unknown;
  legal?: Legal | null;
  email_problem?: { email?: unknown } | null;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * A failed sign-in as the sign-in screen shows it. The secret store's failure keeps the core's own
 * words: they say what this system lacks (no Secret Service running, say), which no general
 * sentence can.
 */
/** The backend refused the stored session itself (its refresh token is no longer valid): the user signs in again. */
export function isRefusedSession(error: unknown): boolean {
  return isBackendError(error) && (error.status === 401 || ["unauthorized", "token_expired", "invalid_refresh_token"].includes(error.code));
}

export function signInFailure(error: unknown): BackendFailure {
  if (isBackendError(error) && error.code === "secure_store" && error.message.trim() !== "") {
    return new BackendFailure(error.message.trim(), error.code, error.status, error.details);
  }
  return backendFailure(error);
}

/** Why a stored session could not be restored: a refusal, whatever the backend calls it, reads that the session has ended. */
function restoreFailure(error: unknown): BackendFailure {
  if (isRefusedSession(error) && isBackendError(error)) {
    return new BackendFailure(currentDictionary().chat.errors.codes.unauthorized, error.code, error.status, error.details);
  }
  return signInFailure(error);
}

export class SessionController {
  private state: SessionState = INITIAL;
  private readonly listeners = new Set<() => void>();
  private offlineTimer: ReturnType<typeof setInterval> | null = null;
  private meTimer: ReturnType<typeof setInterval> | null = null;
  private configTimer: ReturnType<typeof setInterval> | null = null;
  private configLoads = 0;
  private started = false;
  private stopLanguage: (() => void) | null = null;
  /** The offline retry under way; the timer and the banner's retry must not sign in twice. */
  private retrying: Promise<void> | null = null;

  constructor(private deps: SessionDeps) {}

  /** The page's personal stores join the sign-out once they exist (the controller starts before them). */
  attachPersonalStores(hooks: Pick<SessionDeps, "forgetPersonalStores" | "beforeSignOut">): void {
    this.deps = { ...this.deps, ...hooks };
  }

  getState = (): SessionState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<SessionState>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  /** Stops every timer; the page calls it only when it goes away (and the tests after each case). */
  dispose(): void {
    this.stopLanguage?.();
    this.stopLanguage = null;
    this.stopOfflineRetry();
    this.stopMePoll();
    if (this.configTimer !== null) clearInterval(this.configTimer);
    this.configTimer = null;
  }

  private isGuest(): boolean {
    return this.state.session?.user.is_guest === true;
  }

  // ---- Start ----------------------------------------------------------------------------------

  async start(): Promise<void> {
    // The reason is a sentence of the interface language: it is worded again when the language changes.
    // Subscribed again after a dispose, as a development remount does, even though the start runs once.
    this.stopLanguage ??= subscribeLanguage(() => this.decideAccess());
    if (this.started) return;
    this.started = true;
    // The three start-up calls run side by side: a restored account goes on to `/me` without waiting
    // for the public configuration (the signed-in one is read after it anyway).
    const infoLoad = backendInfo().then(
      (info) => {
        this.set({ info });
        return info;
      },
      (error: unknown) => {
        traceFailure("backend_info")(error);
        return null;
      },
    );
    const restoreLoad = restoreSession().then(
      (session) => ({ session, error: undefined as unknown }),
      (error: unknown) => ({ session: null, error }),
    );
    const configLoad = this.reloadConfig(false, infoLoad);
    const [info, restore] = await Promise.all([infoLoad, restoreLoad]);

    if (restore.session !== null) {
      this.startConfigRefresh();
      await this.afterSignIn(restore.session, true);
      return;
    }
    await configLoad;
    this.startConfigRefresh();
    const restoreFailed = restore.error !== undefined;
    const stored = info?.has_stored_session === true;
    if (restoreFailed && isOfflineError(restore.error) && stored) {
      this.signedOut("offline", { restorePending: true });
      return;
    }
    if (this.state.config?.signup?.guestEnabled === false) {
      this.signedOut("guest_disabled");
      return;
    }
    // A refusal means a session was stored, even when the core had already dropped it when it was asked.
    const hadSession = stored || (restoreFailed && isRefusedSession(restore.error));
    if (restoreFailed && hadSession && readStored(STORAGE_KEYS.lastAccount) !== "guest") {
      // Someone's own account could not be restored: they sign in again, no guest takes its place.
      this.signedOut("error", { signInError: restoreFailure(restore.error).message });
      return;
    }
    if (!isDesktop()) {
      this.signedOut("error");
      return;
    }
    this.deps.track("guest_autologin");
    try {
      await this.afterSignIn(await guestLogin(), false);
    } catch (error) {
      if (isOfflineError(error)) this.signedOut("offline");
      else this.signedOut("error", { signInError: signInFailure(error).message });
    }
  }

  private signedOut(reason: SignedOutReason, extra: Partial<SessionState> = {}): void {
    this.stopMePoll();
    this.set({ phase: "signed_out", signedOutReason: reason, restorePending: false, ...extra });
    if (reason === "offline") this.startOfflineRetry();
    else this.stopOfflineRetry();
  }

  // ---- After sign-in --------------------------------------------------------------------------

  private async readMe(): Promise<MeReply> {
    return (await apiRequest<MeReply | null>("GET", backendPath`/me`)) ?? {};
  }

  private meFields(me: MeReply): Partial<SessionState> {
    const email = me.email_problem?.email;
    return {
      currentPlan: me.plan ?? null,
      legal: me.legal ?? null,
      emailProblem: typeof email === "string" ? { email } : null,
    };
  }

  private async afterSignIn(session: Session, restored: boolean): Promise<void> {
    this.stopOfflineRetry();
    writeStored(STORAGE_KEYS.lastAccount, session.user.is_guest ? "guest" : "email");
    let me: MeReply | null = null;
    for (let attempt = 1; attempt <= ME_READS_AFTER_SIGN_IN && me === null; attempt += 1) {
      try {
        me = await this.readMe();
      } catch {
        if (attempt < ME_READS_AFTER_SIGN_IN) await sleep(ME_READ_STEP_MS * attempt);
      }
    }
    this.set({
      phase: "signed_in",
      session,
      signedOutReason: null,
      signInError: null,
      restorePending: false,
      balance: (session.balance as Balance | undefined) ?? null,
      ...(me === null ? { legal: null, currentPlan: null, emailProblem: null } : this.meFields(me)),
      meFailures: me === null && restored ? ME_READS_AFTER_SIGN_IN : 0,
      meUnavailable: false,
      meUnavailableOffline: false,
    });
    this.deps.track("app_open");
    if (this.state.legal === null) this.startMePoll();
    else this.stopMePoll();
    await this.reloadConfig(true);
    await Promise.all([this.refreshBalance(), this.refreshPlans()]);
  }

  // ---- Configuration --------------------------------------------------------------------------

  private async reloadConfig(signedIn: boolean, versionKnown?: Promise<unknown>): Promise<void> {
    // Loads overlap (sign-in, the timer, the banner's retry) and a signed-in one may wait minutes:
    // only the latest started load may set the state, so a slow failure never undoes a newer answer.
    const load = ++this.configLoads;
    const configState = await loadRemoteConfig(this.deps.now(), signedIn);
    // The access decision compares versions: it waits for the app's own version when that is still coming.
    await versionKnown;
    if (load !== this.configLoads) return;
    this.set({ configState, config: configState.config, updateReady: updateAvailable(configState, this.state.info?.app_version) });
    this.decideAccess();
  }

  private decideAccess(): void {
    if (this.state.configState === null) return;
    const decision = accessDecision(this.state.configState, this.state.info?.app_version);
    this.set({ blockedReason: decision.allowed ? null : (decision.reason ?? null) });
  }

  refreshConfig = (): Promise<void> => this.reloadConfig(this.state.phase === "signed_in");

  private startConfigRefresh(): void {
    if (this.configTimer !== null) return;
    this.configTimer = setInterval(() => void this.refreshConfig(), CONFIG_REFRESH_MS);
  }

  // ---- Offline retry --------------------------------------------------------------------------

  private startOfflineRetry(): void {
    if (this.offlineTimer !== null) return;
    this.offlineTimer = setInterval(() => void this.retrySignIn(), OFFLINE_RETRY_MS);
  }

  private stopOfflineRetry(): void {
    if (this.offlineTimer !== null) clearInterval(this.offlineTimer);
    this.offlineTimer = null;
  }

  /** One more try of what failed offline: the pending restore, else a guest sign-in; joins a try under way. */
  retrySignIn = (): Promise<void> => {
    if (this.retrying === null) {
      this.retrying = this.retryOnce().finally(() => {
        this.retrying = null;
      });
    }
    return this.retrying;
  };

  private async retryOnce(): Promise<void> {
    if (this.state.phase === "signed_in") return;
    const pending = this.state.restorePending;
    try {
      const session = pending ? await restoreSession() : await guestLogin();
      if (session === null) {
        this.signedOut("error");
        return;
      }
      await this.afterSignIn(session, pending);
    } catch (error) {
      if (pending && !isTransientBackendError(error)) this.signedOut("error");
    }
  }

  // ---- Terms state ----------------------------------------------------------------------------

  private startMePoll(): void {
    if (this.meTimer !== null) return;
    this.meTimer = setInterval(() => void this.retryMeState(), ME_POLL_MS);
  }

  private stopMePoll(): void {
    if (this.meTimer !== null) clearInterval(this.meTimer);
    this.meTimer = null;
  }

  private countMeFailure(offline: boolean): void {
    const attempt = this.state.meFailures + 1;
    this.deps.track("me_unavailable", { attempt, offline });
    this.set({
      meFailures: attempt,
      meUnavailable: attempt >= ME_UNAVAILABLE_AFTER,
      meUnavailableOffline: attempt >= ME_UNAVAILABLE_AFTER ? offline : this.state.meUnavailableOffline,
    });
  }

  /** Reads /me again; a reply with the terms state ends the polling. */
  retryMeState = async (): Promise<void> => {
    if (this.state.phase !== "signed_in") return;
    try {
      const me = await this.readMe();
      if (me.legal === undefined || me.legal === null) {
        this.countMeFailure(false);
        return;
      }
      this.stopMePoll();
      this.set({ ...this.meFields(me), meFailures: 0, meUnavailable: false, meUnavailableOffline: false });
    } catch (error) {
      this.countMeFailure(isOfflineError(error));
    }
  };

  acceptLegal = async (): Promise<void> => {
    const legal = this.state.legal;
    const reply = await apiRequest<{ legal?: Legal }>("POST", backendPath`/me/legal-acceptance`, {
      terms_version: legal?.terms_version ?? null,
      privacy_version: legal?.privacy_version ?? null,
    });
    // A reply without the new state would leave the terms screen waiting with no word: it counts as a failure.
    if (typeof reply?.legal !== "object" || reply.legal === null) throw new Error("terms acceptance without the terms state");
    this.set({ legal: reply.legal });
  };

  // ---- Balance and plans ----------------------------------------------------------------------

  refreshBalance = async (): Promise<void> => {
    try {
      const usage = await apiRequest<{ balance?: Balance; free_tier?: unknown }>("GET", backendPath`/usage`);
      this.set({ balance: usage?.balance ?? this.state.balance, freeTier: usage?.free_tier ?? null });
    } catch {
      // The balance shown stays; the next refresh tries again.
    }
  };

  /** Reads the plans; resolves the failure (null when they loaded), so that a screen may show it. */
  refreshPlans = async (): Promise<unknown> => {
    try {
      const reply = await apiRequest<{ plans?: unknown[] }>("GET", backendPath`/plans`);
      this.set({ plans: Array.isArray(reply?.plans) ? reply.plans : [] });
      return null;
    } catch (error) {
      // The plans known so far stay; they are shown when they load.
      return error;
    }
  };

  applyGatewayBalance = (balance: number, reserved: number): void => {
    const current = this.state.balance ?? {};
    const next: Balance = {
      ...current,
      credits_balance: balance,
      credits_reserved: reserved,
      credits_available: Math.max(0, balance - reserved),
    };
    if (typeof current.total_granted === "number" && current.total_granted > 0) {
      next.percent_remaining = Math.max(0, Math.round((balance / current.total_granted) * 100));
    }
    this.set({ balance: next });
  };

  // ---- Sign-in operations ---------------------------------------------------------------------

  private async signInWith(operation: (expectGuestUpgrade: boolean) => Promise<Session>): Promise<void> {
    let session: Session;
    try {
      session = await operation(this.isGuest());
    } catch (error) {
      throw signInFailure(error);
    }
    await this.afterSignIn(session, false);
  }

  signIn = (email: string, password: string) => this.signInWith((upgrade) => login(email, password, upgrade));
  register = (email: string, password: string) => this.signInWith((upgrade) => register(email, password, upgrade));
  signInAsGuest = () => this.signInWith(() => guestLogin());
  signInWithCode = (email: string, code: string) => this.signInWith((upgrade) => loginWithEmailCode(email, code, upgrade));
  signInWithFlashCall = (phone: string, code: string) => this.signInWith((upgrade) => loginWithFlashCall(phone, code, upgrade));
  resetPassword = (email: string, code: string, password: string) => this.signInWith(() => resetPasswordWithCode(email, code, password));

  requestEmailCode = async (email: string, purpose: CodePurpose): Promise<Record<string, unknown>> => {
    try {
      return await sendEmailCode(email, purpose);
    } catch (error) {
      throw backendFailure(error);
    }
  };

  requestFlashCall = async (phone: string): Promise<Record<string, unknown>> => {
    try {
      return await requestFlashCallCommand(phone);
    } catch (error) {
      throw backendFailure(error);
    }
  };

  private replaceUser(user: BackendUser): void {
    if (this.state.session !== null) this.set({ session: { ...this.state.session, user } });
  }

  attachEmail = async (email: string): Promise<void> => {
    try {
      this.replaceUser(await attachEmailRequest(email));
    } catch (error) {
      throw backendFailure(error);
    }
  };

  changeEmail = async (email: string, code?: string) => {
    try {
      const result = await changeBouncedEmail(email, code);
      if (result.done) {
        this.replaceUser(result.user);
        this.set({ emailProblem: null });
      }
      return result;
    } catch (error) {
      throw backendFailure(error);
    }
  };

  setAccountPassword = async (password: string): Promise<void> => {
    try {
      this.replaceUser(await setAccountPasswordRequest(password));
    } catch (error) {
      throw backendFailure(error);
    }
  };

  signOut = async (): Promise<void> => {
    if (this.deps.beforeSignOut !== undefined && !(await this.deps.beforeSignOut().catch(() => true))) return;
    this.deps.track("logout");
    this.deps.flushTelemetry?.();
    try {
      await logout();
    } catch {
      // The core forgets the local token either way; the backend session expires by itself.
    }
    this.deps.forgetPersonalStores();
    this.stopMePoll();
    this.stopOfflineRetry();
    this.set({
      phase: "signed_out",
      signedOutReason: "logout",
      restorePending: false,
      session: null,
      balance: null,
      plans: null,
      currentPlan: null,
      freeTier: null,
      emailProblem: null,
      legal: null,
      meFailures: 0,
      meUnavailable: false,
      meUnavailableOffline: false,
    });
  };
}
