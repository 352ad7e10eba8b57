// Clipboard file lists from the GTK clipboard's text/uri-list target, read on the UI thread.
#include <gtk/gtk.h>

#include <chrono>
#include <future>

#include "src/platform/clipboard_files.hpp"
#include "src/platform/shell.hpp"

namespace nivora::platform {
namespace {

// Local files only: other URIs (http, trash:) name nothing a tool could open.
std::vector<std::string> read_on_ui_thread() {
  std::vector<std::string> paths;
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr || !gtk_clipboard_wait_is_uris_available(clipboard)) return paths;
  gchar** uris = gtk_clipboard_wait_for_uris(clipboard);
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
      if (file[0] != '\0') paths.emplace_back(file);
      g_free(file);
    }
  }
  g_strfreev(uris);
  return paths;
}

class GtkClipboardFiles final : public ClipboardFiles {
 public:
  explicit GtkClipboardFiles(Shell& shell) : shell_(shell) {}

  std::vector<std::string> file_paths() override {
    if (g_main_context_is_owner(g_main_context_default())) return read_on_ui_thread();
    auto answer = std::make_shared<std::promise<std::vector<std::string>>>();
    auto result = answer->get_future();
    shell_.post_to_ui([answer] { answer->set_value(read_on_ui_thread()); });
    // A clipboard owner that never answers must not hold the command forever.
    if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return {};
    return result.get();
  }

 private:
  Shell& shell_;
};

}  // namespace

std::shared_ptr<ClipboardFiles> create_gtk_clipboard_files(Shell& shell) {
  return std::make_shared<GtkClipboardFiles>(shell);
}

}  // namespace nivora::platform
