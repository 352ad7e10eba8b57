// The fixture archive's npm: `ci` copies the stand-in packages next to it into the working folder.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const log = process.env.NIVORA_FAKE_REMOTION_LOG;
if (log) fs.appendFileSync(log, JSON.stringify({ call: "npm", args: process.argv.slice(2), cwd: process.cwd() }) + "\n");
if (process.env.NIVORA_FAKE_NPM_FAIL) {
  process.stderr.write("npm error code E404\nnpm error 404 Not Found - GET https://registry.example/remotion\n");
  process.exit(1);
}
const here = path.dirname(fileURLToPath(import.meta.url));
fs.cpSync(path.join(here, "fake_modules"), path.join(process.cwd(), "node_modules"), { recursive: true });
