// Whole-file reads and replace-by-rename writes for the small settings files.
#include "src/core_services/settings_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace nivora::core_services {

namespace fs = std::filesystem;

std::string os_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// An empty file yields an empty string, not nullopt: copying zero characters marks only `out` as
// failed, and only `in` is checked.
std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

std::expected<void, std::string> write_settings_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The result is not examined here; if the folder is still missing, the open below fails and
  // reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  fs::path temporary = path;
  temporary += ".tmp";
  // The temporary file sits beside the target so that the rename stays on one file system. A
  // leftover one is truncated, and a new one is accessible to its owner only.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error_text(std::error_code(errno, std::system_category())));
  std::size_t written = 0;
  // A write may take only part of the data: if 4 of 10 bytes went out, the next round continues at
  // byte 4.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because `close` may overwrite errno.
      const std::error_code error(errno, std::system_category());
      ::close(fd);
      fs::remove(temporary, ec);
      return std::unexpected(os_error_text(error));
    }
    written += static_cast<std::size_t>(n);
  }
  // Closing can report a delayed write error, so it is checked before the rename, while the old
  // file is still in place.
  if (::close(fd) != 0) {
    const std::error_code error(errno, std::system_category());
    fs::remove(temporary, ec);
    return std::unexpected(os_error_text(error));
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    // The text is built before the clean-up, which reuses `ec`.
    const std::string text = os_error_text(ec);
    fs::remove(temporary, ec);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace nivora::core_services
