// The desktop shell's page commands and its hooks into start-up, the main window and the language.
#include <memory>

#include "src/core/app.hpp"
#include "src/core_services/ui_locale.hpp"
#include "src/desktop/desktop.hpp"
#include "src/desktop/notifications.hpp"
#include "src/lifecycle/exit.hpp"

namespace nivora::desktop {

namespace {

// Connects page command names to Desktop methods and turns their results into replies: a failure
// becomes a command error, plain success a null Json. Registration builds the Desktop, hands it to
// the app's states, installs the command bodies and the hooks for a second start, the main window
// and a language change, then creates the tray. Command bodies share ownership of the Desktop,
// while the hooks hold it weakly and do nothing once it is gone.
CommandReply done(const std::expected<void, std::string>& result) {
  if (!result) return command_error(result.error());
  return Json();
}

CommandReply value(std::expected<Json, std::string> result) {
  if (!result) return command_error(result.error());
  return std::move(*result);
}

}  // namespace

std::shared_ptr<Desktop> register_desktop(App& app, DesktopServices services) {
  auto desktop = std::make_shared<Desktop>(app, std::move(services));
  app.states().manage(desktop);
  app.set_second_instance_pulse([&app, weak = std::weak_ptr<Desktop>(desktop)] {
    auto d = weak.lock();
    // False when there is no visible panel to draw attention to, so the caller learns that nothing
    // was signalled.
    if (!d || !d->panel_is_up()) return false;
    app.emit(std::string(kPanelLabel), "panel://attention", Json());
    return true;
  });
  auto& commands = app.commands();
  auto body = [&commands, desktop](std::string_view name, auto work) {
    // The body holds the shared_ptr by value, so the Desktop lives at least as long as the command
    // table keeps the body.
    commands.set_body(name, [desktop, work](const CommandArgs& args, const CommandContext&) -> CommandReply {
      return work(*desktop, args);
    });
  };
  body("panel_show", [](Desktop& d, const CommandArgs&) { return done(d.show_floating_panel()); });
  body("panel_hide", [](Desktop& d, const CommandArgs&) { return done(d.hide_panel()); });
  body("panel_resize", [](Desktop& d, const CommandArgs& a) {
    auto resized = d.resize_floating_panel(a.number("width"), a.number("height"));
    // Runs after the resize so that the parts are laid over the new size; a failed resize leaves
    // the shape as it was.
    if (resized) d.set_panel_opaque_parts(a.number("width"), a.number("height"), a.json("opaque"));
    return done(std::move(resized));
  });
  body("panel_drag_done", [](Desktop& d, const CommandArgs&) { return done(d.finish_panel_move()); });
  body("panel_set_activatable", [](Desktop& d, const CommandArgs& a) -> CommandReply {
    d.set_activatable(a.boolean("active"));
    return Json();
  });
  body("panel_set_capture_visibility", [](Desktop& d, const CommandArgs& a) -> CommandReply {
    d.set_capture_visibility(a.boolean("visible"));
    return Json();
  });
  body("panel_get_prefs",
       [](Desktop& d, const CommandArgs&) -> CommandReply { return page_json(panel_prefs_json(d.prefs())); });
  body("panel_show_boot", [](Desktop& d, const CommandArgs&) { return done(d.show_launch_splash()); });
  body("panel_launch_state", [](Desktop& d, const CommandArgs&) -> CommandReply { return d.launch_state(); });
  body("launch_probe", [](Desktop& d, const CommandArgs&) -> CommandReply { return d.launch_probe(); });
  body("panel_probe_rect", [](Desktop& d, const CommandArgs&) { return value(d.panel_probe_rect()); });
  body("panel_menu_open", [](Desktop& d, const CommandArgs& a) { return value(d.open_menu(a.json("state"))); });
  body("panel_menu_resize", [](Desktop& d, const CommandArgs& a) {
    return done(d.resize_menu(a.number("width"), a.number("height"), a.integer("generation")));
  });
  body("panel_menu_close", [](Desktop& d, const CommandArgs&) -> CommandReply {
    d.dismiss_menu();
    return Json();
  });
  body("panel_menu_pull", [](Desktop& d, const CommandArgs&) -> CommandReply { return d.menu_pull(); });
  body("panel_menu_probe", [](Desktop& d, const CommandArgs&) { return value(d.menu_probe()); });
  body("panel_popover_side", [](Desktop& d, const CommandArgs&) { return value(d.popover_side_reply()); });
  body("panel_hide_main", [](Desktop& d, const CommandArgs&) { return done(d.hide_main()); });

  // The hooks below are stored outside the Desktop, so a shared_ptr in them would keep it alive
  // after its other owners let go.
  std::weak_ptr<Desktop> weak = desktop;
  core_services::set_before_main_window_shown([weak] {
    if (auto d = weak.lock()) {
      d->close_panel_menu();
      // Later showings start no second preparation, as schedule_panel_prepare lets one call
      // through.
      d->schedule_panel_prepare();
    }
  });
  core_services::set_main_window_hand_over([weak] {
    if (auto d = weak.lock()) d->hand_over_main_to_panel();
  });
  core_services::set_ui_locale_listener([weak] {
    if (auto d = weak.lock()) d->update_tray();
  });
  // create_tray calls weak_from_this, which needs a shared_ptr owner, so this cannot move into the
  // Desktop constructor.
  desktop->create_tray();
  return desktop;
}

void register_desktop(App& app) {
  DesktopServices services;
  services.tray = app.services().tray;
  services.screen = app.services().screen;
  // prefs, timing and flags stay unset here; the Desktop constructor fills in the real ones.
  services.panel_prepare_delay = kPanelPrepareDelay;
  register_desktop(app, std::move(services));
  register_notifications(app, app.services().notifier);
}

}  // namespace nivora::desktop
