// The staged write: a temporary file beside the target, flushed and checked before its rename.
#include "base/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#include "base/files.hpp"

namespace nivora::base {
namespace {

namespace fs = std::filesystem;

// A failed call on the staged file or its folder: the kind its errno gives, else a write failure.
Failure write_error(int error) {
  return or_kind(os_error_text(std::error_code(error, std::generic_category())), FailureKind::write);
}
Failure read_error(int error) {
  return or_kind(os_error_text(std::error_code(error, std::generic_category())), FailureKind::read);
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<StagedFile, Failure> StagedFile::create_at(int dir_fd, std::string_view name, std::optional<mode_t> mode,
                                                         mode_t new_mode) {
  return make(dir_fd, fs::path(), name, mode, new_mode);
}

std::expected<StagedFile, Failure> StagedFile::create(const fs::path& target, std::optional<mode_t> mode,
                                                      mode_t new_mode) {
  return make(AT_FDCWD, target.has_parent_path() ? target.parent_path() : fs::path("."), target.filename().native(),
              mode, new_mode);
}

std::expected<StagedFile, std::error_code> StagedFile::create_named(const fs::path& temporary, mode_t new_mode) {
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_mode);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return StagedFile(temporary, fd, AT_FDCWD);
}

std::expected<StagedFile, Failure> StagedFile::make(int dir_fd, const fs::path& folder, std::string_view name,
                                                    std::optional<mode_t> mode, mode_t new_mode) {
  // The name stays within the 255 bytes of a file name: a long one keeps its start, cut between characters.
  constexpr std::size_t kRoom = 255 - std::string_view(".").size() - std::string_view(".0123456789abcdef.tmp").size();
  if (name.size() > kRoom) {
    std::size_t cut = kRoom;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    fs::path staged = folder / ("." + std::string(name) + "." + suffix + ".tmp");
    const int fd = ::openat(dir_fd, staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            mode ? *mode & 0777 : new_mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(write_error(errno));
    }
    // The umask may have narrowed the mode asked for (and the open drops set-id bits): it is given back
    // exactly before any content is written.
    if (mode) (void)::fchmod(fd, *mode & 07777);
    return StagedFile(std::move(staged), fd, dir_fd);
  }
  // Sixteen names taken in a row: no room for a new one here, not a file the caller named.
  return std::unexpected(Failure(os_error_text(std::error_code(EEXIST, std::generic_category())), FailureKind::write));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      dir_fd_(other.dir_fd_),
      error_(other.error_),
      written_(other.written_),
      expected_(other.expected_) {
  other.path_.clear();
  other.fd_ = -1;
}

StagedFile::~StagedFile() {
  drop();
}

void StagedFile::drop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlinkat(dir_fd_, path_.c_str(), 0);
  path_.clear();
}

std::expected<void, Failure> StagedFile::place_at(std::string_view name) {
  if (::renameat(dir_fd_, path_.c_str(), dir_fd_, std::string(name).c_str()) != 0) {
    error_ = errno;
    return std::unexpected(write_error(error_));
  }
  path_.clear();
  return {};
}

std::expected<void, Failure> StagedFile::write(std::string_view bytes) {
  if (const int error = write_all(fd_, bytes); error != 0) {
    error_ = error;
    return std::unexpected(write_error(error));
  }
  written_ += bytes.size();
  return {};
}

std::expected<void, Failure> StagedFile::finish() {
  // A file system without flushes (EINVAL; EROFS for some special ones) has nothing more to write out.
  int error = ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
  std::optional<std::uint64_t> wanted = expected_;
  if (!wanted && written_ != 0) wanted = written_;
  if (!wanted) {
    const off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at >= 0) wanted = static_cast<std::uint64_t>(at);
  }
  struct stat info {};
  if (error == 0 && ::fstat(fd_, &info) != 0) error = errno;
  const int fd = fd_;
  fd_ = -1;
  // A write error the file system only reports at the close (a lost network share) fails the write too.
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) {
    error_ = error;
    return std::unexpected(write_error(error));
  }
  if (wanted && static_cast<std::uint64_t>(info.st_size) != *wanted) {
    error_ = EIO;
    return std::unexpected(
        Failure("Файл записан не целиком: " + std::to_string(info.st_size) + " байт из " + std::to_string(*wanted),
                FailureKind::write));
  }
  return {};
}

std::expected<void, Failure> write_staged_file(const fs::path& target, const StagedContent& write,
                                               const StagedWrite& options) {
  std::optional<mode_t> mode = options.mode;
  if (struct stat old{}; !mode && ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  }
  auto file = StagedFile::create(target, mode, options.new_file_mode);
  if (!file) return std::unexpected(file.error());
  if (auto written = write(*file); !written) return written;
  if (auto finished = file->finish(); !finished) return finished;
  const fs::path staged = file->path();
  if (options.place) {
    auto placed = options.place(staged);
    // Whatever the placement left at the staged name goes with the file object.
    if (!placed) return placed;
  } else if (auto renamed = file->place_at(target.native()); !renamed) {
    return renamed;
  }
  struct stat left {};
  if (::lstat(staged.c_str(), &left) != 0) file->release();
  sync_folder(target.has_parent_path() ? target.parent_path() : fs::path());
  return {};
}

std::expected<void, Failure> copy_into_staged(int source_fd, const struct stat& source, StagedFile& file) {
  std::uint64_t left = static_cast<std::uint64_t>(source.st_size);
  off_t from = 0;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(source_fd, &from, file.fd(), nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) && from == 0) break;
    if (n < 0) return std::unexpected(write_error(errno));
    if (n == 0) break;  // the source shrank meanwhile; the size check tells
    left -= static_cast<std::uint64_t>(n);
  }
  // Where the kernel cannot copy between these two files, plain reads and writes do.
  std::string buffer(std::size_t{1} << 17, '\0');
  while (left > 0) {
    const ssize_t n = ::pread(source_fd, buffer.data(), buffer.size(), from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(read_error(errno));
    if (n == 0) break;
    if (auto written = file.write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
      return written;
    from += n;
    left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(n));
  }
  file.expect_size(static_cast<std::uint64_t>(source.st_size));
  return {};
}

std::expected<void, Failure> copy_file_staged(const fs::path& from, const fs::path& to) {
  auto opened = open_regular_file(from);
  if (!opened) return std::unexpected(or_kind(os_error_text(opened.error()), FailureKind::read));
  const int fd = *opened;
  struct stat source {};
  if (::fstat(fd, &source) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(read_error(error));
  }
  StagedWrite options;
  options.new_file_mode = source.st_mode & 0777;
  auto copied = write_staged_file(
      to, [&](StagedFile& file) { return copy_into_staged(fd, source, file); }, options);
  ::close(fd);
  return copied;
}

}  // namespace nivora::base
