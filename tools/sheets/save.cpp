// Saving through a temporary file beside the target and one rename, after the backup.
#include "tools/sheets/save.hpp"

#include "tools/staged_write.hpp"

namespace nivora::tools::sheets {

std::expected<std::optional<std::string>, SaveError> save_replacing(const std::filesystem::path& target,
                                                                    std::string_view operation,
                                                                    std::string_view bytes) {
  auto saved = write_staged(target, operation, [&](int fd) { return write_all(fd, bytes); });
  if (!saved) return std::unexpected(SaveError{std::move(saved.error().text), saved.error().backup});
  return *saved;
}

}  // namespace nivora::tools::sheets
