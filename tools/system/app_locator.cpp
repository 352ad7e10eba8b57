/*
 * Finds what to start for a text the user gave, and decides whether it may count as an installed
 * application. Desktop entries and Steam manifests are read anew on each search and turned into
 * named items, each with a trust mark. choose_application is the strict route: it compares exact
 * names and checks the search path, and only when both give nothing does it fall back to the fuzzy
 * scoring of find_launchable_app. Trust comes from a file's place, owner, mode and change time,
 * all held against the limits in AppLocatorSources, so both routes must be given the same sources.
 */
#include "tools/system/app_locator.hpp"

#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"
#include "tools/system/desktop_entries.hpp"
#include "tools/system/system_info.hpp"
#include "tools/system/text_util.hpp"

namespace nivora::tools::system {

namespace fs = std::filesystem;

namespace {

bool alnum(char32_t c) {
  return u_isalnum(static_cast<UChar32>(c)) != 0;
}

// Letters and digits are kept first and lower-cased after, so "Half-Life 2" becomes "halflife2".
// The change of ё comes last and so also covers the capital letter.
std::string normal_form(std::u32string_view text) {
  std::u32string kept;
  for (char32_t c : text) {
    if (alnum(c)) kept.push_back(c);
  }
  std::u32string lowered = base::utf8_decode(base::lower_text(base::utf8_encode(kept)));
  for (char32_t& c : lowered) {
    if (c == U'ё') c = U'е';
  }
  return base::utf8_encode(lowered);
}

// Any character that is not a letter or digit ends a word: "Half-Life 2" gives "half", "life" and
// "2". Each word gets the same normal form as a whole name, so the two kinds of comparison agree.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : base::utf8_decode(text)) {
    if (alnum(c)) {
      current.push_back(c);
    } else if (!current.empty()) {
      words.push_back(normal_form(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(normal_form(current));
  std::erase(words, std::string());
  return words;
}

// A file that cannot be opened gives no lines, which callers see as a file without keys.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The first and the second double-quoted strings of a line.
std::optional<std::pair<std::string, std::string>> key_value(std::string_view line) {
  // A line with fewer than two quoted strings, such as a brace or a section title, gives none.
  // Whatever stands between the two strings is ignored.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() < 2) {
    const auto open = line.find('"', pos);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = line.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    parts.emplace_back(line.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return std::pair{parts[0], parts[1]};
}

// Works in two passes: first it collects the library folders, then it reads the manifests in them.
// A root is often listed in its own libraryfolders.vdf as well, so paths are normalised and kept
// once; otherwise its games would appear twice.
void add_steam_games(const AppLocatorSources& sources, std::vector<LaunchableApp>& items) {
  std::vector<fs::path> libraries;
  const auto add_library = [&](const fs::path& library) {
    const fs::path normal = library.lexically_normal();
    for (const auto& l : libraries) {
      if (l == normal) return;
    }
    libraries.push_back(normal);
  };
  for (const auto& root : sources.steam_roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    add_library(root / "steamapps");
    std::ifstream in(root / "steamapps" / "libraryfolders.vdf");
    std::stringstream text;
    text << in.rdbuf();
    for (const auto& path : vdf_library_paths(text.str())) add_library(fs::path(path) / "steamapps");
  }
  for (const auto& library : libraries) {
    std::error_code ec;
    for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string file = it->path().filename().string();
      if (file.size() <= 11 || !file.starts_with("appmanifest_") || !file.ends_with(".acf")) continue;
      std::optional<std::string> name;
      std::optional<std::string> appid;
      for (const auto& line : read_lines(it->path())) {
        auto kv = key_value(line);
        if (!kv) continue;
        const std::string key = base::ascii_lower(kv->first);
        // The first value of each key wins, so a key of the same name further down in a nested
        // section does not replace it.
        if (key == "name" && !name) name = kv->second;
        if (key == "appid" && !appid) appid = kv->second;
      }
      if (!appid || appid->empty() || appid->find_first_not_of("0123456789") != std::string::npos) continue;
      if (!name || trim(*name).empty()) continue;
      items.push_back({*name, "steam://rungameid/" + *appid, "steam"});
    }
  }
}

void add_entry_names(const DesktopEntry& entry, std::string_view source, bool trusted,
                     std::vector<LaunchableApp>& items) {
  if (entry.type != "Application" || entry.no_display || entry.hidden) return;
  const std::string target = path_text(entry.path);
  std::vector<std::string> names;
  if (!trim(entry.name).empty()) names.push_back(entry.name);
  for (const char* locale : {"ru", "ru_RU"}) {
    if (auto it = entry.localized_names.find(locale); it != entry.localized_names.end() && !trim(it->second).empty()) {
      // An entry gives one item per different name, all with the same target. Equal names are
      // added once, so an untranslated program does not show up twice.
      if (std::find(names.begin(), names.end(), it->second) == names.end()) names.push_back(it->second);
    }
  }
  for (auto& name : names) items.push_back({std::move(name), target, std::string(source), trusted});
}

// When the program started: what a task of this run writes is newer.
const std::chrono::system_clock::time_point program_start = std::chrono::system_clock::now();

// The status change time (ctime), which a writer cannot set back as it can the modification time.
std::chrono::system_clock::time_point changed_at(const struct stat& info) {
  // The sum is in nanoseconds, and the cast brings it to the system clock's own tick, which may be
  // coarser.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(info.st_ctim.tv_sec) + std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
}

// Compares whole path components, not characters, so /home/user2 is not inside /home/user. A
// folder counts as inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

AppLocatorSources this_machine_app_locator_sources() {
  AppLocatorSources s;
  s.application_folders = application_folders();
  const SystemSources system = this_machine_sources();
  s.desktop_folder = xdg_user_dir(system, "DESKTOP");
  // Without a home folder there are no Steam roots, and the home does not mark entries as the
  // user's.
  if (system.home) {
    s.steam_roots = {*system.home / ".local/share/Steam", *system.home / ".steam/steam",
                     *system.home / ".var/app/com.valvesoftware.Steam/.local/share/Steam"};
    s.user_folders.push_back(*system.home);
  }
  // The data folder may lie outside the home, so it is listed separately. An empty variable counts
  // as unset.
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr && *data_home != '\0') {
    s.user_folders.emplace_back(data_home);
  }
  // Tasks run only while the program does; a second's margin covers the file systems' coarse clock.
  s.written_since = program_start - std::chrono::seconds(1);
  return s;
}

// Any doubt gives user_menu, the place with the stricter rules: a file that cannot be examined, or
// one whose owner is not system_owner.
EntryPlace menu_entry_place(const fs::path& path, const AppLocatorSources& sources) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_uid != sources.system_owner) return EntryPlace::user_menu;
  // stat looked at the file behind a link, lstat looks at the link itself; both must belong to the
  // system's owner.
  if (::lstat(path.c_str(), &info) != 0 || info.st_uid != sources.system_owner) return EntryPlace::user_menu;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  for (const auto& folder : sources.user_folders) {
    // The path is tested as written and also with links resolved, so a link in a system folder
    // that leads into the home still counts as the user's. If resolving fails, only the written
    // path is tested.
    if (inside(path.lexically_normal(), folder.lexically_normal()) || (!ec && inside(real, folder))) {
      return EntryPlace::user_menu;
    }
  }
  return EntryPlace::system_menu;
}

bool trusted_entry(const fs::path& path, EntryPlace place, const AppLocatorSources& sources) {
  struct stat link {};
  struct stat file {};
  // lstat describes the name and stat what it leads to. A broken link fails here, as does a link
  // to a folder.
  if (::lstat(path.c_str(), &link) != 0 || ::stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
  const uid_t me = ::geteuid();
  for (const struct stat* info : {&link, &file}) {
    if (info->st_uid != sources.system_owner && info->st_uid != me) return false;
  }
  // Only the file's mode is tested, because the permission bits of a link itself are not used for
  // access on Linux.
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Entries of the system's menu are done here; the time limit and the desktop folder's rules
  // apply to the user's places only.
  if (place == EntryPlace::system_menu) return true;
  if (sources.written_since) {
    for (const struct stat* info : {&link, &file}) {
      // The link's own change time counts too, so pointing a new link at an old file does not
      // pass. A time equal to the limit is refused.
      if (changed_at(*info) >= *sources.written_since) return false;
    }
  }
  if (place == EntryPlace::desktop_folder) {
    return S_ISREG(link.st_mode) && file.st_uid == me && (file.st_mode & S_IXUSR) != 0;
  }
  return true;
}

// Tries the tests from strict to loose and returns at the first that holds, so the score is the
// best one the pair can get.
std::optional<std::uint8_t> match_app_name(std::string_view query, std::string_view name) {
  const std::string q = normal_form(base::utf8_decode(query));
  const std::string n = normal_form(base::utf8_decode(name));
  // The length is counted after normalising: "C++" shrinks to "c" and matches nothing.
  if (base::utf8_count(q) < 2 || n.empty()) return std::nullopt;
  const std::string lname = base::lower_text(name);
  const std::string lquery = base::lower_text(query);
  // Looks in the lower-cased text rather than in its words, so the word may stand anywhere, also
  // inside a longer one.
  const bool names_uninstaller =
      lname.find("uninstall") != std::string::npos || lname.find("удал") != std::string::npos;
  const bool asks_uninstaller =
      lquery.find("uninstall") != std::string::npos || lquery.find("удал") != std::string::npos;
  if (names_uninstaller && !asks_uninstaller) return std::nullopt;
  if (n == q) return 4;
  const auto qw = words_of(query);
  const auto nw = words_of(name);
  // Slides the query's words along the name's words: "studio code" meets "Visual Studio Code" at
  // start 1 and scores 3. The size check also keeps the iterator range within the name.
  if (!qw.empty() && qw.size() <= nw.size()) {
    for (std::size_t start = 0; start + qw.size() <= nw.size(); ++start) {
      if (std::equal(qw.begin(), qw.end(), nw.begin() + static_cast<std::ptrdiff_t>(start))) return 3;
    }
  }
  if (n.starts_with(q)) return 2;
  // "fox" is found in "Firefox" and scores 1, while "ox" is too short for this test and gives no
  // match.
  if (base::utf8_count(q) >= 3 && n.find(q) != std::string::npos) return 1;
  return std::nullopt;
}

namespace {

// A user's entry that takes the place of a system application: the system's folders hold one of its id.
bool overrides_system_entry(const DesktopEntry& entry, const AppLocatorSources& sources) {
  for (const auto& folder : sources.application_folders) {
    // Each folder is searched alone, since a search over the whole list could stop at the user's
    // entry and hide the system's. The path comparison keeps an entry from overriding itself.
    const auto same = find_desktop_entry({folder}, entry.id);
    if (same && same->path != entry.path && menu_entry_place(same->path, sources) == EntryPlace::system_menu) {
      return true;
    }
  }
  return false;
}

// Whether a menu entry may start as an installed application: trusted, and if the user's, not in the
// place of a system application.
bool menu_entry_stands(const DesktopEntry& entry, EntryPlace place, const AppLocatorSources& sources) {
  // The check for an override comes first because such an entry is refused however well its own
  // file passes trusted_entry.
  if (place == EntryPlace::user_menu && overrides_system_entry(entry, sources)) return false;
  return trusted_entry(entry.path, place, sources);
}

}  // namespace

// The order of the scan matters: find_launchable_app settles full ties in favour of the later
// item.
std::vector<LaunchableApp> launchable_apps(const AppLocatorSources& sources) {
  std::vector<LaunchableApp> items;
  for (const auto& entry : list_desktop_entries(sources.application_folders)) {
    add_entry_names(entry, "start_menu", menu_entry_stands(entry, menu_entry_place(entry.path, sources), sources),
                    items);
  }
  if (sources.desktop_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(*sources.desktop_folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      // A launcher that cannot be read as a desktop entry is skipped, and the scan goes on.
      if (auto entry = read_desktop_entry(it->path())) {
        add_entry_names(*entry, "desktop", trusted_entry(it->path(), EntryPlace::desktop_folder, sources), items);
      }
    }
  }
  add_steam_games(sources, items);
  return items;
}

std::optional<LaunchableApp> find_launchable_app(std::string_view query, const AppLocatorSources& sources) {
  // An untrusted entry (a launcher saved on the desktop, a menu entry a task may have written) is taken
  // only when nothing trusted matches at all: it never stands in for an installed program, whatever its
  // name.
  std::optional<LaunchableApp> best;
  std::uint8_t best_score = 0;
  std::size_t best_length = 0;
  for (auto& item : launchable_apps(sources)) {
    const auto score = match_app_name(query, item.name);
    if (!score) continue;
    const std::size_t length = base::utf8_count(item.name);
    // Trust is compared before score. For "code", a trusted "Code Editor" and a trusted "Visual
    // Studio Code" both score 3 and the shorter one wins, while an untrusted "Code" with score 4
    // loses to either.
    const bool better =
        !best || (item.trusted && !best->trusted) ||
        (item.trusted == best->trusted && (*score > best_score || (*score == best_score && length <= best_length)));
    if (better) {
      // The score and length belong to the item in best, so all three change together.
      best_score = *score;
      best_length = length;
      best = std::move(item);
    }
  }
  return best;
}

namespace {

// The entries of the menu that `application` names exactly, lower-cased on both sides, in folder order.
std::vector<DesktopEntry> menu_entries_named(std::string_view application, const AppLocatorSources& sources) {
  std::vector<DesktopEntry> named;
  const std::string wanted = base::lower_text(trim(application));
  // An empty text must stop here: it names nothing.
  if (wanted.empty()) return named;
  for (const auto& entry : list_desktop_entries(sources.application_folders)) {
    if (entry.type != "Application" || entry.no_display || entry.hidden) continue;
    // The program counts by its file name alone, so an entry that runs /usr/bin/editor answers to
    // "editor".
    std::vector<std::string> keys{entry.id, fs::path(command_program(entry.exec)).filename().string(), entry.name};
    if (entry.id.ends_with(".desktop")) keys.push_back(entry.id.substr(0, entry.id.size() - 8));
    for (const auto& [locale, name] : entry.localized_names) {
      if (locale == "ru" || locale == "ru_RU") keys.push_back(name);
    }
    const bool matches = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
      // Unlike match_app_name this keeps punctuation and spaces, so "text editor" does not name an
      // entry called "Text-Editor".
      return !key.empty() && base::lower_text(trim(key)) == wanted;
    });
    if (matches) named.push_back(entry);
  }
  return named;
}

// Whether starting the bare name finds a program, as the start does: on this process's search path.
bool on_search_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::size_t start = 0;
  // The bound includes the end of the text so that a trailing colon still yields its empty
  // element: "/usr/bin:" has 9 characters, and the second round starts at 9.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty element of the search path means the current folder.
    const fs::path dir = end == start ? fs::path(".") : fs::path(dirs.substr(start, end - start));
    const fs::path candidate = dir / std::string(name);
    struct stat info {};
    // The file must be regular as well as executable, because folders usually carry the execute
    // bit too. An empty name leads to the folder itself and so finds nothing.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

bool ApplicationChoice::installed_application() const {
  if (kind == Kind::menu_entry) return entry_trusted;
  // Steam items are marked trusted as well, so the source has to be tested to keep them out. The
  // kinds path, program and none end here as false.
  return kind == Kind::launchable && item && item->trusted &&
         (item->source == "start_menu" || item->source == "desktop");
}

ApplicationChoice choose_application(std::string_view application, const AppLocatorSources& sources) {
  ApplicationChoice choice;
  // A slash anywhere makes the text a path, and no entry or program is looked up for it.
  if (application.find('/') != std::string_view::npos) {
    choice.kind = ApplicationChoice::Kind::path;
    return choice;
  }
  struct Named {
    fs::path path;
    EntryPlace place;
    bool may_stand = true;  // may start as an installed application
  };
  // Found once, before the entries, because it decides both whether a user's entry may stand and
  // what follows when none does.
  const bool command = on_search_path(application);
  std::vector<Named> named;
  for (const auto& entry : menu_entries_named(application, sources)) {
    const EntryPlace place = menu_entry_place(entry.path, sources);
    // The user's entry never takes over a command of the search path (a planted "poweroff").
    const bool takes_command = place == EntryPlace::user_menu && command;
    named.push_back({entry.path, place, !takes_command && menu_entry_stands(entry, place, sources)});
  }
  // The system's application first: a user's entry of the same name never stands in for it.
  std::stable_partition(named.begin(), named.end(),
                        [](const Named& entry) { return entry.place == EntryPlace::system_menu; });
  for (const auto& entry : named) {
    if (entry.may_stand) {
      choice.kind = ApplicationChoice::Kind::menu_entry;
      choice.entry = entry.path;
      choice.entry_trusted = true;
      return choice;
    }
  }
  // Comes before the untrusted entries: if a user's entry is called "editor" and a program of that
  // name is on the search path, the program is chosen.
  if (command) {
    choice.kind = ApplicationChoice::Kind::program;
    return choice;
  }
  if (!named.empty()) {
    choice.kind = ApplicationChoice::Kind::menu_entry;
    // The first one is a system entry if there is any, thanks to the partition. entry_trusted
    // stays false, so installed_application says no.
    choice.entry = named.front().path;
    return choice;
  }
  // Reached only when no entry has the exact name and no program was found. If the locator finds
  // nothing either, the kind stays none.
  if (auto item = find_launchable_app(application, sources)) {
    choice.kind = ApplicationChoice::Kind::launchable;
    choice.item = std::move(*item);
  }
  return choice;
}

std::optional<std::string> vdf_library_path(std::string_view line) {
  auto kv = key_value(line);
  if (!kv || base::ascii_lower(kv->first) != "path") return std::nullopt;
  std::string value = kv->second;
  // Erases one of each pair and steps past the one kept, so four backslashes become two and not
  // one.
  for (std::size_t pos = 0; (pos = value.find("\\\\", pos)) != std::string::npos; ++pos) value.erase(pos, 1);
  return value;
}

std::vector<std::string> vdf_library_paths(std::string_view text) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // The last line needs no newline at its end, and an empty text gives no paths.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto path = vdf_library_path(line)) paths.push_back(std::move(*path));
    start = end + 1;
  }
  return paths;
}

}  // namespace nivora::tools::system
