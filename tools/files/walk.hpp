// The folder walk shared by search, archiving, duplicates and batch renaming, with its heavy-folder filters.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace nivora::tools::files {

enum class EntryType { directory, symlink, file, other };

struct WalkEntry {
  const std::string& path;  // the starting folder joined with the names below it; the walk's own, for the visit only
  std::string_view name;
  int depth = 0;  // 0 for the starting folder
  EntryType type = EntryType::other;
  int dir_fd = -1;  // the open folder that lists the entry, for the visit only (dup it to keep it); -1 at the top
};

enum class WalkStep { next, skip_subtree, stop };

struct WalkOptions {
  int max_depth = -1;  // -1: every level
};

// Depth first, each folder before its contents, entries in listing order, links never followed (the
// starting folder is followed when it is a link). Unreadable folders and entries are passed over.
// The visitor may skip a folder's subtree or stop the walk.
void walk_tree(const std::string& root, const WalkOptions& options,
               const std::function<WalkStep(const WalkEntry&)>& visit);

// True when `name` is one of the dependency, version-control, build and cache folder names (ASCII case ignored).
[[nodiscard]] bool is_heavy_dir_name(std::string_view name);

// For search: true when the folder entry is left out. A heavy folder stays in when the pattern text
// contains its name as spelled on disk; a left-out name goes into `skipped`.
[[nodiscard]] bool skip_heavy_dir(const WalkEntry& entry, std::string_view pattern, std::set<std::string>& skipped);

// For duplicates and batch renaming: true when the folder entry is left out.
[[nodiscard]] bool prune_heavy_dir(const WalkEntry& entry);

}  // namespace nivora::tools::files
