// The personal stores' code (the sections' models, their sync and the reminder loop), which the window
// loads only once a signed-in user has a section or memory: the first screen draws without it.
export { PersonalStores } from "./stores";
export { startReminders } from "../calendar/reminders";
export { profileStorable } from "../../../lib/memory/store";
