// The operations of xlsx_edit: cells and ranges, rows and columns, formatting and sheets.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/sheets/editor.hpp"

namespace nivora::tools::sheets {

using Json = nlohmann::json;

struct CellRange {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;  // 1-based, normalized
};

[[nodiscard]] std::expected<CellRange, base::Failure> parse_cell_range(std::string_view text);
[[nodiscard]] std::string format_cell_address(std::uint32_t row, std::uint32_t column);
[[nodiscard]] std::string format_cell_range(const CellRange& range);
// Every cell of a cell or range text, row by row; at most 50,000.
[[nodiscard]] std::expected<std::vector<CellRef>, base::Failure> list_range_cells(std::string_view text);
[[nodiscard]] std::expected<std::string, base::Failure> parse_argb_color(std::string_view text);
[[nodiscard]] std::expected<std::vector<std::uint32_t>, base::Failure> read_column_list(std::string_view text);
// Why a name cannot be a sheet's name (empty, too long, forbidden characters, apostrophes at the ends), or nothing.
[[nodiscard]] std::optional<std::string> sheet_name_problem(std::string_view name);

// Applies one operation object to the workbook; its message for `applied`, or its error text.
class EditSession {
 public:
  explicit EditSession(XlsxEditor& editor) : editor_(editor) {}
  [[nodiscard]] std::expected<std::string, base::Failure> apply(const Json& operation);
  // After all operations: asks for recalculation when any content or structure changed.
  void finish();

 private:
  XlsxEditor& editor_;
  bool recalculate_ = false;
};

}  // namespace nivora::tools::sheets
