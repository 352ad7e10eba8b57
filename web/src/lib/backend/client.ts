// The backend client of the pages: the only place a backend path is handed to the core, and the account commands.
import { invoke, isDesktop, notDesktopError } from "../ipc";

/** A backend path whose interpolated parts have been percent-encoded; built only by `backendPath`. */
export type BackendPath = string & { readonly __backendPath: unique symbol };

/** One value as a path segment; "." and ".." are spelled out too, since the HTTP client folds dot segments away. */
function encodeSegment(value: string | number): string {
  const encoded = encodeURIComponent(String(value));
  return /^\.{1,2}$/.test(encoded) ? encoded.replace(/\./g, "%2E") : encoded;
}

/**
 * Builds a backend path; every interpolated value is encoded as one path segment, so an id from
 * the backend can never add segments, climb out of its own, or bring a query or a fragment.
 */
export function backendPath(strings: TemplateStringsArray, ...values: (string | number)[]): BackendPath {
  let path = strings[0];
  values.forEach((value, index) => {
    path += encodeSegment(value) + strings[index + 1];
  });
  return path as BackendPath;
}

/** The address when it is an absolute https URL, else null: download and payment pages open nowhere else. */
export function httpsUrl(value: unknown): string | null {
  if (typeof value !== "string") return null;
  try {
    const url = new URL(value);
    return url.protocol === "https:" && url.hostname !== "" ? url.toString() : null;
  } catch {
    return null;
  }
}

function requireDesktop(): void {
  if (!isDesktop()) throw notDesktopError();
}

export interface BackendUser {
  user_id: string;
  email: string | null;
  is_guest: boolean;
  has_password?: boolean;
  plan?: unknown;
  [key: string]: unknown;
}

export interface Session {
  user: BackendUser;
  balance?: unknown;
  [key: string]: unknown;
}

export interface BackendInfo {
  base_url: string;
  device_id: string;
  app_version: string;
  os: string;
  os_version: string;
  has_stored_session: boolean;
}

export type HttpMethod = "GET" | "POST" | "PUT";

export async function apiRequest<T = unknown>(method: HttpMethod, path: BackendPath, body?: unknown): Promise<T> {
  requireDesktop();
  return invoke<T>("api_request", { method, path, body: body ?? null });
}

export async function apiPublicGet<T = unknown>(path: BackendPath): Promise<T> {
  requireDesktop();
  return invoke<T>("api_public_get", { path });
}

export async function backendInfo(): Promise<BackendInfo> {
  requireDesktop();
  return invoke<BackendInfo>("backend_info", {});
}

export async function login(email: string, password: string, expectGuestUpgrade = false): Promise<Session> {
  requireDesktop();
  return invoke<Session>("auth_login", { email, password, expectGuestUpgrade });
}

export async function register(email: string, password: string, expectGuestUpgrade = false): Promise<Session> {
  requireDesktop();
  return invoke<Session>("auth_register", { email, password, expectGuestUpgrade });
}

export async function guestLogin(): Promise<Session> {
  requireDesktop();
  return invoke<Session>("auth_guest", {});
}

export async function requestFlashCall(phone: string): Promise<Record<string, unknown>> {
  requireDesktop();
  return invoke("auth_request_flash_call", { phone });
}

export async function loginWithFlashCall(phone: string, code: string, expectGuestUpgrade = false): Promise<Session> {
  requireDesktop();
  return invoke<Session>("auth_flash_call_login", { phone, code, expectGuestUpgrade });
}

export type CodePurpose = "login" | "password_reset";

export async function sendEmailCode(email: string, purpose: CodePurpose): Promise<Record<string, unknown>> {
  requireDesktop();
  return invoke("auth_send_code", { email, purpose });
}

export async function loginWithEmailCode(email: string, code: string, expectGuestUpgrade = false): Promise<Session> {
  requireDesktop();
  return invoke<Session>("auth_code_login", { email, code, expectGuestUpgrade });
}

export async function resetPasswordWithCode(email: string, code: string, password: string): Promise<Session> {
  requireDesktop();
  return invoke<Session>("auth_reset_password", { email, code, password });
}

/** The stored session, or null; outside the shell there is none to restore. */
export async function restoreSession(): Promise<Session | null> {
  if (!isDesktop()) return null;
  return (await invoke<Session | null>("auth_restore", {})) ?? null;
}

export async function logout(): Promise<void> {
  if (!isDesktop()) return;
  await invoke("auth_logout", {});
}

export async function attachEmail(email: string): Promise<BackendUser> {
  const reply = await apiRequest<{ user: BackendUser }>("POST", backendPath`/auth/email`, { email });
  return reply.user;
}

export type BouncedEmailResult =
  | { done: false; codeSent: { sent: true; expires_in: number; resend_after: number; code_length: number } }
  | { done: true; user: BackendUser; resent: boolean };

export async function changeBouncedEmail(email: string, code?: string): Promise<BouncedEmailResult> {
  const reply = await apiRequest<Record<string, unknown> | null>(
    "POST",
    backendPath`/me/email`,
    code === undefined ? { email } : { email, code },
  );
  const record = reply ?? {};
  if (record.code_sent || record.user === undefined || record.user === null) {
    const number = (value: unknown, fallback: number) => (typeof value === "number" ? value : fallback);
    return {
      done: false,
      codeSent: {
        sent: true,
        expires_in: number(record.expires_in, 600),
        resend_after: number(record.resend_after, 60),
        code_length: number(record.code_length, 6),
      },
    };
  }
  return { done: true, user: record.user as BackendUser, resent: record.resent === true };
}

export async function setAccountPassword(password: string): Promise<BackendUser> {
  const reply = await apiRequest<{ user: BackendUser }>("POST", backendPath`/auth/password`, { password });
  return reply.user;
}

export async function continueTaskAfterCheckpoint(taskId: string): Promise<void> {
  await apiRequest("POST", backendPath`/tasks/continue`, { task_id: taskId });
}

export async function requestTaskRefund(taskId: string, reason: string): Promise<{ refunded?: unknown; credits?: unknown }> {
  return apiRequest("POST", backendPath`/tasks/refund`, { task_id: taskId, reason });
}

export interface GatewayRequest {
  task_id: string;
  call_id: string;
  messages: unknown[];
  tools?: unknown[];
  max_tokens?: number | null;
  model?: string;
}

export async function gatewayChatCompletion<T = unknown>(request: GatewayRequest): Promise<T> {
  requireDesktop();
  return invoke<T>("gateway_chat_completion", {
    request: { ...request, max_tokens: request.max_tokens ?? null, model: request.model ?? "auto" },
  });
}

export async function uploadTrace(taskId: string, traceJson: string): Promise<string | null> {
  if (!isDesktop()) return null;
  return (await invoke<string | null>("upload_trace", { taskId, traceJson })) ?? null;
}
