// Path helpers every tool uses: absolute paths from arguments, parent folders, error texts.
#include "tools/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/text.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> absolute_path(std::string_view text) {
  fs::path path{std::string(text)};
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return current / path;
}

std::expected<void, std::string> ensure_parent_dirs(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_error_text(ec));
  return {};
}

std::string io_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return error.message() + " (os error " + std::to_string(error.value()) + ")";
  }
  return error.message();
}

std::string path_text(const fs::path& path) { return lossy_utf8(path.native()); }

std::expected<void, std::string> write_whole_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace nivora::tools
