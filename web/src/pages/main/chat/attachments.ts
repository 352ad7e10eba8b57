// Attachments of a request: identity of paths, the ten-item limit, the block «Прикреплено:» that ends the request, and its reading back.

export interface Attachment {
  path: string;
  name: string;
  kind: "file" | "directory" | "missing";
  size?: number;
  image?: boolean;
  thumbnail?: string;
}

export const MAX_ATTACHMENTS = 10;
/** The largest pasted file, as the core takes it (`save_pasted_attachment`). */
export const MAX_PASTED_BYTES = 32 * 1024 * 1024;
const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "avif", "svg"]);
const WINDOWS_PATH = /^(?:[A-Za-z]:[\\/]|\\\\)/;

/**
 * The identity of a path: separators as "/", trailing slashes dropped; letter case counts except on
 * a Windows path (two files differing in case are two files on Linux).
 */
export function attachmentKey(path: string): string {
  let text = path.trim().replace(/\\/g, "/");
  while (text.length > 1 && text.endsWith("/")) text = text.slice(0, -1);
  return WINDOWS_PATH.test(path.trim()) ? text.toLowerCase() : text;
}

/** Adds new attachments after the present ones, skipping repeats; stops at the limit and says whether it cut. */
export function mergeAttachments(present: readonly Attachment[], added: readonly Attachment[]): { list: Attachment[]; tooMany: boolean } {
  const list = [...present];
  const seen = new Set(present.map((item) => attachmentKey(item.path)));
  let tooMany = false;
  for (const item of added) {
    const key = attachmentKey(item.path);
    if (seen.has(key)) continue;
    if (list.length >= MAX_ATTACHMENTS) {
      tooMany = true;
      break;
    }
    seen.add(key);
    list.push(item);
  }
  return { list, tooMany };
}

/** A path described without the core: the last part as its name, a folder when the name has no extension. */
export function describeLocally(path: string): Attachment {
  const name =
    path
      .replace(/[\\/]+$/, "")
      .split(/[\\/]/)
      .pop() ?? path;
  const dot = name.lastIndexOf(".");
  const extension = dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
  return { path, name, kind: extension === "" ? "directory" : "file", image: IMAGE_EXTENSIONS.has(extension) };
}

/** The request as it is stored and sent: the text, then the block with one line per path (" (папка)" after a folder). */
export function withAttachmentBlock(text: string, attachments: readonly Attachment[]): string {
  const trimmed = text.trim();
  if (attachments.length === 0) return trimmed;
  const lines = attachments.map((item) => `- ${item.path}${item.kind === "directory" ? " (папка)" : ""}`);
  const block = ["Прикреплено:", ...lines].join("\n");
  return trimmed === "" ? block : `${trimmed}\n\n${block}`;
}

/** A stored request read back: its text and the attached items of its block. */
export function splitAttachmentBlock(request: string): { text: string; items: { path: string; directory: boolean }[] } {
  const at = request.lastIndexOf("Прикреплено:");
  if (at < 0 || (at > 0 && request[at - 1] !== "\n")) return { text: request, items: [] };
  const items: { path: string; directory: boolean }[] = [];
  for (const line of request.slice(at).split("\n").slice(1)) {
    const match = /^- (.+?)( \(папка\))?$/.exec(line.trim());
    if (match === null) return { text: request, items: [] };
    items.push({ path: match[1], directory: match[2] !== undefined });
  }
  return { text: request.slice(0, at).trimEnd(), items };
}

export const isImagePath = (path: string) => IMAGE_EXTENSIONS.has((path.split(".").pop() ?? "").toLowerCase());
