import { afterEach, describe, expect, it } from "vitest";
import {
  GROUP_IDS,
  catalogueLines,
  groupsForCaptureContext,
  groupsForRequest,
  groupsForRequestWithScreen,
  groupsForWindow,
  refersToScreen,
  refersToSharedItem,
  rememberBridgeApps,
  rememberInstalledApps,
  sectionById,
} from "../registry/groups";
import { groupsOfTools, toolByName, toolsForGroups } from "../registry/registry";
import { SKILL_PACK } from "./pack";
import { SkillLedger, groupMethods, loadSkillPack, reduceInstalledApps, sectionCard, sectionSkillsWithMethod } from "./skills";

afterEach(() => rememberInstalledApps(null));

describe("groups by request", () => {
  it.each([
    ["переведи фото в pdf", ["files", "pdf", "convert"], false],
    ["открой этот файл", ["computer"], true],
    ["открой C:\\отчёт.pdf", ["xlsx", "docx", "pdf"], false],
    ["производственный календарь", ["ru_office"], false],
    ["сколько выходные дни в мае", ["ru_office"], false],
    ["what is on this", ["computer"], true],
    ["plan this week", [], false],
  ])("%s", (text, groups, points) => {
    expect(groupsForRequestWithScreen(text)).toEqual(groups);
    expect(refersToScreen(text)).toBe(points);
  });

  it("brings the companions of convert along", () => {
    const groups = groupsOfTools(toolsForGroups(groupsForRequest("переведи фото в pdf")));
    for (const id of ["shell", "desktop", "pdf", "docx", "files", "convert"]) expect(groups).toContain(id);
  });

  it("skips a group only once its program is known to be missing", () => {
    expect(groupsForRequest("поправь в экселе")).toContain("excel_app");
    rememberInstalledApps({ excel: false, word: true, outlook: false, onec: false, telegram: false, libreoffice: false });
    expect(groupsForRequest("поправь в экселе")).not.toContain("excel_app");
    expect(catalogueLines().some((line) => line.startsWith("excel_app"))).toBe(false);
  });

  it("keeps a group the office bridge serves when the probe found no Office", () => {
    rememberInstalledApps({ excel: false, word: false, outlook: false, onec: false, telegram: false, libreoffice: true });
    rememberBridgeApps({ word: false, excel: true });
    expect(groupsForRequest("поправь в экселе")).toContain("excel_app");
    expect(groupsForRequest("правь исправлениями")).not.toContain("word_app");
    rememberBridgeApps({ word: false, excel: false });
  });

  it("tells a sent item from a named one", () => {
    expect(refersToSharedItem("открой табличку, что прислал Пётр")).toBe(true);
    expect(refersToSharedItem("открой табличку /home/u/отчёт.xlsx, что прислал Пётр")).toBe(false);
  });
});

describe("groups by window", () => {
  it.each([
    [{ appName: "WINWORD", windowTitle: "Договор.docx" }, ["docx", "word_app"]],
    [{ appName: "Thunderbird", windowTitle: "Входящие" }, ["email"]],
    [{ appName: "firefox", windowTitle: "Почта — mail.yandex.ru" }, ["email"]],
    [{ appName: "", windowTitle: "" }, []],
  ])("%o", (window, groups) => {
    expect(groupsForWindow(window)).toEqual(groups);
  });

  it("suggests nothing for a closed or left-out window", () => {
    const foreground = { appName: "WINWORD", windowTitle: "Договор.docx" };
    expect(groupsForCaptureContext({ foreground })).toEqual(["docx", "word_app"]);
    expect(groupsForCaptureContext({ foreground: { ...foreground, stillOpen: false } })).toEqual([]);
    expect(groupsForCaptureContext({ foreground, omittedByUser: true })).toEqual([]);
    expect(groupsForCaptureContext(null)).toEqual([]);
  });
});

describe("skill texts", () => {
  it("has an entry for every group and a method for all but shell", () => {
    expect(Object.keys(SKILL_PACK.skills).sort()).toEqual([...GROUP_IDS].sort());
    expect(groupMethods(GROUP_IDS).map((method) => method.group)).toEqual(GROUP_IDS.filter((id) => id !== "shell"));
    const rest = Object.fromEntries(Object.entries(SKILL_PACK.skills).filter(([id]) => id !== "files"));
    expect(() => loadSkillPack({ ...SKILL_PACK, skills: rest })).toThrow(/files/);
  });

  it("names in the tools a text needs only tools the engine declares", () => {
    // A renamed tool left in a section card row would hide the row for good, with nothing failing.
    const named = [...Object.values(SKILL_PACK.skills), ...SKILL_PACK.section_card.rows].flatMap((entry) => entry.needs_tools);
    expect(named.filter((name) => toolByName(name) === undefined)).toEqual([]);
  });

  it("keeps group order in the methods whatever the order asked", () => {
    expect(groupMethods(["pdf", "files", "nope"]).map((method) => method.group)).toEqual(["files", "pdf"]);
  });

  it("builds the section card from the rows whose tools are present", () => {
    const card = sectionCard(["finance_add", "finance_query"])!;
    const rows = card.split("\n").filter((line) => line.startsWith("| «"));
    expect(rows).toHaveLength(3);
    expect(rows.every((row) => row.includes("finance_add"))).toBe(true);
    expect(card.endsWith("Непонятно, куда, — один короткий вопрос, а не запись наугад.")).toBe(true);
    expect(sectionCard(["read_file"])).toBeNull();
  });

  it("keeps a section method only for the section, the request, the triage or the chat", () => {
    const skills = ["finance", "notes", "calendar"];
    expect(sectionSkillsWithMethod(skills, { request: "привет" })).toEqual([]);
    expect(sectionSkillsWithMethod(skills, { request: "напомни завтра", section: "notes" })).toEqual(["notes", "calendar"]);
    expect(sectionSkillsWithMethod(skills, { request: "привет", triaged: ["finance"], chat: ["calendar"] })).toEqual(["finance", "calendar"]);
  });

  it("refuses an unknown section", () => {
    expect(() => sectionById("diary")).toThrow("Неизвестный раздел: diary");
  });
});

describe("installed programs and the ledger", () => {
  it("reduces the probe's reply", () => {
    expect(reduceInstalledApps({ office: { excel: true, word: false }, onec: [{ name: "8.3" }], telegram: true })).toEqual({
      excel: true,
      word: false,
      outlook: false,
      onec: true,
      telegram: true,
      libreoffice: false,
    });
    expect(reduceInstalledApps({ onec: [] }).onec).toBe(false);
  });

  it("records the first source of each group and which came late", () => {
    const seen: string[] = [];
    const ledger = new SkillLedger((activation) => seen.push(`${activation.skill}:${activation.source}:${activation.step}`));
    expect(ledger.summary([])).toBeNull();
    ledger.note(["pdf", "files"], "triage");
    ledger.note(["files"], "rules");
    ledger.modelAnswered();
    ledger.note(["xlsx", "nope"], "model");
    expect(seen).toEqual(["pdf:triage:0", "files:triage:0", "xlsx:model:1"]);
    expect(ledger.summary(["xlsx", "core"])).toEqual({ active: ["files", "xlsx", "pdf"], used: ["xlsx"], late: ["xlsx"], serial: 1 });
  });
});
