// Markdown source files as document blocks: parsed as CommonMark with pipe tables, then mapped to
// headings (levels 1 to 3), paragraphs (bold when the whole paragraph is strong), flat bullet and
// numbered lists and tables; inline marks are dropped, their text kept.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nivora::tools::docx {

inline constexpr std::uint64_t kMarkdownSourceLimit = 2ULL * 1024 * 1024;

// The blocks of a Markdown file; its path is made absolute first. Only a regular file of at most
// 2 MiB in UTF-8 is read.
[[nodiscard]] std::expected<nlohmann::json, std::string> load_markdown_source(std::string_view path);

// The blocks of a Markdown text (an array, possibly empty).
[[nodiscard]] nlohmann::json markdown_to_blocks(std::string_view text);

}  // namespace nivora::tools::docx
