// `send_to_phone`: files of a task from the phone application go to the user's phone through the phone link.
import { baseName } from "../paths";
import { normalised as comparablePhonePath, type SentFile } from "../advisory/attachments";
import type { RemoteChannel, ToolCall, ToolResult } from "../types";

export const PHONE_FILES_PER_CALL = 10;
export const PHONE_FILES_PER_TASK = 20;
const CAPTION_LIMIT = 300;

const TEXT = {
  onlyFromApp: "Отправить файл на телефон можно только в задаче из приложения НИВОРА на телефоне.",
  noPaths: "Нужен хотя бы один путь к файлу в paths.",
  tooMany: "За один раз — не больше 10 файлов. Остальные упакуй в ZIP через create_archive и отправь архивом.",
  stopped: (name: string) => `Не отправила «${name}»: задача остановлена`,
  taskFull: (name: string) => `Не отправила «${name}»: в одну задачу помещается не больше 20 файлов — упакуй остальные в ZIP`,
  failed: (name: string, reason: string) => `Не отправила «${name}»: ${reason}`,
  sent: (names: string[]) => `Отправила на телефон: ${names.join(", ")}`,
  note: "Файлы придут человеку в приложение вместе с итогом задачи.",
};

export interface PhoneHost {
  readonly remote?: RemoteChannel;
  /** The files this task already sent. */
  sentFiles(): readonly SentFile[];
  /** Keeps the newly sent files with the task. */
  addSentFiles(files: readonly SentFile[]): void;
  stopped(): boolean;
  /** Uploads one file through the phone link: `{fileId, name, size}`. */
  upload(path: string): Promise<{ fileId: string; name: string; size: number }>;
}

/** The trimmed, non-empty paths of the call, each once. */
export function phonePaths(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const paths: string[] = [];
  for (const item of value) {
    if (typeof item !== "string" || item.trim() === "") continue;
    const path = item.trim();
    const key = comparablePhonePath(path);
    if (seen.has(key)) continue;
    seen.add(key);
    paths.push(path);
  }
  return paths;
}

const errorMessage = (error: unknown) => (error instanceof Error ? error.message : typeof error === "string" ? error : JSON.stringify(error));

export async function sendToPhone(call: ToolCall, host: PhoneHost): Promise<ToolResult> {
  if (host.remote?.channel !== "app") return { ok: false, error: TEXT.onlyFromApp };
  const paths = phonePaths(call.args.paths);
  if (paths.length === 0) return { ok: false, error: TEXT.noPaths };
  if (paths.length > PHONE_FILES_PER_CALL) return { ok: false, error: TEXT.tooMany };
  const caption = typeof call.args.caption === "string" ? call.args.caption.trim().slice(0, CAPTION_LIMIT) : "";

  const earlier = host.sentFiles();
  const fresh: SentFile[] = [];
  const sent: string[] = [];
  const failed: string[] = [];
  for (const path of paths) {
    const name = baseName(path);
    if (host.stopped()) {
      failed.push(TEXT.stopped(name));
      continue;
    }
    const known = earlier.find((file) => comparablePhonePath(file.path) === comparablePhonePath(path));
    if (known !== undefined) {
      sent.push(known.name);
      continue;
    }
    if (earlier.length + fresh.length >= PHONE_FILES_PER_TASK) {
      failed.push(TEXT.taskFull(name));
      continue;
    }
    try {
      const reply = await host.upload(path);
      const file: SentFile = { fileId: reply.fileId, name: reply.name || name, size: reply.size, path };
      fresh.push(file);
      sent.push(file.name);
    } catch (error) {
      failed.push(TEXT.failed(name, errorMessage(error)));
    }
  }
  if (fresh.length > 0) host.addSentFiles(fresh);
  const message = [...(sent.length > 0 ? [TEXT.sent(sent)] : []), ...failed].join("\n");
  if (sent.length === 0) return { ok: false, error: message };
  return { ok: true, data: { message, sent, failed, ...(caption !== "" ? { caption } : {}), note: TEXT.note } };
}
