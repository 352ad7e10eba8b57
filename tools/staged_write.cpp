// write_staged: a uniquely named file in the target's folder, flushed, then renamed over the target
// by write_insured after the backup copy.
#include "tools/staged_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "tools/backup.hpp"
#include "tools/paths.hpp"

namespace nivora::tools {
namespace {

namespace fs = std::filesystem;

std::string os_error(int error) { return io_error_text(std::error_code(error, std::generic_category())); }

std::expected<fs::path, std::string> create_staged(const fs::path& target) {
  std::random_device random;
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    const fs::path staged = folder / ("." + target.filename().string() + "." + suffix + ".tmp");
    const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(os_error(errno));
    }
    ::close(fd);
    return staged;
  }
  return std::unexpected(os_error(EEXIST));
}

std::expected<void, std::string> flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0 && error != EINVAL && error != EROFS) return std::unexpected(os_error(error));
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, StagedFailure> write_staged(const fs::path& target,
                                                                      std::string_view operation,
                                                                      const StagedWriter& write) {
  auto staged = create_staged(target);
  if (!staged) return std::unexpected(StagedFailure{staged.error(), false});
  const auto drop = [&] {
    std::error_code ignored;
    fs::remove(*staged, ignored);
  };
  auto written = write(*staged);
  if (written) written = flush_file(*staged);
  if (!written) {
    drop();
    return std::unexpected(StagedFailure{written.error(), false});
  }
  // The new file keeps the permissions of the one it replaces.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) (void)::chmod(staged->c_str(), old.st_mode & 07777);
  bool replacing = false;
  auto result = write_insured(target, operation, [&](const fs::path& path) -> std::expected<void, std::string> {
    replacing = true;
    std::error_code ec;
    fs::rename(*staged, path, ec);
    if (ec) return std::unexpected(io_error_text(ec));
    return {};
  });
  if (!result) {
    drop();
    return std::unexpected(StagedFailure{result.error(), !replacing});
  }
  return *result;
}

}  // namespace nivora::tools
