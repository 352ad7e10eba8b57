// write_staged: a uniquely named file in the target's folder, written and flushed through one
// descriptor, then renamed over the target by write_insured after the backup copy.
#include "tools/staged_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/files.hpp"
#include "tools/backup.hpp"
#include "tools/paths.hpp"

namespace nivora::tools {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error) {
  return base::os_error_text(std::error_code(error, std::generic_category()));
}

struct Staged {
  fs::path path;
  int fd = -1;
};

// The staged file is created with the mode it will keep (the replaced file's, else what a new file
// gets), so the new content is never readable by more users than the old one was.
std::expected<Staged, std::string> create_staged(const fs::path& target) {
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t mode = replacing ? old.st_mode & 07777 : 0666;
  std::random_device random;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    const fs::path staged = folder / ("." + target.filename().string() + "." + suffix + ".tmp");
    const int fd = ::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(errno));
    }
    // The umask may have narrowed the replaced file's mode (or the open dropped its set-id bits): it is
    // given back exactly before any content is written.
    if (replacing) (void)::fchmod(fd, mode);
    return Staged{staged, fd};
  }
  return std::unexpected(os_error(EEXIST));
}

// Flushes and closes the descriptor the content went through: a write error the file system only
// reports at the flush or the close (a full disk, a lost network share) fails the write.
std::expected<void, std::string> flush_and_close(int fd) {
  int error = ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error != 0) return std::unexpected(os_error(error));
  return {};
}

}  // namespace

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (const int code = base::write_all(fd, bytes); code != 0) return std::unexpected(os_error(code));
  return {};
}

std::expected<std::optional<std::string>, StagedFailure> write_staged(const fs::path& link_or_target,
                                                                      std::string_view operation,
                                                                      const StagedWriter& write) {
  const fs::path target = follow_links(link_or_target);
  auto created = create_staged(target);
  if (!created) return std::unexpected(StagedFailure{created.error(), false});
  const fs::path& staged = created->path;
  const auto drop = [&] {
    std::error_code ignored;
    fs::remove(staged, ignored);
  };
  auto written = write(created->fd);
  auto closed = flush_and_close(created->fd);
  if (written && !closed) written = std::unexpected(closed.error());
  if (!written) {
    drop();
    return std::unexpected(StagedFailure{written.error(), false});
  }
  bool replacing = false;
  auto result = write_insured(target, operation, [&](const fs::path& path) -> std::expected<void, std::string> {
    replacing = true;
    return replace_with_staged(staged, path);
  });
  if (!result) {
    drop();
    return std::unexpected(StagedFailure{result.error(), !replacing});
  }
  return *result;
}

}  // namespace nivora::tools
