// Starts the phone link of a signed-in session in the main window: the link with the core's commands
// and events, the phone's commands through the chats' router, and the phone tasks' views.
import { apiRequest, backendPath } from "../../../lib/backend/client";
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { isDesktop, listen } from "../../../lib/ipc";
import { readStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import {
  remoteAutostart,
  remoteDownloadFile,
  remoteKeepAwake,
  remoteSocketStart,
  remoteSocketStop,
  remoteUploadFile,
  traceUiNote,
} from "../../../lib/wrappers";
import type { Engine } from "../../../engine/contract";
import type { ChatStore } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { chatRouteActions } from "../panel/bridge";
import { handlePhoneCommand } from "./commands";
import { PhoneLink } from "./link";
import { PhoneTasks } from "./publish";

export interface PhoneLinkDeps {
  engine: Engine;
  store: ChatStore;
  tasks: ChatTasks;
  track: (name: string, props?: Record<string, unknown>) => void;
  openChat: (chatId: string) => void;
}

/** The user's keep-awake wish ("1" or "0"; off until the user turns it on). */
export const keepAwakeWish = () => readStored(STORAGE_KEYS.remoteKeepAwake) === "1";

/** Stores the keep-awake wish and applies it to a running link. */
export function setKeepAwakeWish(link: PhoneLink | null, on: boolean, track: (name: string) => void): void {
  writeStored(STORAGE_KEYS.remoteKeepAwake, on ? "1" : "0");
  track(on ? "remote_keep_awake_on" : "remote_keep_awake_off");
  link?.applyKeepAwake();
}

const timers = {
  setTimer: (run: () => void, ms: number) => setTimeout(run, ms),
  clearTimer: (timer: unknown) => clearTimeout(timer as ReturnType<typeof setTimeout>),
};

/** Starts the link; returns it with the function that ends it. Outside the desktop shell: null. */
export function startPhoneLink({ engine, store, tasks, track, openChat }: PhoneLinkDeps): { link: PhoneLink; stop: () => void } | null {
  if (!isDesktop()) return null;
  const trace = (line: string) => traceUiNote(line);
  const now = () => Date.now();
  const phoneTasks = new PhoneTasks({
    engine,
    store,
    upload: remoteUploadFile,
    trace,
    now,
    // Views go through the link's queue, so no two backend calls of the link run at once.
    post: async (view) => void (await link.call("POST", backendPath`/remote/v1/events`, view)),
    ...timers,
  });
  const actions = chatRouteActions({ engine, store, tasks, track, openChat });
  const link: PhoneLink = new PhoneLink({
    api: (method, path, body) => apiRequest(method, path, body),
    socketStart: remoteSocketStart,
    socketStop: remoteSocketStop,
    autostart: remoteAutostart,
    keepAwake: remoteKeepAwake,
    keepAwakeWish,
    handled: { load: () => readStored(STORAGE_KEYS.remoteHandled), save: (text) => writeStored(STORAGE_KEYS.remoteHandled, text) },
    handle: (command) =>
      handlePhoneCommand(command, { engine, store, tasks, actions, download: remoteDownloadFile, activeTasks: () => phoneTasks.activeTasks(), trace, now }),
    commandFailed: () => currentDictionary().chat.remote.commandFailed,
    trace,
    ...timers,
  });
  const stops = [
    listen("remote://signal", () => link.signal()),
    listen<{ connected?: unknown }>("remote://socket", (payload) => link.socket(payload?.connected === true)),
    engine.subscribe(() => phoneTasks.changed()),
    store.subscribe(() => phoneTasks.changed()),
  ];
  link.start();
  phoneTasks.changed();
  return {
    link,
    stop: () => {
      stops.forEach((stop) => stop());
      phoneTasks.dispose();
      link.stop();
    },
  };
}
