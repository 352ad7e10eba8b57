// The one way a file's new content reaches its name: written whole into a temporary file in the same
// folder, flushed to the disk, checked for its size, and only then renamed over the name. Whatever
// fails on the way (a full disk, a short write, an error the file system reports at the flush or the
// close), the name keeps what it had and the temporary file is gone.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/failure.hpp"

namespace nivora::base {

// The temporary file of one write, open for writing. It removes itself unless it was placed.
class StagedFile {
 public:
  // A new ".<name>.<16 hex digits>.tmp" beside `target` (created exclusively, so no link or left-over
  // file is ever written through), with `mode` exactly (the umask does not narrow it), or none: what
  // open(…, `new_mode`) gives under the umask.
  [[nodiscard]] static std::expected<StagedFile, Failure> create(const std::filesystem::path& target,
                                                                 std::optional<mode_t> mode, mode_t new_mode = 0666);
  // The same in the folder open as `dir_fd` (the file's name then is path(), relative to that folder),
  // for a writer that keeps to folders it opened one by one.
  [[nodiscard]] static std::expected<StagedFile, Failure> create_at(int dir_fd, std::string_view name,
                                                                    std::optional<mode_t> mode, mode_t new_mode = 0666);
  // A temporary file of a fixed name (a store's "<file>.tmp"): a left-over one is removed first (a link
  // there is removed, never followed), then it is created exclusively, with `new_mode` less the umask.
  [[nodiscard]] static std::expected<StagedFile, std::error_code> create_named(const std::filesystem::path& temporary,
                                                                               mode_t new_mode);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Every byte, retrying short and interrupted writes; the bytes are counted for the size check.
  [[nodiscard]] std::expected<void, Failure> write(std::string_view bytes);
  // The size the complete file has, for a writer that writes through fd() itself (by default the bytes
  // that went through write(), or, when none did, where the descriptor's offset ended).
  void expect_size(std::uint64_t bytes) { expected_ = bytes; }

  // Flushes the content to the disk, checks the size and closes the descriptor, each step checked.
  [[nodiscard]] std::expected<void, Failure> finish();
  // After finish(): renames the file over `name` in its folder (create_at) or over the path `name`.
  [[nodiscard]] std::expected<void, Failure> place_at(std::string_view name);
  // After finish(): the file is someone else's to place (renamed away or removed by them).
  void release() { path_.clear(); }
  // The system's error of the step that failed last (EIO for a file that came out short).
  [[nodiscard]] std::error_code last_error() const { return {error_, std::system_category()}; }

 private:
  StagedFile(std::filesystem::path path, int fd, int dir_fd) : path_(std::move(path)), fd_(fd), dir_fd_(dir_fd) {}
  [[nodiscard]] static std::expected<StagedFile, Failure> make(int dir_fd, const std::filesystem::path& folder,
                                                               std::string_view name, std::optional<mode_t> mode,
                                                               mode_t new_mode);
  void drop();

  std::filesystem::path path_;
  int fd_ = -1;
  int dir_fd_;  // AT_FDCWD, or the folder of create_at (the caller's descriptor, not owned)
  int error_ = 0;
  std::uint64_t written_ = 0;
  std::optional<std::uint64_t> expected_;
};

// Writes the whole content into the staged file (every write checked; the writer may hand fd() to a
// library, duplicated when that library closes what it is given).
using StagedContent = std::function<std::expected<void, Failure>(StagedFile& file)>;
// Puts the finished staged file (`staged`) at its place; by default a rename over the target.
using StagedPlacement = std::function<std::expected<void, Failure>(const std::filesystem::path& staged)>;

struct StagedWrite {
  // The mode of the new file; none: the replaced file's mode, or for a new one `new_file_mode` less the umask.
  std::optional<mode_t> mode;
  mode_t new_file_mode = 0666;
  // Called with the finished file instead of the plain rename (the tools' backup store puts the old
  // file aside first). When it fails, whatever is still at the staged path is removed.
  StagedPlacement place;
};

// The staged route for one file: create, write, finish, place; the first error, and then the target
// is as it was and the temporary file is gone. The folder is flushed after the rename.
[[nodiscard]] std::expected<void, Failure> write_staged_file(const std::filesystem::path& target,
                                                             const StagedContent& write,
                                                             const StagedWrite& options = {});

// Copies the regular file open as `source_fd` (`source`: its fstat) into the staged file, from its
// start; the staged file is then expected to hold as many bytes as the source had when it was looked at.
[[nodiscard]] std::expected<void, Failure> copy_into_staged(int source_fd, const struct stat& source, StagedFile& file);
// A regular file (through links) copied to `to` on the staged route; a new file gets the source's
// permission bits less the umask.
[[nodiscard]] std::expected<void, Failure> copy_file_staged(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

}  // namespace nivora::base
