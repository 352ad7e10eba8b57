// What a stored draft holds, read from the mailbox for the card that asks before it is sent.
import { newId } from "../../lib/ids";
import { executeTool } from "../../lib/wrappers";
import type { DraftFacts } from "../gate/gate";
import type { ToolCall } from "../types";

const texts = (value: unknown): string[] => (Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : []);

/**
 * The recipients (To, Cc and Bcc: the draft keeps its Bcc line) and the attachment names of the draft
 * an `email_send` call names by `draft_id`, read with `email_read` from the drafts folder of the
 * call's mailbox; null when it cannot be read.
 */
export async function probeDraft(call: ToolCall, taskId: string): Promise<DraftFacts | null> {
  const args: Record<string, unknown> = { id: String(call.args.draft_id), folder: "drafts" };
  if (typeof call.args.account === "string") args.account = call.args.account;
  try {
    const reply = await executeTool({ id: newId(), name: "email_read", args }, undefined, undefined, taskId);
    if (!reply.ok) return null;
    const data = reply.data as { headers?: Record<string, unknown>; attachments?: unknown } | undefined;
    const headers = data?.headers ?? {};
    const recipients = [...texts(headers.to), ...texts(headers.cc), ...texts(headers.bcc)];
    const attachments = Array.isArray(data?.attachments)
      ? data.attachments
          .map((item) => (typeof item === "object" && item !== null ? String((item as { name?: unknown }).name ?? "") : ""))
          .filter((name) => name !== "")
      : [];
    return { recipients, attachments };
  } catch {
    return null;
  }
}
