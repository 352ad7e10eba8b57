// The main window's start: what the page does once (the session, the starter workspace, the home folder,
// whether the login started the app, the hand-over to the panel when the window closes), the engine kept
// told of it, and the launch surface (the main window, or only the tray and the panel).
import { useEffect, useRef, useState } from "react";
import type { Engine } from "../../../engine/contract";
import { newId } from "../../../lib/ids";
import { emitTo, invoke, isDesktop, listen } from "../../../lib/ipc";
import { PANEL_EVENTS, PANEL_LABEL } from "../../../lib/panel-protocol";
import { STORAGE_KEYS, writeStored } from "../../../lib/storage";
import { executeTool, lifecycleUiReady, setupStarterWorkspace, traceFailure, traceUiNote } from "../../../lib/wrappers";
import type { SessionController, SessionState } from "../session/session";
import { launchedByAutostart } from "./autostart";
import { setCrashHome } from "./crash";
import type { LaunchSurface } from "./launch";
import { track } from "./telemetry";

/** Runs the page's start once and keeps the engine told of what it learns; answers whether the login started the app (null until known). */
export function usePageStart({
  session,
  engine,
  state,
  givenAutostart,
}: {
  session: SessionController;
  engine: Engine | undefined;
  state: SessionState;
  givenAutostart: boolean | undefined;
}): boolean | null {
  const [autostart, setAutostart] = useState<boolean | null>(() => givenAutostart ?? (isDesktop() ? null : false));
  const autostartGiven = useRef(givenAutostart !== undefined);
  const [, setTick] = useState(0);
  // The engine may arrive after the first screens: what the start-up learns for it is kept until then.
  const [workFolder, setWorkFolder] = useState<string | null>(null);
  const [homePath, setHomePath] = useState<string | null>(null);
  useEffect(() => {
    if (engine !== undefined && workFolder !== null) engine.setDefaultWorkFolder(workFolder);
  }, [engine, workFolder]);
  useEffect(() => {
    if (engine !== undefined && homePath !== null) engine.setHomePath(homePath);
  }, [engine, homePath]);
  useEffect(() => {
    void session.start();
    if (!isDesktop()) return () => session.dispose();
    void lifecycleUiReady();
    void setupStarterWorkspace().then((workspace) => {
      if (typeof workspace?.path === "string") {
        writeStored(STORAGE_KEYS.starterWorkspace, workspace.path);
        setWorkFolder(workspace.path);
      }
    });
    executeTool({ id: `system-info-${newId()}`, name: "get_system_info", args: {} })
      .then((reply) => {
        const home = (reply.data as { home_directory?: unknown } | undefined)?.home_directory;
        if (typeof home === "string") {
          setHomePath(home);
          setCrashHome(home);
        }
      })
      .catch(traceFailure("get_system_info"));
    if (!autostartGiven.current) void launchedByAutostart().then(setAutostart);
    // Closing the main window hands over to the panel, the way back to the tasks: from the first
    // screen on, also before the engine and its panel bridge have loaded.
    const stopHandOver = listen(PANEL_EVENTS.mainHidden, () => {
      invoke("panel_show", {})
        .then(() => emitTo(PANEL_LABEL, PANEL_EVENTS.attention, null))
        .catch(traceFailure("panel_show"));
    });
    return () => {
      stopHandOver();
      session.dispose();
    };
  }, [session]);

  useEffect(() => {
    if (engine !== undefined && state.config !== null) engine.setConfig(state.config);
  }, [engine, state.config]);

  useEffect(() => {
    if (engine === undefined) return;
    // Re-render on task changes so that what depends on running tasks stays true.
    return engine.subscribe(() => setTick((tick) => tick + 1));
  }, [engine]);

  return autostart;
}

/** Shows the launch surface once the session is resolved; the panel's start-up card stands in meanwhile. */
export function useLaunchSurface(surface: LaunchSurface, autostart: boolean | null, phase: SessionState["phase"]) {
  const launched = useRef<LaunchSurface | null>(null);
  // A launch still undecided when the window's code starts (a slow account, an unanswered question) shows
  // the floating panel's start-up card meanwhile; the decision below takes it away again.
  const bootAsked = useRef(false);
  useEffect(() => {
    if (!isDesktop() || bootAsked.current) return;
    bootAsked.current = true;
    if (autostart !== null && surface !== "wait") return;
    invoke("panel_show_boot", {}).catch(() => undefined);
  }, [autostart, surface]);
  useEffect(() => {
    if (!isDesktop() || autostart === null || launched.current !== null || surface === "wait") return;
    launched.current = surface;
    traceUiNote(`launch: surface=${surface} phase=${phase}`);
    track("launch_surface", { surface });
    // The session is resolved: the panel's start-up card (if one showed) goes; the core shows the panel itself later.
    invoke("panel_hide", {}).catch(traceFailure("panel_hide"));
    if (surface === "tray") return;
    emitTo("floating-panel", "panel://launch", { surface: "main" }).catch(traceFailure("panel://launch"));
    invoke("panel_show_main", {}).catch(traceFailure("panel_show_main"));
    // The core maps the window now. Meanwhile the first screen is laid out (its fonts looked up) at the
    // size the shell gave the hidden window, so that only painting is left once the window is on screen.
    // A page without that size (zero width) would lay out twice.
    if (window.innerWidth > 0) void document.body.offsetHeight;
  }, [surface, autostart, phase]);

  useEffect(
    () =>
      listen("panel://ready", () => {
        if (launched.current === "main") emitTo("floating-panel", "panel://launch", { surface: "main" }).catch(traceFailure("panel://launch"));
      }),
    [],
  );
}
