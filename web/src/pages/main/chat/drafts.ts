// What the composer holds per chat while the user switches chats: the text and the attachments.
import { mergeAttachments, type Attachment } from "./attachments";

export interface Draft {
  text: string;
  attachments: Attachment[];
}

const EMPTY: Draft = { text: "", attachments: [] };

/** The drafts of the chats: text and attachments kept per chat while the user switches chats. */
export class Drafts {
  private readonly drafts = new Map<string, Draft>();
  private readonly listeners = new Set<() => void>();
  private version = 0;

  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getVersion = () => this.version;

  get(chatId: string): Draft {
    return this.drafts.get(chatId) ?? EMPTY;
  }

  /** Whether some chat's draft holds text. */
  hasText = (): boolean => [...this.drafts.values()].some((draft) => draft.text.trim() !== "");

  set(chatId: string, draft: Partial<Draft>): void {
    this.drafts.set(chatId, { ...this.get(chatId), ...draft });
    this.changed();
  }

  /** Adds attachments up to the limit; returns whether some were left out. */
  attach(chatId: string, added: readonly Attachment[]): boolean {
    const merged = mergeAttachments(this.get(chatId).attachments, added);
    this.set(chatId, { attachments: merged.list });
    return merged.tooMany;
  }

  clear(chatId: string): void {
    this.drafts.delete(chatId);
    this.changed();
  }

  private changed(): void {
    this.version += 1;
    for (const listener of this.listeners) listener();
  }
}
