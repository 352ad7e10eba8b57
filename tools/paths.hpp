// Path helpers every tool uses: absolute paths from arguments, parent folders, error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/failure.hpp"

namespace nivora::tools {

// An absolute path unchanged; anything else joined to the current folder. Neither "." nor ".." is
// resolved and existence is not checked. Fails only when the current folder cannot be read.
[[nodiscard]] std::expected<std::filesystem::path, base::Failure> absolute_path(std::string_view text);

// Creates the parent folder of `path` with every missing folder above it; nothing without a parent.
[[nodiscard]] std::expected<void, base::Failure> ensure_parent_dirs(const std::filesystem::path& path);

// Puts `bytes` at `path` on the staged route (base/staged_file.hpp): a failed write leaves the file
// there as it was. A new file gets mode 0644, a replaced one keeps its mode; a link at the name is
// replaced, never written through. The system's error text on failure.
[[nodiscard]] std::expected<void, base::Failure> write_whole_file(const std::filesystem::path& path,
                                                                  std::string_view bytes);

// The path as UTF-8 text for replies and messages (invalid sequences replaced).
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

}  // namespace nivora::tools
