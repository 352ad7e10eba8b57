// English interface texts: product name, common buttons, the language setting.
import type { Dictionary } from "../dictionary";

export const common: Dictionary["common"] = {
  product: "NIVORA",
  actions: {
    ok: "OK",
    cancel: "Cancel",
    close: "Close",
    save: "Save",
    retry: "Retry",
    continue: "Continue",
    back: "Back",
    done: "Done",
    open: "Open",
    copy: "Copy",
    copied: "Copied",
    delete: "Delete",
    more: "More",
  },
  language: {
    title: "Interface language",
    hint: "The language of menus, buttons and messages.",
    options: {
      system: "Same as the system",
      ru: "Русский",
      en: "English",
    },
  },
};
