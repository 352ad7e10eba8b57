// Save and folder dialogs for the pages, and the starter workspace "nivora" in the home folder.
#include "src/core_services/files.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.hpp"

#include "src/core_services/ui_locale.hpp"

namespace nivora::core_services {

namespace fs = std::filesystem;

// Without an extension, or with an empty one, the request carries no filter of its own.
std::optional<fs::path> pick_save_file(platform::Dialogs& dialogs, const std::string& default_name,
                                       const std::optional<std::string>& extension) {
  platform::SaveFileRequest request;
  request.title = std::string(native_text(NativeText::pick_save_location));
  request.default_name = default_name;
  if (extension && !extension->empty()) {
    std::string upper = *extension;
    for (char& c : upper) {
      // Only ASCII letters change; bytes of multi-byte UTF-8 characters pass through untouched.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // "pdf" gives a filter named "PDF" with the pattern "*.pdf". The extension must come without
    // its dot, as one is added here, and the pattern keeps the caller's letter case.
    request.filter = platform::FileFilter{upper, {"*." + *extension}};
  }
  return dialogs.pick_save_file(request);
}

namespace {

// A dialog opens in the page's folder only when it names an existing folder.
std::optional<fs::path> existing_folder(const std::optional<std::string>& default_path) {
  // With an error code `is_directory` answers false instead of throwing on a file system error, so
  // an unreadable path simply means no start folder.
  std::error_code ec;
  if (default_path && !default_path->empty() && fs::is_directory(*default_path, ec)) return fs::path(*default_path);
  return std::nullopt;
}

// Shared by the working folder and attachment folder pickers, which differ only in their title.
std::optional<fs::path> pick_folder_titled(platform::Dialogs& dialogs, NativeText title,
                                           const std::optional<std::string>& default_path) {
  platform::FolderRequest request;
  request.title = std::string(native_text(title));
  request.start_folder = existing_folder(default_path);
  return dialogs.pick_folder(request);
}

}  // namespace

std::optional<fs::path> pick_directory(platform::Dialogs& dialogs, const std::optional<std::string>& default_path) {
  return pick_folder_titled(dialogs, NativeText::pick_working_folder, default_path);
}

std::vector<fs::path> pick_attachment_files(platform::Dialogs& dialogs,
                                            const std::optional<std::string>& default_path) {
  platform::OpenFilesRequest request;
  request.title = std::string(native_text(NativeText::pick_attachment_files));
  request.start_folder = existing_folder(default_path);
  return dialogs.pick_open_files(request);
}

std::optional<fs::path> pick_attachment_folder(platform::Dialogs& dialogs,
                                               const std::optional<std::string>& default_path) {
  return pick_folder_titled(dialogs, NativeText::pick_attachment_folder, default_path);
}

// A relative or empty $HOME is passed over, so the result never depends on the current directory.
// Nullopt means neither source held an absolute path.
std::optional<fs::path> user_home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  // The entry points to storage owned by the C library that a later lookup may overwrite, so the
  // folder is copied into a path at once.
  if (const passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> create_starter_workspace(const std::optional<fs::path>& home) {
  if (!home) return std::unexpected(std::string("Не удалось определить домашнюю папку пользователя"));
  const fs::path folder = *home / "nivora";
  std::error_code ec;
  // A folder that already exists leaves `ec` clear, which makes repeated calls succeed.
  fs::create_directories(folder, ec);
  // Confirms that the path really is a folder. The last `!ec` is read after `is_directory` has
  // run: if that check itself failed, its own error is kept, and only a plain "no" becomes
  // not_a_directory.
  if (!ec && !fs::is_directory(folder, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec)
    return std::unexpected("Не удалось создать рабочую папку " + folder.string() + ": " + base::os_error_text(ec));
  return folder;
}

}  // namespace nivora::core_services
