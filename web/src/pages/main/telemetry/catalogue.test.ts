// Every telemetry name the main window's screens record by name is one of the catalogue's.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { isScreenEvent } from "../../../lib/telemetry/catalogue";

const root = join(__dirname, "..");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [path] : [];
  });
}

describe("telemetry catalogue", () => {
  it("knows every event the main window's screens record", () => {
    const named = new Set<string>();
    for (const file of sources(root)) {
      for (const match of readFileSync(file, "utf8").matchAll(/\b(?:track|record)\(\s*"([a-z][a-z0-9_]*)"/g)) named.add(match[1]);
    }
    expect(named.size).toBeGreaterThan(40);
    expect([...named].filter((name) => !isScreenEvent(name))).toEqual([]);
  });
});
