// The import rules between the layers fail the lint: lib imports no React and no page, engine imports no page.
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const webRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");

async function problems(file: string, code: string): Promise<string[]> {
  const eslint = new ESLint({ cwd: webRoot });
  const [result] = await eslint.lintText(code, { filePath: resolve(webRoot, file) });
  return result.messages.map((message) => message.ruleId ?? message.message);
}

describe("layer rules", () => {
  it.each([
    ["lib importing React", "src/lib/probe.ts", 'import { useState } from "react";\nexport const x = useState;\n', true],
    ["lib importing the component library", "src/lib/probe.ts", 'import { Button } from "@mantine/core";\nexport const x = Button;\n', true],
    ["lib importing a page", "src/lib/probe.ts", 'import { AppRoot } from "../pages/main/app/AppRoot";\nexport const x = AppRoot;\n', true],
    ["lib importing the engine", "src/lib/probe.ts", 'import type { TaskEngine } from "../engine/contract";\nexport type X = TaskEngine;\n', true],
    ["engine importing a page", "src/engine/probe.ts", 'import { AppRoot } from "../pages/main/app/AppRoot";\nexport const x = AppRoot;\n', true],
    ["engine importing lib", "src/engine/probe.ts", 'import { invoke } from "../lib/ipc";\nexport const x = invoke;\n', false],
    [
      "a page importing lib and React",
      "src/pages/main/probe.ts",
      'import { useState } from "react";\nimport { invoke } from "../../lib/ipc";\nexport const x = [useState, invoke];\n',
      false,
    ],
  ])(
    "%s",
    async (_name, file, code, refused) => {
      const found = await problems(file, code);
      expect(found.includes("no-restricted-imports")).toBe(refused);
    },
    30_000,
  );
});
