// list_directory and file_info.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/files/deadline.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"

namespace nivora::tools::files {
namespace {

namespace fs = std::filesystem;

// Answers two read-only queries about the file system as JSON: the contents of a folder and the
// details of a single path. A listing has two time limits. list_entries watches listing_budget
// between entries and returns what it has gathered so far, while list_directory runs it through
// run_with_deadline and falls back to an empty reply once handler_wait has passed. The details
// query has neither limit and runs on the caller's thread.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Holds the lower-cased name beside the entry so that sorting does not fold case again at each
// comparison.
struct Listed {
  std::string key;  // lower-cased name, the sort key
  Json entry;
};

ToolResult list_entries(const Json& args, const ListOptions& options, const std::atomic<bool>& abandoned) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (!is_folder(*path)) return std::unexpected("Каталог не найден: " + path_text(*path));
  // The budget starts after the folder check, so time spent in that stat counts only against the
  // caller's wait.
  const auto deadline = std::chrono::steady_clock::now() + options.listing_budget;
  DIR* dir = ::opendir(path->c_str());
  if (dir == nullptr) return std::unexpected(errno_text(errno));
  const std::string base = path_text(*path);
  std::vector<Listed> listed;
  enum class Stop { none, count, time } stop = Stop::none;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries are described without following links, so a link to a folder is listed as a "file"
    // with the link's own size. An entry that disappears between readdir and this call is left out
    // and not counted.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Tested only once a further entry is known to exist: with a cap of 2, a folder of two entries
    // ends normally and the third one sets the truncated reply.
    if (listed.size() >= options.entry_cap) {
      stop = Stop::count;
      break;
    }
    // Checked between entries, so it cannot interrupt a system call that blocks; the wait in
    // list_directory covers that case.
    if (std::chrono::steady_clock::now() >= deadline || abandoned.load()) {
      stop = Stop::time;
      break;
    }
    const bool folder = S_ISDIR(st.st_mode);
    const std::string text_name = base::lossy_utf8(name);
    Json entry;
    entry["name"] = text_name;
    // Built from the raw name, not from text_name, so bytes replaced for display do not alter the
    // path being joined.
    entry["path"] = path_text(*path / std::string(name));
    entry["type"] = folder ? "directory" : "file";
    entry["size"] = folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    entry["modified"] = st.st_mtim.tv_sec >= 0 ? Json(st.st_mtim.tv_sec) : Json(nullptr);
    listed.push_back({base::lower_text(text_name), std::move(entry)});
  }
  ::closedir(dir);
  // Sorting comes after the cap, so a truncated listing holds the first entries in readdir order,
  // not the alphabetically first. Names that differ only in case keep their readdir order.
  std::stable_sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) { return a.key < b.key; });
  Json entries = Json::array();
  for (auto& item : listed) entries.push_back(std::move(item.entry));
  Json reply;
  reply["path"] = base;
  reply["count"] = entries.size();
  reply["entries"] = std::move(entries);
  if (stop == Stop::count) {
    reply["truncated"] = true;
    reply["note"] = "Показаны первые " + std::to_string(options.entry_cap) +
                    " записей: каталог больше. Сузьте поиск подпапкой или используйте search_files с маской.";
  } else if (stop == Stop::time) {
    reply["truncated"] = true;
    reply["note"] =
        "Каталог отдаёт содержимое медленно — так ведут себя облачные папки (Google Drive, iCloud, Dropbox). Показано "
        "то, "
        "что успели прочитать за " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options.listing_budget).count()) +
        " с; назовите подпапку конкретнее.";
  }
  return reply;
}

