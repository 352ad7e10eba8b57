// Saving through a temporary file beside the target and one rename, after the backup.
#include "tools/sheets/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/backup.hpp"
#include "tools/files/common.hpp"

namespace nivora::tools::sheets {

namespace fs = std::filesystem;

std::expected<std::optional<std::string>, SaveError> save_replacing(const fs::path& target,
                                                                   std::string_view operation,
                                                                   std::string_view bytes) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".nivora-XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(SaveError{files::errno_text(errno)});
  const fs::path temp(pattern);
  auto fail = [&](std::string message, bool refused = false) -> std::expected<std::optional<std::string>, SaveError> {
    ::unlink(temp.c_str());
    return std::unexpected(SaveError{std::move(message), refused});
  };
  struct stat old {};
  const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(files::errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  if (::fsync(fd) != 0 || ::close(fd) != 0) return fail(files::errno_text(errno));
  bool insured = false;
  auto saved = write_insured(target, operation, [&](const fs::path& path) -> std::expected<void, std::string> {
    insured = true;
    if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(files::errno_text(errno));
    return {};
  });
  if (!saved) return fail(saved.error(), !insured);
  return *saved;
}

}  // namespace nivora::tools::sheets
