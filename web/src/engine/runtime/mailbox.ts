// `email_connect`: the task shows the mailbox card and waits until the person connects a mailbox, declines, or moves on.
import { enabledMailProviders } from "../../lib/mail-providers";
import { MODEL } from "../texts";
import type { RuntimeCallbacks, ToolCall, ToolResult } from "../types";
import type { TaskRecord } from "./record";

type ConnectAnswer = Awaited<ReturnType<NonNullable<RuntimeCallbacks["onConnect"]>>>;

export interface MailboxHost {
  readonly record: TaskRecord;
  readonly integrations?: unknown;
  /** Aborted when an amendment changes the task. */
  inputSignal(): AbortSignal;
  /** Aborted when the task stops. */
  runSignal(): AbortSignal;
  onConnect?: RuntimeCallbacks["onConnect"];
}

const TEXT = {
  disabled: "Подключение почты выключено администратором сервиса. Скажи об этом пользователю.",
  event: "Нужно подключить почтовый ящик",
  waitLog: "Нужен доступ к почте",
  waitDetail: "Карточка подключения ящика",
  otherTask: "Пользователь поставил другую задачу",
  notConnected: "Ящик не подключён",
  without: ". Без доступа к ящику почту не проверить: скажи это пользователю и предложи прислать письмо текстом или файлом.",
  connected: "Ящик подключён",
  otherTaskLog: "Вы поставили другую задачу",
};

export async function connectMailbox(host: MailboxHost, call: ToolCall): Promise<ToolResult> {
  if (host.onConnect === undefined) return { ok: false, error: MODEL.connectUnavailable };
  const providers = enabledMailProviders(host.integrations).map((provider) => provider.id);
  if (providers.length === 0) return { ok: false, error: TEXT.disabled };
  const record = host.record;
  record.patch({ status: "waiting_input" });
  record.event("answer_required", TEXT.event);
  record.log("question", TEXT.waitLog, TEXT.waitDetail);
  record.emit();
  const provider = typeof call.args.provider === "string" ? call.args.provider : undefined;
  const input = host.inputSignal();
  const run = host.runSignal();
  const moved = new AbortController();
  const amended = new Promise<ConnectAnswer & { amended: true }>((resolve) => {
    const onAbort = () => {
      resolve({ connected: false, reason: TEXT.otherTask, code: "other_task", amended: true });
      moved.abort();
    };
    if (input.aborted || run.aborted) onAbort();
    input.addEventListener("abort", onAbort, { once: true });
    run.addEventListener("abort", onAbort, { once: true });
  });
  const answer: ConnectAnswer & { amended?: true } = await Promise.race([
    host.onConnect({ call, ...(provider === undefined ? {} : { provider }), providers }, moved.signal).catch(() => ({ connected: false }) as ConnectAnswer),
    amended,
  ]);
  moved.abort();
  record.patch({ status: "running" });
  if (answer.connected) {
    record.log("question", TEXT.connected, answer.account);
    record.emit();
    return { ok: true, data: { connected: true, account: answer.account ?? null } };
  }
  const reason = answer.reason || TEXT.notConnected;
  record.log("question", TEXT.notConnected, answer.amended ? TEXT.otherTaskLog : reason);
  record.emit();
  return { ok: false, error: `${reason}${TEXT.without}`, errorCode: answer.code || "not_connected" };
}
