// Command bodies of the core services.
#include "src/core_services/core_services.hpp"

#include "src/app.hpp"
#include "src/core_services/files.hpp"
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
  commands.set_body("set_ui_locale", [](const CommandArgs& args, const CommandContext&) -> CommandReply {
    // The tray menu and the panel window titles follow the change once the desktop shell builds them.
    apply_ui_locale(args.string("locale"));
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
