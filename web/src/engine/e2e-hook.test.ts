import { afterEach, describe, expect, it, vi } from "vitest";
import { normaliseConfig } from "../lib/backend/remote-config";
import { installEngineTestHook } from "./e2e-hook";
import { Engine } from "./engine";
import type { AgentTask } from "./types";

afterEach(() => {
  delete window.__NIVORA_E2E__;
  delete window.__NIVORA_ENGINE__;
});

describe("the engine's test hook", () => {
  it("a task asked for before the page has handed the engine the account's configuration runs under that configuration", async () => {
    window.__NIVORA_E2E__ = true;
    const engine = new Engine();
    const start = vi.spyOn(engine.runner, "start").mockResolvedValue({} as AgentTask);
    expect(installEngineTestHook(engine)).toBe(true);
    const task = window.__NIVORA_ENGINE__!.start({ chatId: "c1", request: "открой сайт в моём браузере" });
    engine.setConfig(normaliseConfig({ features: { userBrowser: true }, model: { triage: { enabled: true } } }));
    await task;
    expect(start).toHaveBeenCalledTimes(1);
    expect(start.mock.calls[0]![0]).toMatchObject({ features: { userBrowser: true }, triageEnabled: true });
  });
});
