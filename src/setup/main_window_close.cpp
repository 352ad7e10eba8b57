// Closing the main window quits the app while nothing else can take it over.
#include "src/setup/main_window_close.hpp"

#include "src/core/app.hpp"
#include "src/core_services/launch.hpp"
#include "src/lifecycle/exit.hpp"

namespace nivora::core_services {

bool on_main_window_close(App& app, std::string_view label) {
  if (label != "main") return false;
  if (const auto& hand_over = main_window_hand_over()) {
    hand_over();
    return true;
  }
  lifecycle::exit_application(app, lifecycle::kExitMainWindowClosed);
  return true;
}

void install_main_window_close(App& app) {
  app.shell().set_close_request_handler([&app](std::string_view label) { return on_main_window_close(app, label); });
}

}  // namespace nivora::core_services
