// The per-user data folder and the paths of its entries (logs, backups, small state files).
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools {

// True for one plain path component of ASCII letters, digits, '-', '_' and '.', not "." or "..".
[[nodiscard]] bool is_valid_entry_name(std::string_view name);

// The data folder itself: $XDG_DATA_HOME (or ~/.local/share) followed by nivora/app/data.
// Nothing when no home can be found. Does not create anything.
[[nodiscard]] std::optional<std::filesystem::path> data_folder_location();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config. Nothing when no
// home can be found. Does not create anything.
[[nodiscard]] std::optional<std::filesystem::path> config_home();

// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache. Nothing when no home can be
// found. Does not create anything.
[[nodiscard]] std::optional<std::filesystem::path> cache_home();

// What the app keeps for one user (conversations, logs, settings, the web view's storage) is for that
// user alone: its folders are made 0700 and its files 0600, each created with that mode, so a home
// folder that others may read exposes none of it.
inline constexpr mode_t kPrivateFolderMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;

// Creates `path` and every missing folder above it with kPrivateFolderMode (the base-directory rules
// ask the same of a missing base folder). True when `path` is a folder afterwards; else errno says why.
bool create_private_folders(const std::filesystem::path& path);

// The app's own folders: the data folder with the folders above it up to the app's folder in the
// data home (the web view keeps its storage there too), the web view's folder in the cache home and
// the settings folder in the configuration home.
[[nodiscard]] std::vector<std::filesystem::path> private_folders();

// Creates the app's own folders as private ones and takes from those that exist the rights of the
// group and of others (folders an earlier version made 0755); a folder of another owner is left as it
// is. Runs at the start, before anything is written into them.
void secure_private_folders();

// The path of one entry of the data folder; creates the data folder but not the entry.
// Nothing for an invalid name or when the data folder cannot be located or created.
[[nodiscard]] std::optional<std::filesystem::path> data_path(std::string_view name);

// data_path, then the entry created as a folder (an existing folder is fine).
[[nodiscard]] std::optional<std::filesystem::path> data_subdir(std::string_view name);

// The app's runtime folder, which holds the single-instance socket and the browser bridge's socket,
// found the same way by every program of the app: $XDG_RUNTIME_DIR/nivora, else /tmp/nivora-<uid>,
// made 0700 when missing. One that is no private folder of this user (under /tmp another user may
// have made it first, or put a link there) is never used; then `run` in the data folder, made 0700,
// which is the profile's own, so a second start still finds the first and the bridge is still raised.
// A build made for testing takes the shared folder for /tmp from the test switch NIVORA_SHARED_TMP.
[[nodiscard]] std::expected<std::filesystem::path, std::string> runtime_folder();

}  // namespace nivora::tools
