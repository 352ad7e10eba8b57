// The main window's React tree: the component library with the applied theme, the zoom controller and
// the app root; the engine joins the root once the first screen is drawn and its code has loaded.
import "@mantine/core/styles.css";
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

function MainWindow({ chats, session, loadEngine }: { chats: ChatStore; session: SessionController; loadEngine: () => Promise<Engine> }) {
  const [engine, setEngine] = useState<Engine | undefined>(undefined);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    // After the frame that shows the first screen: the engine's code does not hold that frame up.
    const frame = requestAnimationFrame(() => {
      timer = setTimeout(() => loadEngine().then((loaded) => live && setEngine(loaded), traceFailure("engine load")), 0);
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [loadEngine]);
  return (
    <ThemedPage>
      <ZoomController />
      <AppRoot engine={engine} chats={chats} session={session} />
    </ThemedPage>
  );
}

export function mountMainWindow(
  container: HTMLElement,
  { chats, session, loadEngine }: { chats: ChatStore; session: SessionController; loadEngine: () => Promise<Engine> },
): void {
  createRoot(container).render(
    <StrictMode>
      <MainWindow chats={chats} session={session} loadEngine={loadEngine} />
    </StrictMode>,
  );
  // The answers' Markdown parser comes once the first screens are drawn.
  setTimeout(preloadMarkdown, MARKDOWN_PRELOAD_MS);
}

const MARKDOWN_PRELOAD_MS = 500;
