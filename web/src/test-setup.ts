// Unit-test setup: DOM matchers for the component tests; both interface dictionaries loaded up front,
// as tests switch the language at will (the language module's own tests start without the English one),
// and the engine's Russian texts, which the page loads before the engine.
import "@testing-library/jest-dom/vitest";
import { loadDictionary } from "./lib/i18n/dictionaries";
import { loadLaterTexts } from "./lib/i18n/later";

await loadDictionary("en");
await loadLaterTexts();
