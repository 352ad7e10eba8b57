// The per-user data folder and the paths of its entries (logs, backups, small state files).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace nivora::tools {

// True for one plain path component of ASCII letters, digits, '-', '_' and '.', not "." or "..".
[[nodiscard]] bool is_valid_entry_name(std::string_view name);

// The data folder itself: $XDG_DATA_HOME (or ~/.local/share) followed by nivora/app/data.
// Nothing when no home can be found. Does not create anything.
[[nodiscard]] std::optional<std::filesystem::path> data_folder_location();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config. Nothing when no
// home can be found. Does not create anything.
[[nodiscard]] std::optional<std::filesystem::path> config_home();

// The path of one entry of the data folder; creates the data folder but not the entry.
// Nothing for an invalid name or when the data folder cannot be located or created.
[[nodiscard]] std::optional<std::filesystem::path> data_path(std::string_view name);

// data_path, then the entry created as a folder (an existing folder is fine).
[[nodiscard]] std::optional<std::filesystem::path> data_subdir(std::string_view name);

}  // namespace nivora::tools
