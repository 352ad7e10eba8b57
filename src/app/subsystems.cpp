// One line per subsystem: each registers its command bodies on the application.
#include "src/app/subsystems.hpp"

#include "src/auto_update/auto_update.hpp"
#include "src/backend/commands.hpp"
#include "src/browser/browser.hpp"
#include "src/computer/computer.hpp"
#include "src/context/commands.hpp"
#include "src/conversations/commands.hpp"
#include "src/core/app.hpp"
#include "src/core_services/core_services.hpp"
#include "src/desktop/desktop.hpp"
#include "src/integrations/connections/connections.hpp"
#include "src/lifecycle/lifecycle.hpp"
#include "src/model/commands.hpp"
#include "src/office_bridge/commands.hpp"
#include "src/remote/commands.hpp"
#include "src/shell_open/tools.hpp"
#include "src/tool_runtime/tool_runtime.hpp"
#include "src/voice/commands.hpp"
#include "src/wake_word/commands.hpp"

namespace nivora {

// Runs each subsystem's registration in turn against the one app it is given, on the calling
// thread. The calls return nothing that is checked here, and their order matters where one
// registration looks up or precedes what another has set up.
void register_subsystems(App& app) {
  core_services::register_core_services(app);
  lifecycle::register_lifecycle(app);
  backend::register_backend(app);
  register_tool_runtime(app);
  model::register_model(app);
  conversations::register_conversations(app);
  context::register_context(app);
  shell_open::register_shell_open(app);
  // Must stay after the lifecycle registration: this one looks up the lifecycle's exit steps and
  // state while it runs, and where it finds none it leaves out its exit and ready hooks without an
  // error.
  auto_update::register_auto_update(app);
  office_bridge::register_office_bridge(app);  // before the mailboxes: its last-task hook runs first
  connections::register_connections(app);
  computer::register_computer(app);
  desktop::register_desktop(app);
  remote::register_remote(app);
  voice::register_voice(app);
  wake_word::register_wake_word(app);
  browser::register_browser(app);
}

}  // namespace nivora
