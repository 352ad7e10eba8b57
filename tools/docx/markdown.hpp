// Markdown source files as document blocks, read line by line: headings (levels 1 to 3), paragraphs
// (bold when the whole paragraph is one bold span), flat bullet and numbered lists and pipe tables.
// The marks "**", "__" and backticks are dropped; everything else is kept as written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace nivora::tools::docx {

inline constexpr std::uint64_t kMarkdownSourceLimit = 2ULL * 1024 * 1024;

// The blocks of a Markdown file; its path is made absolute first. Only a regular file of at most
// 2 MiB in UTF-8 is read.
[[nodiscard]] std::expected<nlohmann::json, base::Failure> load_markdown_source(std::string_view path);

// The blocks of a Markdown text (an array, possibly empty).
[[nodiscard]] nlohmann::json markdown_to_blocks(std::string_view text);

// The text without any "**", then without any "__", then without any backtick.
[[nodiscard]] std::string strip_inline_marks(std::string_view text);

}  // namespace nivora::tools::docx
