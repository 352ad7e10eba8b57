// The mail providers a mailbox can be connected with, and which of them the remote configuration leaves on.

export type MailAuth = "oauth" | "app_password";
export interface MailProvider {
  id: "yandex" | "mailru" | "imap";
  auth: MailAuth;
}
export const MAIL_PROVIDERS: readonly MailProvider[] = [
  { id: "yandex", auth: "oauth" },
  { id: "mailru", auth: "app_password" },
  { id: "imap", auth: "app_password" },
];

function member(value: unknown, key: string): unknown {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>)[key] : undefined;
}

/** The providers the remote configuration does not turn off (`integrations.providers.<id>.enabled`). */
export function enabledMailProviders(integrations: unknown): MailProvider[] {
  const providers = member(integrations, "providers");
  return MAIL_PROVIDERS.filter((provider) => member(member(providers, provider.id), "enabled") !== false);
}
