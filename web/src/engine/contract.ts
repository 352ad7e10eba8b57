// What the main window needs of the agent engine: the engine implements this, the app root only talks to it.

/** The task runtimes of the main window as the app root sees them. */
export interface TaskEngine {
  /** Whether the chat has a running or queued task (such a chat cannot be deleted). */
  chatBusy(chatId: string): boolean;
  /** Calls `listener` whenever a task changes; returns the function that ends the subscription. */
  subscribe(listener: () => void): () => void;
  /** The user's home folder, handed to every task. */
  setHomePath(path: string): void;
  /** The default work folder of new chats (the starter workspace). */
  setDefaultWorkFolder(path: string): void;
}
