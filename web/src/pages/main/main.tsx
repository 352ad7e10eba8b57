// Entry script of the main window page: theme, language, then the app root with the zoom controller.
import "@mantine/core/styles.css";
import "./app/app.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { MantineProvider } from "@mantine/core";
import { startLanguage } from "../../lib/i18n/language";
import { applyTheme, storedTheme } from "../../lib/theme";
import { AppRoot } from "./app/AppRoot";
import { ZoomController } from "./app/ZoomController";

const theme = storedTheme();
applyTheme(theme);
void startLanguage();

const container = document.getElementById("root");
if (container === null) throw new Error("page element #root is missing");
createRoot(container).render(
  <StrictMode>
    <MantineProvider forceColorScheme={theme === "system" ? undefined : theme} defaultColorScheme="auto">
      <ZoomController />
      <AppRoot />
    </MantineProvider>
  </StrictMode>,
);
