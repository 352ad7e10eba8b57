// The attachment block of a message, files from and to the phone, and which files of a task count as its results.
import { ruPlural } from "../../lib/i18n/plural";
import { artifactKind, baseName } from "../paths";
import type { AgentTask, Artifact } from "../types";

export interface Attachment {
  path: string;
  name: string;
  kind: "file" | "directory";
  thumbnail?: string;
}

const HEAD = "Прикреплено:";
const FOLDER = " (папка)";
export const ATTACHMENT_LIMIT = 10;

/** The message text with the block of attached paths after a blank line. */
export function appendAttachmentBlock(text: string, attachments: readonly Attachment[]): string {
  const trimmed = text.trim();
  if (attachments.length === 0) return trimmed;
  const block = [HEAD, ...attachments.map((item) => `- ${item.path}${item.kind === "directory" ? FOLDER : ""}`)].join("\n");
  return trimmed === "" ? block : `${trimmed}\n\n${block}`;
}

const UUID_PREFIX = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}-/i;

/** The display name of a path: its last part; a phone file loses the UUID its download put before the name. */
export function attachmentName(path: string): string {
  const name = baseName(path.replace(/[\\/]+$/, ""));
  return /[\\/]attachments[\\/]remote[\\/][^\\/]+[\\/][^\\/]+$/i.test(path) ? name.replace(UUID_PREFIX, "") : name;
}

/** The message split into its text and its attachment block (none when the block is malformed). */
export function parseAttachmentBlock(message: string): { text: string; attachments: Attachment[] } {
  const lines = message.replace(/\s+$/, "").split("\n");
  const at = lines.lastIndexOf(HEAD);
  const none = { text: message.replace(/\s+$/, ""), attachments: [] };
  if (at < 0 || at === lines.length - 1 || (at > 0 && lines[at - 1].trim() !== "")) return none;
  const items = lines.slice(at + 1);
  if (items.some((line) => !line.startsWith("- ") || line.trim() === "-")) return none;
  const attachments = items.map((line): Attachment => {
    const raw = line.slice(2);
    const folder = raw.endsWith(FOLDER);
    const path = folder ? raw.slice(0, -FOLDER.length) : raw;
    return { path, name: attachmentName(path), kind: folder ? "directory" : "file" };
  });
  return { text: lines.slice(0, at).join("\n").trimEnd(), attachments };
}

export const attachedPathsOf = (message: string): string[] => parseAttachmentBlock(message).attachments.map((item) => item.path);

/** A path as attachments and phone files compare it: forward slashes, no trailing slash, lower case. */
export const normalised = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "").toLowerCase();

/** The list with more attachments, no duplicates, at most ten; the rest counted as overflow. */
export function addAttachments(list: readonly Attachment[], more: readonly Attachment[]): { list: Attachment[]; added: Attachment[]; overflow: number } {
  const result = [...list];
  const added: Attachment[] = [];
  let overflow = 0;
  for (const item of more) {
    if (result.some((known) => normalised(known.path) === normalised(item.path))) continue;
    if (result.length >= ATTACHMENT_LIMIT) {
      overflow += 1;
      continue;
    }
    result.push(item);
    added.push(item);
  }
  return { list: result, added, overflow };
}

export const removeAttachment = (list: readonly Attachment[], path: string) => list.filter((item) => normalised(item.path) !== normalised(path));

// ---- Result files ----------------------------------------------------------------------------------------

const SCREENSHOT_NAME = /^(?:\d{8}-\d{6}-[a-z0-9-]+-[0-9a-f]{6}\.(?:png|jpg)|shot-\d+\.png)$/i;

/** Whether an artifact is a screenshot the agent took. */
export function isScreenshot(artifact: Pick<Artifact, "path">): boolean {
  const parts = artifact.path.split(/[\\/]+/);
  return parts.length >= 2 && parts[parts.length - 2].toLowerCase() === "screenshots" && SCREENSHOT_NAME.test(parts[parts.length - 1]);
}

