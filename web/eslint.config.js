// Lint rules of the front end; the import rules keep the layers apart: lib knows no React and no page, engine knows no page.
import tseslint from "typescript-eslint";

const pages = { group: ["**/pages/**", "**/sections/**"], message: "lib and engine must not depend on pages or sections." };

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { parser: tseslint.parser },
    plugins: { "@typescript-eslint": tseslint.plugin },
    rules: {
      "@typescript-eslint/no-unused-vars": "error",
      "no-restricted-syntax": ["error", { selector: "CallExpression[callee.name='eval']", message: "No eval in the pages." }],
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
);
