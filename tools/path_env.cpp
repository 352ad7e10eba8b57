// The PATH a child process gets, rebuilt from its sources at every start.
#include "tools/path_env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace nivora::tools {

namespace fs = std::filesystem;

namespace {

// A folder as compared: lexically normal, with and without a final separator. Two entries name the
// same folder when either form matches.
struct FolderKey {
  fs::path normal;
  fs::path with_separator;
  // `normal / ""` puts a separator at the end when there is none, so "/usr/bin" and "/usr/bin/"
  // differ in `normal` but agree in `with_separator`. The work is on the text alone: "/usr/./bin"
  // becomes "/usr/bin", but the disk is not asked and links are not followed.
  explicit FolderKey(std::string_view folder)
      : normal(fs::path(std::string(folder)).lexically_normal()), with_separator(normal / "") {}
  [[nodiscard]] bool same(const FolderKey& other) const {
    return normal == other.normal || with_separator == other.with_separator;
  }
};

// The folders of the list, in order, each with its key computed once.
struct FolderList {
  // `entries` keeps the spelling first seen and `keys` its compared form, at the same index.
  // Lookups go through `keys`, so an entry added without its key would not be found by a later
  // `has`.
  std::vector<std::string> entries;
  std::vector<FolderKey> keys;

  [[nodiscard]] bool has(const FolderKey& key) const {
    return std::ranges::any_of(keys, [&](const FolderKey& have) { return have.same(key); });
  }
  void add_parts(std::string_view value) {
    std::size_t start = 0;
    // The bound is inclusive because a value ending in ":" leaves `start` equal to the size, where
    // `substr` still gives an empty part. After the last part `start` becomes size + 1, which ends
    // the loop.
    while (start <= value.size()) {
      auto end = value.find(':', start);
      if (end == std::string_view::npos) end = value.size();
      const std::string_view part = value.substr(start, end - start);
      // In a PATH an empty entry means the current folder, so "/a::/b" must give just "/a" and
      // "/b".
      if (!part.empty()) {
        FolderKey key(part);
        if (!has(key)) {
          entries.emplace_back(part);
          keys.push_back(std::move(key));
        }
      }
      start = end + 1;
    }
  }
};

// The first mention of a folder decides its place, so the process's order wins over the later
// sources. The process value is taken literally, while references in the other two are expanded
// before splitting, so a reference that stands for several folders becomes several entries.
FolderList folder_list(const PathSources& sources) {
  FolderList list;
  if (sources.process) list.add_parts(*sources.process);
  if (sources.machine) list.add_parts(expand_env_refs(*sources.machine));
  if (sources.user) list.add_parts(expand_env_refs(*sources.user));
  return list;
}

// The whole small file, read with plain system calls (no stream set-up on every child started).
std::string small_file_text(const char* path) {
  std::string text;
  // O_CLOEXEC keeps the descriptor out of a child that another thread may start meanwhile.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The first matching line wins: `export PATH="/usr/bin:/bin"` gives /usr/bin:/bin. The views point
// into the local `text`, so the result has to be a copy.
std::optional<std::string> etc_environment_path() {
  const std::string text = small_file_text("/etc/environment");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view v(text.data() + start, end - start);
    start = end + 1;
    if (v.starts_with("export ")) v.remove_prefix(7);
    if (!v.starts_with("PATH=")) continue;
    v.remove_prefix(5);
    // The size test keeps `front` and `back` off an empty value and stops a lone quote from
    // counting as its own partner.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

PathSources system_path_sources() {
  PathSources s;
  if (const char* p = std::getenv("PATH")) s.process = p;
  s.machine = etc_environment_path();
  // A relative HOME would give a links folder that changes with the current folder, so it is
  // ignored like a missing one.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    s.links_folder = (fs::path(home) / ".local" / "bin").string();
  }
  return s;
}

// Works from one "%" pair to the next, copying the text between. With HOME=/home/u, "%HOME%/bin"
// has its pair at 0 and 5, and scanning resumes at 6 with "/bin". Inserted values are not scanned
// again, so a value that contains "%" cannot set off another expansion.
std::string expand_env_refs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto open = text.find('%', i);
    if (open == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    out += text.substr(i, open - i);
    const auto close = text.find('%', open + 1);
    if (close == std::string_view::npos) {
      out += text.substr(open);
      break;
    }
    const std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    out += value != nullptr ? std::string(value) : "%" + name + "%";
    // The closing "%" is used up even when the name is unknown: in "%A%B%" the name A is looked
    // up, then "B%" has an unpaired sign and stays as text.
    i = close + 1;
  }
  return out;
}

std::vector<std::string> path_directory_list(const PathSources& sources) {
  return folder_list(sources).entries;
}

std::optional<std::string> path_value_for_children(const PathSources& sources) {
  FolderList list = folder_list(sources);
  // The links folder goes last, so a program of the same name in an earlier folder is found first.
  if (sources.links_folder && !list.has(FolderKey(*sources.links_folder)))
    list.entries.push_back(*sources.links_folder);
  std::string joined;
  for (const auto& entry : list.entries) {
    // Entries from `add_parts` were split at ":", so the links folder is the one that can trip
    // this.
    if (entry.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  return joined;
}

}  // namespace nivora::tools
