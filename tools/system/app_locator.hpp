// The app locator: the applications menu, desktop launchers and Steam games, matched by name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::system {

struct LaunchableApp {
  std::string name;    // what the user sees
  std::string target;  // a desktop entry's path, or "steam://rungameid/<id>"
  std::string source;  // "start_menu" (the applications menu), "desktop" or "steam"
  bool operator==(const LaunchableApp&) const = default;
};

struct AppLocatorSources {
  std::vector<std::filesystem::path> application_folders;
  std::optional<std::filesystem::path> desktop_folder;  // the XDG desktop folder
  std::vector<std::filesystem::path> steam_roots;       // folders holding steamapps/
};
[[nodiscard]] AppLocatorSources this_machine_app_locator_sources();

// 4 equal names, 3 a run of whole words, 2 a prefix, 1 contained (3 characters or more); none for
// no match. Only letters and digits count, lower-cased, with ё read as е; uninstallers match only
// a query that asks for one.
[[nodiscard]] std::optional<std::uint8_t> match_app_name(std::string_view query, std::string_view name);

// Every launchable item, in scan order: menu entries (Name and its Russian name), desktop launchers,
// Steam games.
[[nodiscard]] std::vector<LaunchableApp> launchable_apps(const AppLocatorSources& sources);

// The best match: highest score, then the shortest name, then the last in scan order.
[[nodiscard]] std::optional<LaunchableApp> find_launchable_app(std::string_view query, const AppLocatorSources& sources);

// The "path" value of a libraryfolders.vdf line, with doubled backslashes made single.
[[nodiscard]] std::optional<std::string> vdf_library_path(std::string_view line);
[[nodiscard]] std::vector<std::string> vdf_library_paths(std::string_view text);

}  // namespace nivora::tools::system
