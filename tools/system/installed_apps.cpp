/*
 * Reports which programs a desktop user has, by combining two kinds of evidence: binaries found
 * through the locator or at fixed places, and desktop entries. All inputs travel in
 * InstalledAppsSources, so the lookups work on whatever folders and roots they are given, and the
 * variants without that argument fill it from this machine. The full report lists the desktop
 * entries once and reuses them for the program names, the Windows office programs and Telegram. A
 * single office lookup lists them again on each call.
 */
#include "tools/system/installed_apps.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "tools/paths.hpp"
#include "tools/system/desktop_entries.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace fs = std::filesystem;

namespace {

// Caps the "programs" array only. With 450 distinct names the reply carries the first 300 in the
// set's byte order, and programs_total still says 450.
constexpr std::size_t kListedPrograms = 300;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The Windows executable an office key stands for.
std::optional<std::string_view> windows_office_exe(std::string_view key) {
  // The names are in lower case because entry_running searches a lowercased command for them.
  if (key == "word") return "winword.exe";
  if (key == "excel") return "excel.exe";
  if (key == "outlook") return "outlook.exe";
  if (key == "powerpoint") return "powerpnt.exe";
  return std::nullopt;
}

// A visible application entry whose command runs `exe` (Wine writes "wine C:\\…\\EXCEL.EXE").
std::optional<std::string> entry_running(const std::vector<DesktopEntry>& entries, std::string_view exe) {
  for (const auto& entry : entries) {
    if (entry.type != "Application") continue;
    const std::string command = base::ascii_lower(entry.exec);
    const auto at = command.find(exe);
    if (at == std::string::npos) continue;
    // The match must begin a file name or a word: "excel.exe" is accepted after a slash,
    // backslash, space or quote, but not inside "myexcel.exe". A match at the very start is
    // treated as if a space stood before it.
    const char before = at == 0 ? ' ' : command[at - 1];
    // The result is the path of the .desktop file, not of the Windows executable.
    if (before == '\\' || before == '/' || before == ' ' || before == '"') return path_text(entry.path);
  }
  return std::nullopt;
}

std::optional<std::string> find_libreoffice(const InstalledAppsSources& sources) {
  for (std::string_view name : {"soffice", "libreoffice"}) {
    if (auto found = find_program_binary(name, sources.locator)) return path_text(*found);
  }
  return std::nullopt;
}

std::optional<std::string> find_telegram(const InstalledAppsSources& sources,
                                         const std::vector<DesktopEntry>& entries) {
  // File names are case-sensitive on Linux, so both spellings are tried.
  for (std::string_view name : {"telegram-desktop", "Telegram", "telegram"}) {
    if (auto found = find_program_binary(name, sources.locator)) return path_text(*found);
  }
  std::vector<fs::path> places;
  if (sources.home) places.push_back(*sources.home / ".local/share/TelegramDesktop/Telegram");
  places.emplace_back("/opt/telegram/Telegram");
  for (const auto& place : places) {
    if (path_exists(place)) return path_text(place);
  }
  // Flatpak and Snap installs show only through their desktop entries.
  for (const auto& entry : entries) {
    // Last resort, after the binaries and fixed places. The result is then the path of a .desktop
    // file, so callers cannot assume that it is an executable.
    if (entry.type == "Application" && base::lower_text(entry.id).find("telegram") != std::string::npos) {
      return path_text(entry.path);
    }
  }
  return std::nullopt;
}

// 1C:Enterprise on Linux: <root>/<arch>/<version>/1cv8 and 1cv8c, and <root>/common/1cestart.
std::vector<std::string> find_onec(const InstalledAppsSources& sources) {
  // The set drops duplicates when roots overlap and gives the result a stable, sorted order.
  std::set<std::string> found;
  for (const auto& root : sources.onec_roots) {
    std::error_code ec;
    for (fs::directory_iterator arch(root, ec), end; !ec && arch != end; arch.increment(ec)) {
      // The inner walk has its own error code: a plain file among the architecture folders fails
      // to open as a directory, and only that item is skipped. Sharing ec would end the walk of
      // the whole root.
      std::error_code inner;
      for (fs::directory_iterator version(arch->path(), inner), stop; !inner && version != stop;
           version.increment(inner)) {
        for (const char* exe : {"1cv8", "1cv8c"}) {
          if (path_exists(version->path() / exe)) found.insert(path_text(version->path() / exe));
        }
      }
    }
    if (path_exists(root / "common" / "1cestart")) found.insert(path_text(root / "common" / "1cestart"));
  }
  return {found.begin(), found.end()};
}

bool any_name_contains(const std::set<std::string>& names, std::initializer_list<std::string_view> needles) {
  for (const auto& name : names) {
    // Only the name is lowercased, so the needles must already be written in lower case.
    const std::string l = base::lower_text(name);
    for (auto needle : needles) {
      if (l.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  // The reply keeps the key with a JSON null when nothing was found, so a reader can tell "not
  // found" from a key that does not exist.
  if (!text) return nullptr;
  return *text;
}

}  // namespace

InstalledAppsSources this_machine_installed_apps_sources() {
  InstalledAppsSources s;
  s.application_folders = application_folders();
  s.locator = this_machine_locator_sources();
  s.onec_roots = {"/opt/1cv8"};
  // An empty HOME is treated as unset; otherwise the Telegram path under home would become
  // relative to the working directory.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') s.home = fs::path(home);
  return s;
}

std::optional<std::string> find_office_program_in(std::string_view key, const InstalledAppsSources& sources) {
  // Handled first because windows_office_exe does not know this key and would turn it into
  // "nothing". An unknown key returns before any folder is read.
  if (key == "libreoffice") return find_libreoffice(sources);
  const auto exe = windows_office_exe(key);
  if (!exe) return std::nullopt;
  return entry_running(list_desktop_entries(sources.application_folders), *exe);
}

std::optional<std::string> find_office_programs(std::string_view key) {
  return find_office_program_in(key, this_machine_installed_apps_sources());
}

nlohmann::json installed_apps_from(const InstalledAppsSources& sources) {
  const auto entries = list_desktop_entries(sources.application_folders);
  // Program names: the visible application entries (hidden ones are parts of other programs).
  std::set<std::string> names;
  for (const auto& entry : entries) {
    if (entry.type != "Application" || entry.no_display || entry.hidden) continue;
    // Values may still carry spaces that were written as escapes, so the name is trimmed here.
    // Entries that share a name after that count once, also in programs_total.
    std::string name = trim(entry.name);
    if (!name.empty()) names.insert(std::move(name));
  }

  nlohmann::json reply = nlohmann::json::object();
  reply["libreoffice"] = text_or_null(find_libreoffice(sources));
  reply["my_office"] = any_name_contains(names, {"мойофис", "myoffice"});
  nlohmann::json office = nlohmann::json::object();
  for (const char* key : {"excel", "outlook", "powerpoint", "word"}) {
    // The dereference relies on windows_office_exe knowing each key of this list; a key added here
    // must be added there too.
    office[key] = text_or_null(entry_running(entries, *windows_office_exe(key)));
  }
  reply["office"] = std::move(office);
  reply["onec"] = find_onec(sources);
  reply["platform"] = "linux";
  nlohmann::json programs = nlohmann::json::array();
  for (const auto& name : names) {
    if (programs.size() == kListedPrograms) break;
    programs.push_back(name);
  }
  reply["programs"] = std::move(programs);
  reply["programs_total"] = names.size();
  reply["r7_office"] = any_name_contains(names, {"р7-офис", "r7-office", "r7 office"});
  reply["telegram"] = text_or_null(find_telegram(sources, entries));
  return reply;
}

nlohmann::json installed_apps() {
  return installed_apps_from(this_machine_installed_apps_sources());
}

}  // namespace nivora::tools::system
