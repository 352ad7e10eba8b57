// The main window reports the effective language to the core (native texts: tray, dialogs).
import { invoke, isDesktop } from "../ipc";
import { setLanguageReporter } from "./language";

export function reportLanguageToCore(): void {
  setLanguageReporter((locale) => {
    if (isDesktop()) invoke("set_ui_locale", { locale }).catch((error: unknown) => console.warn("set_ui_locale failed", error));
  });
}
