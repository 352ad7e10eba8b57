// Commands from the phone become intents of the main window's one router, with the phone's route
// context: tasks start with the phone's origin, telemetry says "remote_" and names the channel.
import { currentDictionary } from "../../../lib/i18n/dictionary";
import { downloadPhoneFiles, phoneRequestText } from "../../../engine/contract";
import type { Engine } from "../../../engine/contract";
import type { DesktopContext, RemoteChannel } from "../../../engine/contract";
import { titleFromRequest, type ChatStore, type Section } from "../chat/chats";
import type { ChatTasks } from "../chat/tasks";
import { IntentRouter, type RouteActions } from "../panel/router";
import type { CommandResult, PhoneCommand } from "./link";

const SECTIONS: readonly Section[] = ["finance", "notes", "calendar"];

export interface PhoneCommandDeps {
  engine: Engine;
  store: ChatStore;
  tasks: ChatTasks;
  /** The shared route actions on the chats (the panel's, `chatRouteActions`). */
  actions: RouteActions;
  download: (url: string, name: string) => Promise<string>;
  /** The active phone tasks, as the `status` command lists them. */
  activeTasks: () => { taskId: string; chatId: string; title: string; status: string; stage: string }[];
  trace: (line: string) => void;
  now: () => number;
}

const str = (value: unknown) => (typeof value === "string" ? value : null);

/** The desktop context of a task from the phone: nothing on the computer is in front of it. */
const phoneContext = (now: number): DesktopContext => ({
  capturedAt: new Date(now).toISOString(),
  trigger: "submit",
  platform: "unsupported",
  foreground: null,
  omittedByUser: false,
});

/** Handles one phone command; the result is what the inbox acknowledges. */
export async function handlePhoneCommand(command: PhoneCommand, deps: PhoneCommandDeps): Promise<CommandResult> {
  const texts = currentDictionary().chat.remote;
  const { store, engine } = deps;
  const channel = str(command.via?.channel) ?? "app";
  const origin: RemoteChannel = { channel, ...(str(command.via?.linkId) !== null ? { linkId: command.via?.linkId } : {}) };
  const targetChat = str(command.target?.chatId);
  const targetTask = str(command.target?.taskId);
  const chat = targetChat === null ? undefined : store.getChat(targetChat);
  let created: string | null = null;

  const actions: RouteActions = {
    ...deps.actions,
    submit: async (text, chatId) => {
      const id = chatId ?? store.newChat(undefined, undefined, false).id;
      if (chatId === null) created = id;
      const answer = await deps.tasks.startTask({ chatId: id, text, source: "remote", remote: origin, context: phoneContext(deps.now()) });
      if (answer.status === "accepted") return { chatId: answer.chatId, taskId: answer.taskId };
      if (created !== null && store.getChat(created)?.messages.length === 0) store.deleteChat(created);
      return { rejected: answer.message };
    },
    decide: (chatId, allowed, untilTaskEnd) => {
      const request = engine.runner.pendingPermission(chatId)?.request;
      engine.runner.answerPermission(chatId, allowed, allowed && untilTaskEnd && request?.canRemember !== false, true);
    },
    track: (name, props) => deps.actions.track(name.replace(/^panel_/, "remote_"), { ...props, channel }),
  };
  const router = new IntentRouter(actions, () => currentDictionary().panel.routing);

  const submit = async (chatId: string | null): Promise<CommandResult> => {
    const files = Array.isArray(command.files) ? command.files.filter((file) => file !== null && typeof file === "object") : [];
    const downloaded = await downloadPhoneFiles(files, deps.download, (line) => deps.trace(`remote: ${line}`));
    const text = (str(command.text) ?? "").trim();
    const request = phoneRequestText(text, downloaded);
    const result = await router.route({ kind: "submit", chatId, text: request, source: "remote", context: phoneContext(deps.now()) });
    if (result.status !== "accepted") return result;
    const title = text !== "" ? titleFromRequest(text) : titleFromRequest(files.map((file) => file.name).join(", "));
    return { ...result, route: created !== null ? "new" : "continue", title };
  };

  switch (command.kind) {
    case "submit": {
      const section = SECTIONS.find((name) => name === command.section);
      if (section !== undefined) {
        let sectionChat = store.getSnapshot().chats.find((item) => item.section === section);
        if (sectionChat === undefined) {
          sectionChat = store.newChat(undefined, undefined, false, section);
          created = sectionChat.id;
        }
        return submit(sectionChat.id);
      }
      return submit(chat !== undefined && chat.section === undefined ? chat.id : null);
    }
    case "steer": {
      const found = targetTask === null ? null : store.findTask(targetTask);
      if (chat === undefined || found === null || found.chat.id !== chat.id) return { status: "rejected", message: texts.taskGone };
      // A task that has ended takes the words as the next task of its chat.
      if (!engine.chatBusy(chat.id)) return submit(chat.id);
      const result = await router.route({ kind: "steer", chatId: chat.id, taskId: targetTask, text: str(command.text) ?? "" });
      return result.status === "accepted" ? { ...result, route: "steer", title: found.task.title || found.task.request } : result;
    }
    case "answer":
      if (chat === undefined) return { status: "rejected", message: texts.questionClosed };
      return router.route({ kind: "answer", chatId: chat.id, questionId: command.questionId, answers: command.answers ?? {} });
    case "decision": {
      const open = chat === undefined ? null : engine.runner.pendingPermission(chat.id)?.request.call.id;
      if (chat === undefined || open === undefined || open === null || (command.permissionId !== undefined && command.permissionId !== open)) {
        return { status: "stale", message: texts.permissionStale };
      }
      return router.route({
        kind: "decision",
        chatId: chat.id,
        permissionId: open,
        allowed: command.allowed === true,
        untilTaskEnd: command.untilTaskEnd === true,
      });
    }
    case "stop":
    case "cancel-queue":
      if (chat === undefined) return { status: "stale" };
      return router.route({ kind: command.kind, chatId: chat.id });
    case "status":
      return { status: "accepted", tasks: deps.activeTasks() };
    default:
      return { status: "rejected", message: texts.unknownCommand };
  }
}
