// The sections' screens as one chunk (see lazy.tsx).
import "./library-styles";
export { FinancePage } from "../finance/FinancePage";
export { NotesPage } from "../notes/NotesPage";
export { CalendarPage } from "../calendar/CalendarPage";
export { MemorySettingsPage } from "../memory/MemorySettingsPage";
