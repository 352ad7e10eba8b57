// The stage labels: one table for the task log, the chat's steps and the panel, and a label for every tool.
import { describe, expect, it } from "vitest";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { TOOL_DEFINITIONS } from "../registry/registry";
import { TOOL_MANIFEST } from "../registry/served";
import { stageLabel as logLabel } from "./limits";

const stages = () => currentDictionary().agent.stages;
const everyTool = [...new Set([...TOOL_DEFINITIONS.map((definition) => definition.name), ...Object.keys(TOOL_MANIFEST.tools)])];

describe("stage labels", () => {
  it.each([
    ["take_screenshot", "lookAtScreen"],
    ["find_duplicates", "searchFiles"],
    ["duplicates_report", "duplicatesReport"],
    ["get_running_apps", "lookAround"],
  ] as const)("labels %s as %s in the task log (the panel and the chat read the same table)", (name, key) => {
    expect(logLabel(name)).toBe(stages()[key]);
  });

  it.each(everyTool)("gives %s a label of its own, not the generic one", (name) => {
    expect(logLabel(name)).not.toBe(stages().generic);
  });
});
