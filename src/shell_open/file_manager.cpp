/*
 * Reveals an existing item in the desktop's file manager, falling back to opening its parent
 * folder through the opener. The fallback runs on the worker thread if the session reports an
 * error, or on the caller's thread if there is no session or no thread.
 */
#include "src/shell_open/file_manager.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "src/platform/file_manager.hpp"
#include "src/shell_open/opener.hpp"
#include "tools/panic.hpp"
#include "tools/trace.hpp"

namespace nivora::shell_open {

namespace fs = std::filesystem;

namespace {

// A trailing slash leaves an empty filename, so it is stripped first: "/home/u/docs/" becomes
// "/home/u/docs" and yields "/home/u"; "/" yields itself.
std::string parent_folder(const fs::path& item) {
  fs::path absolute = fs::absolute(item);
  while (absolute.has_filename() == false && absolute.has_parent_path() && absolute != absolute.root_path()) {
    absolute = absolute.parent_path();
  }
  return absolute.parent_path().string();
}

}  // namespace

std::expected<void, std::string> show_path_in_folder(std::string_view path, platform::FileManager* file_manager) {
  auto existing = existing_path_arg(path);
  if (!existing) return std::unexpected(existing.error());
  const fs::path item = fs::absolute(fs::path(path)).lexically_normal();
  const std::string folder = parent_folder(item);

  if (std::shared_ptr<platform::FileManagerSession> session =
          file_manager != nullptr ? file_manager->reach() : nullptr) {
    try {
      // The detached thread outlives this call, so it captures copies, and the shared pointer
      // keeps the session alive.
      tools::spawn_named_thread("show-in-folder", [session, item, folder] {
        if (auto shown = session->show(item); !shown) {
          tools::trace_note_line("shell_open", shown.error());
          if (auto opened = start_opener(folder); !opened) {
            tools::trace_note_line("shell_open", "папка не открылась: " + opened.error());
          }
        }
      }).detach();
      // Success here means only that the thread started; later failures are just traced.
      return {};
    } catch (const std::system_error&) {
      // No thread to spare: fall through to opening the folder.
    }
  }
  if (auto opened = start_opener(folder); !opened) {
    return std::unexpected("Не удалось открыть проводник: " + opened.error());
  }
  return {};
}

}  // namespace nivora::shell_open
