// Registers the bridge's shutdown hook and the office_apps_status command.
#include "src/office_bridge/commands.hpp"

#include "src/core/app.hpp"
#include "src/office_bridge/bridge.hpp"
#include "src/office_bridge/office_apps.hpp"

namespace nivora::office_bridge {

void register_office_bridge(App& app) {
  // When no task is live the bridge ends (before the mailboxes log out): its LibreOffice closes the
  // documents it opened, and the next office tool starts a new one.
  app.add_last_task_hook([] { com_bridge_shutdown(); });
  // What the engine may offer: the live Word and Excel tools need the bridge's Writer and Calc,
  // convert_document a LibreOffice.
  app.commands().set_body("office_apps_status", [](const CommandArgs&, const CommandContext&) -> CommandReply {
    Json status = Json::object();
    for (const char* key : {"excel", "libreoffice", "powerpoint", "word"}) {
      status[key] = find_office_programs(key).has_value();
    }
    return status;
  });
}

}  // namespace nivora::office_bridge
