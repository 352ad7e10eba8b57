// The main window page's start after the entry script: the language first (shown once its dictionary
// is in); the chat history and the account (whose first calls the entry has already sent) load while
// the window's own code (the app root, the component library) loads beside them; the app root mounts
// when the history and its code are there, and the agent engine joins it once the first screen is drawn.
import { languageReady, startLanguage } from "../../lib/i18n/language";
import { loadLaterTexts } from "../../lib/i18n/later";
import { reportLanguageToCore } from "../../lib/i18n/report-language";
import { endEarlyCalls, isDesktop } from "../../lib/ipc";
import { backendInfo } from "../../lib/backend/client";
import { officeAppsStatus } from "../../lib/wrappers";
import { SessionController } from "./session/session";
import { preloadChats } from "./chat/preload";
import { flushTelemetry, track } from "./app/telemetry";
import { installMainCrashHandlers } from "./app/crash";
import { launchedByAutostart } from "./app/autostart";
import { loadEngineModule, loadEngineTestHook, type Engine } from "../../engine/contract";

reportLanguageToCore();
void startLanguage();
// Failures of the page from here on become error reports.
installMainCrashHandlers();
// What was recorded but not sent yet goes before the page does.
window.addEventListener("beforeunload", () => void flushTelemetry());

const container = document.getElementById("root");
if (container === null) throw new Error("page element #root is missing");

// The account is restored while the history is read: the first screens wait for both.
const session = new SessionController({ now: () => Date.now(), track, forgetPersonalStores: () => undefined, flushTelemetry: () => void flushTelemetry() });
void session.start();

// Outside Windows the live Office tools are offered only when the core can run them: asked at once, so the
// answer is there when the engine loads.
const officeApps = officeAppsStatus().catch(() => null);

// The agent engine of this window; its tasks live as long as the page. Nothing on the first screen
// needs it: the window asks for it once that screen is drawn, so its code does not hold that frame up.
// Its Russian texts come first: its modules may read them as they load.
let engineLoad: Promise<Engine> | null = null;
const loadEngine = (): Promise<Engine> =>
  (engineLoad ??= loadLaterTexts()
    .then(() => Promise.all([loadEngineModule(), loadEngineTestHook()]))
    .then(([{ Engine }, { installEngineTestHook }]) => {
      const engine = new Engine({ telemetry: track });
      // The account's start has read the backend's info by the time the engine loads, as a rule.
      const known = session.getState().info;
      if (known !== null) engine.setOs(known.os);
      else if (isDesktop())
        void backendInfo().then(
          (info) => engine.setOs(info.os),
          () => undefined,
        );
      void officeApps.then((office) => {
        if (office !== null) engine.setOfficeApps(office);
      });
      installEngineTestHook(engine);
      return engine;
    }));
// In the end-to-end test mode a test may ask the engine for a task before it has loaded.
if (window.__NIVORA_E2E__ === true) void loadEngineTestHook().then(({ listenForTestTasks }) => listenForTestTasks(loadEngine));

/**
 * Resolves once the account is known well enough to decide the launch (a signed-in account also needs
 * its terms state) or after `limitMs`: the window is not shown before, so a boot screen drawn in the
 * meantime would only hold up the calls that bring the account, and the root mounted on an undecided
 * launch puts up the floating panel's start-up card.
 */
function accountKnown(limitMs: number): Promise<void> {
  const known = () => {
    const state = session.getState();
    return state.phase !== "loading" && !(state.phase === "signed_in" && state.legal === null && !state.meUnavailable);
  };
  return new Promise((resolve) => {
    if (known()) {
      resolve();
      return;
    }
    const done = () => {
      stop();
      clearTimeout(timer);
      resolve();
    };
    const stop = session.subscribe(() => {
      if (known()) done();
    });
    const timer = setTimeout(done, limitMs);
  });
}
const ACCOUNT_WAIT_MS = 1000;

/** Resolves with `promise` or after `limitMs`, whichever comes first. */
const within = (promise: Promise<unknown>, limitMs: number): Promise<unknown> =>
  Promise.race([promise, new Promise((resolve) => setTimeout(resolve, limitMs))]);
// The first screen is drawn in the language it keeps; a core that does not answer does not hold the window.
const LANGUAGE_WAIT_MS = 1000;

// The chat history is read before the first render, so the sidebar starts with it.
const chatsLoad = preloadChats();
// The launch is decided as the first screen is committed, with no call left to wait for after it.
const autostartLoad = launchedByAutostart();
// Every early call has been taken by now; one a changed start no longer makes is not kept for later.
endEarlyCalls();
const languageShown = within(languageReady(), LANGUAGE_WAIT_MS);
void Promise.all([chatsLoad, import("./app/mount"), accountKnown(ACCOUNT_WAIT_MS), autostartLoad, languageShown]).then(
  ([chats, { mountMainWindow }, , autostart]) => {
    // What changed in the last second is written before the page goes.
    window.addEventListener("beforeunload", () => void chats.save());
    mountMainWindow(container, { chats, session, loadEngine, autostart });
  },
);
