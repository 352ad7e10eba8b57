// The panel's menu (a window of its own that the core opens beside the capsule) and what its items do,
// with the two switches it shows: the wake word and the panel's visibility in screen captures.
import { useEffect, useRef, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import { emitTo, invoke, listen } from "../../lib/ipc";
import { MAIN_LABEL, PANEL_EVENTS } from "../../lib/panel-protocol";
import { saveWakeWordSettings, wakeWordSettings } from "../../lib/voice/commands";
import type { Mode } from "./panel-logic";

const ignore = () => undefined;

/** Whether the wake word listens: true, false, or unknown (null) until the core has answered. */
export function useWakeWordListening() {
  const [listening, setListening] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    Promise.all([invoke<{ enabled?: boolean }>("wake_word_get_settings", {}), invoke<{ state?: string }>("wake_word_get_status", {})])
      .then(([settings, status]) => {
        if (live) setListening(settings?.enabled === true && status?.state !== "error");
      })
      .catch(() => undefined);
    const stop = listen("wake-word-status", (payload) => {
      const state = (payload as { state?: unknown } | null)?.state;
      setListening(state === "listening" || state === "starting");
    });
    return () => {
      live = false;
      stop();
    };
  }, []);
  return [listening, setListening] as const;
}

export interface MenuScope {
  listening: boolean | null;
  setListening: Dispatch<SetStateAction<boolean | null>>;
  setMode: Dispatch<SetStateAction<Mode>>;
  /** The shown task runs: exiting asks first. */
  running: boolean;
  openMain: () => void;
  /** Set when the user hides the panel from the menu. */
  hiddenByUser: MutableRefObject<boolean>;
  /** Closes the voice card if one is open. */
  endDictation: () => void;
}

export function usePanelMenu(scope: MenuScope) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [showInCapture, setShowInCapture] = useState(false);
  const [exitAsked, setExitAsked] = useState(false);
  // The items act on the panel as it is when they are chosen.
  const latest = useRef(scope);
  latest.current = scope;

  useEffect(() => {
    const stop = listen(PANEL_EVENTS.menuClosed, () => setMenuOpen(false));
    invoke<{ showInCapture?: boolean } | null>("panel_get_prefs", {}).then((prefs) => setShowInCapture(prefs?.showInCapture === true), ignore);
    invoke("panel_menu_close", {}).catch(ignore);
    return stop;
  }, []);

  useEffect(
    () =>
      listen<{ kind?: string }>(PANEL_EVENTS.menuAction, (action) => {
        const { setListening, setMode, running, openMain, hiddenByUser, endDictation } = latest.current;
        const kind = action?.kind;
        if (kind === "mute") {
          // The wake word on or off: the settings as the core holds them, only the switch turned.
          wakeWordSettings()
            .then((settings) => saveWakeWordSettings({ ...settings, enabled: !settings.enabled }))
            .then((status) => setListening(status.state === "listening" || status.state === "starting"), ignore);
        } else if (kind === "capture") {
          setShowInCapture((current) => {
            invoke("panel_set_capture_visibility", { visible: !current }).catch(ignore);
            return !current;
          });
        } else if (kind === "open-main") {
          openMain();
        } else if (kind === "settings") {
          // The main window opens with its settings window, at the first section.
          setMode("capsule");
          emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "open-main", settings: "general" }).catch(ignore);
          invoke("panel_show_main", {}).catch(ignore);
        } else if (kind === "hide") {
          hiddenByUser.current = true;
          endDictation();
          setMode("capsule");
          emitTo(MAIN_LABEL, PANEL_EVENTS.intent, { kind: "hidden" }).catch(ignore);
          invoke("panel_hide", {}).catch(ignore);
        } else if (kind === "exit") {
          // A running task is not ended behind the user's back: ask first.
          if (running) setExitAsked(true);
          else invoke("panel_exit", {}).catch(ignore);
        }
        setMenuOpen(false);
        invoke("panel_menu_close", {}).catch(ignore);
      }),
    [],
  );

  /** Closes the menu if it is open. */
  const closeMenu = () => {
    if (!menuOpen) return;
    setMenuOpen(false);
    invoke("panel_menu_close", {}).catch(ignore);
  };

  const toggleMenu = () => {
    if (menuOpen) {
      closeMenu();
      return;
    }
    invoke("panel_menu_open", { state: { micMuted: scope.listening === false, showInCapture } }).then(() => setMenuOpen(true), ignore);
  };

  return { exitAsked, setExitAsked, closeMenu, toggleMenu };
}
