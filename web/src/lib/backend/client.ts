// The backend client of the pages: the account commands and the rest of the backend calls (paths and requests are built in request.ts, the only place a backend path is handed to the core).
import { invoke, isDesktop, notDesktopError } from "../ipc";
import { apiRequest, backendPath, type BackendPath } from "./request";

export { apiRequest, backendPath, httpsUrl, type BackendPath, type HttpMethod } from "./request";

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
  { done: false; codeSent: { sent: true; expires_in: number; resend_after: number; code_length: number } } | { done: true; user: BackendUser; resent: boolean };

export async function changeBouncedEmail(email: string, code?: string): Promise<BouncedEmailResult> {
  const reply = await apiRequest<Record<string, unknown> | null>("POST", backendPath`/me/email`, code === undefined ? { email } : { email, code });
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
