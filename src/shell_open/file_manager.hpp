// "Show in folder": the file manager opens the item's folder with the item selected.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace nivora::shell_open {

// Checks the path, then asks the desktop's file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems) on a short-lived thread of its own; without a file
// manager on the bus the item's folder is opened instead. Never waits for the file manager.
[[nodiscard]] std::expected<void, std::string> show_path_in_folder(std::string_view path);

}  // namespace nivora::shell_open
