// The update's item in the title bar's notifications: the staged update, ready or installing.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import type { NotificationItem } from "../chat/notifications";
import type { UpdateSnapshot } from "./flow";

/** The item for a staged update, or null when none is ready; picking it installs the update. */
export function updateNotificationItem({ state, installsOnExit }: UpdateSnapshot): NotificationItem | null {
  if (state.phase !== "ready" && state.phase !== "installing") return null;
  const texts = currentDictionary().chat.app.updateNotification;
  const status = state.phase === "installing" ? texts.installing : installsOnExit ? texts.readyOnExit : texts.ready(state.version);
  return { id: `update:${state.version}`, kind: "update", title: texts.title, status, ...(state.phase === "ready" ? { detail: texts.install } : {}), at: "" };
}
