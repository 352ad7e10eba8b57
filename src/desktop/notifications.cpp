// The operating-system notification commands: libnotify where a notification server answers.
#include "src/desktop/notifications.hpp"

#include "src/core/app.hpp"
#include "src/core_services/launch.hpp"
#include "tools/trace.hpp"

namespace nivora::desktop {

namespace {

std::string permission(platform::Notifier* notifier) {
  return notifier != nullptr && notifier->available() ? "granted" : "unsupported";
}

}  // namespace

void register_notifications(App& app, std::shared_ptr<platform::Notifier> notifier) {
  auto& commands = app.commands();
  commands.set_body("notifications_permission", [notifier](const CommandArgs&, const CommandContext&) -> CommandReply {
    return Json(permission(notifier.get()));
  });
  commands.set_body("notifications_request", [notifier](const CommandArgs&, const CommandContext&) -> CommandReply {
    const std::string state = permission(notifier.get());
    tools::trace_note_line("notifications",
                           std::string("запрос разрешения → ") + (state == "granted" ? "Granted" : "Unsupported"));
    return Json(state);
  });
  commands.set_body("notifications_show",
                    [notifier, &app](const CommandArgs& args, const CommandContext&) -> CommandReply {
                      const std::string id = args.string("id");
                      const std::string& title = args.string("title");
                      const std::string& body = args.string("body");
                      if (!notifier) return command_error("Уведомления на этом рабочем столе не показываются.");
                      // A click brings the main window forward and tells its page which notification it was (a
                      // task-finished notification names its chat), so that the page opens it.
                      auto shown = notifier->show(title, body, [&app, id] {
                        (void)core_services::show_main_window(app.shell(), core_services::launch_flags());
                        app.emit(std::string("main"), "notification://activated", Json{{"id", id}});
                      });
                      if (!shown) return command_error(shown.error());
                      return Json();
                    });
}

}  // namespace nivora::desktop
