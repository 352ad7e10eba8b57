// The desktop shell on Linux: GTK3 windows with WebKitGTK web views serving the embedded pages.
#pragma once

#include <memory>

#include "src/platform/shell.hpp"

namespace nivora::platform {

// Sets what the display connection and WebKit read from the process: the locale from the environment
// and WebKit's renderer switch. Both change process-wide state, so this runs before other threads start.
void prepare_gtk_process();

// Needs a display; gtk_init happens in create(), after prepare_gtk_process(). Failure text when GTK
// cannot start.
[[nodiscard]] std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(int& argc, char**& argv);

}  // namespace nivora::platform
