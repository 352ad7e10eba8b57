// The calls the main window's start makes first, exactly as the language module, the chat preload, the
// account's start and the launch decision make them: sent by the entry script before their code has
// loaded, taken by those callers.
import type { CommandName } from "../../lib/commands";

export const START_CALLS: readonly (readonly [CommandName, Record<string, unknown>])[] = [
  ["system_locale", {}],
  ["chat_store_heads", {}],
  ["auth_restore", {}],
  ["backend_info", {}],
  ["api_public_get", { path: "/config" }],
  ["app_launched_by_autostart", {}],
];
