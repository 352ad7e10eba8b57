// Status line of the main window: the run profile and the core's answer to app_launched_by_autostart.
import { errorText, invoke } from "../../lib/ipc";

function answerText(value: unknown): string {
  if (value === true) return "да";
  if (value === false) return "нет";
  return JSON.stringify(value) ?? String(value);
}

/** Fills the status line; `data-state` becomes "ready" or "failed" once the core has answered. */
export async function showStatus(target: HTMLElement, profile: string | undefined): Promise<void> {
  const profileText = `Профиль запуска: ${profile ?? "не задан"}.`;
  target.textContent = `${profileText} Запрос к ядру…`;
  try {
    const launched = await invoke("app_launched_by_autostart");
    target.textContent = `${profileText} Запущено автозапуском: ${answerText(launched)}.`;
    target.dataset.state = "ready";
  } catch (error) {
    target.textContent = `${profileText} Ядро не ответило на app_launched_by_autostart: ${errorText(error)}`;
    target.dataset.state = "failed";
  }
}
