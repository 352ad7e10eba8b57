// Sign-out's first step: one sync of every store, and the changes the server still does not have.
import { afterEach, describe, expect, it } from "vitest";
import { memoryKv } from "../../../lib/vault/storage";
import { MemoryVaultServer } from "../../../lib/vault/testing";
import type { VaultTransport } from "../../../lib/vault/types";
import { PersonalStores } from "./stores";

const offline: VaultTransport = {
  changes: async () => Promise.reject(new Error("no network")),
  batch: async () => Promise.reject(new Error("no network")),
  erase: async () => Promise.reject(new Error("no network")),
};

afterEach(() => localStorage.clear());

describe("sign-out", () => {
  it("5: syncs every store first, and counts what a store that cannot reach the server still holds", async () => {
    const finance = new MemoryVaultServer();
    let notesReachable = false;
    const notes = new MemoryVaultServer();
    const notesTransport: VaultTransport = {
      changes: (since, limit) => (notesReachable ? notes.transport() : offline).changes(since, limit),
      batch: (changes, options) => (notesReachable ? notes.transport() : offline).batch(changes, options),
      erase: () => (notesReachable ? notes.transport() : offline).erase(),
    };
    const stores = new PersonalStores({
      db: memoryKv(),
      transport: (section) => (section === "finance" ? finance.transport() : section === "notes" ? notesTransport : offline),
    });
    stores.update("u1", { finance: true, notes: true, calendar: false, memory: false });
    await stores.finance!.putData("op-1", "operation", { type: "expense", amount: 500 });
    await stores.notes!.putData("n-1", "note", { title: "Список", body: "" });
    expect(finance.records.size).toBe(0);

    expect(await stores.pendingAfterSync()).toBe(1);
    expect(finance.records.get("op-1")?.data).toMatchObject({ amount: 500 });
    expect(stores.notes!.pending).toBe(1);

    notesReachable = true;
    expect(await stores.pendingAfterSync()).toBe(0);
    expect(notes.records.get("n-1")?.data).toMatchObject({ title: "Список" });
    stores.forget();
  });
});

describe("sign-out after a refusal", () => {
  it("counts a change the server refused, which exists only on this computer, until it is forgotten", async () => {
    const server = new MemoryVaultServer();
    const refusing: VaultTransport = {
      changes: (since, limit) => server.transport().changes(since, limit),
      batch: async (changes) => ({ results: changes.map((change) => ({ id: change.id, status: "invalid" })) }),
      erase: () => server.transport().erase(),
    };
    const stores = new PersonalStores({ db: memoryKv(), transport: (section) => (section === "finance" ? refusing : server.transport()) });
    stores.update("u1", { finance: true, notes: false, calendar: false, memory: false });
    await stores.finance!.putData("op-1", "operation", { type: "income", amount: 100 });

    expect(await stores.pendingAfterSync()).toBe(1);
    expect(stores.finance!.pending).toBe(0);
    stores.finance!.dropLost();
    expect(await stores.pendingAfterSync()).toBe(0);
    stores.forget();
  });
});

describe("the stores' listeners", () => {
  it("hear when the set of stores changes, not each record: the window's root listens and would draw everything again", async () => {
    const stores = new PersonalStores({ db: memoryKv(), transport: () => new MemoryVaultServer().transport() });
    let heard = 0;
    stores.subscribe(() => (heard += 1));
    stores.update("u1", { finance: true, notes: false, calendar: false, memory: false });
    const signedIn = heard;
    expect(signedIn).toBeGreaterThan(0);
    for (let index = 0; index < 5; index += 1) await stores.finance!.putData(`op-${index}`, "operation", { type: "expense", amount: 500 });
    await stores.finance!.sync();
    expect(heard).toBe(signedIn);
    stores.update("u1", { finance: true, notes: true, calendar: false, memory: false });
    expect(heard).toBe(signedIn + 1);
    stores.forget();
    expect(heard).toBe(signedIn + 2);
  });

  it("stay quiet when a sign-in brings no section: the page's first screen would be drawn twice", () => {
    const stores = new PersonalStores({ db: memoryKv(), transport: () => new MemoryVaultServer().transport() });
    let heard = 0;
    stores.subscribe(() => (heard += 1));
    const none = { finance: false, notes: false, calendar: false, memory: false };
    stores.update("u1", none);
    stores.update("u2", none);
    expect(heard).toBe(0);
    // Another user's stores do go, and the root hears it.
    stores.update("u2", { ...none, notes: true });
    expect(heard).toBe(1);
    stores.update("u3", none);
    expect(stores.notes).toBeNull();
    expect(heard).toBe(2);
    stores.forget();
  });
});
