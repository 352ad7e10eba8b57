// Desktop entries (.desktop files): the applications menu of the Linux desktop.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::system {

struct DesktopEntry {
  std::string id;  // the desktop-file id: the path below its folder, "/" turned into "-"
  std::filesystem::path path;
  std::string type;                                    // "Application", "Link", …
  std::string name;                                    // Name, untrimmed
  std::map<std::string, std::string> localized_names;  // Name[ru] and the like, by locale
  std::string exec;                                    // Exec as stored
  bool no_display = false;
  bool hidden = false;
};

// The [Desktop Entry] group of one file; none when the file cannot be read or has no such group.
[[nodiscard]] std::optional<DesktopEntry> read_desktop_entry(const std::filesystem::path& path);

// The applications folders, highest precedence first: $XDG_DATA_HOME/applications, each
// $XDG_DATA_DIRS/applications, then the Flatpak and Snap export folders.
[[nodiscard]] std::vector<std::filesystem::path> application_folders();

// Every entry of the folders (recursively), one per id: the folder that comes first wins.
[[nodiscard]] std::vector<DesktopEntry> list_desktop_entries(const std::vector<std::filesystem::path>& folders);

// Finds an entry by id in the folders (the first folder that has it); none when there is none.
[[nodiscard]] std::optional<DesktopEntry> find_desktop_entry(const std::vector<std::filesystem::path>& folders,
                                                             std::string_view id);

// The program of a command line (Exec, or a registry-style open command): after leading white
// space, the text inside a leading double quote, else up to the first space.
[[nodiscard]] std::string command_program(std::string_view command);

}  // namespace nivora::tools::system
