// The in-app browser panels of the chats as the page knows them: the core's `browser-panel-state` events
// keep each chat's {open, url, loaded}; the chat header's button opens, shows or closes the active one.
import { useEffect, useState } from "react";
import { browserPanelStatus, closeBrowserPanel, createBrowserPanel, onBrowserPanelState, showBrowserPanel } from "../../../lib/wrappers";

export interface BrowserPanelView {
  open: boolean;
  url: string | null;
  loaded: boolean;
}

export type BrowserPanels = Readonly<Record<string, BrowserPanelView>>;

/** A payload of `browser-panel-state`, or null for anything else. */
export function readPanelState(payload: unknown): ({ chatId: string } & BrowserPanelView) | null {
  if (payload === null || typeof payload !== "object") return null;
  const value = payload as Record<string, unknown>;
  if (typeof value.chatId !== "string") return null;
  if (value.exists === false) return { chatId: value.chatId, open: false, url: null, loaded: false };
  return {
    chatId: value.chatId,
    open: value.open === true,
    url: typeof value.url === "string" ? value.url : null,
    loaded: value.loaded === true,
  };
}

/** The panels of every chat, kept from the core's events. */
export function useBrowserPanels(): BrowserPanels {
  const [panels, setPanels] = useState<BrowserPanels>({});
  useEffect(
    () =>
      onBrowserPanelState((payload) => {
        const state = readPanelState(payload);
        if (state === null) return;
        const { chatId, ...view } = state;
        setPanels((current) => ({ ...current, [chatId]: view }));
      }),
    [],
  );
  return panels;
}

/** The chat header's browser button: closes an open browser, shows an existing one, or creates one. */
export async function toggleBrowserPanel(chatId: string): Promise<void> {
  const status = await browserPanelStatus(chatId);
  if (status.open) await closeBrowserPanel(chatId);
  else if (status.exists) await showBrowserPanel(chatId);
  else await createBrowserPanel(chatId);
}

export const BROWSER_MIN_WIDTH = 320;

/** The column's width for a shell of this width: the stored one within its limits, else clamp(380, 46 %, 720). */
export function browserColumnWidth(stored: number | null, shellWidth: number, sidebarWidth: number): number {
  const fallback = Math.min(720, Math.max(380, Math.round(shellWidth * 0.46)));
  const max = Math.max(BROWSER_MIN_WIDTH, shellWidth - sidebarWidth - 360);
  return Math.round(Math.max(BROWSER_MIN_WIDTH, Math.min(max, stored ?? fallback)));
}
