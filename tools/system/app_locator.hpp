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
  // A launcher of the desktop folder counts only when it is marked trusted (`trusted_desktop_launcher`);
  // anything in that folder may have been saved there by a browser or a mail program.
  bool trusted = true;
  bool operator==(const LaunchableApp&) const = default;
};

// A launcher of the desktop folder marked trusted as the desktops mark it: a regular file (not a link)
// of this user, made executable, and writable by nobody else.
[[nodiscard]] bool trusted_desktop_launcher(const std::filesystem::path& path);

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

// The best match among the trusted items (an untrusted launcher only when no trusted item matches):
// highest score, then the shortest name, then the last in scan order.
[[nodiscard]] std::optional<LaunchableApp> find_launchable_app(std::string_view query,
                                                               const AppLocatorSources& sources);

// What open_application starts for a text, in its order: a path as it is; an application of the menu
// that the text names exactly (its desktop-file id, with or without ".desktop", its program or its
// name, letter case aside); a program of that name on the search path; else the locator's best item.
struct ApplicationChoice {
  enum class Kind { path, menu_entry, program, launchable, none };
  Kind kind = Kind::none;
  std::filesystem::path entry;        // menu_entry: the desktop file
  std::optional<LaunchableApp> item;  // launchable
  // An installed application: an entry of the menu folders (named exactly or found by the locator) or
  // a trusted launcher of the desktop folder. Anything else (a program by its bare name, a path, a
  // Steam game, a launcher merely saved on the desktop) is started only after the user agreed.
  [[nodiscard]] bool installed_application() const;
};
[[nodiscard]] ApplicationChoice choose_application(std::string_view application, const AppLocatorSources& sources);

// The "path" value of a libraryfolders.vdf line, with doubled backslashes made single.
[[nodiscard]] std::optional<std::string> vdf_library_path(std::string_view line);
[[nodiscard]] std::vector<std::string> vdf_library_paths(std::string_view text);

}  // namespace nivora::tools::system
