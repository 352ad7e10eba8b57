// Entry script of the floating panel page.
import "./panel.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { startLanguage, subscribeLanguage } from "../../lib/i18n/language";
import { followTheme } from "../../lib/theme";
import { CrashReporter } from "../../lib/telemetry/errors";
import { installCrashHandlers } from "../../lib/telemetry/handlers";
import { CrashBoundary, E2eCrashTrigger } from "../common/CrashBoundary";
import { elementById, followCompositing } from "../shared";
import { PanelApp } from "./PanelApp";

// Failures of this page are reported as the floating panel's.
const crashes = new CrashReporter({ surface: "panel" });
installCrashHandlers(crashes);

followTheme();
followCompositing();
const title = () => {
  document.title = currentDictionary().panel.window.title;
};
subscribeLanguage(title);
void startLanguage().then(title);
title();
createRoot(elementById("root")).render(
  <StrictMode>
    <CrashBoundary reporter={crashes} kind="panel">
      <E2eCrashTrigger />
      <PanelApp />
    </CrashBoundary>
  </StrictMode>,
);
