/*
 * Gathers facts about the machine and the user's folders into one JSON reply. this_machine_sources
 * works out the home and config folders from the environment, with the password database as a
 * second choice for home; system_info then fills the reply from those sources and from system
 * calls. A fact that cannot be found becomes null, a fallback value or an absent key rather than
 * an error. The folder lookups hang on the home folder: without it xdg_user_dir finds nothing and
 * sync_folders returns an empty object. No state is kept between calls.
 */
#include "tools/system/system_info.hpp"

#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/text.hpp"
#include "tools/paths.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace fs = std::filesystem;

namespace {

// A variable set to an empty text comes back as an empty string, not as nothing, so callers that
// treat the two alike test for empty as well.
std::optional<std::string> getenv_value(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// KEY=value lines of os-release and user-dirs.dirs; the value unquoted (double or single quotes,
// backslash escapes inside double quotes).
std::optional<std::string> shell_style_value(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // The whole trimmed left side must equal the key, so a commented line ("# NAME=x") does not
    // match; the first matching line wins.
    if (eq == std::string::npos || trim(line.substr(0, eq)) != key) continue;
    std::string value = trim(line.substr(eq + 1));
    // Two characters at least, or a lone quote would count as both the opening and the closing
    // one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      const char q = value.front();
      value = value.substr(1, value.size() - 2);
      if (q == '"') {
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
          // An escape just drops its backslash: a\"b becomes a"b. A backslash at the very end has
          // nothing to escape and is kept.
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          unescaped.push_back(value[i]);
        }
        value = std::move(unescaped);
      }
    }
    return value;
  }
  return std::nullopt;
}

std::string os_version(const SystemSources& sources) {
  std::string name = shell_style_value(sources.os_release, "NAME").value_or("");
  const std::string version = shell_style_value(sources.os_release, "VERSION_ID").value_or("");
  // "Ubuntu" and "24.04" give "Ubuntu 24.04"; PRETTY_NAME is consulted only when both are missing
  // or empty.
  if (!version.empty()) name += name.empty() ? version : " " + version;
  if (name.empty()) name = shell_style_value(sources.os_release, "PRETTY_NAME").value_or("Linux");
  utsname uts{};
  const std::string kernel = ::uname(&uts) == 0 ? uts.release : "";
  return name + " (" + kernel + ")";
}

// MemTotal and MemAvailable of /proc/meminfo in bytes; sysinfo() when the file cannot be read.
std::pair<std::uint64_t, std::uint64_t> memory(const SystemSources& sources) {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::ifstream in(sources.meminfo);
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    // Takes the rest of the line, so a line without a unit does not swallow the next key.
    // "MemTotal: 16384 kB" reads as 16384 and gives 16777216 bytes.
    std::getline(in, unit);
    if (key == "MemTotal:") total = kib * 1024;
    if (key == "MemAvailable:") available = kib * 1024;
  }
  // Also reached when the file lacks MemTotal. sysinfo() counts in units of mem_unit, hence the
  // products, and free plus buffer memory stands in for the available figure; if it fails too, the
  // total stays 0.
  if (total == 0) {
    struct sysinfo info {};
    if (::sysinfo(&info) == 0) {
      total = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
      available = static_cast<std::uint64_t>(info.freeram + info.bufferram) * info.mem_unit;
    }
  }
  return {total, available};
}

bool is_folder(const fs::path& path) {
  // The error_code form keeps a missing or unreadable path from throwing; it simply counts as no
  // folder.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string default_folder_name(std::string_view key) {
  if (key == "DESKTOP") return "Desktop";
  if (key == "DOCUMENTS") return "Documents";
  if (key == "DOWNLOAD") return "Downloads";
  if (key == "PICTURES") return "Pictures";
  return std::string(key);
}

nlohmann::json path_or_null(const std::optional<fs::path>& path) {
  if (!path) return nullptr;
  return path_text(*path);
}

// The names are compared in lower case, so "OneDrive-Personal" gives "onedrive". Unrecognised
// entries share the key "cloud", of which sync_folders keeps one.
std::string provider_of_cloud_entry(const std::string& name) {
  const std::string l = base::lower_text(name);
  if (l.starts_with("onedrive")) return "onedrive";
  if (l.starts_with("googledrive")) return "google_drive";
  if (l.find("yandex") != std::string::npos) return "yandex_disk";
  return "cloud";
}

}  // namespace

SystemSources this_machine_sources() {
  SystemSources s;
  s.env = getenv_value;
  // An empty HOME counts as unset and falls through to the password database.
  if (auto home = getenv_value("HOME"); home && !home->empty()) {
    s.home = fs::path(*home);
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    s.home = fs::path(pw->pw_dir);
  }
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and ~/.config is
  // used.
  if (auto config = getenv_value("XDG_CONFIG_HOME"); config && !config->empty() && fs::path(*config).is_absolute()) {
    s.config_home = fs::path(*config);
  } else if (s.home) {
    s.config_home = *s.home / ".config";
  }
  return s;
}