/** The artifacts to show: those the summary names (screenshots only when named), else all but screenshots. */
export function resultFiles(summary: string, artifacts: readonly Artifact[]): { shown: Artifact[]; more: Artifact[] } {
  const text = summary.toLowerCase().replace(/\//g, "\\");
  const named = (artifact: Artifact) => text.includes(artifact.path.toLowerCase().replace(/\//g, "\\")) || text.includes(artifact.name.toLowerCase());
  const candidates = artifacts.filter((artifact) => !isScreenshot(artifact) || named(artifact));
  const shown = candidates.filter(named);
  if (shown.length === 0) return { shown: candidates, more: [] };
  return { shown, more: candidates.filter((artifact) => !shown.includes(artifact)) };
}

/** Absolute paths named in a text: drive paths and macOS paths under /Users or /Volumes, at most eight. */
export function pathsInText(text: string): string[] {
  const pattern = /(?:[A-Za-z]:\\|\/(?:Users|Volumes)\/)[^\n"*?<>|]*?\.[A-Za-z0-9]{1,8}(?=$|\s|[`*"'»)\],;:!?]|\.(?:\s|$))/g;
  const seen = new Set<string>();
  const paths: string[] = [];
  for (const match of text.matchAll(pattern)) {
    const key = match[0].toLowerCase().replace(/\//g, "\\");
    if (seen.has(key)) continue;
    seen.add(key);
    paths.push(match[0]);
    if (paths.length === 8) break;
  }
  return paths;
}

export { artifactKind };

// ---- The phone --------------------------------------------------------------------------------------------

export interface PhoneFile {
  url?: string;
  name: string;
}

const cleanName = (name: string) => {
  const text = name.replace(/[\u0000-\u001f\u007f]/g, "").trim();
  if (text === "") return "файл";
  return text.length > 120 ? `${text.slice(0, 119)}…` : text;
};

/** Fetches the phone's files at once; failures are named in the log and in `failed`. */
export async function downloadPhoneFiles(
  files: readonly PhoneFile[],
  download: (url: string, name: string) => Promise<string>,
  log: (line: string) => void,
): Promise<{ attachments: Attachment[]; failed: string[] }> {
  const outcomes = await Promise.all(
    files.map(async (file): Promise<{ path: string } | { failed: string }> => {
      try {
        if (!file.url) throw new Error("у файла нет ссылки на скачивание");
        const path = await download(file.url, file.name);
        return { path };
      } catch (error) {
        const name = cleanName(file.name);
        log(`файл с телефона «${name}» не скачался: ${error instanceof Error ? error.message : String(error)}`);
        return { failed: name };
      }
    }),
  );
  return {
    attachments: outcomes.flatMap((outcome) => ("path" in outcome ? [{ path: outcome.path, name: attachmentName(outcome.path), kind: "file" as const }] : [])),
    failed: outcomes.flatMap((outcome) => ("failed" in outcome ? [outcome.failed] : [])),
  };
}

/** The request text of a phone task: the text, the files that did not come, the block of those that did. */
export function phoneRequestText(text: string, downloaded: { attachments: readonly Attachment[]; failed: readonly string[] }): string {
  const body = [text.trim(), downloaded.failed.map((name) => `Не удалось получить файл „${name}“ с телефона`).join("\n")]
    .filter((part) => part !== "")
    .join("\n\n");
  return appendAttachmentBlock(body, downloaded.attachments);
}

export interface SentFile {
  fileId: string;
  name: string;
  size: number;
  path: string;
}

type PhoneTask = AgentTask & { phoneResults?: { skipped: number; folder: string | null } };

/** Whether a phone task sends its result files now. */
export function shouldSendResults(task: PhoneTask): boolean {
  if (task.remote?.channel !== "app" || task.phoneResults !== undefined) return false;
  const ended = task.status === "completed" || (task.status === "stopped" && (task.summary ?? "").trim() !== "");
  return ended && phoneCandidates(task).length > 0;
}

/** The result files that may go to the phone: not folders, not sent yet, and the task's own (see `Artifact.foreign`). */
function phoneCandidates(task: PhoneTask): Artifact[] {
  const { shown, more } = resultFiles(task.summary ?? "", task.artifacts);
  const sent = new Set(((task.phoneFiles ?? []) as SentFile[]).map((file) => normalised(file.path)));
  const seen = new Set<string>();
  return [...shown, ...more].filter((artifact) => {
    const key = normalised(artifact.path);
    if (artifact.kind === "folder" || artifact.foreign === true || sent.has(key) || seen.has(key)) return false;
    seen.add(key);
    return true;
  });
}

/** Uploads the result files, ten per send and twenty per task; the rest and failures count as skipped. */
export async function sendResultsToPhone(
  task: PhoneTask,
  upload: (path: string) => Promise<{ fileId: string; size: number }>,
  log: (line: string) => void,
): Promise<{ files: SentFile[]; results: { skipped: number; folder: string | null } }> {
  const earlier = (task.phoneFiles ?? []).length;
  const room = Math.max(0, Math.min(10, 20 - earlier));
  const candidates = phoneCandidates(task);
  const files: SentFile[] = [];
  const skipped: string[] = candidates.slice(room).map((artifact) => artifact.path);
  for (const artifact of candidates.slice(0, room)) {
    try {
      const sent = await upload(artifact.path);
      files.push({ fileId: sent.fileId, name: artifact.name, size: sent.size, path: artifact.path });
    } catch (error) {
      log(`файл результата «${artifact.name}» не ушёл на телефон: ${error instanceof Error ? error.message : String(error)}`);
      skipped.push(artifact.path);
    }
  }
  const folders = new Set(skipped.map((path) => path.replace(/[\\/][^\\/]+$/, "")));
  const folder =
    skipped.length > 0 && folders.size === 1
      ? [...folders][0]
          .split(/[\\/]+/)
          .filter(Boolean)
          .slice(-2)
          .join("/")
      : null;
  return { files, results: { skipped: skipped.length, folder } };
}

/** The summary with the note of files left on the computer. */
export function skippedFilesNote(summary: string, results: { skipped: number; folder: string | null }, anySent: boolean): string {
  if (results.skipped === 0) return summary;
  const n = results.skipped;
  const note = `${anySent ? "Ещё " : ""}${n} ${ruPlural(n, "файл", "файла", "файлов")} — на компьютере${results.folder ? `, в папке „${results.folder}“` : ""}`;
  return `${summary}\n\n${note}`;
}
