// The sections' own screens, loaded after the first screen: a section shows only once the user opens it
// (and the engine is there), so their code and styles stay out of what the window parses before it
// draws; the sections' shell asks for them once the engine has loaded.
import { lazyChunk } from "../../common/suspended";

const pages = lazyChunk(() => import("./section-pages"));

/** Starts loading the sections' screens ahead of the first one the user opens. */
export const preloadSectionPages = pages.preload;

export const FinancePage = pages.component((module) => module.FinancePage);
export const NotesPage = pages.component((module) => module.NotesPage);
export const CalendarPage = pages.component((module) => module.CalendarPage);
export const MemorySettingsPage = pages.component((module) => module.MemorySettingsPage);
