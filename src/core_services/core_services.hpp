// The commands of the core services: UI language, starter workspace and the file dialogs.
#pragma once

namespace nivora {
class App;
}

namespace nivora::core_services {

// set_ui_locale, system_locale, setup_starter_workspace, select_save_file, select_directory.
// The dialogs come from `app.services().dialogs`; without one they answer null (nothing chosen).
void register_core_services(App& app);

}  // namespace nivora::core_services
