// Unit-test setup: DOM matchers for the component tests.
import "@testing-library/jest-dom/vitest";
