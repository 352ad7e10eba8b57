// English interface texts: what the personal sections share (the page frame's lines and banners, the sidebar tiles, sign-out).
import type { Dictionary } from "../dictionary-type";

const plural = (count: number, one: string, many: string) => (count === 1 ? one : many);

export const personal: Dictionary["personal"] = {
  tiles: "Sections",
  notSynced: "Changes are not synchronised yet",
  superseded: "The record was changed on another device — showing the latest version",
  supersededDeleted: "The record was deleted on another device — your edit was not saved",
  lost: (count) => `${count} ${plural(count, "edit of yours did", "edits of yours did")} not make it into the shared version`,
  lostRestore: "Restore mine",
  lostDrop: "Forget",
  refused: (count) => `The server refused ${count} ${plural(count, "change", "changes")}: ${plural(count, "it exists", "they exist")} on this computer only`,
  dismiss: "Close",
  fresh: "New",
  history: "Section history",
  historyEmpty: "Nothing here yet.",
  you: "You",
  recordedMore: (count) => `and ${count} more`,
  undone: "Undone",
  undoFailed: "Could not undo.",
  undoChanged: "The record has changed since — undoing would lose that edit, so it cannot be undone.",
  undoUnknown: "This cannot be undone: the earlier version was not kept.",
  signOut: {
    title: "Not everything is saved",
    text: (count) =>
      `${count} ${plural(count, "change", "changes")} in the sections did not reach the server yet. Signing out now loses ${plural(count, "it", "them")}.`,
    stay: "Stay signed in",
    leave: "Sign out anyway",
  },
  memory: {
    open: "Memory",
    title: "Memory",
    localCopy: "The server did not answer — showing the copy on this computer.",
    erasedFailed: "Could not clear the memory.",
    edited: "Saved.",
  },
};
