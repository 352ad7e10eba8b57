// The main window's React tree: the component library with the applied theme, the zoom controller and
// the app root; the engine joins the root once the first screen is drawn and its code has loaded.
import "./library-styles";
import "./app.css";
import "../chat/chat.css";
import { StrictMode, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { MantineProvider } from "@mantine/core";
import type { Engine } from "../../../engine/engine";
import { appliedTheme, subscribeAppliedTheme } from "../../../lib/theme";
import { traceFailure } from "../../../lib/wrappers";
import { preloadMarkdown } from "../../common/LazyMarkdown";
import type { ChatStore } from "../chat/chats";
import type { SessionController } from "../session/session";
import { AppRoot } from "./AppRoot";
import { ZoomController } from "./ZoomController";

/** The component library's colour scheme, kept on the theme the settings apply later. */
function ThemedPage({ children }: { children: ReactNode }) {
  const theme = useSyncExternalStore(subscribeAppliedTheme, appliedTheme);
  return (
    <MantineProvider forceColorScheme={theme === "system" ? undefined : theme} defaultColorScheme="auto">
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
    // hidden window (started at login) draws no frame, and there the engine comes a moment later anyway.
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(start, 0);
    });
    const fallback = setTimeout(start, ENGINE_WITHOUT_FRAME_MS);
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      clearTimeout(fallback);
    };
  }, [loadEngine]);
  return (
    <ThemedPage>
      <ZoomController />
      <AppRoot engine={engine} chats={chats} session={session} autostart={autostart} />
    </ThemedPage>
  );
}

export function mountMainWindow(container: HTMLElement, props: MainWindowProps): void {
  createRoot(container).render(
    <StrictMode>
      <MainWindow {...props} />
    </StrictMode>,
  );
  // The answers' Markdown parser comes once the first screens are drawn.
  setTimeout(preloadMarkdown, MARKDOWN_PRELOAD_MS);
}

const MARKDOWN_PRELOAD_MS = 500;
const ENGINE_WITHOUT_FRAME_MS = 100;
