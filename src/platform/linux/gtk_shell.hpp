// The desktop shell on Linux: GTK3 windows with WebKitGTK web views serving the embedded pages.
#pragma once

#include <memory>

#include "src/platform/browser_views.hpp"
#include "src/platform/shell.hpp"

typedef struct _GtkWidget GtkWidget;

namespace nivora::platform {

// Sets what the display connection and WebKit read from the process: the locale from the environment
// and WebKit's renderer switch. Both change process-wide state, so this runs before other threads start.
void prepare_gtk_process();

// Needs a display; gtk_init happens in create(), after prepare_gtk_process(). Failure text when GTK
// cannot start.
[[nodiscard]] std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(int& argc, char**& argv);

// The main window of a GTK shell and the layer over its page that holds the in-app browser views (a
// GtkOverlay); null when there is no main window (UI thread).
[[nodiscard]] GtkWidget* gtk_shell_main_window(Shell& shell);
[[nodiscard]] GtkWidget* gtk_shell_browser_layer(Shell& shell);

// The in-app browser's views inside the main window of this shell.
[[nodiscard]] std::shared_ptr<BrowserViews> create_gtk_browser_views(Shell& shell);

}  // namespace nivora::platform
