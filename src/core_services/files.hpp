// The file dialogs' command bodies and the starter workspace folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/platform/dialogs.hpp"

namespace nivora::core_services {

// The save dialog for `select_save_file`: title in the current UI language, the name box filled with
// `default_name`, one filter named after the extension in upper case when `extension` is not empty.
[[nodiscard]] std::optional<std::filesystem::path> pick_save_file(platform::Dialogs& dialogs,
                                                                  const std::string& default_name,
                                                                  const std::optional<std::string>& extension);

// The folder picker for `select_directory`; starts in `default_path` only when it names a folder.
[[nodiscard]] std::optional<std::filesystem::path> pick_directory(platform::Dialogs& dialogs,
                                                                  const std::optional<std::string>& default_path);

// The attachment pickers: several files, or one folder; titled in the current UI language and
// started in `default_path` only when it names a folder.
[[nodiscard]] std::vector<std::filesystem::path> pick_attachment_files(platform::Dialogs& dialogs,
                                                                       const std::optional<std::string>& default_path);
[[nodiscard]] std::optional<std::filesystem::path> pick_attachment_folder(
    platform::Dialogs& dialogs, const std::optional<std::string>& default_path);

// The user's home: $HOME when absolute, else the passwd entry.
[[nodiscard]] std::optional<std::filesystem::path> user_home_folder();

// `<home>/nivora`, created with its parents; an existing folder is fine.
[[nodiscard]] std::expected<std::filesystem::path, std::string> create_starter_workspace(
    const std::optional<std::filesystem::path>& home);

}  // namespace nivora::core_services
