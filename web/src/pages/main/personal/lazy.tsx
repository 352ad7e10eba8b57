// The sections' own screens, loaded after the first screen: a section shows only once the user opens it
// (and the engine is there), so their code and styles stay out of what the window parses before it
// draws; the sections' shell asks for them once the engine has loaded.
import { lazy, type ComponentProps } from "react";
import { suspended } from "../../common/suspended";

const pages = () => import("./section-pages");

/** Starts loading the sections' screens ahead of the first one the user opens. */
export const preloadSectionPages = (): void => void pages();

const Finance = lazy(() => pages().then((module) => ({ default: module.FinancePage })));
export const FinancePage = suspended<ComponentProps<typeof Finance>>(Finance);
const Notes = lazy(() => pages().then((module) => ({ default: module.NotesPage })));
export const NotesPage = suspended<ComponentProps<typeof Notes>>(Notes);
const Calendar = lazy(() => pages().then((module) => ({ default: module.CalendarPage })));
export const CalendarPage = suspended<ComponentProps<typeof Calendar>>(Calendar);
const Memory = lazy(() => pages().then((module) => ({ default: module.MemorySettingsPage })));
export const MemorySettingsPage = suspended<ComponentProps<typeof Memory>>(Memory);
