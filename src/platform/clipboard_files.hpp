// The files on the system clipboard (copied in a file manager), as local paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nivora::platform {

class ClipboardFiles {
 public:
  virtual ~ClipboardFiles() = default;
  // The copied files in clipboard order; empty when the clipboard holds no file list. Never fails.
  [[nodiscard]] virtual std::vector<std::string> file_paths() = 0;
};

class Shell;

// The GTK clipboard's "text/uri-list", read on the UI thread (at once when called there).
[[nodiscard]] std::shared_ptr<ClipboardFiles> create_gtk_clipboard_files(Shell& shell);

}  // namespace nivora::platform
