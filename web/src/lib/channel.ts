// Page channels: a command argument through which the core sends one call's messages (download progress and the like).
import { listen } from "./ipc";

/** The event that carries every channel's messages to the window that made the channel. */
export const CHANNEL_EVENT = "nivora://channel";

/** What a command receives for a channel argument. */
export interface ChannelArg {
  id: number;
}

let nextChannelId = 1;

/**
 * Opens a channel: `arg` goes into the command's arguments; every message the core sends to it reaches
 * `onMessage` in sending order. `close` stops listening.
 */
export function openChannel<T>(onMessage: (message: T) => void): { arg: ChannelArg; close: () => void } {
  const id = nextChannelId++;
  const close = listen<{ id?: unknown; message?: T }>(CHANNEL_EVENT, (payload) => {
    if (payload?.id === id) onMessage(payload.message as T);
  });
  return { arg: { id }, close };
}
