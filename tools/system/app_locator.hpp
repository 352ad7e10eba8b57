// The app locator: the applications menu, desktop launchers and Steam games, matched by name.
#pragma once

#include <sys/types.h>

#include <chrono>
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
  // Whether the entry counts as installed (`trusted_entry`); always for a Steam game, which the card
  // asks about anyway.
  bool trusted = true;
  bool operator==(const LaunchableApp&) const = default;
};

struct AppLocatorSources {
  std::vector<std::filesystem::path> application_folders;
  std::optional<std::filesystem::path> desktop_folder;  // the XDG desktop folder
  std::vector<std::filesystem::path> steam_roots;       // folders holding steamapps/
  // The user's own folders (the home and data folders): an entry below one of them, or one not owned
  // by the system's owner, is the user's, which a task (running as the user) could have written.
  std::vector<std::filesystem::path> user_folders;
  ::uid_t system_owner = 0;  // who owns the system's files: root (a test names its own user)
  // An entry of the user's changed at or after this time may have been written by a task of this run
  // and counts for nothing; none: no such limit.
  std::optional<std::chrono::system_clock::time_point> written_since;
};
[[nodiscard]] AppLocatorSources this_machine_app_locator_sources();

// Where an entry was found: the system's menu folders, the user's menu folders, the desktop folder.
enum class EntryPlace { system_menu, user_menu, desktop_folder };
[[nodiscard]] EntryPlace menu_entry_place(const std::filesystem::path& path, const AppLocatorSources& sources);

// Whether an entry may start as an installed application without the user's say. Every entry: owned by
// root or this user and writable by nobody else. One of the user's (a user menu entry or a launcher of
// the desktop folder): also not changed since `written_since`. A launcher of the desktop folder: also a
// regular file (not a link) of this user marked executable, as the desktops mark a trusted one (anything
// in that folder may have been saved there by a browser or a mail program).
[[nodiscard]] bool trusted_entry(const std::filesystem::path& path, EntryPlace place, const AppLocatorSources& sources);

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

// What open_application starts for a text, in its order: a path as it is; a trusted application of the
// menu that the text names exactly (its desktop-file id, with or without ".desktop", its program or its
// name, letter case aside); a program of that name on the search path; an untrusted entry so named (the
// card asks); else the locator's best item. A user's entry never stands for a command of the search
// path (a planted "poweroff"): that name starts the program, after the card.
struct ApplicationChoice {
  enum class Kind { path, menu_entry, program, launchable, none };
  Kind kind = Kind::none;
  std::filesystem::path entry;        // menu_entry: the desktop file
  bool entry_trusted = false;         // menu_entry: trusted, and no user's entry over a command's name
  std::optional<LaunchableApp> item;  // launchable
  // An installed application: a trusted entry of the menu folders (named exactly or found by the
  // locator) or a trusted launcher of the desktop folder. Anything else (a program by its bare name, a path, a
  // Steam game, a launcher merely saved on the desktop) is started only after the user agreed.
  [[nodiscard]] bool installed_application() const;
};
[[nodiscard]] ApplicationChoice choose_application(std::string_view application, const AppLocatorSources& sources);

// The "path" value of a libraryfolders.vdf line, with doubled backslashes made single.
[[nodiscard]] std::optional<std::string> vdf_library_path(std::string_view line);
[[nodiscard]] std::vector<std::string> vdf_library_paths(std::string_view text);

}  // namespace nivora::tools::system
