// Whole-file reads and durable writes over the POSIX calls.
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/staged_file.hpp"

namespace nivora::base {
namespace {

namespace fs = std::filesystem;

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::error_code not_regular(mode_t mode) {
  return std::make_error_code(S_ISDIR(mode) ? std::errc::is_a_directory : std::errc::invalid_argument);
}

// Reads the rest of an open regular file and closes it; one byte more than the size seen is asked for,
// so that a file that grew is read on. A read that comes short of the buffer with the whole size in is
// the file's end: a small file costs one read, not a second one that finds nothing.
std::expected<std::string, std::error_code> read_and_close(int fd, std::size_t size_seen) {
  std::string bytes(size_seen + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::error_code error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used < bytes.size() && used >= size_seen) break;
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

// Flushes a folder's entries (a rename in it); file systems that cannot do so are left as they are.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Failure os_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return {error.message() + " (os error " + std::to_string(error.value()) + ")", failure_kind_for(error)};
  }
  return error.message();
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<int, std::error_code> open_regular_file(const fs::path& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(not_regular(info.st_mode));
  // Not blocking, in case the name now stands for something else; checked again on the open file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code refused;
  if (::fstat(fd, &info) != 0) {
    refused = last_error();
  } else if (!S_ISREG(info.st_mode)) {
    refused = not_regular(info.st_mode);
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  (void)::fcntl(fd, F_SETFL, O_RDONLY);  // blocking reads from here on
  return fd;
}

std::expected<OpenedFile, std::error_code> open_file_at(int dir_fd, const char* name, bool follow_last_link) {
  // Not blocking, whatever now stands under the name; a regular file's reads never wait on O_NONBLOCK,
  // so no fcntl is spent on turning it off.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_last_link ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::unexpected(last_error());
  OpenedFile file;
  file.fd = fd;
  std::error_code refused;
  if (::fstat(fd, &file.info) != 0) {
    refused = last_error();
  } else if (!S_ISREG(file.info.st_mode)) {
    refused = not_regular(file.info.st_mode);
  }
  if (refused) {
    ::close(fd);
    return std::unexpected(refused);
  }
  file.size = file.info.st_size > 0 ? static_cast<std::uint64_t>(file.info.st_size) : 0;
  return file;
}

std::expected<std::string, std::error_code> read_opened_file(const OpenedFile& file) {
  return read_and_close(file.fd, static_cast<std::size_t>(file.size));
}

std::expected<std::string, std::error_code> read_whole_file(const fs::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return std::unexpected(fd.error());
  struct ::stat info {};
  const std::size_t size = ::fstat(*fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
  return read_and_close(*fd, size);
}

std::error_code create_folders(const fs::path& folder, mode_t mode) {
  if (folder.empty()) return {};
  struct ::stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return last_error();
  const fs::path parent = folder.parent_path();
  if (parent != folder) {
    if (auto error = create_folders(parent, mode)) return error;
  }
  if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return last_error();
  // Made by someone else meanwhile, perhaps as something else.
  if (::stat(folder.c_str(), &info) != 0) return last_error();
  return S_ISDIR(info.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
}

std::expected<void, std::error_code> write_file_durably(const fs::path& target, std::string_view bytes,
                                                        const DurableWrite& options) {
  const fs::path folder = target.parent_path();
  if (auto error = create_folders(folder, options.folder_mode)) return std::unexpected(error);
  fs::path temporary = options.temporary;
  if (temporary.empty()) temporary = fs::path(target.native() + ".tmp");
  // The staged route with a temporary of a fixed name: a store's left-over from a crash is replaced by
  // the next write instead of piling up. The rename never publishes a file the disk lacks.
  auto file = StagedFile::create_named(temporary, options.mode);
  if (!file) return std::unexpected(file.error());
  if (!file->write(bytes) || !file->finish() || !file->place_at(target.native())) {
    return std::unexpected(file->last_error());
  }
  sync_folder(folder);
  return {};
}

}  // namespace nivora::base
