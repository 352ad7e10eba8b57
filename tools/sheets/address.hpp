// Cell addresses in A1 notation, column letters, and formulas written with Russian function names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace nivora::tools::sheets {

inline constexpr std::uint32_t kMaxRows = 1'048'576;
inline constexpr std::uint32_t kMaxColumns = 16'384;

struct CellRef {
  std::uint32_t row = 0;     // 1-based
  std::uint32_t column = 0;  // 1-based
};

// Column number n ≥ 1 to its letters: 1 → A, 27 → AA, 16384 → XFD.
[[nodiscard]] std::string column_letters(std::uint32_t n);
// One to three ASCII letters in any case to a 0-based column index; nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> parse_column_letters(std::string_view text);
// Lenient: "$b$10" → (10, 2); no sheet limits checked.
[[nodiscard]] std::optional<CellRef> parse_cell_ref(std::string_view text);
// Strict, with a Russian explanation of what is wrong.
[[nodiscard]] std::expected<CellRef, base::Failure> parse_cell_address(std::string_view text);
// Letters of one column to its 1-based number, with a Russian explanation of what is wrong.
[[nodiscard]] std::expected<std::uint32_t, base::Failure> parse_column_letter(std::string_view text);
// A formula with Russian function names and separators to the form a workbook stores, without "=".
[[nodiscard]] std::string localize_formula_names(std::string_view formula);

// Whether the text holds a control character that XML cannot carry (any below U+0020 but tab, line
// feed and carriage return; with `any_control`, those three too). Workbooks holding one are refused
// by other programs.
[[nodiscard]] bool has_control_character(std::string_view text, bool any_control = false);
// The first such character as a message names it ("U+0007"), never the raw byte; none when there is none.
[[nodiscard]] std::optional<std::string> first_control_character(std::string_view text, bool any_control = false);

// True for characters of the Cyrillic block U+0400..U+04FF.
[[nodiscard]] inline bool is_cyrillic(char32_t c) {
  return c >= 0x0400 && c <= 0x04FF;
}

}  // namespace nivora::tools::sheets
