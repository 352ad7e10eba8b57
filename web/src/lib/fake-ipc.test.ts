// The fake command layer answers the way the core does: backend error records, and "not found" for a command without a body.
import { describe, expect, it } from "vitest";
import { isOfflineError, isTransientBackendError } from "./backend/errors";
import type { CommandName } from "./commands";
import { COMMANDS_WITHOUT_BODY, FakeIpc, PAGE_ROUTES } from "./fake-ipc";

describe("serveBackend", () => {
  it("serves the shared page routes, a later route replacing an earlier one", async () => {
    const fake = new FakeIpc().serveBackend([...PAGE_ROUTES, { method: "GET", path: "/plans", body: { plans: ["pro"] } }]);
    expect(await fake.invoke("api_public_get", { path: "/config" })).toMatchObject({ serviceEnabled: true });
    expect(await fake.invoke("api_request", { method: "GET", path: "/plans", body: null })).toEqual({ plans: ["pro"] });
  });

  it("replies are copies: a page changing one does not change the table", async () => {
    const fake = new FakeIpc().serveBackend();
    const first = (await fake.invoke("api_request", { method: "GET", path: "/plans", body: null })) as { plans: unknown[] };
    first.plans.push("changed");
    expect(await fake.invoke("api_request", { method: "GET", path: "/plans", body: null })).toEqual({ plans: [] });
  });

  it.each([
    [401, "unauthorized", false],
    [403, "forbidden", false],
    [404, "not_found", true],
    [429, "rate_limited", true],
    [500, "http_error", true],
    [502, "http_error", true],
  ])("status %i answers the core's record %s (transient: %s)", async (status, code, transient) => {
    const fake = new FakeIpc().serveBackend([{ method: "POST", path: "/x", status }]);
    const error = await fake.invoke("api_request", { method: "POST", path: "/x", body: {} }).catch((e: unknown) => e);
    expect(error).toMatchObject({ code, status });
    expect(isTransientBackendError(error)).toBe(transient);
    expect(isOfflineError(error)).toBe(false);
  });

  it("a path or method without a route answers 404; answers count their calls", async () => {
    const fake = new FakeIpc().serveBackend([{ method: "GET", path: "/me", answer: (_body, call) => ({ call }) }]);
    await expect(fake.invoke("api_request", { method: "POST", path: "/me", body: null })).rejects.toMatchObject({ status: 404 });
    await expect(fake.invoke("api_public_get", { path: "/nowhere" })).rejects.toMatchObject({ code: "not_found" });
    expect(await fake.invoke("api_request", { method: "GET", path: "/me", body: null })).toEqual({ call: 1 });
    expect(await fake.invoke("api_request", { method: "GET", path: "/me", body: null })).toEqual({ call: 2 });
  });
});

describe("commands without a core body", () => {
  const [unserved] = [...COMMANDS_WITHOUT_BODY] as CommandName[];

  it.skipIf(unserved === undefined)("answer like the core and cannot be scripted", async () => {
    const fake = new FakeIpc();
    expect(() => fake.reply(unserved, null)).toThrow(/no core body/);
    expect(() => fake.fail(unserved, "x")).toThrow(/no core body/);
    await expect(fake.invoke(unserved, {})).rejects.toBe(`Command ${unserved} not found`);
  });
});
