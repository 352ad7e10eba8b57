/*
 * Turns .desktop files into DesktopEntry records and answers two questions about them: what a list
 * of folders holds, and where one id lives. The folders come from application_folders in order of
 * precedence, and both lookups depend on that order. Listing walks the folders with one shared set
 * of seen ids, so an earlier folder shadows a later one. Looking up by id does not walk; it
 * rebuilds possible paths from the id and probes them. Both paths parse through
 * read_desktop_entry, which leaves id empty for its caller to fill in.
 */
#include "tools/system/desktop_entries.hpp"

#include <fstream>
#include <set>

#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Value escapes of the desktop entry format: \s \n \t \r \\.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out.push_back(value[i]);
      continue;
    }
    // Reading the pair in one step keeps the scan left to right: two backslashes followed by "s"
    // give one backslash and an "s", not a backslash and a space.
    const char next = value[++i];
    switch (next) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        // An unknown escape keeps its backslash, so sequences that belong to another layer, such
        // as those of Exec, pass through unchanged.
        out.push_back('\\');
        out.push_back(next);
        break;
    }
  }
  return out;
}

void collect(const fs::path& folder, std::vector<DesktopEntry>& out, std::set<std::string>& seen) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A folder that is missing or cannot be opened sets ec, so the loop does not run and the folder
  // adds nothing.
  for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Direct children have depth 0, so a/b/c/d/x.desktop (depth 4) is still read, while anything
    // at depth 5 is skipped and not descended into.
    if (it.depth() > 4) {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path& path = it->path();
    if (path.extension() != ".desktop") continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string id = path.lexically_relative(folder).generic_string();
    for (char& c : id) {
      if (c == '/') c = '-';
    }
    // The id is claimed before the file is parsed, so a file without a usable group still shadows
    // the same id in later folders.
    if (!seen.insert(id).second) continue;
    if (auto entry = read_desktop_entry(path)) {
      entry->id = std::move(id);
      out.push_back(std::move(*entry));
    }
  }
}

}  // namespace

std::optional<DesktopEntry> read_desktop_entry(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  DesktopEntry entry;
  entry.path = path;
  bool in_group = false;
  bool found_group = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Only the exact header opens the group; any other header closes it, so the Name and Exec of
      // an action group do not overwrite the main ones.
      in_group = line == "[Desktop Entry]";
      if (in_group) found_group = true;
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    // Trimming comes before unescaping, so a space written as \s at either end survives in the
    // value. The split is at the first "=", and later ones stay in the value.
    const std::string value = unescape(trim(line.substr(eq + 1)));
    if (key == "Type") {
      entry.type = value;
    } else if (key == "Name") {
      entry.name = value;
    } else if (key.starts_with("Name[") && key.ends_with("]")) {
      // For "Name[ru]" the size is 8, so substr(5, 2) gives "ru". The two checks together
      // guarantee at least 6 characters, so the subtraction cannot wrap.
      entry.localized_names[key.substr(5, key.size() - 6)] = value;
    } else if (key == "Exec") {
      entry.exec = value;
    } else if (key == "NoDisplay") {
      entry.no_display = value == "true";
    } else if (key == "Hidden") {
      entry.hidden = value == "true";
    }
  }
  if (!found_group) return std::nullopt;
  return entry;
}

std::vector<fs::path> application_folders() {
  std::vector<fs::path> folders;
  const auto home = env_value("HOME");
  if (auto data_home = env_value("XDG_DATA_HOME")) {
    folders.push_back(fs::path(*data_home) / "applications");
  } else if (home) {
    folders.push_back(fs::path(*home) / ".local/share/applications");
  }
  const std::string dirs = env_value("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // Empty parts are dropped: "/a::/b" gives /a and /b. After the last part start becomes size +
    // 1, which ends the loop.
    if (end > start) folders.push_back(fs::path(dirs.substr(start, end - start)) / "applications");
    start = end + 1;
  }
  if (home) folders.push_back(fs::path(*home) / ".local/share/flatpak/exports/share/applications");
  folders.emplace_back("/var/lib/flatpak/exports/share/applications");
  folders.emplace_back("/var/lib/snapd/desktop/applications");
  // A folder named twice (XDG_DATA_DIRS often lists the Flatpak exports itself) is read once.
  std::vector<fs::path> unique;
  for (auto& f : folders) {
    // Comparing normalized paths makes "/usr//share" and "/usr/share" the same folder. This is
    // textual only; symbolic links are not resolved.
    const fs::path normal = f.lexically_normal();
    bool repeated = false;
    for (const auto& u : unique) repeated = repeated || u == normal;
    if (!repeated) unique.push_back(normal);
  }
  return unique;
}

std::vector<DesktopEntry> list_desktop_entries(const std::vector<fs::path>& folders) {
  std::vector<DesktopEntry> entries;
  std::set<std::string> seen;
  for (const auto& folder : folders) collect(folder, entries, seen);
  return entries;
}

std::optional<DesktopEntry> find_desktop_entry(const std::vector<fs::path>& folders, std::string_view id) {
  // Ids are built with "-" in place of "/", so one that contains a slash cannot match.
  if (id.empty() || id.find('/') != std::string_view::npos || !id.ends_with(".desktop")) return std::nullopt;
  for (const auto& folder : folders) {
    // "a-b-c.desktop" may live as a-b-c.desktop, a/b-c.desktop, a/b/c.desktop …
    std::string relative(id);
    for (;;) {
      std::error_code ec;
      const fs::path candidate = folder / relative;
      if (fs::is_regular_file(candidate, ec)) {
        if (auto entry = read_desktop_entry(candidate)) {
          entry->id = std::string(id);
          return entry;
        }
      }
      const auto dash = relative.find('-');
      if (dash == std::string::npos) break;
      // One more dash, from the left, becomes a slash on each pass; the loop ends when no dash
      // remains.
      relative[dash] = '/';
    }
  }
  return std::nullopt;
}

std::string command_program(std::string_view command) {
  std::size_t i = 0;
  while (i < command.size() && (command[i] == ' ' || command[i] == '\t')) ++i;
  command.remove_prefix(i);
  if (!command.empty() && command.front() == '"') {
    command.remove_prefix(1);
    // A missing closing quote makes find return npos, and the whole rest is taken.
    return std::string(command.substr(0, command.find('"')));
  }
  return std::string(command.substr(0, command.find(' ')));
}

}  // namespace nivora::tools::system
