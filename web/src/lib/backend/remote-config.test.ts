// Remote configuration: fetch order, the stored copy and its age, the access decision and version order.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeIpc, installFakeIpc } from "../fake-ipc";
import { currentLanguage, resetLanguageForTests, setLanguagePreference } from "../i18n/language";
import { accessDecision, downloadUrl, loadRemoteConfig, versionBelow, type ConfigState } from "./remote-config";

const OFFLINE = { code: "network_unavailable", message: "x", status: 0 };
const MINUTE = 60_000;
let fake: FakeIpc;
let remove: () => void;

beforeEach(() => {
  localStorage.clear();
  fake = new FakeIpc("main");
  remove = installFakeIpc(fake);
});

afterEach(() => {
  remove();
  resetLanguageForTests();
});

describe("loadRemoteConfig", () => {
  it("signed in reads the authorised /config and falls back to the public read", async () => {
    fake.fail("api_request", { code: "unauthorized", message: "x", status: 401 }).reply("api_public_get", { latestAppVersion: "2.0.0" });
    const state = await loadRemoteConfig(1000, true);
    expect(fake.calls.map((call) => call.cmd)).toEqual(["api_request", "api_public_get"]);
    expect(state).toMatchObject({ stale: false, expired: false, fetchedAt: 1000 });
    expect(state.config.latestAppVersion).toBe("2.0.0");
  });

  it("keeps the reply as it came: what it leaves out is not filled in with defaults", async () => {
    fake.reply("api_public_get", { features: { email: false }, signup: { guestEnabled: false } });
    const state = await loadRemoteConfig(1000, false);
    expect(state.config.features).toEqual({ email: false });
    expect(state.config.signup).toEqual({ guestEnabled: false });
    expect(state.config.limits).toBeUndefined();
    expect(state.config.voice).toBeUndefined();
  });

  it("a top-level sections object moves into features.sections and the copy is stored", async () => {
    fake.reply("api_public_get", { sections: { notes: true }, features: { memory: true } });
    const state = await loadRemoteConfig(5, false);
    expect(state.config.features).toEqual({ memory: true, sections: { notes: true } });
    expect(JSON.parse(localStorage.getItem("nivora-remote-config")!)).toMatchObject({ fetchedAt: 5, config: { features: { sections: { notes: true } } } });
  });

  it.each([
    ["4 minutes after the last success: stale, tasks allowed", 4 * MINUTE, false],
    ["6 minutes after: expired, refused with the offline reason", 6 * MINUTE, true],
    ["a fetch time in the future counts as expired", -1 * MINUTE, true],
  ])("%s", async (_name, age, expired) => {
    const fetchedAt = 10 * MINUTE;
    localStorage.setItem("nivora-remote-config", JSON.stringify({ config: { serviceEnabled: true }, fetchedAt }));
    fake.fail("api_public_get", OFFLINE);
    const state = await loadRemoteConfig(fetchedAt + age, false);
    expect(state).toMatchObject({ stale: true, expired, fetchedAt, error: "Нет связи с сервером НИВОРА." });
    expect(accessDecision(state, "1.6.7")).toEqual(
      expired ? { allowed: false, reason: "Нет связи с сервером НИВОРА. Новые задачи временно недоступны." } : { allowed: true },
    );
  });

  it("without a stored copy the defaults stand, expired; an unreadable copy is removed", async () => {
    localStorage.setItem("nivora-remote-config", "{broken");
    fake.fail("api_public_get", { code: "bad_response", message: "Ответ не разобран", status: 200 });
    const state = await loadRemoteConfig(1, false);
    expect(state).toMatchObject({ stale: true, expired: true, fetchedAt: 0, error: "Ответ не разобран" });
    expect(state.config.serviceEnabled).toBe(true);
    expect(localStorage.getItem("nivora-remote-config")).toBeNull();
  });

  it("a configuration that switches English off makes the interface Russian", async () => {
    setLanguagePreference("en");
    expect(currentLanguage()).toBe("en");
    fake.reply("api_public_get", { features: { uiEnglish: false } }).reply("set_ui_locale", null);
    await loadRemoteConfig(1, false);
    expect(currentLanguage()).toBe("ru");
  });
});

describe("access decision", () => {
  const state = (config: Record<string, unknown>, expired = false): ConfigState =>
    ({
      config: { serviceEnabled: true, serviceMessage: "Профилактика", minimumAppVersion: "0.0.0", ...config },
      stale: false,
      expired,
      fetchedAt: 1,
    }) as unknown as ConfigState;

  it.each([
    ["service off wins over everything", state({ serviceEnabled: false }, true), "1.0.0", { allowed: false, reason: "Профилактика" }],
    [
      "below the minimum version",
      state({ minimumAppVersion: "1.7.0" }),
      "1.6.7",
      { allowed: false, reason: "Для продолжения необходимо обновить приложение." },
    ],
    ["unknown own version is not blocked", state({ minimumAppVersion: "9.0.0" }), null, { allowed: true }],
    ["equal version is allowed", state({ minimumAppVersion: "1.6.7" }), "1.6.7-beta.2", { allowed: true }],
    // A reply may carry anything: values of the wrong type neither throw nor block.
    ["a minimum version that is no text", state({ minimumAppVersion: null }), "1.6.7", { allowed: true }],
    [
      "a service message that is no text",
      state({ serviceEnabled: false, serviceMessage: { ru: "x" } }),
      "1.0.0",
      { allowed: false, reason: "НИВОРА временно недоступна. Мы уже чиним — попробуйте чуть позже." },
    ],
  ])("%s", (_name, configState, version, decision) => {
    expect(accessDecision(configState, version)).toEqual(decision);
  });

  it.each([
    ["1.6.7-rc1", "1.6.7", false],
    ["1.6.7", "1.6.7-rc1", false],
    ["1.9.9", "1.10.0", true],
    ["1.10.0", "1.9.9", false],
    ["0.0.0", "1.0.0", true],
    ["1.0.0", "0.0.0", false],
    ["1.x.3", "1.0.4", true],
  ])("%s below %s: %s", (a, b, below) => {
    expect(versionBelow(a, b)).toBe(below);
  });

  it.each([
    ["windows", { "windows-x86_64": "https://dl.example/win" }, "https://dl.example/win"],
    ["macos", { "windows-x86_64": "https://dl.example/win", "macos-aarch64": "https://dl.example/mac" }, "https://dl.example/mac"],
    ["linux", { "windows-x86_64": "https://dl.example/win" }, null],
    ["linux", { "windows-x86_64": "https://dl.example/win", "linux-x86_64": "https://dl.example/linux" }, "https://dl.example/linux"],
    ["linux", { "linux-x86_64": "http://dl.example/linux" }, null],
    ["windows", { "windows-x86_64": "http://dl.example/win" }, null],
    ["windows", { "windows-x86_64": "javascript:alert(1)" }, null],
    ["windows", {}, null],
  ])("download for %s from %j", (os, downloads, url) => {
    expect(downloadUrl(state({ downloads }), os)).toBe(url);
  });
});
