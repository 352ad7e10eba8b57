// The GTK dialogs (GtkFileChooserNative), run on the shell's UI thread.
#pragma once

#include <memory>

#include "src/platform/dialogs.hpp"

namespace nivora::platform {

class Shell;

// The dialogs open on the UI thread through `shell.post_to_ui`; the calling worker waits for the
// answer, the UI thread never waits for the worker.
[[nodiscard]] std::shared_ptr<Dialogs> create_gtk_dialogs(Shell& shell);

}  // namespace nivora::platform
