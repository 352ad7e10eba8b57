// Unit-test setup: DOM matchers for the component tests; both interface dictionaries loaded up front,
// as tests switch the language at will (the language module's own tests start without the English one),
// and the engine's Russian texts, which the page loads before the engine.
import "@testing-library/jest-dom/vitest";
import { configure } from "@testing-library/dom";
import { loadDictionary } from "./lib/i18n/dictionaries";
import { loadLaterTexts } from "./lib/i18n/later";

// A screen waited for is a state, not a time: on a busy two-core machine a lazily loaded one (the
// settings window) takes well over testing-library's default second to appear.
configure({ asyncUtilTimeout: 10_000 });

await loadDictionary("en");
await loadLaterTexts();
