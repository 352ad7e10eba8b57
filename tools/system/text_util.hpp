// Small text helpers of the system tools: trimming and cutting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nivora::tools::system {

// White space (Unicode) trimmed at both ends.
[[nodiscard]] std::string trim(std::string_view text);
// Trailing white space (Unicode) removed.
[[nodiscard]] std::string trim_end(std::string_view text);
// The first `limit` characters followed by "…[truncated]" when the text is longer; else unchanged.
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t limit);

}  // namespace nivora::tools::system
