// The dialogs over the shell: the personal sections' own, the search, a chat's deletion and renaming,
// and the settings window and the feedback dialog, which load when first opened (after the first screen).
import { lazy, Suspense, type ReactNode } from "react";
import { ChatDialog } from "../chat/ChatDialogs";
import { shownTitle, type Chat, type ChatStore } from "../chat/chats";
import { SearchDialog } from "../chat/SearchDialog";
import type { SettingsWindowProps } from "../settings/SettingsWindow";

const SettingsWindow = lazy(() => import("../settings/SettingsWindow"));
const AppFeedbackDialog = lazy(() => import("../settings/AppFeedbackDialog").then((module) => ({ default: module.AppFeedbackDialog })));

export interface ShellDialogsProps {
  /** The personal sections' dialogs. */
  personal: ReactNode;
  store: ChatStore;
  /** The search over these chats, while open. */
  search: { chats: Chat[]; onPick: (chatId: string, messageId?: string) => void; onClose: () => void } | null;
  /** The chat whose deletion waits for the user's yes. */
  confirmDelete: string | null;
  onDelete: (id: string) => void;
  onCancelDelete: () => void;
  /** The chat being renamed. */
  renaming: string | null;
  onRename: (id: string, title?: string) => void;
  onCancelRename: () => void;
  /** The settings window, while open. */
  settings: SettingsWindowProps | null;
  /** The feedback dialog, while open: the address a reply goes to (none for a guest). */
  feedback: { email: string | null; onClose: () => void } | null;
}

export function ShellDialogs({ personal, store, search, confirmDelete, renaming, settings, feedback, ...on }: ShellDialogsProps) {
  return (
    <>
      {personal}
      {search !== null && <SearchDialog chats={search.chats} onPick={search.onPick} onClose={search.onClose} />}
      {confirmDelete !== null && (
        <ChatDialog
          kind="delete"
          title={shownTitle(store.getChat(confirmDelete) ?? { title: "", titleSource: "local" })}
          onConfirm={() => on.onDelete(confirmDelete)}
          onCancel={on.onCancelDelete}
        />
      )}
      {renaming !== null && store.getChat(renaming) !== undefined && (
        <ChatDialog
          kind="rename"
          title={shownTitle(store.getChat(renaming)!)}
          onConfirm={(title) => on.onRename(renaming, title)}
          onCancel={on.onCancelRename}
        />
      )}
      {settings !== null && (
        <Suspense fallback={null}>
          <SettingsWindow {...settings} />
        </Suspense>
      )}
      {feedback !== null && (
        <Suspense fallback={null}>
          <AppFeedbackDialog email={feedback.email} onClose={feedback.onClose} />
        </Suspense>
      )}
    </>
  );
}
