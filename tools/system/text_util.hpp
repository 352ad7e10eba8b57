// Small text helpers of the system tools: Unicode words, lower case, cutting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nivora::tools::system {

// The pieces between runs of Unicode white space; empty pieces are dropped.
[[nodiscard]] std::vector<std::string> split_unicode_words(std::string_view text);
// Full Unicode lower case.
[[nodiscard]] std::string lower(std::string_view text);
// ASCII letters lower-cased, everything else unchanged.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// White space (Unicode) trimmed at both ends.
[[nodiscard]] std::string trim(std::string_view text);
// Trailing white space (Unicode) removed.
[[nodiscard]] std::string trim_end(std::string_view text);
// Number of Unicode scalar values.
[[nodiscard]] std::size_t char_count(std::string_view text);
// The first `limit` characters (all of a shorter text).
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t limit);
// The first `limit` characters followed by "…[truncated]" when the text is longer; else unchanged.
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t limit);

}  // namespace nivora::tools::system
