// Unicode helpers for names and queries: code points, letters and digits, white space, lower case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nivora::conversations {

// Decodes UTF-8; an invalid sequence becomes U+FFFD.
[[nodiscard]] std::u32string utf8_to_u32(std::string_view text);
[[nodiscard]] std::string u32_to_utf8(std::u32string_view text);

[[nodiscard]] bool is_letter_or_digit(char32_t c);
[[nodiscard]] bool is_unicode_space(char32_t c);
// White space trimmed at both ends.
[[nodiscard]] std::string trim_unicode(std::string_view text);
// The pieces between runs of white space, empty ones dropped.
[[nodiscard]] std::vector<std::string> split_unicode_whitespace(std::string_view text);
// Every character lower-cased (simple case mapping).
[[nodiscard]] std::string lower_case(std::string_view text);

}  // namespace nivora::conversations
