// Unit-test setup: DOM matchers for the component tests; both interface dictionaries loaded up front,
// as tests switch the language at will (the language module's own tests start without the English one).
import "@testing-library/jest-dom/vitest";
import { loadDictionary } from "./lib/i18n/dictionaries";

await loadDictionary("en");
