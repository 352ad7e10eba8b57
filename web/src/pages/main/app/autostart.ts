// Whether this start is the one at login: asked once per page. A failed answer counts as an ordinary
// start, so that the window never stays hidden for good.
import { invoke, isDesktop } from "../../../lib/ipc";

export function launchedByAutostart(): Promise<boolean> {
  if (!isDesktop()) return Promise.resolve(false);
  return invoke<boolean>("app_launched_by_autostart", {}).then(
    (value) => value === true,
    () => false,
  );
}
