// Entry script of the panel menu page.
import "./panel-menu.css";
import { currentDictionary } from "../../lib/i18n/dictionary";
import { startLanguage, subscribeLanguage } from "../../lib/i18n/language";
import { emitTo, invoke, listen } from "../../lib/ipc";
import { CrashReporter } from "../../lib/telemetry/errors";
import { installCrashHandlers } from "../../lib/telemetry/handlers";
import { followTheme } from "../../lib/theme";
import { elementById, followCompositing } from "../shared";
import { afterPull, parseMenuState, SizeReporter, type MenuState } from "./menu-model";
import { drawMenu } from "./menu-view";

// The menu has no crash screen of its own: its failures are only reported.
installCrashHandlers(new CrashReporter({ surface: "panel_menu" }));
followTheme();
followCompositing();
const frame = elementById("menu-frame");
let held: MenuState | null = null;

const reporter = new SizeReporter((width, height, generation) => {
  invoke("panel_menu_resize", { width, height, generation }).catch(() => undefined);
});

function report(): void {
  if (held === null) return;
  const box = frame.getBoundingClientRect();
  reporter.size(box.width, box.height, held.generation);
}

function draw(): void {
  document.title = currentDictionary().panel.window.menuTitle;
  if (held === null) {
    frame.replaceChildren();
    return;
  }
  drawMenu(frame, held, currentDictionary().panel.menu, (kind) => {
    emitTo("floating-panel", "panel-menu://action", { kind }).catch(() => undefined);
  });
  // The window stays hidden until this size arrives, and a hidden web view may not run its resize
  // observers: the first size is measured right after drawing.
  report();
}

new ResizeObserver(report).observe(frame);

listen("panel-menu://state", (payload) => {
  held = parseMenuState(payload);
  draw();
});
invoke("panel_menu_pull", {})
  .then((pulled) => {
    const next = afterPull(held, parseMenuState(pulled));
    if (next !== held) {
      held = next;
      draw();
    }
  })
  .catch(() => undefined);
document.addEventListener("contextmenu", (event) => event.preventDefault());
subscribeLanguage(draw);
void startLanguage();
draw();
