// The six wake-word commands, each a synchronous call into the service.
#include "src/wake_word/commands.hpp"

#include <filesystem>

#include "base/modules.hpp"
#include "src/core/app.hpp"
#include "src/core_services/launch.hpp"
#include "src/core_services/ui_locale.hpp"
#include "src/desktop/desktop.hpp"
#include "src/wake_word/service.hpp"
#include "tools/trace.hpp"

namespace nivora::wake_word {

// Wires the wake-word service to the application and to the page. Registration fills the hooks
// through which the service's worker reaches audio, events, the panel, the main window and the
// trace, builds the service from them and puts it into the app's managed states. The command
// bodies each hold a shared pointer to that service and turn its results, or its errors, into
// replies. Registration must come before the start step, which finds the service through the
// managed states.
void register_wake_word(App& app) {
  ServiceHooks hooks;
  hooks.worker.audio = app.services().audio;
  hooks.worker.emit = [&app](std::string_view event, const nlohmann::json& payload) {
    app.emit(std::nullopt, event, payload);
  };
  hooks.worker.panel_is_up = [&app] {
    // Looked up at each call, so the panel counts as not up while no Desktop is registered.
    auto desktop = app.states().get<desktop::Desktop>();
    return desktop && desktop->panel_is_up();
  };
  hooks.worker.show_main_window = [&app] {
    auto& shell = app.shell();
    // The inner lambda captures the shell object itself, not the local name, so the posted task
    // may run after this hook has returned.
    shell.post_to_ui([&shell] { (void)core_services::show_main_window(shell, core_services::launch_flags()); });
  };
  hooks.worker.english = [] { return core_services::current_ui_locale() == core_services::UiLocale::en; };
  hooks.worker.trace = [](const std::string& message) { tools::trace_note_line("wakeword", message); };
  hooks.resource_folder = []() -> std::expected<std::filesystem::path, std::string> { return base::program_folder(); };
  auto service = std::make_shared<WakeWordService>(std::move(hooks));
  app.states().manage(service);

  auto& commands = app.commands();
  commands.set_body("wake_word_get_settings", [service](const CommandArgs&, const CommandContext&) -> CommandReply {
    return Json(settings_json(service->load_settings()));
  });
  commands.set_body("wake_word_set_settings",
                    [service](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      // The record comes as an object or as its values in table order: the command
                      // table passes it as it is, and its reader checks either form.
                      auto settings = read_wake_word_settings(args.json("settings"));
                      // A malformed record is refused here, before the service is touched.
                      if (!settings)
                        return command_error(argument_error("wake_word_set_settings", "settings", settings.error()));
                      // The reply is the status after the change, so the page needs no second call
                      // to learn it.
                      auto status = service->apply_settings(*settings);
                      if (!status) return command_error(status.error());
                      return Json(*status);
                    });
  commands.set_body("wake_word_get_status", [service](const CommandArgs&, const CommandContext&) -> CommandReply {
    return Json(service->status_snapshot());
  });
  commands.set_body("wake_word_get_metadata", [service](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto body = service->metadata_body();
    if (!body) return command_error(body.error());
    return Json(*body);
  });
  commands.set_body("wake_word_list_microphones", [service](const CommandArgs&, const CommandContext&) -> CommandReply {
    auto list = service->list_microphones();
    if (!list) return command_error(list.error());
    return Json(*list);
  });
  commands.set_body("wake_word_set_diagnostics",
                    [service](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      service->set_diagnostics(args.boolean("enabled"));
                      // Success carries no data, so the reply is an empty Json value.
                      return Json();
                    });
}

void start_wake_word(App& app) {
  // Without a registered service this does nothing.
  if (auto service = app.states().get<WakeWordService>()) service->create_runtime();
}

}  // namespace nivora::wake_word
