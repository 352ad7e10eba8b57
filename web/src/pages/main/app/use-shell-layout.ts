// The shell's layout as the user left it: the sidebar open or shut and its width, the browser column's
// width and whether it covers the chat; kept in the page's storage.
import { useState } from "react";
import { readStored, removeStored, STORAGE_KEYS, writeStored } from "../../../lib/storage";
import { browserColumnWidth, useBrowserPanels } from "../chat/browser-panels";

function storedWidth(key: string): number | null {
  const value = Number(readStored(key));
  return Number.isInteger(value) && value >= 180 && value <= 4000 ? value : null;
}

/** The layout; `chatCount` decides the sidebar until the user has opened or shut it: shut for a single chat. */
export function useShellLayout(chatCount: number) {
  const [sidebarStored, setSidebarStored] = useState(() => readStored(STORAGE_KEYS.sidebar));
  const [sidebarWidth, setSidebarWidth] = useState(() => storedWidth(STORAGE_KEYS.sidebarWidth));
  const browserPanels = useBrowserPanels();
  const [browserExpanded, setBrowserExpanded] = useState(false);
  const [browserWidth, setBrowserWidth] = useState(() => storedWidth(STORAGE_KEYS.browserWidth));
  const sidebarCollapsed = sidebarStored === null ? chatCount < 2 : sidebarStored === "collapsed";

  const toggleSidebar = () => {
    const next = sidebarCollapsed ? "open" : "collapsed";
    writeStored(STORAGE_KEYS.sidebar, next);
    setSidebarStored(next);
  };

  const changeBrowserWidth = (width: number | null) => {
    const kept = width === null ? null : browserColumnWidth(width, window.innerWidth, sidebarCollapsed ? 0 : (sidebarWidth ?? 235));
    if (kept === null) removeStored(STORAGE_KEYS.browserWidth);
    else writeStored(STORAGE_KEYS.browserWidth, String(kept));
    setBrowserWidth(kept);
  };

  const changeSidebarWidth = (width: number | null) => {
    if (width === null) removeStored(STORAGE_KEYS.sidebarWidth);
    else writeStored(STORAGE_KEYS.sidebarWidth, String(width));
    setSidebarWidth(width);
  };

  return {
    sidebarCollapsed,
    sidebarWidth,
    toggleSidebar,
    changeSidebarWidth,
    browserPanels,
    browserExpanded,
    toggleBrowserExpanded: () => setBrowserExpanded((expanded) => !expanded),
    browserWidth,
    changeBrowserWidth,
  };
}
