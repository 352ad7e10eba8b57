// Mailbox connections in the page: the providers, the cached connection list, connecting a mailbox
// through the provider's sign-in page (or a pasted code), failure texts, and the computer-use consent
// and permission mode that the permission gate reads.
import { isBackendError, isPresentable, userError } from "../../../lib/backend/errors";
import { currentLanguage } from "../../../lib/i18n/language";
import { isDesktop, invoke, listen } from "../../../lib/ipc";
import { readStored, removeStored, writeStored } from "../../../lib/storage";
import { traceUiNote } from "../../../lib/wrappers";

// ---- providers and actions ---------------------------------------------------------------------

export { MAIL_PROVIDERS, enabledMailProviders, type MailAuth, type MailProvider } from "../../../lib/mail-providers";

function member(value: unknown, key: string): unknown {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>)[key] : undefined;
}

/** A mail action is allowed unless `integrations.actions."<provider>.<action>"` is false. */
export function mailActionAllowed(integrations: unknown, provider: string, action: string): boolean {
  return member(member(integrations, "actions"), `${provider}.${action}`) !== false;
}

// ---- the connection list -----------------------------------------------------------------------

export interface ConnectionRecord {
  id: string;
  provider: string;
  kind: string;
  account: string;
  display_name?: string;
  auth?: string;
  scopes?: string[];
  created_at?: number;
  last_ok_at?: number;
  last_error?: string;
  default?: boolean;
  server?: unknown;
}

export const CONNECTIONS_FRESH_MS = 60_000;

let cache: { list: ConnectionRecord[]; readAt: number } | null = null;
let inFlight: Promise<ConnectionRecord[] | null> | null = null;

function asList(value: unknown): ConnectionRecord[] {
  return Array.isArray(value) ? (value as ConnectionRecord[]) : [];
}

/** The last list read, or null before the first. */
export function cachedConnections(): ConnectionRecord[] | null {
  return cache === null ? null : cache.list;
}

/**
 * Starts one `connections_list` (or joins the one in flight); its result replaces the cache, a failure
 * keeps it. With `wait` ≤ 0 waits for the reload, else for at most `wait` ms (null when time runs out).
 */
export async function reloadConnections(wait = 1500): Promise<ConnectionRecord[] | null> {
  if (!isDesktop()) return null;
  if (inFlight === null) {
    inFlight = invoke<unknown>("connections_list")
      .then((value) => {
        const list = asList(value);
        cache = { list, readAt: Date.now() };
        return list;
      })
      .catch(() => null)
      .finally(() => {
        inFlight = null;
      });
  }
  const reload = inFlight;
  if (wait <= 0) return reload;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<null>((resolve) => {
    timer = setTimeout(() => resolve(null), wait);
  });
  try {
    return await Promise.race([reload, timeout]);
  } finally {
    if (timer !== undefined) clearTimeout(timer);
  }
}

/** The cache while it is fresh (read within 60 s), else a reload. */
export async function freshConnections(wait = 1500): Promise<ConnectionRecord[] | null> {
  if (cache !== null && Date.now() - cache.readAt < CONNECTIONS_FRESH_MS) return cache.list;
  return reloadConnections(wait);
}

export async function removeMailbox(id: string): Promise<void> {
  await invoke("connection_remove", { id });
  await reloadConnections(0);
}

export async function setDefaultMailbox(id: string): Promise<ConnectionRecord[]> {
  const list = asList(await invoke<unknown>("connection_set_default", { id }));
  cache = { list, readAt: Date.now() };
  return list;
}

export function resetConnectionsForTests(): void {
  cache = null;
  inFlight = null;
}

// ---- failures ----------------------------------------------------------------------------------

export type FailureKind =
  | "failed"
  | "no_callback"
  | "provider_denied"
  | "provider_refused"
  | "no_code"
  | "not_a_code"
  | "reauth_required"
  | "provider_error"
  | "not_found"
  | "browser"
  | "no_access"
  | "backend_unreachable"
  | "oauth_disabled"
  | "provider_disabled"
  | "state_invalid"
  | "unknown";

/** A failure of the connect flow with the text the user sees. */
export class ConnectFailure extends Error {
  constructor(
    readonly userText: string,
    readonly kind: FailureKind = "failed",
  ) {
    super(userText);
    this.name = "ConnectFailure";
  }
}

