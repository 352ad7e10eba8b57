// Choice of the interface language: stored preference, system language, English switched off by the backend.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc, installFakeIpc } from "../fake-ipc";
import { currentDictionary } from "./dictionary";
import { reportLanguageToCore } from "./report-language";
import {
  currentLanguage,
  effectiveLanguage,
  languageFromTags,
  languageReady,
  readPreference,
  resetLanguageForTests,
  setLanguagePreference,
  startLanguage,
  subscribeLanguage,
} from "./language";

let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  reportLanguageToCore();
  localStorage.clear();
  fake = new FakeIpc("main").reply("set_ui_locale", null);
  remove = installFakeIpc(fake);
});

afterEach(() => {
  remove();
  resetLanguageForTests();
});

describe("language choice", () => {
  it.each([
    [["uk-UA", "en-US"], "ru"],
    [["kk"], "ru"],
    [["de-DE", "en-GB"], "en"],
    [["de-DE", "ru-RU"], "ru"],
    [["de-DE"], "en"],
    [[], "en"],
    [["EN_us"], "en"],
  ])("system tags %j give %s", (tags, language) => {
    expect(languageFromTags(tags)).toBe(language);
  });

  it.each([
    ["nothing stored on a first start", {}, "system"],
    ["an existing installation without a language setting", { "nivora-theme": "dark" }, "ru"],
    ["a stored choice", { "nivora-locale": "en" }, "en"],
    ["an unknown stored value counts as absent", { "nivora-locale": "de", "nivora-sidebar": "open" }, "ru"],
    ["keys of other programs do not count", { "other-app": "1" }, "system"],
  ])("%s", (_name, stored: Record<string, string>, preference) => {
    for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
    expect(readPreference()).toBe(preference);
    expect(localStorage.getItem("nivora-locale")).toBe(preference);
  });

  it.each([
    ["system", "en", true, "en"],
    ["system", "ru", true, "ru"],
    ["en", "ru", true, "en"],
    ["en", "en", false, "ru"],
    ["system", "en", false, "ru"],
  ] as const)("preference %s, system %s, English allowed %s -> %s", (preference, system, allowed, language) => {
    expect(effectiveLanguage(preference, system, allowed)).toBe(language);
  });

  it("the core's system language replaces the web view's and is reported back", async () => {
    fake.reply("system_locale", "en-US");
    await startLanguage();
    expect(currentLanguage()).toBe("en");
    expect(document.documentElement.lang).toBe("en");
    expect(fake.argsOf("set_ui_locale").at(-1)).toEqual({ locale: "en" });
    expect(currentDictionary().common.product).toBe("NIVORA");
  });

  it("a start that follows the system is decided on the core's answer: the web view's guess is never shown", async () => {
    Object.defineProperty(navigator, "languages", { value: ["en-US"], configurable: true });
    fake.reply("system_locale", "ru-RU");
    await startLanguage();
    expect(currentLanguage()).toBe("ru");
    expect(fake.argsOf("set_ui_locale")).toEqual([{ locale: "ru" }]);
    await expect(languageReady()).resolves.toBeUndefined();
    Reflect.deleteProperty(navigator, "languages");
  });

  it("a language is shown only once its dictionary has loaded; until then the page keeps the one it shows", async () => {
    // Fresh modules: the English dictionary the test setup loaded is not there.
    vi.resetModules();
    const language = await import("./language");
    const { currentDictionary: current } = await import("./dictionary");
    (await import("./report-language")).reportLanguageToCore();
    fake.reply("system_locale", "ru-RU");
    await language.startLanguage();
    const seen: string[] = [];
    language.subscribeLanguage(() => seen.push(`${language.currentLanguage()}:${current().common.product}`));
    language.setLanguagePreference("en");
    expect(language.currentLanguage()).toBe("ru");
    expect(current().common.product).toBe("НИВОРА");
    await language.languageReady();
    expect(seen).toEqual(["en:NIVORA"]);
    expect(fake.argsOf("set_ui_locale").at(-1)).toEqual({ locale: "en" });
    language.resetLanguageForTests();
  });

  it("English switched off in the cached configuration keeps the interface Russian", async () => {
    localStorage.setItem("nivora-locale", "en");
    localStorage.setItem("nivora-remote-config", JSON.stringify({ config: { features: { uiEnglish: false } }, fetchedAt: 1 }));
    fake.reply("system_locale", "en-US");
    await startLanguage();
    expect(currentLanguage()).toBe("ru");
  });

  it("a change is stored, re-renders subscribers, tells the core and the other windows; their change applies here", async () => {
    fake.reply("system_locale", "ru-RU");
    await startLanguage();
    expect(currentLanguage()).toBe("ru");
    let renders = 0;
    subscribeLanguage(() => (renders += 1));
    setLanguagePreference("en");
    expect(localStorage.getItem("nivora-locale")).toBe("en");
    expect(renders).toBe(1);
    expect(fake.emitted).toContainEqual({ label: null, event: "nivora://locale-changed", payload: "en" });
    fake.deliver("nivora://locale-changed", "ru");
    expect(currentLanguage()).toBe("ru");
    expect(renders).toBe(2);
    fake.deliver("nivora://locale-changed", "klingon");
    expect(currentLanguage()).toBe("ru");
  });
});
