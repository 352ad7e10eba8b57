// Entry script of the control overlay page.
import { currentDictionary } from "../../lib/i18n/dictionary";
import { startLanguage, subscribeLanguage } from "../../lib/i18n/language";
import { elementById, followCompositing } from "../shared";
import { startOverlay } from "./overlay-page";

followCompositing();
startOverlay(
  {
    root: document.documentElement,
    pointer: elementById("pointer"),
    ripple: elementById("ripple"),
    statusText: elementById("status-text"),
  },
  () => currentDictionary().panel.overlay.status,
  (redraw) => {
    subscribeLanguage(redraw);
  },
);
void startLanguage();
