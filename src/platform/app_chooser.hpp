// The desktop's "open with" chooser: the user picks a program for one file, which then opens it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace nivora::platform {

struct ChooserFailure {
  bool cancelled = false;  // the user closed the chooser without a choice
  std::string reason;      // what went wrong otherwise
};

class AppChooser {
 public:
  virtual ~AppChooser() = default;
  // Shows the chooser for `file` and opens it with the chosen program. Blocks the calling worker
  // until the chooser closes; never call it from the UI thread.
  [[nodiscard]] virtual std::expected<void, ChooserFailure> choose_and_open(const std::filesystem::path& file) = 0;
};

class Shell;

// GTK's application chooser dialog (GtkAppChooserDialog), shown on the UI thread.
[[nodiscard]] std::shared_ptr<AppChooser> create_gtk_app_chooser(Shell& shell);

}  // namespace nivora::platform
