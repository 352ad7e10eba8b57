// The data folder: located from the XDG base-directory variables on every call, nothing cached.
#include "tools/data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "base/files.hpp"
#include "tools/test_seams.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

// Locates and prepares the per-user folders, reading the environment afresh on each call. The
// lookups build on one another: home_folder feeds the data, configuration and cache locations, and
// data_path and data_subdir create what they return. An entry name is checked before it is joined
// to the data folder; '/' is outside the accepted set, so "a/../b" is refused and an entry cannot
// leave that folder. Failures travel as an empty optional, except in runtime_folder, which returns
// text.
bool is_valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A relative or empty HOME counts as missing, since the result must not depend on the current
// directory.
static std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  // No usable HOME: the passwd entry of the current user.
  if (const passwd* entry = getpwuid(getuid());
      entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

// With HOME=/home/u and no absolute XDG_DATA_HOME this gives /home/u/.local/share/nivora/app/data.
// private_folders relies on those three trailing components when it climbs back up.
std::optional<fs::path> data_folder_location() {
  fs::path base;
  // The base-directory rules ignore a relative XDG_DATA_HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_folder()) {
    base = *home / ".local" / "share";
  } else {
    return std::nullopt;
  }
  return base / "nivora" / "app" / "data";
}

std::optional<fs::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

std::optional<fs::path> cache_home() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (auto home = home_folder()) return *home / ".cache";
  return std::nullopt;
}

// runtime_folder reads errno right after a false answer, so the code has to be stored there as the
// last step.
bool create_private_folders(const fs::path& path) {
  // errno tells the caller why when the answer is false.
  if (const std::error_code error = base::create_folders(path, kPrivateFolderMode)) {
    errno = error.value();
    return false;
  }
  return true;
}

std::vector<fs::path> private_folders() {
  std::vector<fs::path> folders;
  if (auto data = data_folder_location()) {
    // <data home>/nivora, <data home>/nivora/app and the data folder itself.
    folders.push_back(data->parent_path().parent_path());
    folders.push_back(data->parent_path());
    folders.push_back(*data);
  }
  // The web view names its folders after the program.
  if (auto cache = cache_home()) folders.push_back(*cache / "nivora");
  if (auto config = config_home()) folders.push_back(*config / "com.nivora.app");
  return folders;
}

// A folder that cannot be created or examined is skipped, so one failure does not keep the others
// from being tightened.
void secure_private_folders() {
  for (const auto& folder : private_folders()) {
    if (!create_private_folders(folder)) continue;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    // The mask clears only the group and other bits: 0755 becomes 0700, while the owner's bits
    // stay as they were.
    if ((st.st_mode & 077) != 0) (void)::chmod(folder.c_str(), st.st_mode & 07700);
  }
}

std::optional<fs::path> data_path(std::string_view name) {
  if (!is_valid_entry_name(name)) return std::nullopt;
  auto folder = data_folder_location();
  if (!folder || !create_private_folders(*folder)) return std::nullopt;
  return *folder / fs::path(std::string(name));
}

std::optional<fs::path> data_subdir(std::string_view name) {
  auto path = data_path(name);
  if (!path || !create_private_folders(*path)) return std::nullopt;
  return path;
}

namespace {

// A folder only this user can enter: a real folder (not a link) of this user, closed to everyone else.
std::expected<void, std::string> private_runtime_folder(const fs::path& folder) {
  // lstat reports a link itself rather than its target, so a link to a private folder still fails
  // the S_ISDIR test.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return std::unexpected(folder.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
    return std::unexpected(folder.string() + " is not a private folder of this user");
  }
  return {};
}

}  // namespace

std::expected<fs::path, std::string> runtime_folder() {
  fs::path shared;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    shared = fs::path(runtime) / "nivora";
  } else {
    const auto temporary = test_switch("NIVORA_SHARED_TMP");
    shared = fs::path(temporary ? *temporary : "/tmp") / ("nivora-" + std::to_string(::getuid()));
  }
  // An existing folder is no error here because its type, owner and mode are checked next. The
  // umask can only remove bits from the mode, so a new folder never opens to others.
  if (::mkdir(shared.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) {
    return std::unexpected(shared.string() + ": " + std::strerror(errno));
  }
  auto first = private_runtime_folder(shared);
  if (first) return shared;
  const auto data = data_folder_location();
  // The first reason is kept from here on, so that when the fallback fails too, the caller sees
  // why both folders were rejected.
  if (!data) return std::unexpected(first.error());
  const fs::path own = *data / "run";
  if (!create_private_folders(own))
    return std::unexpected(first.error() + "; " + own.string() + ": " + std::strerror(errno));
  if (auto second = private_runtime_folder(own); !second) return std::unexpected(first.error() + "; " + second.error());
  return own;
}

}  // namespace nivora::tools
