// What the shell tells of beside the chat: the one banner over the timeline (with the update flow, which
// waits for a calm moment), the tasks waiting for the person (the window's attention and the
// notifications list).
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { Engine } from "../../../engine/contract";
import { downloadUrl } from "../../../lib/backend/remote-config";
import type { AttentionWait, WindowAttention } from "../chat/attention";
import type { Chat } from "../chat/chats";
import type { Drafts } from "../chat/drafts";
import { buildNotifications, notificationsSince, type OpenWait } from "../chat/notifications";
import type { SessionController, SessionState } from "../session/session";
import { useUpdateFlow } from "../update/use-update-flow";
import type { BannerActions } from "./BannerLine";
import { chooseBanner, type Screen } from "./launch";
import { track } from "./telemetry";

/** The open waits of the chats with a task: for the notifications list, and for the window's attention. */
export function openWaits(runner: Engine["runner"] | undefined, chats: Chat[], taskChats: Set<string>) {
  const waits: OpenWait[] = [];
  const attentionWaits: AttentionWait[] = [];
  if (runner !== undefined && taskChats.size > 0) {
    for (const chat of chats) {
      if (!taskChats.has(chat.id)) continue;
      const card = runner.pendingPermission(chat.id)?.request;
      const asked = runner.pendingQuestion(chat.id)?.request;
      if (card) waits.push({ chatId: chat.id, callId: card.call.id, kind: "permission", detail: card.title, at: "" });
      if (asked) waits.push({ chatId: chat.id, callId: asked.call.id, kind: "question", detail: asked.questions[0]?.question ?? "", at: "" });
      if (!card && !asked) continue;
      const messageId = runner.runningMessage(chat.id);
      const task = chat.messages.find((message) => message.id === messageId)?.task;
      const origin = { chatId: chat.id, fromPanel: task?.source?.startsWith("panel") === true, fromPhone: task?.remote !== undefined };
      if (card) attentionWaits.push({ ...origin, kind: "permission", callId: card.call.id, step: 0 });
      if (asked) attentionWaits.push({ ...origin, kind: "question", callId: asked.call.id, step: asked.step.index });
    }
  }
  return { waits, attentionWaits };
}

export interface BannerScope {
  state: SessionState;
  session: SessionController;
  screen: Screen;
  /** The settings window is open: its billing page shows the e-mail problem itself. */
  settingsOpen: boolean;
  /** Something keeps the app busy (a wait, a payment, a dictation, a task): the update waits. */
  busy: boolean;
  drafts: Drafts;
  openBilling: () => void;
}

/** The banner, its actions, and the update flow behind its update kinds. */
export function useBanner({ state, session, screen, settingsOpen, busy, drafts, openBilling }: BannerScope) {
  const [dismissedUpdate, setDismissedUpdate] = useState<string | null>(null);
  const [dismissedEmail, setDismissedEmail] = useState<string | null>(null);
  // The update flow waits for a calm moment: no task, wait, dictation or typed draft.
  const draftTyped = useSyncExternalStore(drafts.subscribe, drafts.hasText);
  const update = useUpdateFlow({
    enabled: state.config === null ? null : state.config.features?.autoInstallUpdates === true,
    busy,
    typing: state.phase === "signed_out" || draftTyped,
  });
  const updateState = update.state;
  const held =
    (updateState.phase === "ready" || updateState.phase === "installing") && updateState.version !== dismissedUpdate
      ? { version: updateState.version, installing: updateState.phase === "installing", onExit: updateState.phase === "ready" && update.installsOnExit }
      : null;
  const banner = chooseBanner(state, !settingsOpen ? dismissedEmail : (state.emailProblem?.email ?? dismissedEmail), held);
  // The ready banner is counted as shown once per version.
  const promptedVersions = useRef(new Set<string>());
  const promptedVersion = screen === "shell" && banner?.kind === "update-ready" && !banner.installing ? (banner.text ?? null) : null;
  useEffect(() => {
    if (promptedVersion === null || promptedVersions.current.has(promptedVersion)) return;
    promptedVersions.current.add(promptedVersion);
    track("update_prompt_shown", { version: promptedVersion });
  }, [promptedVersion]);
  const problemShown = useRef(new Set<string>());
  const problemAddress = screen === "shell" && banner?.kind === "email-problem" ? (banner.text ?? null) : null;
  useEffect(() => {
    if (problemAddress === null || problemShown.current.has(problemAddress)) return;
    problemShown.current.add(problemAddress);
    track("email_problem_shown");
  }, [problemAddress]);
  const download = state.configState && state.info ? downloadUrl(state.configState, state.info.os) : null;
  const retryConfig = () => void session.refreshConfig();
  const bannerActions: BannerActions =
    banner === null
      ? {}
      : banner.kind === "offline"
        ? { retry: () => void session.refreshConfig().then(session.retrySignIn) }
        : banner.kind === "email-problem"
          ? {
              dismiss: () => setDismissedEmail(banner.text ?? null),
              fix: () => {
                track("email_problem_clicked");
                openBilling();
              },
            }
          : banner.kind === "update-ready"
            ? {
                install: banner.installing || banner.onExit ? undefined : update.installUpdate,
                dismiss: () => setDismissedUpdate(banner.text ?? null),
              }
            : {
                retry: banner.kind === "update-available" ? undefined : retryConfig,
                download: download !== null && (banner.kind === "blocked" || banner.kind === "update-available") ? download : undefined,
              };
  return { update, banner, bannerActions };
}

/** The window's attention follows the waits; the notifications list is made again only when the chats or the waits change. */
export function useWaitNotices({
  chats,
  waits,
  attentionWaits,
  attention,
  updateItem,
}: {
  chats: Chat[];
  waits: OpenWait[];
  attentionWaits: AttentionWait[];
  attention: WindowAttention | null;
  updateItem: ReturnType<typeof useUpdateFlow>["notification"];
}) {
  const attentionKey = JSON.stringify(attentionWaits);
  useEffect(() => attention?.update(JSON.parse(attentionKey) as AttentionWait[]), [attention, attentionKey]);
  const waitsKey = JSON.stringify(waits);
  const since = useMemo(() => notificationsSince(new Date()), []);
  // The list walks every message of every chat: made again only when the chats or the waits change.
  const taskNotifications = useMemo(() => buildNotifications(chats, JSON.parse(waitsKey) as OpenWait[], since, new Date()), [chats, waitsKey, since]);
  return useMemo(() => (updateItem === null ? taskNotifications : [updateItem, ...taskNotifications]), [updateItem, taskNotifications]);
}
