// Sheets as grids and tables: loading a sheet or a CSV file, the header row, unique column names, column references.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"
#include "tools/sheets/cell.hpp"
#include "tools/sheets/workbook.hpp"

namespace nivora::tools::sheets {

using Row = std::vector<CellValue>;

// Most memory a grid (the used range, empty cells included, with the heap of its long texts) may take: with the
// reader's cells and texts beside it (kSheetCellBytes and twice kSheetTextBytes at most) and an index of its rows,
// one call stays within the 256 MB it may add to the app. A larger sheet is refused as a table; read_xlsx still
// reads it by ranges.
inline constexpr std::uint64_t kGridBytes = 96ULL << 20;
// Most cells of a used range that its cells fill less than an eighth of.
inline constexpr std::uint64_t kMaxSparseGridCells = 4'000'000;

// What a grid of `height` rows of `width` cells takes before the heap of its texts: every cell, and per row its
// vector, its allocation and its entry in an index of rows (duplicates, groups).
[[nodiscard]] constexpr std::uint64_t grid_bytes(std::uint64_t height, std::uint64_t width) {
  return height * width * sizeof(CellValue) + height * (sizeof(Row) + 16 + 48);
}
// The heap a text takes in a cell: none while it fits in the string itself.
[[nodiscard]] constexpr std::uint64_t text_heap_bytes(std::size_t length) {
  return length < sizeof(std::string) / 2 ? 0 : length + 1 + 16;
}

struct SheetGrid {
  std::string name;
  std::vector<Row> rows;
  std::uint32_t origin_row = 0;  // 0-based
  std::uint32_t origin_col = 0;
};

struct SheetTable {
  std::string sheet;
  std::vector<std::string> headers;
  std::vector<Row> rows;
  std::uint64_t header_row = 1;  // 1-based sheet row
  std::uint64_t first_data_row = 2;
  std::uint32_t origin_col = 0;
};

// True for a path whose extension, lower-cased, is csv or tsv.
[[nodiscard]] bool is_delimited_path(const std::filesystem::path& path);

[[nodiscard]] std::expected<std::size_t, base::Failure> choose_sheet(const std::vector<std::string>& names,
                                                                     const std::optional<std::string>& sheet);
// The sheet's used range as rows of equal width (or a CSV file's records as text rows).
[[nodiscard]] std::expected<SheetGrid, base::Failure> load_sheet_grid(const std::filesystem::path& path,
                                                                      const std::optional<std::string>& sheet);
// A grid from a sheet the reader returned.
[[nodiscard]] std::expected<SheetGrid, base::Failure> grid_from_sheet(std::string name, const SheetData& data);
[[nodiscard]] std::expected<SheetTable, base::Failure> load_table(SheetGrid grid,
                                                                  std::optional<std::uint64_t> header_row);

[[nodiscard]] std::string normalize_header(std::string_view text);
// Unique names for header texts: the n-th repeat of a name (letters' case ignored) gets " (n)", bumped further
// while that name is taken.
[[nodiscard]] std::vector<std::string> unique_headers(std::vector<std::string> names);

[[nodiscard]] std::expected<std::size_t, base::Failure> resolve_column(const SheetTable& table,
                                                                       const nlohmann::json* ref);
[[nodiscard]] std::expected<std::vector<std::size_t>, base::Failure> resolve_columns(const SheetTable& table,
                                                                                     const nlohmann::json& refs);

}  // namespace nivora::tools::sheets
