// The chat page's nine browser_panel_* commands over the in-app browser of a chat.
#include "src/browser/webview_browser.hpp"
#include "src/browser/webview_tools.hpp"
#include "src/core/app.hpp"
#include "src/core_services/launch.hpp"
#include "src/desktop/ui_call.hpp"

namespace nivora::browser {

namespace {

// Success is answered with a null value, a failure with the error's own text.
CommandReply done_or_error(std::expected<void, std::string> result) {
  if (!result) return command_error(std::move(result.error()));
  return Json();
}

}  // namespace

// The callbacks refer to the app and its shell without owning them, so both must outlive the host
// and the state built from it.
WebviewHost webview_host_of(App& app) {
  WebviewHost host;
  auto& shell = app.shell();
  // Looked up at each call instead of being stored, so the host follows whatever the services hold
  // at that moment. The pointer is borrowed and may be null.
  host.views = [&app] { return app.services().browser_views.get(); };
  host.post_to_ui = [&shell](std::function<void()> work) { return shell.try_post_to_ui(std::move(work)); };
  host.on_ui_thread = [&shell] { return shell.on_ui_thread(); };
  host.main_window_exists = [&shell] {
    // The visibility query runs through ui_call and has a value only if the window exists, whether
    // shown or hidden. A call that could not be carried out counts as no window.
    return desktop::ui_call(shell, [&shell] { return shell.window_visible("main").has_value(); }).value_or(false);
  };
  host.main_window_visible = [&shell]() -> std::optional<bool> {
    // Two layers are folded into one: a failed call and a missing window both give no value, while
    // true and false speak of an existing window.
    return desktop::ui_call(shell, [&shell] { return shell.window_visible("main"); }).value_or(std::nullopt);
  };
  host.show_main_window = [&shell] {
    // Posted without waiting, so the window may not be visible yet when this returns.
    shell.post_to_ui([&shell] { (void)core_services::show_main_window(shell, core_services::launch_flags()); });
  };
  host.emit_panel_state = [&app](const Json& state) { app.emit(std::nullopt, "browser-panel-state", state); };
  return host;
}

// The state is shared by the app's registry, the command bodies and the caller. Every command
// picks its panel by the chatId argument.
std::shared_ptr<WebviewBrowserState> register_webview_browser(App& app) {
  auto state = std::make_shared<WebviewBrowserState>(webview_host_of(app));
  app.states().manage(state);
  auto& commands = app.commands();
  const auto chat = [](const CommandArgs& args) { return args.string("chatId"); };

  // Shared by the create and open commands. The order matters: open the page, mark the session as
  // open, then announce the state, so that listeners do not get a state from before the mark. If
  // opening fails, the error is returned and nothing is marked or announced here.
  const auto open_panel = [state](const std::string& chat_id, const std::string& address,
                                  bool allow_blank) -> CommandReply {
    if (auto opened = webview_browser_open(*state, chat_id, address, allow_blank, false); !opened) {
      return command_error(std::move(opened.error()));
    }
    // The session is looked up again after the opening and may be gone; then the mark is skipped.
    // The flag is written under the session's own mutex.
    if (auto session = state->session_get(chat_id)) {
      std::lock_guard lock(session->open_mutex);
      session->open = true;
    }
    emit_browser_panel_state(*state, chat_id);
    return Json();
  };
  // Creates a panel on a blank page, which is why allow_blank is true here and false for an
  // address sent by the page.
  commands.set_body("browser_panel_create", [open_panel, chat](const CommandArgs& args, const CommandContext&) {
    return open_panel(chat(args), "about:blank", true);
  });
  commands.set_body("browser_panel_open", [open_panel, chat](const CommandArgs& args, const CommandContext&) {
    return open_panel(chat(args), args.string("url"), false);
  });
  commands.set_body("browser_panel_navigate",
                    [state, chat](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      const std::string& action = args.string("action");
                      // The word is handed on as the name of the tool action, so it is limited to
                      // these three; any other would reach actions that are not navigation.
                      if (action != "reload" && action != "back" && action != "forward")
                        return command_error("Неизвестная команда навигации");
                      // Only success or failure is passed on; the tool's reply itself is dropped.
                      auto reply = webview_browser_tool(*state, chat(args), action, Json::object(), false);
                      if (!reply) return command_error(std::move(reply.error()));
                      return Json();
                    });
  commands.set_body("browser_panel_status",
                    [state, chat](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      return browser_panel_state_of(*state, chat(args));
                    });
  commands.set_body("browser_panel_show", [state, chat](const CommandArgs& args, const CommandContext&) {
    return done_or_error(show_browser_panel(*state, chat(args)));
  });
  commands.set_body("browser_panel_hide", [state, chat](const CommandArgs& args, const CommandContext&) {
    return done_or_error(hide_browser_panel(*state, chat(args), true));
  });
  commands.set_body("browser_panel_close", [state, chat](const CommandArgs& args, const CommandContext&) {
    return done_or_error(close_browser_panel(*state, chat(args)));
  });
  commands.set_body("browser_panel_destroy", [state, chat](const CommandArgs& args, const CommandContext&) {
    return done_or_error(destroy_browser_panel(*state, chat(args)));
  });
  commands.set_body("browser_panel_set_bounds",
                    [state, chat](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      // The bounds are read before the panel is touched, so a malformed value
                      // leaves it as it was and the error names the command and the argument.
                      auto bounds = read_panel_bounds(args.json("bounds"));
                      if (!bounds)
                        return command_error(argument_error("browser_panel_set_bounds", "bounds", bounds.error()));
                      return done_or_error(set_browser_panel_bounds(*state, chat(args), *bounds));
                    });
  // The caller receives the same state the commands use, not a copy.
  return state;
}

}  // namespace nivora::browser
