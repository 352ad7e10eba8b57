// Racing a promise against a stop: the value, the stop's answer, or the stop error, and the promise's own failure.
import { describe, expect, it } from "vitest";
import { isStopError, raceAbort } from "./signals";

const never = new Promise<string>(() => {});

describe("raceAbort", () => {
  it("answers the promise's value while the signal stays quiet, and its failure as a failure", async () => {
    const controller = new AbortController();
    await expect(raceAbort(Promise.resolve("done"), controller.signal, () => "stopped")).resolves.toBe("done");
    await expect(raceAbort(Promise.reject(new Error("broke")), controller.signal)).rejects.toThrow("broke");
  });

  it.each([
    ["already stopped", true],
    ["stopped while waiting", false],
  ])("answers onAbort's value, or the stop error without one, when %s", async (_, before) => {
    const controller = new AbortController();
    if (before) controller.abort();
    const withValue = raceAbort(never, controller.signal, () => "stopped");
    const withError = raceAbort(never, controller.signal).catch((error: unknown) => error);
    controller.abort();
    await expect(withValue).resolves.toBe("stopped");
    expect(isStopError(await withError)).toBe(true);
  });
});
