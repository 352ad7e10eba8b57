// Pieces of extract_archive shared by the in-process readers and the external unpackers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/files/file_tools.hpp"

struct archive;

namespace nivora::tools::files {

// What one extraction reports: files written and the overwritten files with their backup ids.
struct ExtractTally {
  std::string destination;
  std::uint64_t files_written = 0;
  std::uint64_t replaced_total = 0;
  nlohmann::json replaced = nlohmann::json::array();
  // Entries that are links or devices, never created; the reply names them when there are any.
  std::vector<std::string> skipped;
  std::uint64_t skipped_total = 0;

  void note_backup(const std::filesystem::path& target, const std::optional<std::string>& backup_id);
  void note_skipped(const std::string& name);
  [[nodiscard]] nlohmann::json reply() const;
};

// A folder descriptor, closed when it goes.
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DirFd& operator=(DirFd&& other) noexcept;
  ~DirFd();
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `parts` below the open folder `root`, creating missing folders, and refuses to pass through a
// symbolic link or anything but a folder, so that nothing planted in the destination leads outside it.
struct ConfineError {
  bool unsafe = false;  // a link or a non-folder on the way
  std::string text;     // the operating system's error text otherwise
};
[[nodiscard]] std::expected<DirFd, ConfineError> open_confined_dir(int root, const std::vector<std::string>& parts);

// True when `name` in the open folder is a symbolic link (an entry must never write through one).
[[nodiscard]] bool is_link_at(int dir, const std::string& name);

// ".nivora-extract-<uuid v4>" created inside the destination.
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> make_staging_folder(
    const std::filesystem::path& destination);

// Moves every regular file of the staging folder into the destination (backing up what it replaces),
// then removes the staging folder whatever happened.
[[nodiscard]] ToolResult move_staged_files(const std::filesystem::path& staging,
                                           const std::filesystem::path& destination, ExtractTally& tally);

// Unpacks every entry of an opened libarchive reader below the folder `root`: names confined (no
// absolute path, drive or ".." part, no link on the way), folders and regular files only, within the
// entry and size limits of `options`. A reader failure is reported after `failure_prefix`.
struct UnpackRules {
  std::string_view failure_prefix;
  bool keep_execute_bits = false;               // executable entries stay executable (modes 0777/0666 before the umask)
  std::vector<std::string>* skipped = nullptr;  // gets the names of the links and devices left out
};
[[nodiscard]] std::expected<void, base::Failure> unpack_archive_entries(archive* reader, int root,
                                                                        const ExtractOptions& options,
                                                                        const UnpackRules& rules);

[[nodiscard]] std::string entry_limit_message(std::uint64_t limit, std::optional<std::uint64_t> count);
[[nodiscard]] std::string size_limit_message(std::uint64_t limit, std::optional<std::string> destination);

// RAR through an installed unpacker program.
[[nodiscard]] std::expected<Json, ToolError> find_unpacker(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination,
                                                           const ExtractOptions& options);
// The first of `names` found as a regular file in an absolute folder of PATH (folder order first).
[[nodiscard]] std::optional<std::filesystem::path> find_on_path(const std::vector<std::string>& names);

}  // namespace nivora::tools::files
