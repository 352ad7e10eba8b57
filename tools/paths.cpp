// Path helpers every tool uses: absolute paths from arguments, parent folders, error texts.
#include "tools/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/staged_file.hpp"
#include "base/utf8.hpp"

namespace nivora::tools {

namespace fs = std::filesystem;

std::expected<fs::path, base::Failure> absolute_path(std::string_view text) {
  fs::path path{std::string(text)};
  if (path.is_absolute()) return path;
  std::error_code ec;
  // The error_code overload turns an unreadable current folder into a returned failure instead of
  // an exception.
  const fs::path current = fs::current_path(ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  return current / path;
}

std::expected<void, base::Failure> ensure_parent_dirs(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare name such as "a.pdf" has an empty parent, and there is nothing to create for it.
  if (parent.empty()) return {};
  std::error_code ec;
  // The returned bool is ignored because false also means that the folder was already there; `ec`
  // alone tells of failure.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(base::os_error_text(ec));
  return {};
}

// Replaced bytes cannot be recovered, so the result is for display and must not be used to open
// the file.
std::string path_text(const fs::path& path) {
  return base::lossy_utf8(path.native());
}

std::expected<void, base::Failure> write_whole_file(const fs::path& path, std::string_view bytes) {
  base::StagedWrite options;
  options.new_file_mode = 0644;
  return base::write_staged_file(
      path, [&](base::StagedFile& file) { return file.write(bytes); }, options);
}

}  // namespace nivora::tools
