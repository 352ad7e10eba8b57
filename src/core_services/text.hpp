// UTF-8 text helpers shared by the core services and the lifecycle bookkeeping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nivora::core_services {

// A decoder's description of the first fault in `bytes`, or nothing when they are valid UTF-8.
[[nodiscard]] std::optional<std::string> utf8_fault(std::string_view bytes);

// Unicode white space removed at both ends (the text must be valid UTF-8).
[[nodiscard]] std::string trim_unicode_space(std::string_view text);

// The first `limit` Unicode scalar values of valid UTF-8 text.
[[nodiscard]] std::string cut_chars(std::string_view text, std::size_t limit);

}  // namespace nivora::core_services
