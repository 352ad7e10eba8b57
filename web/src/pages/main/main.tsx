// Entry script of the main window page: theme and language first; the chat history and the account are
// asked for at once, while the window's own code (the app root, the component library) and the agent
// engine load beside them; the app root mounts when the history and its code are there.
import { applyTheme, storedTheme } from "../../lib/theme";
import { startLanguage } from "../../lib/i18n/language";
import { reportLanguageToCore } from "../../lib/i18n/report-language";
import { isDesktop } from "../../lib/ipc";
import { backendInfo } from "../../lib/backend/client";
import { SessionController } from "./session/session";
import { preloadChats } from "./chat/preload";
import { track } from "./app/telemetry";

applyTheme(storedTheme());
reportLanguageToCore();
void startLanguage();

const container = document.getElementById("root");
if (container === null) throw new Error("page element #root is missing");

// The account is restored while the history is read: the first screens wait for both.
const session = new SessionController({ now: () => Date.now(), track, forgetPersonalStores: () => undefined });
void session.start();

// The agent engine of this window; its tasks live as long as the page.
const engineLoad = Promise.all([import("../../engine/engine"), import("../../engine/e2e-hook")]).then(([{ Engine }, { installEngineTestHook }]) => {
  const engine = new Engine({ telemetry: track });
  if (isDesktop()) void backendInfo().then((info) => engine.setOs(info.os), () => undefined);
  installEngineTestHook(engine);
  return engine;
});

/**
 * Resolves once the account is known or after `limitMs`: the window is not shown before, so a boot
 * screen drawn in the meantime would only hold up the calls that bring the account.
 */
function accountKnown(limitMs: number): Promise<void> {
  return new Promise((resolve) => {
    if (session.getState().phase !== "loading") {
      resolve();
      return;
    }
    const done = () => {
      stop();
      clearTimeout(timer);
      resolve();
    };
    const stop = session.subscribe(() => {
      if (session.getState().phase !== "loading") done();
    });
    const timer = setTimeout(done, limitMs);
  });
}
const ACCOUNT_WAIT_MS = 1000;

// The chat history is read before the first render, so the sidebar starts with it.
void Promise.all([preloadChats(), import("./app/mount"), accountKnown(ACCOUNT_WAIT_MS)]).then(([chats, { mountMainWindow }]) => {
  // What changed in the last second is written before the page goes.
  window.addEventListener("beforeunload", () => void chats.save());
  mountMainWindow(container, { chats, session, engine: engineLoad });
});
