// "Show in folder": the file manager opens the item's folder with the item selected.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nivora::platform {
class FileManager;
}

namespace nivora::shell_open {

// Checks the path, then asks the desktop's file manager (the platform's, which may be none) on a
// short-lived thread of its own; without a file manager to reach the item's folder is opened instead.
// Never waits for the file manager.
[[nodiscard]] std::expected<void, std::string> show_path_in_folder(std::string_view path,
                                                                   platform::FileManager* file_manager);

}  // namespace nivora::shell_open
