// Calendar reminders while the application runs: which reminders fall due between two checks, the texts they
// show, and the loop that shows each one once — never twice after a reload (the fired map is saved before a
// notification goes out), and after a sleep a missed reminder comes once, with its time, not as a burst.
import { invoke, isDesktop } from "../../../lib/ipc";
import { readStoredJson, writeStoredJson } from "../../../lib/storage";
import { addDays } from "../../../lib/finance/dates";
import { expandOccurrences } from "../../../lib/finance/occurrences";
import { todoAnchor } from "../../../lib/calendar/agenda";
import type { CalendarSettings, CalendarState } from "../../../lib/calendar/model";
import type { CalendarVault } from "../../../lib/calendar/store";
import { minutesPhrase } from "../../../lib/calendar/texts";
import { currentDictionary, type Dictionary } from "../../../lib/i18n/dictionary";
import { currentLanguage } from "../../../lib/i18n/language";
import { utcToZoned, zonedToUtc } from "../../../lib/calendar/zones";

export const CHECK_MS = 20_000;
const SYNC_MS = 10 * 60_000;
const FIRST_LOOK_BACK_MS = 30 * 60_000;
const KEEP_MS = 48 * 3_600_000;
/** A check that comes this much later than planned means the computer slept (or the page was held up). */
const SLEPT_MS = 3 * CHECK_MS;

export interface Reminder {
  key: string;
  id: string;
  slot: number;
  /** The occurrence's start (its date for all-day records). */
  occurrence: string;
  fireAt: number;
  kind: "allday" | "event" | "todo";
  title: string;
  startMs: number | null;
  place?: string;
}

const hm = (ms: number, zone: string) => {
  const local = utcToZoned(ms, zone).slice(11);
  return `${Number(local.slice(0, 2))}:${local.slice(3)}`;
};

/** The reminders whose moment lies in (from, to]. */
export function remindersBetween(state: CalendarState, settings: CalendarSettings, from: number, to: number, zone: string): Reminder[] {
  const out: Reminder[] = [];
  const firstDay = addDays(utcToZoned(from, zone).slice(0, 10), -1);
  const lastDay = addDays(utcToZoned(to, zone).slice(0, 10), 29);
  const add = (reminder: Omit<Reminder, "key">) => {
    if (reminder.fireAt > from && reminder.fireAt <= to) out.push({ ...reminder, key: `${reminder.id}:${reminder.slot}:${reminder.fireAt}` });
  };
  for (const event of state.events) {
    if (event.allDay) {
      for (const date of expandOccurrences(event.start, event.repeat, firstDay, lastDay, event.skip)) {
        add({
          id: event.id,
          slot: 0,
          occurrence: date,
          fireAt: zonedToUtc(`${date}T${settings.dayStart}`, settings.tz),
          kind: "allday",
          title: event.title,
          startMs: null,
        });
      }
      continue;
    }
    const remind = event.remind ?? [];
    if (remind.length === 0) continue;
    const time = event.start.slice(11);
    for (const date of expandOccurrences(event.start.slice(0, 10), event.repeat, firstDay, lastDay, event.skip)) {
      const startMs = zonedToUtc(`${date}T${time}`, event.tz);
      remind.forEach((minutes, slot) => {
        let fireAt = startMs - minutes * 60_000;
        const snooze = event.snooze;
        if (snooze !== undefined && snooze.slot === slot && snooze.start.slice(0, 10) === date)
          fireAt = Math.min(fireAt, zonedToUtc(snooze.start, event.tz) - snooze.before * 60_000);
        add({
          id: event.id,
          slot,
          occurrence: `${date}T${time}`,
          fireAt,
          kind: "event",
          title: event.title,
          startMs,
          ...(event.place ? { place: event.place } : {}),
        });
      });
    }
  }
  for (const todo of state.todos) {
    if (todo.due === undefined || todo.doneAt !== undefined) continue;
    const dueDate = todo.due.slice(0, 10);
    const dates = todo.repeat !== undefined ? expandOccurrences(todoAnchor(todo)!, todo.repeat, dueDate > firstDay ? dueDate : firstDay, lastDay) : [dueDate];
    for (const date of dates) {
      if (todo.due.length === 10) {
        add({
          id: todo.id,
          slot: 0,
          occurrence: date,
          fireAt: zonedToUtc(`${date}T${settings.dayStart}`, settings.tz),
          kind: "todo",
          title: todo.title,
          startMs: null,
        });
        continue;
      }
      const startMs = zonedToUtc(`${date}T${todo.due.slice(11)}`, todo.tz ?? zone);
      (todo.remind ?? [0]).forEach((minutes, slot) =>
        add({ id: todo.id, slot, occurrence: `${date}T${todo.due!.slice(11)}`, fireAt: startMs - minutes * 60_000, kind: "todo", title: todo.title, startMs }),
      );
    }
  }
  return out.sort((a, b) => a.fireAt - b.fireAt || a.slot - b.slot);
}

