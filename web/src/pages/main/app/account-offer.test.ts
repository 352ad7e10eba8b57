// The guest's account offer comes once, after a completed task, and only for a guest.
import { afterEach, describe, expect, it } from "vitest";
import { offerAccountAfter } from "./account-offer";

afterEach(() => localStorage.clear());

describe("the account offer", () => {
  it.each([
    ["a guest's failed task", "failed", true, false],
    ["a member's completed task", "completed", false, false],
    ["a guest's completed task", "completed", true, true],
  ])("%s", (_name, status, guest, offered) => {
    const events: string[] = [];
    expect(
      offerAccountAfter(
        status,
        guest,
        (event) => events.push(event),
        () => new Date("2026-12-18T10:00:00Z"),
      ),
    ).toBe(offered);
    expect(events).toEqual(offered ? ["account_offer_shown"] : []);
    expect(localStorage.getItem("nivora-account-offer")).toBe(offered ? "2026-12-18T10:00:00.000Z" : null);
  });

  it("is shown once", () => {
    expect(offerAccountAfter("completed", true, () => undefined)).toBe(true);
    expect(offerAccountAfter("completed", true, () => undefined)).toBe(false);
  });
});