const TEXTS = {
  ru: {
    noCallback: "Подключение не завершилось: ссылка из браузера не пришла.",
    denied: "Доступ к ящику не разрешён.",
    refused: "Почтовый сервис отказал в подключении.",
    noCode: "Почтовый сервис не передал код подключения.",
    notACode: "Это не код подключения: скопируйте его со страницы целиком.",
    reauth: "Доступ к ящику истёк — нужно переподключить.",
    provider: "Почтовый сервер не отвечает или отказал.",
    gone: "Этот ящик уже отключён.",
    browser: "Не удалось открыть браузер.",
    noAccess: "Почтовый сервис не выдал доступ к ящику.",
    checkFailed: "Последняя проверка ящика не удалась",
    works: (when: string) => `Работает, проверено ${when}`,
    at: (time: string) => `в ${time}`,
    recently: "недавно",
    connected: "Подключён",
  },
  en: {
    noCallback: "The connection did not finish: the browser did not send the link back.",
    denied: "Access to the mailbox was not allowed.",
    refused: "The mail service refused the connection.",
    noCode: "The mail service did not send a connection code.",
    notACode: "This is not a connection code: copy the whole code from the page.",
    reauth: "Access to the mailbox has expired — reconnect it.",
    provider: "The mail server is not answering or refused.",
    gone: "This mailbox is already disconnected.",
    browser: "Could not open the browser.",
    noAccess: "The mail service did not grant access to the mailbox.",
    checkFailed: "The last mailbox check failed",
    works: (when: string) => `Working, checked ${when}`,
    at: (time: string) => `at ${time}`,
    recently: "recently",
    connected: "Connected",
  },
};

function texts() {
  return currentLanguage() === "en" ? TEXTS.en : TEXTS.ru;
}

/**
 * The connection commands reject with an error record: the text as the core words it and the code
 * the page decides by. The core's own codes, and the backend's that the flow passes on unchanged.
 */
const KIND_OF_CODE: Record<string, FailureKind> = {
  reauth_required: "reauth_required",
  provider_error: "provider_error",
  connection_not_found: "not_found",
  browser_not_opened: "browser",
  no_mailbox_access: "no_access",
  oauth_state_invalid: "state_invalid",
  network_unavailable: "backend_unreachable",
  oauth_disabled: "oauth_disabled",
  provider_disabled: "provider_disabled",
};

function codeOf(error: unknown): string | null {
  return isBackendError(error) ? error.code : null;
}

/** The failure kind, for the telemetry and the cards. */
export function connectFailureKind(error: unknown): FailureKind {
  if (error instanceof ConnectFailure) return error.kind;
  const code = codeOf(error);
  return code !== null && Object.hasOwn(KIND_OF_CODE, code) ? KIND_OF_CODE[code] : "unknown";
}

/** The user text of a failure; `generic` when only the general mail sentence was found. */
export function connectFailureText(error: unknown): { text: string; generic: boolean } {
  if (error instanceof ConnectFailure) return { text: error.userText, generic: false };
  const t = texts();
  switch (connectFailureKind(error)) {
    case "reauth_required":
      return { text: t.reauth, generic: false };
    case "provider_error":
      return { text: t.provider, generic: false };
    case "not_found":
      return { text: t.gone, generic: false };
    case "browser":
      return { text: t.browser, generic: false };
    case "no_access":
      return { text: t.noAccess, generic: false };
    default: {
      // A stale request has the dictionary's text of its code; the rest the general one.
      const general = userError(error);
      return { text: general.text, generic: general.generic };
    }
  }
}

export function connectFailureMessage(prefix: string, error: unknown): string {
  const { text, generic } = connectFailureText(error);
  return generic ? `${prefix}.` : `${prefix}. ${text}`;
}

function reportFailure(provider: string, error: unknown): void {
  const props = { provider, stage: "attempt", error_type: connectFailureKind(error) };
  traceUiNote(`telemetry connection_failed ${JSON.stringify(props)}`);
}

// ---- connecting --------------------------------------------------------------------------------

export type ConnectStage = "opening" | "waiting" | "connecting" | "connected";
export const CALLBACK_WAIT_MS = 600_000;
export const CALLBACK_POLL_MS = 1000;

function queryOf(url: string): URLSearchParams {
  const mark = url.indexOf("?");
  if (mark < 0) return new URLSearchParams();
  const hash = url.indexOf("#", mark);
  return new URLSearchParams(url.slice(mark + 1, hash < 0 ? undefined : hash));
}

/** Waits for a callback URL whose query `state` matches: the pending one first, then the event and a poll. */
function waitForCallback(state: string, signal?: AbortSignal): Promise<string | null> {
  return new Promise((resolve) => {
    let done = false;
    const timers: ReturnType<typeof setTimeout>[] = [];
    let unlisten = () => {};
    let poller: ReturnType<typeof setInterval> | undefined;
    const finish = (url: string | null) => {
      if (done) return;
      done = true;
      for (const timer of timers) clearTimeout(timer);
      if (poller !== undefined) clearInterval(poller);
      unlisten();
      signal?.removeEventListener("abort", onAbort);
      resolve(url);
    };
    const consider = (url: unknown) => {
      if (typeof url === "string" && queryOf(url).get("state") === state) finish(url);
    };
    const ask = () => {
      invoke<unknown>("oauth_pending_callback").then(consider, () => {});
    };
    const onAbort = () => finish(null);
    if (signal?.aborted) return finish(null);
    signal?.addEventListener("abort", onAbort);
    ask();
    unlisten = listen<unknown>("oauth-callback", consider);
    poller = setInterval(ask, CALLBACK_POLL_MS);
    timers.push(setTimeout(() => finish(null), CALLBACK_WAIT_MS));
  });
}