/** How long until a start, in the interface language. */
function untilPhrase(minutes: number, texts: Dictionary["calendar"]): string {
  if (currentLanguage() !== "en") return minutesPhrase(minutes);
  const { minutes: units } = texts;
  if (minutes > 0 && minutes % 10_080 === 0) return units.week(minutes / 10_080);
  if (minutes > 0 && minutes % 1440 === 0) return units.day(minutes / 1440);
  if (minutes >= 60 && minutes % 60 === 0) return units.hour(minutes / 60);
  return minutes >= 60 ? units.mixed(units.hour(Math.floor(minutes / 60)), units.unit(minutes % 60)) : units.unit(minutes);
}

/** The notification of a reminder; a missed one names its time instead of counting down to it. */
export function reminderText(
  reminder: Reminder,
  now: number,
  zone: string,
  pushText: boolean,
  missed: boolean,
  texts: Dictionary["calendar"] = currentDictionary().calendar,
): { title: string; body: string } {
  const notify = texts.notify;
  const time = reminder.startMs === null ? null : hm(reminder.startMs, zone);
  let title: string;
  let body: string;
  if (reminder.kind === "allday") {
    title = reminder.title;
    body = notify.allDay;
  } else if (reminder.kind === "event") {
    title = reminder.title;
    const minutes = Math.max(0, Math.round((reminder.startMs! - now) / 60_000));
    const lead = missed ? notify.missed : minutes === 0 ? notify.now : notify.lead(untilPhrase(minutes, texts));
    body = `${lead} — ${time}${reminder.place ? ` · ${reminder.place}` : ""}`;
  } else {
    title = notify.todo(reminder.title);
    body = time ?? notify.todoDay;
    if (missed && time !== null) body = `${notify.missed} — ${time}`;
  }
  if (!pushText) return { title: notify.hidden, body: time ?? (reminder.kind === "allday" ? notify.allDay : notify.todoDay) };
  return { title, body };
}

export const firedKey = (userId: string) => `nivora.calendar.reminded.${userId}`;

/** The fired map, with entries older than 48 hours dropped. */
export function readFired(userId: string, now: number): Record<string, number> {
  const stored = readStoredJson<Record<string, unknown>>(firedKey(userId)) ?? {};
  const out: Record<string, number> = {};
  for (const [key, at] of Object.entries(stored)) if (typeof at === "number" && now - at < KEEP_MS) out[key] = at;
  return out;
}

export interface ReminderHost {
  permission(): Promise<string>;
  request(): Promise<string>;
  show(args: { id: string; title: string; body: string }): Promise<void>;
  webNotification(title: string, body: string): void;
}

const answer = (value: unknown) => (value === "granted" || value === "denied" || value === "not_determined" ? value : "unsupported");

