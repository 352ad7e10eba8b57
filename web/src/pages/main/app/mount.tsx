// The main window's React tree: the component library with the applied theme, the zoom controller and
// the app root; the engine joins the root once the first screen is drawn and its code has loaded.
import "./library-styles";
import "./app.css";
import "../chat/chat.css";
import "../chat/browser.css";
import { StrictMode, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { MantineProvider, createTheme } from "@mantine/core";
import type { Engine } from "../../../engine/contract";
import { appliedTheme, subscribeAppliedTheme } from "../../../lib/theme";
import { traceFailure } from "../../../lib/wrappers";
import { preloadMarkdown } from "../../common/LazyMarkdown";
import type { ChatStore } from "../chat/chats";
import type { SessionController } from "../session/session";
import { CrashBoundary, E2eCrashTrigger } from "../../common/CrashBoundary";
import { AppRoot } from "./AppRoot";
import { mainCrashReporter } from "./crash";
import { afterNextFrame } from "./frames";
import { ZoomController } from "./ZoomController";
import { ProductTitleBar } from "./WindowChrome";

/**
 * The component library draws in the desktop's own interface font, as the window's own styles do. Its
 * default list names the fonts of other systems first: each name the machine lacks costs a font lookup
 * for every size and weight on the first screen, in the web process before the window's first picture.
 * The desktop shell names the installed family that font comes to (`--nivora-interface-font`), which is
 * found at once where "system-ui" means a search; elsewhere the pages keep "system-ui".
 */
const INTERFACE_FONT = "var(--nivora-interface-font, system-ui), sans-serif";
export const LIBRARY_THEME = createTheme({
  fontFamily: INTERFACE_FONT,
  fontFamilyMonospace: 'ui-monospace, "DejaVu Sans Mono", monospace',
  headings: { fontFamily: INTERFACE_FONT },
});

/**
 * The component library's colour scheme, kept on the theme the settings apply later. Its variables are the
 * library's default sheet and the three font variables of app.css: the provider would otherwise build the
 * whole theme's variables twice at the first render (about 6 ms here) only to find those three differ.
 */
function ThemedPage({ children }: { children: ReactNode }) {
  const theme = useSyncExternalStore(subscribeAppliedTheme, appliedTheme);
  return (
    <MantineProvider theme={LIBRARY_THEME} withCssVariables={false} forceColorScheme={theme === "system" ? undefined : theme} defaultColorScheme="auto">
      {children}
    </MantineProvider>
  );
}

interface MainWindowProps {
  chats: ChatStore;
  session: SessionController;
  loadEngine: () => Promise<Engine>;
  /** The page start's answer whether this is the start at login. */
  autostart?: boolean;
}

function MainWindow({ chats, session, loadEngine, autostart }: MainWindowProps) {
  const [engine, setEngine] = useState<Engine | undefined>(undefined);
  useEffect(() => {
    let live = true;
    let started = false;
    const start = () => {
      if (started) return;
      started = true;
      loadEngine().then((loaded) => live && setEngine(loaded), traceFailure("engine load"));
    };
    // After the frame that shows the first screen, so that the engine's code does not hold it up; a
    // window still hidden a moment after the mount (started at login) draws no frame and gets the engine
    // then. A window being shown draws its first frame a little later than that, and waits for it; one
    // whose frame never comes still gets the engine in the end.
    const cancelFrame = afterNextFrame(start);
    const hidden = setTimeout(() => document.visibilityState === "hidden" && start(), ENGINE_WITHOUT_FRAME_MS);
    const last = setTimeout(start, ENGINE_WITHOUT_FRAME_LATE_MS);
    return () => {
      live = false;
      cancelFrame();
      clearTimeout(hidden);
      clearTimeout(last);
    };
  }, [loadEngine]);
  return (
    <ThemedPage>
      <ZoomController />
      <CrashBoundary reporter={mainCrashReporter} kind="window" header={<ProductTitleBar />}>
        <E2eCrashTrigger />
        <AppRoot engine={engine} chats={chats} session={session} autostart={autostart} />
      </CrashBoundary>
    </ThemedPage>
  );
}

export function mountMainWindow(container: HTMLElement, props: MainWindowProps): void {
  const root = createRoot(container);
  // The first screen renders in this task: as a scheduled one it waited behind the page's other start
  // work (about 15 ms) while the window's launch waits for its commit.
  flushSync(() =>
    root.render(
      <StrictMode>
        <MainWindow {...props} />
      </StrictMode>,
    ),
  );
  // The answers' Markdown parser comes once the first screens are drawn.
  setTimeout(preloadMarkdown, MARKDOWN_PRELOAD_MS);
}

const MARKDOWN_PRELOAD_MS = 500;
const ENGINE_WITHOUT_FRAME_MS = 100;
const ENGINE_WITHOUT_FRAME_LATE_MS = 1000;
