// The setup hook: the start-up steps that need a built application, run once on the UI thread.
#pragma once

#include <expected>
#include <string>

#include "src/core_services/launch.hpp"

namespace nivora {
class App;
}

namespace nivora::core_services {

struct SetupOptions {
  LaunchFlags* flags = &launch_flags();
  Sleeper launch_sleep = real_sleeper();  // the launch watchdog's 12 s wait
  Sleeper pulse_sleep = real_sleeper();   // the trace-pulse period
};

// Runs the start-up steps in order; an error ends start-up.
[[nodiscard]] std::expected<void, std::string> setup_app(App& app, SetupOptions options = {});

}  // namespace nivora::core_services
