// Ids are version-4 UUIDs with or without crypto.randomUUID.
import { afterEach, describe, expect, it, vi } from "vitest";
import { newId } from "./ids";

const randomBytes = globalThis.crypto.getRandomValues.bind(globalThis.crypto);
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

afterEach(() => vi.unstubAllGlobals());

describe("newId", () => {
  it("builds a v4 UUID from random bytes where randomUUID is missing", () => {
    // A crypto object as an insecure page sees it: random bytes, no randomUUID.
    vi.stubGlobal("crypto", { getRandomValues: (array: Uint8Array) => randomBytes(array) });
    const ids = new Set(Array.from({ length: 50 }, () => newId()));
    expect(ids.size).toBe(50);
    for (const id of ids) expect(id).toMatch(UUID4);
  });
});
