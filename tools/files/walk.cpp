// The folder walk on openat/readdir: the listing's own entry types save a stat per entry.
#include "tools/files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace nivora::tools::files {
namespace {

// Walks a folder tree depth first and hands each entry to a visitor, whose answer decides whether
// to descend, pass over the subtree or end the walk. One path string is shared by all levels: each
// appends a name, visits, recurses and cuts the string back. Folders are opened relative to their
// parent's descriptor. The heavy-folder filters are separate helpers for visitors to call; the
// walk itself does not apply them.
constexpr std::array<std::string_view, 14> kHeavyDirNames = {
    "node_modules", ".git",        ".hg",   ".svn", "target",  ".next",    ".nuxt",
    ".cache",       "__pycache__", ".venv", "venv", ".gradle", "Packages", "WindowsApps"};

EntryType type_of(int dir_fd, const char* name, unsigned char d_type) {
  switch (d_type) {
    case DT_DIR:
      return EntryType::directory;
    case DT_LNK:
      return EntryType::symlink;
    case DT_REG:
      return EntryType::file;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::other;
  }
  // Reached only when the listing gives no type. Links are not followed here, so a link to a
  // folder stays a symlink and is not descended into.
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryType::other;
  if (S_ISDIR(st.st_mode)) return EntryType::directory;
  if (S_ISLNK(st.st_mode)) return EntryType::symlink;
  if (S_ISREG(st.st_mode)) return EntryType::file;
  return EntryType::other;
}

// Walks the open folder `dir_fd` (taken over and closed here); false when the visitor stopped.
bool walk_folder(int dir_fd, std::string& path, int depth, const WalkOptions& options,
                 const std::function<WalkStep(const WalkEntry&)>& visit) {
  // On success the stream owns `dir_fd` and closedir releases it; on failure it is still ours to
  // close. Returning true lets the walk go on with the siblings.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return true;
  }
  const std::size_t base = path.size();
  bool go_on = true;
  while (go_on) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    if (d->d_name[0] == '.' && (d->d_name[1] == 0 || (d->d_name[1] == '.' && d->d_name[2] == 0))) continue;
    const EntryType type = type_of(::dirfd(dir), d->d_name, d->d_type);
    // A root such as "/" already ends in a slash. Otherwise "/a" (base 2) plus "b" becomes "/a/b"
    // with the name at 3, and the resize below restores "/a".
    if (base == 0 || path[base - 1] != '/') path.push_back('/');
    const std::size_t name_at = path.size();
    path.append(d->d_name);
    // The name view is taken after the append, which may reallocate the string.
    WalkEntry entry{path, std::string_view(path).substr(name_at), depth, type, ::dirfd(dir)};
    const WalkStep step = visit(entry);
    if (step == WalkStep::stop) {
      go_on = false;
    } else if (type == EntryType::directory && step == WalkStep::next &&
               (options.max_depth < 0 || depth < options.max_depth)) {
      // If the entry was swapped for a link or a file since it was listed, the open fails and it
      // is passed over. Each level keeps its folder open while its children are walked.
      const int child = ::openat(::dirfd(dir), d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) go_on = walk_folder(child, path, depth + 1, options, visit);
    }
    path.resize(base);
  }
  ::closedir(dir);
  return go_on;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void walk_tree(const std::string& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkEntry&)>& visit) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::string path = root;
  // For "/srv/data" the last slash is at 4, so the name is "data"; a root without a slash is its
  // own name.
  const auto slash = root.find_last_of('/');
  WalkEntry top{path, slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1), 0,
                EntryType::directory};
  const WalkStep step = visit(top);
  // The descriptor is closed here because walk_folder, which would take it over, is not called.
  if (step != WalkStep::next || options.max_depth == 0) {
    ::close(fd);
    return;
  }
  walk_folder(fd, path, 1, options, visit);
}

bool is_heavy_dir_name(std::string_view name) {
  for (const auto heavy : kHeavyDirNames) {
    if (ascii_iequal(name, heavy)) return true;
  }
  return false;
}

bool skip_heavy_dir(const WalkEntry& entry, std::string_view pattern, std::set<std::string>& skipped) {
  // Depth 0 is exempt, so a search started inside a heavy folder still runs.
  if (entry.type != EntryType::directory || entry.depth < 1 || !is_heavy_dir_name(entry.name)) return false;
  if (pattern.find(entry.name) != std::string_view::npos) return false;
  skipped.emplace(entry.name);
  return true;
}

bool prune_heavy_dir(const WalkEntry& entry) {
  return entry.type == EntryType::directory && entry.depth >= 1 && is_heavy_dir_name(entry.name);
}

}  // namespace nivora::tools::files
