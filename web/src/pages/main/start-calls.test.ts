// The calls the entry script sends early are the very calls the page start makes: each reaches the core once.
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { FakeIpc, PAGE_ROUTES, installFakeIpc } from "../../lib/fake-ipc";
import { endEarlyCalls, invokeEarly } from "../../lib/ipc";
import { resetLanguageForTests, startLanguage } from "../../lib/i18n/language";
import { launchedByAutostart } from "./app/autostart";
import { preloadChats } from "./chat/preload";
import { SessionController } from "./session/session";
import { START_CALLS } from "./start-calls";

let removeBridge: () => void = () => undefined;
beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  endEarlyCalls();
  removeBridge();
  resetLanguageForTests();
  vi.useRealTimers();
});

it("the language, the chat preload, the account's start and the launch take every early call instead of asking again", async () => {
  const fake = new FakeIpc("main")
    .reply("backend_info", { base_url: "http://127.0.0.1", device_id: "d1", app_version: "1.6.7", os: "linux", os_version: "12", has_stored_session: true })
    .reply("auth_restore", { user: { user_id: "u1", email: "a@b.ru", is_guest: false } })
    .reply("chat_store_heads", [])
    .reply("app_launched_by_autostart", true)
    .reply("system_locale", "ru-RU")
    .reply("session_prune", null)
    .serveBackend([...PAGE_ROUTES, { method: "GET", path: "/me", answer: () => ({ legal: { accepted: true, terms_version: "1", privacy_version: "1" } }) }]);
  removeBridge = installFakeIpc(fake);

  invokeEarly(START_CALLS);
  const language = startLanguage();
  const session = new SessionController({ now: () => Date.now(), track: () => undefined, forgetPersonalStores: () => undefined });
  const started = session.start();
  const chats = preloadChats();
  const autostart = launchedByAutostart();
  // The page start drops what is still untaken at this point.
  expect(endEarlyCalls()).toEqual([]);
  await Promise.all([started, chats, language]);

  expect(session.getState().phase).toBe("signed_in");
  expect(await autostart).toBe(true);
  for (const [cmd, args] of START_CALLS) {
    const sent = fake.calls.filter((call) => call.cmd === cmd && JSON.stringify(call.args ?? {}) === JSON.stringify(args));
    expect(sent, `${cmd} ${JSON.stringify(args)}`).toHaveLength(1);
  }
  session.dispose();
});