// Looks for the project file in at most six folders, starting with the parent and moving up. For
// /a/b/c.txt it tries /a/b, /a and /, then stops, because the root is its own parent.
bool in_video_project(const fs::path& path) {
  fs::path folder = path.parent_path();
  for (int i = 0; i < 6 && !folder.empty(); ++i) {
    struct stat st {};
    if (::stat((folder / "nivora-video.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    if (folder == folder.root_path()) break;
    folder = folder.parent_path();
  }
  return false;
}

}  // namespace

ToolResult list_directory(const Json& args, const ListOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  // Kept as the raw argument text for the fallback reply. A missing argument is not reported here,
  // since list_entries validates it itself.
  auto remembered = required_str_arg(args, "path");
  // The closure copies args and options, so the work does not depend on this call's stack frame.
  auto result = run_with_deadline(
      [args, options](const std::atomic<bool>& abandoned) { return list_entries(args, options, abandoned); },
      started + options.handler_wait);
  if (result) return std::move(*result);
  // Nothing came back in time, so the reply is a success with no entries; truncated and the note
  // tell it apart from a folder that is really empty.
  Json reply;
  reply["path"] = remembered ? *remembered : std::string();
  reply["entries"] = Json::array();
  reply["count"] = 0;
  reply["truncated"] = true;
  reply["note"] =
      "Каталог не ответил за отпущенное время — так ведут себя облачные папки (Google Drive, iCloud, Dropbox), когда "
      "файлы "
      "лежат в сети. Назовите подпапку конкретнее или дождитесь синхронизации.";
  return reply;
}

std::expected<Json, ToolError> file_info(const Json& args) {
  auto path = required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  struct statx sx {};
  // Describes a link itself rather than its target. statx is used because plain stat has no
  // creation time.
  if (::statx(AT_FDCWD, path->c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    // Saved first, because building the message could overwrite errno.
    const int error = errno;
    return std::unexpected(
        ToolError("Не найдено: " + path_text(*path) + ": " + errno_text(error), code_for_errno(error)));
  }
  const std::string name = last_component(*path);
  const bool is_link = S_ISLNK(sx.stx_mode);
  const bool is_dir = !is_link && S_ISDIR(sx.stx_mode);
  Json reply;
  reply["path"] = path_text(*path);
  reply["name"] = name.empty() ? Json(nullptr) : Json(base::lossy_utf8(name));
  reply["type"] = is_link ? "symlink" : is_dir ? "directory" : "file";
  const auto dot = name.rfind('.');
  // A leading dot does not start an extension: ".profile" gives null, "a.tar.GZ" gives "gz", and
  // "name." gives an empty string.
  reply["extension"] = (dot == std::string::npos || dot == 0)
                           ? Json(nullptr)
                           : Json(base::lower_text(base::lossy_utf8(name.substr(dot + 1))));
  reply["size"] = is_dir ? Json(nullptr) : Json(static_cast<std::uint64_t>(sx.stx_size));
  reply["modified"] = format_file_time(sx.stx_mtime.tv_sec);
  // The mask says whether the file system supplied a birth time; without that bit the field holds
  // no usable value.
  reply["created"] = (sx.stx_mask & STATX_BTIME) ? format_file_time(sx.stx_btime.tv_sec) : Json(nullptr);
  reply["accessed"] = format_file_time(sx.stx_atime.tv_sec);
  // Judged by the mode bits alone: 0444 is read-only and 0644 is not, whoever is asking.
  reply["readonly"] = (sx.stx_mode & 0222) == 0;
  reply["hidden"] = name.starts_with('.');
  // A regular file with any execute bit runs as a program when opened; the permission gate asks about those.
  reply["executable"] = !is_link && !is_dir && (sx.stx_mode & 0111) != 0;
  if (is_dir) {
    DIR* dir = ::opendir(path->c_str());
    if (dir == nullptr) return std::unexpected(errno_text(errno));
    // Counts direct children only, without descending. Everything that is not a folder, links
    // included, adds to files and its own size to bytes.
    std::uint64_t files = 0, directories = 0, bytes = 0;
    while (const dirent* d = ::readdir(dir)) {
      const std::string_view entry = d->d_name;
      if (entry == "." || entry == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        ++directories;
      } else {
        ++files;
        bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
    ::closedir(dir);
    reply["files"] = files;
    reply["directories"] = directories;
    reply["files_bytes"] = bytes;
  }
  if (in_video_project(*path)) reply["video_project"] = true;
  return reply;
}

ToolResult list_directory(const Json& args) {
  return list_directory(args, ListOptions{});
}

}  // namespace nivora::tools::files
