import { describe, expect, it, vi } from "vitest";
import { normaliseConfig } from "../lib/backend/remote-config";
import { Engine } from "./engine";
import type { AgentTask } from "./types";

describe("Engine under the remote configuration", () => {
  it("starts a task when the configuration leaves out the model and limits groups", async () => {
    const engine = new Engine();
    engine.setConfig(normaliseConfig({ features: { email: false } }));
    const start = vi.spyOn(engine.runner, "start").mockResolvedValue({} as AgentTask);
    await engine.startTask({ chatId: "c1", request: "привет" });
    const options = start.mock.calls[0]![0];
    expect(options.mode).toEqual({ kind: "saas", autoRouting: false });
    expect(options).toMatchObject({ triageEnabled: false, checkerScope: "complex", complexTier: "plus", features: { email: false } });
  });

  it("takes the output limit and switches the configuration gives", async () => {
    const engine = new Engine();
    engine.setConfig(normaliseConfig({ limits: { maxOutputTokens: 1000 }, model: { model: "m1", router: { enabled: true }, triage: { enabled: true } } }));
    const start = vi.spyOn(engine.runner, "start").mockResolvedValue({} as AgentTask);
    await engine.startTask({ chatId: "c1", request: "привет" });
    const options = start.mock.calls[0]![0];
    expect(options.mode).toEqual({ kind: "saas", maxOutputTokens: 1000, model: "m1", autoRouting: true });
    expect(options.triageEnabled).toBe(true);
  });
});