std::optional<fs::path> xdg_user_dir(const SystemSources& sources, std::string_view key) {
  if (!sources.home) return std::nullopt;
  if (sources.config_home) {
    if (auto value = shell_style_value(*sources.config_home / "user-dirs.dirs", "XDG_" + std::string(key) + "_DIR")) {
      std::string text = *value;
      // "$HOME" is five characters: with the home /home/u, "$HOME/Docs" becomes /home/u/Docs.
      if (text.starts_with("$HOME")) text = sources.home->string() + text.substr(5);
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      // Trailing slashes are gone by now, so "$HOME/" compares equal to the home and falls through
      // to the default folder. An accepted entry is returned without a check that it exists.
      const fs::path path(text);
      // A folder set to the home itself means "not set" to the desktop.
      if (path.is_absolute() && path.lexically_normal() != sources.home->lexically_normal()) return path;
    }
  }
  fs::path fallback = *sources.home / default_folder_name(key);
  if (is_folder(fallback)) return fallback;
  return std::nullopt;
}

nlohmann::json sync_folders(const SystemSources& sources) {
  nlohmann::json folders = nlohmann::json::object();
  if (!sources.home) return folders;
  const fs::path& home = *sources.home;
  // Order is preference: the loop at the end keeps the first existing folder of a provider, so the
  // fixed names under the home win over the variables and the CloudStorage entries.
  std::vector<std::pair<std::string, fs::path>> candidates = {
      {"yandex_disk", home / "YandexDisk"},     {"yandex_disk", home / "Яндекс.Диск"},
      {"yandex_disk", home / "Yandex.Disk"},    {"yandex_disk", home / "Yandex.Disk.localized"},
      {"onedrive", home / "OneDrive"},          {"mailru_cloud", home / "Cloud Mail.Ru"},
      {"mailru_cloud", home / "Mail.Ru Cloud"}, {"mailru_cloud", home / "Облако Mail.Ru"},
      {"google_drive", home / "Google Drive"},  {"dropbox", home / "Dropbox"},
  };
  for (std::string_view variable : {"OneDrive", "OneDriveCommercial", "OneDriveConsumer"}) {
    // Sources may come without a lookup function, and calling an empty std::function throws.
    if (sources.env) {
      if (auto value = sources.env(variable); value && !value->empty()) candidates.emplace_back("onedrive", *value);
    }
  }
  std::error_code ec;
  // A missing folder sets ec and the loop never starts; an error midway ends the listing but keeps
  // the entries already found.
  for (fs::directory_iterator it(home / "Library" / "CloudStorage", ec), end; !ec && it != end; it.increment(ec)) {
    candidates.emplace_back(provider_of_cloud_entry(it->path().filename().string()), it->path());
  }
  for (const auto& [key, path] : candidates) {
    if (folders.contains(key) || !is_folder(path)) continue;
    folders[key] = path_text(path);
  }
  return folders;
}

nlohmann::json system_info(const SystemSources& sources) {
  nlohmann::json reply = nlohmann::json::object();
  reply["os"] = "Linux";
  reply["os_version"] = os_version(sources);
  char host[256] = {};
  // One byte less than the buffer is offered, so the name stays zero-terminated even if it is cut
  // off.
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    reply["host_name"] = std::string(host);
  } else {
    reply["host_name"] = nullptr;
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  reply["cpu_count"] = online > 0 ? static_cast<std::uint64_t>(online) : std::thread::hardware_concurrency();
  const auto [total, available] = memory(sources);
  reply["total_memory_bytes"] = total;
  reply["available_memory_bytes"] = available;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  reply["current_directory"] = ec ? std::string(".") : path_text(cwd);

  reply["home_directory"] = path_or_null(sources.home);
  // Without a home the reply still carries the same keys, so its reader need not handle a second
  // shape.
  if (!sources.home) {
    for (const char* key : {"documents_directory", "downloads_directory", "desktop_directory", "pictures_directory"}) {
      reply[key] = nullptr;
    }
    reply["sync_folders"] = nlohmann::json::object();
    return reply;
  }
  reply["documents_directory"] = path_or_null(xdg_user_dir(sources, "DOCUMENTS"));
  reply["downloads_directory"] = path_or_null(xdg_user_dir(sources, "DOWNLOAD"));
  reply["desktop_directory"] = path_or_null(xdg_user_dir(sources, "DESKTOP"));
  reply["pictures_directory"] = path_or_null(xdg_user_dir(sources, "PICTURES"));
  reply["sync_folders"] = sync_folders(sources);
  return reply;
}

nlohmann::json get_system_info() {
  return system_info(this_machine_sources());
}

}  // namespace nivora::tools::system
