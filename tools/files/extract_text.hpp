// Plain text of a file for the content filter of search_files, chosen by the file's extension.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace nivora::tools::files {

inline constexpr std::uint64_t kPlainTextLimit = 5ULL * 1024 * 1024;

// The text; nothing when the type has no text reader (yet) or a plain-text file is over 5 MiB; or
// the reader's failure text. Workbooks count as having no text until their reader is connected here.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> extract_text_for_search(
    const std::string& path, const std::string& extension);

}  // namespace nivora::tools::files
