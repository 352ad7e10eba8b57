// Shortest line edit scripts (linear-space Myers) and the preview's hunks with three lines of context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivora::tools {

// Lines of a text, each keeping its line end (LF, CR LF or a lone CR); an empty text has none.
[[nodiscard]] std::vector<std::string_view> split_lines_keep_ends(std::string_view text);

enum class EditKind : std::uint8_t { equal, remove, insert };
struct Edit {
  EditKind kind;
  std::uint32_t old_index;  // the old line for equal and remove
  std::uint32_t new_index;  // the new line for equal and insert
};

// A shortest edit script; in every replaced block the removals come before the insertions.
[[nodiscard]] std::vector<Edit> diff_lines(const std::vector<std::string_view>& old_lines,
                                           const std::vector<std::string_view>& new_lines);

// {kind: "text", hunks, added, removed, truncated} for two texts.
[[nodiscard]] nlohmann::json preview_diff(std::string_view old_text, std::string_view new_text);

}  // namespace nivora::tools
