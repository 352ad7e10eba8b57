// Entry script of the main window page: theme, language, then the app root with the zoom controller.
import "@mantine/core/styles.css";
import "./app/app.css";
import "./chat/chat.css";
import { StrictMode, useSyncExternalStore, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { MantineProvider } from "@mantine/core";
import { startLanguage } from "../../lib/i18n/language";
import { reportLanguageToCore } from "../../lib/i18n/report-language";
import { backendInfo } from "../../lib/backend/client";
import { isDesktop } from "../../lib/ipc";
import { Engine } from "../../engine/engine";
import { installEngineTestHook } from "../../engine/e2e-hook";
import { applyTheme, appliedTheme, storedTheme, subscribeAppliedTheme } from "../../lib/theme";
import { AppRoot, track } from "./app/AppRoot";
import { preloadChats } from "./chat/preload";
import { ZoomController } from "./app/ZoomController";

applyTheme(storedTheme());
reportLanguageToCore();
void startLanguage();

// The agent engine of this window; its tasks live as long as the page.
const engine = new Engine({ telemetry: track });
if (isDesktop()) void backendInfo().then((info) => engine.setOs(info.os), () => undefined);
installEngineTestHook(engine);

/** The component library's colour scheme, kept on the theme the settings apply later. */
function ThemedPage({ children }: { children: ReactNode }) {
  const theme = useSyncExternalStore(subscribeAppliedTheme, appliedTheme);
  return (
    <MantineProvider forceColorScheme={theme === "system" ? undefined : theme} defaultColorScheme="auto">
      {children}
    </MantineProvider>
  );
}

const container = document.getElementById("root");
if (container === null) throw new Error("page element #root is missing");
// The chat history is read before the first render, so the sidebar starts with it.
void preloadChats().then((chats) => {
  // What changed in the last second is written before the page goes.
  window.addEventListener("beforeunload", () => void chats.save());
  createRoot(container).render(
    <StrictMode>
      <ThemedPage>
        <ZoomController />
        <AppRoot engine={engine} chats={chats} />
      </ThemedPage>
    </StrictMode>,
  );
});
