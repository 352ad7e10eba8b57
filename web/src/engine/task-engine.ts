// The engine's face towards the app root, apart from the engine itself, so the engine can implement it
// and the contract can name it without either importing the other.
import type { RemoteConfig } from "../lib/backend/remote-config";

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
  /** The signed-in account's remote configuration: model mode, switches and features of new tasks. */
  setConfig(config: RemoteConfig): void;
  /** The core's operating system, from `backend_info`. */
  setOs(os: string): void;
  /** Whether the user is paying (a payment page is open): browser and screen tools of every task are refused meanwhile. */
  setPaymentInProgress(active: boolean): void;
  /** The office applications the core can run, from `office_apps_status`. */
  setOfficeApps(office: { word: boolean; excel: boolean; libreoffice: boolean }): void;
}
