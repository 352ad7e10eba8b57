// Path helpers every tool uses: absolute paths from arguments, parent folders, error texts.
#include "tools/paths.hpp"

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

}  // namespace nivora::tools
