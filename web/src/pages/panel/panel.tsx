// Entry script of the floating panel page.
import "./panel.css";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { startLanguage, subscribeLanguage } from "../../lib/i18n/language";
import { followTheme } from "../../lib/theme";
import { elementById, followCompositing } from "../shared";
import { PanelApp } from "./PanelApp";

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
    <PanelApp />
  </StrictMode>,
);