async function complete(code: string, state: string): Promise<unknown> {
  const result = await invoke<unknown>("oauth_complete", { code, state });
  await reloadConnections(0);
  return result;
}

/** Connects a mailbox through the provider's sign-in page in the system browser. */
export async function connectMailboxByBrowser(provider: string, onStage: (stage: ConnectStage) => void = () => {}, signal?: AbortSignal): Promise<unknown> {
  try {
    onStage("opening");
    const begun = await invoke<{ state?: unknown }>("oauth_begin", { provider });
    const state = typeof begun?.state === "string" ? begun.state : "";
    onStage("waiting");
    const url = await waitForCallback(state, signal);
    if (url === null) throw new ConnectFailure(texts().noCallback, "no_callback");
    onStage("connecting");
    const query = queryOf(url);
    const code = query.get("code");
    if (code === null || code === "") {
      const error = query.get("error");
      if (error === "access_denied") throw new ConnectFailure(texts().denied, "provider_denied");
      if (error !== null) throw new ConnectFailure(texts().refused, "provider_refused");
      throw new ConnectFailure(texts().noCode, "no_code");
    }
    const result = await complete(code, query.get("state") ?? state);
    onStage("connected");
    return result;
  } catch (error) {
    if (!signal?.aborted) reportFailure(provider, error);
    throw error;
  }
}

/** Connects with the code the provider's page showed: "<code>.<state>". */
export async function connectMailboxByCode(text: string, provider = "unknown"): Promise<unknown> {
  try {
    const trimmed = text.trim();
    const dot = trimmed.indexOf(".");
    if (dot <= 0 || trimmed.lastIndexOf(".") === trimmed.length - 1) {
      throw new ConnectFailure(texts().notACode, "not_a_code");
    }
    return await complete(trimmed.slice(0, dot), trimmed.slice(dot + 1));
  } catch (error) {
    reportFailure(provider, error);
    throw error;
  }
}

// ---- status line -------------------------------------------------------------------------------

export function connectionStatusText(connection: ConnectionRecord, now: Date = new Date()): string {
  const t = texts();
  if (typeof connection.last_error === "string" && connection.last_error !== "") {
    return isPresentable(connection.last_error) ? connection.last_error : t.checkFailed;
  }
  if (typeof connection.last_ok_at === "number" && connection.last_ok_at > 0) {
    const when = new Date(connection.last_ok_at);
    if (Number.isNaN(when.getTime())) return t.works(t.recently);
    const locale = currentLanguage() === "en" ? "en-GB" : "ru-RU";
    if (when.toDateString() === now.toDateString()) {
      return t.works(t.at(when.toLocaleTimeString(locale, { hour: "2-digit", minute: "2-digit" })));
    }
    return t.works(when.toLocaleDateString(locale, { day: "numeric", month: "long" }));
  }
  return t.connected;
}

// ---- computer-use consent and the permission mode ----------------------------------------------

const CONSENT_KEY = "nivora-computer-consent";
const DECISION_KEY = "nivora-computer-consent-decision-v1";
const MODE_KEY = "nivora-permission-mode";

export function computerConsent(): "granted" | "deferred" | null {
  if (readStored(CONSENT_KEY) === "granted") return "granted";
  if (readStored(DECISION_KEY) === "deferred") return "deferred";
  return null;
}
export function isComputerUseGranted(): boolean {
  return readStored(CONSENT_KEY) === "granted";
}
export function grantComputerUse(): void {
  writeStored(CONSENT_KEY, "granted");
  writeStored(DECISION_KEY, "granted");
}
export function deferComputerUse(): void {
  removeStored(CONSENT_KEY);
  writeStored(DECISION_KEY, "deferred");
}

export type PermissionMode = "consequence" | "full";
let modeCache: PermissionMode | null = null;

export function currentPermissionMode(): PermissionMode {
  if (modeCache === null) modeCache = readStored(MODE_KEY) === "full" ? "full" : "consequence";
  return modeCache;
}
export function setPermissionMode(mode: PermissionMode): void {
  modeCache = mode;
  if (mode === "consequence") {
    removeStored(MODE_KEY);
  } else {
    writeStored(MODE_KEY, mode);
  }
}
export function resetPermissionModeForTests(): void {
  modeCache = null;
}
