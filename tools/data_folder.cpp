// The data folder: located from the XDG base-directory variables on every call, nothing cached.
#include "tools/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace nivora::tools {

namespace fs = std::filesystem;

bool is_valid_entry_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

static std::optional<fs::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return fs::path(home);
  // No usable HOME: the passwd entry of the current user.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr &&
                                                entry->pw_dir[0] == '/') {
    return fs::path(entry->pw_dir);
  }
  return std::nullopt;
}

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

std::optional<fs::path> data_path(std::string_view name) {
  if (!is_valid_entry_name(name)) return std::nullopt;
  auto folder = data_folder_location();
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec || !fs::is_directory(*folder, ec)) return std::nullopt;
  return *folder / fs::path(std::string(name));
}

std::optional<fs::path> data_subdir(std::string_view name) {
  auto path = data_path(name);
  if (!path) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*path, ec);
  if (ec || !fs::is_directory(*path, ec)) return std::nullopt;
  return path;
}

}  // namespace nivora::tools
