// Command bodies of the core services.
#include "src/core_services/core_services.hpp"

#include <future>
#include <memory>

#include "src/core/app.hpp"
#include "src/core_services/files.hpp"
#include "src/core_services/launch.hpp"
#include "src/core_services/ui_locale.hpp"

namespace nivora::core_services {

namespace {

Json path_or_null(const std::optional<std::filesystem::path>& path) {
  if (!path) return Json();
  // Paths that are not UTF-8 reach the page with replacement characters.
  return Json::parse(Json(path->string()).dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

void register_core_services(App& app) {
  auto& commands = app.commands();
  // A second launch shows the main window the same way, so it also decides a pending launch.
  app.set_main_window_opener([&shell = app.shell()] { (void)show_main_window(shell, launch_flags()); });
  // The page's launch decision "main", and the panel's fallback when the launch was already decided.
  commands.set_body("panel_show_main",
                    [&shell = app.shell()](const CommandArgs&, const CommandContext&) -> CommandReply {
                      auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
                      auto shown = done->get_future();
                      shell.post_to_ui([done, &shell] { done->set_value(show_main_window(shell, launch_flags())); });
                      try {
                        if (auto result = shown.get(); !result) return command_error(result.error());
                      } catch (const std::future_error&) {
                        // The UI loop ended before it ran the work: there is no window to show any more.
                        return command_error(std::string(kMainWindowMissing));
                      }
                      return Json();
                    });
  // The panel's launch decision "capsule": only the first decision counts.
  commands.set_body("panel_boot_done", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    if (!launch_flags().decide_launch()) return command_error(std::string(kLaunchAlreadyDecided));
    // The panel's first resize after this moves it from the splash to its own place.
    launch_flags().set_panel_settle_due();
    return Json();
  });
  commands.set_body("set_ui_locale", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // The tray menu follows a real change; panel windows take the language when they are built.
    if (apply_ui_locale(args.string("locale"))) notify_ui_locale_changed();
    return Json();
  });
  commands.set_body("system_locale", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto tag = resolve_ui_locale(detect_os_language());
    return tag ? Json(*tag) : Json();
  });
  commands.set_body("setup_starter_workspace", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto folder = create_starter_workspace(user_home_folder());
    if (!folder) return command_error(folder.error());
    return Json{{"path", path_or_null(*folder)}};
  });
  auto dialogs = app.services().dialogs;
  commands.set_body("select_save_file", [dialogs](const CommandArgs& args, const CommandContext&) -> CommandReply {
    if (!dialogs) return Json();
    return path_or_null(pick_save_file(*dialogs, args.string("defaultName"), args.optional_string("extension")));
  });
  commands.set_body("select_directory", [dialogs](const CommandArgs& args, const CommandContext&) -> CommandReply {
    if (!dialogs) return Json();
    return path_or_null(pick_directory(*dialogs, args.optional_string("defaultPath")));
  });
}

}  // namespace nivora::core_services
