// UTF-8 checks and lossy conversion shared by the tool runtime.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::tools {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(std::string_view text);
// The number of characters of well-formed UTF-8 (as above), none for anything else: one pass for both.
[[nodiscard]] std::optional<std::size_t> utf8_length(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace nivora::tools
