// English interface texts: product name, common buttons, the language setting.
import type { Dictionary } from "../dictionary-type";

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

/** Texts the request fields of the personal sections (finance, notes, calendar) share. */
export const sectionField = {
  filesPlaceholder: "What should I do with the files?",
  attachTitle: "Attach",
  manual: "Manually",
  dictate: "Dictate",
  stopDictation: "Stop recording",
  stop: "Stop",
  thinking: "Working it out…",
  openHistory: "Open history",
  hideReply: "Hide the reply",
  stopped: "Stopped.",
  noCredits: "You're out of credits.",
  topUp: "Top up",
};
