// Saving a produced file: written beside the target, the old file insured, then renamed over it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::tools::sheets {

// Writes `bytes` to a temporary file in the target's folder, then insures the target (backup store) and renames
// the temporary file over it. Any failure before the rename leaves the target's bytes and times as they were.
// Returns the backup id (none when the target did not exist). The target's permission bits are kept.
struct SaveError {
  std::string text;
  bool refused_by_backup = false;  // the backup store's own text (insure_file), to be passed on unchanged
};
[[nodiscard]] std::expected<std::optional<std::string>, SaveError> save_replacing(const std::filesystem::path& target,
                                                                                  std::string_view operation,
                                                                                  std::string_view bytes);

}  // namespace nivora::tools::sheets