const desktopHost: ReminderHost = {
  permission: () => (isDesktop() ? invoke("notifications_permission", {}).then(answer, () => "unsupported") : Promise.resolve("unsupported")),
  request: () => (isDesktop() ? invoke("notifications_request", {}).then(answer, () => "unsupported") : Promise.resolve("unsupported")),
  show: async (args) => {
    await invoke("notifications_show", args);
  },
  webNotification: (title, body) => {
    try {
      if (typeof Notification === "undefined") return;
      if (Notification.permission === "granted") new Notification(title, { body });
      else if (Notification.permission === "default")
        void Notification.requestPermission().then((state) => state === "granted" && new Notification(title, { body }));
    } catch {
      // A page without notifications shows none.
    }
  },
};

export interface ReminderLoopOptions {
  store: CalendarVault;
  userId: string;
  host?: ReminderHost;
  now?: () => number;
}

/** One check of the loop; `previous` is the time of the last check (null at the first). */
export async function checkReminders(options: ReminderLoopOptions, previous: number | null, run: { asked: boolean; syncedAt: number }): Promise<number> {
  const host = options.host ?? desktopHost;
  const now = (options.now ?? Date.now)();
  const store = options.store;
  await store.load();
  if (now - run.syncedAt >= SYNC_MS) {
    run.syncedAt = now;
    await store.sync().catch(() => undefined);
  }
  const settings = store.settings;
  const channels = settings.channels;
  const here = channels.includes("pc") || (channels.length > 0 && channels.every((channel) => channel === "push"));
  if (!here) return now;
  const zone = store.zone;
  if (!run.asked && remindersBetween(store.state, settings, now, now + 30 * 86_400_000, zone).length > 0) {
    run.asked = true;
    if ((await host.permission()) === "not_determined") await host.request();
  }
  const from = previous === null ? now - FIRST_LOOK_BACK_MS : Math.max(previous, now - KEEP_MS);
  const slept = previous !== null && now - previous > SLEPT_MS;
  const fired = readFired(options.userId, now);
  const due = remindersBetween(store.state, settings, from, now, zone).filter((reminder) => fired[reminder.key] === undefined);
  if (due.length === 0) return now;
  // After a sleep, the missed reminders of one occurrence come as one, the latest of them.
  const shown: { reminder: Reminder; missed: boolean }[] = [];
  const byOccurrence = new Map<string, Reminder>();
  for (const reminder of due) {
    const missed = slept && reminder.fireAt < now - SLEPT_MS;
    if (!missed) shown.push({ reminder, missed });
    else byOccurrence.set(`${reminder.id}:${reminder.occurrence}`, reminder);
  }
  for (const reminder of byOccurrence.values()) shown.push({ reminder, missed: true });
  // Recorded before anything shows: a reload in between never shows it again.
  for (const reminder of due) fired[reminder.key] = now;
  writeStoredJson(firedKey(options.userId), fired);
  let permission = await host.permission();
  if (permission === "not_determined") permission = await host.request();
  if (permission === "denied") return now;
  for (const { reminder, missed } of shown.sort((a, b) => a.reminder.fireAt - b.reminder.fireAt)) {
    const text = reminderText(reminder, now, zone, settings.pushText, missed);
    if (permission === "granted") await host.show({ id: reminder.key, ...text }).catch(() => host.webNotification(text.title, text.body));
    else host.webNotification(text.title, text.body);
  }
  return now;
}

/** Starts the loop: a check at once and every 20 seconds; the returned function stops it. */
export function startReminders(options: ReminderLoopOptions): () => void {
  let previous: number | null = null;
  let stopped = false;
  let running = false;
  const run = { asked: false, syncedAt: 0 };
  const tick = () => {
    if (stopped || running) return;
    running = true;
    void checkReminders(options, previous, run)
      .then((at) => {
        previous = at;
      })
      .catch(() => undefined)
      .finally(() => {
        running = false;
      });
  };
  tick();
  const timer = setInterval(tick, CHECK_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
