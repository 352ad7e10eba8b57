// Reminders: each fires once, also across a reload; after a sleep a missed one comes once with its time; a
// reminder from long before the start is not shown; the channels decide whether this computer shows them.
import { beforeEach, describe, expect, it } from "vitest";
import { CalendarVault } from "../../../lib/calendar/store";
import { MemoryVaultServer } from "../../../lib/vault/testing";
import { memoryStorage } from "../../../lib/vault/storage";
import { zonedToUtc } from "../../../lib/calendar/zones";
import { checkReminders, type ReminderHost } from "./reminders";

const ZONE = "Europe/Moscow";
let shown: { title: string; body: string }[];
let time: number;
let store: CalendarVault;
const host: ReminderHost = {
  permission: async () => "granted",
  request: async () => "granted",
  show: async (args) => void shown.push({ title: args.title, body: args.body }),
  webNotification: (title, body) => void shown.push({ title, body }),
};

async function setup(channels: string[] = ["push", "pc"]) {
  store = new CalendarVault({ userId: "u1", transport: new MemoryVaultServer().transport(), storage: memoryStorage(), zone: ZONE });
  await store.putSettings({ ...store.settings, channels: channels as never });
  await store.putItem({
    kind: "event",
    id: "e1",
    updatedAt: 0,
    title: "Стоматолог",
    allDay: false,
    start: "2026-03-05T15:00",
    tz: ZONE,
    remind: [60, 15],
    place: "ул. Мира, 1",
    source: "form",
    createdAt: "2026-03-01T00:00:00Z",
    extra: {},
  });
}
const at = (local: string) => zonedToUtc(local, ZONE);
const check = (previous: number | null, run = { asked: true, syncedAt: Number.POSITIVE_INFINITY }) =>
  checkReminders({ store, userId: "u1", host, now: () => time }, previous, run);

beforeEach(() => {
  localStorage.clear();
  shown = [];
});

describe("reminders", () => {
  it("8: shows a reminder once, and not again after a reload", async () => {
    await setup();
    time = at("2026-03-05T14:45");
    let previous = await check(at("2026-03-05T14:44"));
    expect(shown).toEqual([{ title: "Стоматолог", body: "Через 15 минут — 15:00 · ул. Мира, 1" }]);
    time += 20_000;
    previous = await check(previous);
    // The page reloads: the first check looks back 30 minutes and finds the reminder fired already.
    time += 20_000;
    await check(null);
    expect(shown).toHaveLength(1);
    void previous;
  });

  it("8: after a sleep shows the missed reminders of an event once, with its time", async () => {
    await setup();
    time = at("2026-03-05T17:00");
    await check(at("2026-03-05T13:00"));
    expect(shown).toEqual([{ title: "Стоматолог", body: "Пропущенное напоминание — 15:00 · ул. Мира, 1" }]);
  });

  it("does not show a reminder whose moment passed more than 30 minutes before the application started", async () => {
    await setup();
    time = at("2026-03-05T15:30");
    await check(null);
    expect(shown).toEqual([]);
  });

  it.each([
    [["push"], 1],
    [["telegram"], 0],
  ])("with the channels %j shows %i reminders here", async (channels, count) => {
    await setup(channels);
    time = at("2026-03-05T14:00");
    await check(at("2026-03-05T13:59"));
    expect(shown).toHaveLength(count);
  });
});
