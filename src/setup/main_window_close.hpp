// Closing the main window.
#pragma once

#include <string_view>

namespace nivora {
class App;
}

namespace nivora::core_services {

// The close request of a window (`label`): for "main" the close is prevented and handled here, and
// true is returned; every other window keeps the shell's own handling (false). With no floating
// panel and no tray to take the app over yet, nothing would be left to reach the app by, so closing
// the main window quits it through the one exit path; the hand-over replaces this once they exist.
bool on_main_window_close(App& app, std::string_view label);

// Installs the handler above on the shell; once, before the windows are built.
void install_main_window_close(App& app);

}  // namespace nivora::core_services
