// Lint rules of the front end; the import rules keep the layers apart: lib knows no React and no page,
// engine knows no page, and pages reach the engine only through engine/contract.ts.
import tseslint from "typescript-eslint";

const pages = { group: ["**/pages/**", "**/sections/**"], message: "lib and engine must not depend on pages or sections." };
const noEval = { selector: "CallExpression[callee.name='eval']", message: "No eval in the pages." };
const engineMessage = "Pages reach the engine only through engine/contract.ts.";
// A page's test may also build the engine itself and use its test harness.
const engineInternals = (allowed) => ({ group: ["**/engine/**", "!**/engine/contract", ...allowed.map((path) => `!**/engine/${path}`)], message: engineMessage });
const engineImportExpression = { selector: "ImportExpression[source.value=/(^|\\/)engine\\/(?!contract$)/]", message: engineMessage };

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { parser: tseslint.parser },
    plugins: { "@typescript-eslint": tseslint.plugin },
    rules: {
      "@typescript-eslint/no-unused-vars": "error",
      "no-restricted-syntax": ["error", noEval],
    },
  },
  {
    files: ["src/lib/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          paths: [
            { name: "react", message: "lib is shared by every page and the engine: no React here." },
            { name: "react-dom", message: "lib must not render." },
          ],
          patterns: [pages, { group: ["react/*", "react-dom/*", "@mantine/*", "@tabler/*", "react-markdown"], message: "No UI libraries in lib." }, { group: ["**/engine/**"], message: "lib sits below the engine." }],
        },
      ],
    },
  },
  {
    files: ["src/engine/**/*.{ts,tsx}"],
    rules: { "no-restricted-imports": ["error", { patterns: [pages] }] },
  },
  {
    files: ["src/pages/**/*.{ts,tsx}", "src/sections/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": ["error", { patterns: [engineInternals([])] }],
      "no-restricted-syntax": ["error", noEval, engineImportExpression],
    },
  },
  {
    files: ["src/pages/**/*.test.{ts,tsx}", "src/sections/**/*.test.{ts,tsx}"],
    rules: { "no-restricted-imports": ["error", { patterns: [engineInternals(["engine", "testing", "testing/**"])] }] },
  },
);
