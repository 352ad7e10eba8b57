// The desktop shell on Linux: GTK3 windows with WebKitGTK web views serving the embedded pages.
#pragma once

#include <memory>

#include "src/platform/shell.hpp"

namespace nivora::platform {

// Needs a display; gtk_init happens in create(). Failure text when GTK cannot start.
[[nodiscard]] std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(int& argc, char**& argv);

}  // namespace nivora::platform
