// The workbook reader: xls, xlsx/xlsm, xlsb and ods files as sheet names and sparse typed cells.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/cell.hpp"

namespace nivora::tools::sheets {

// Most memory one sheet's stored cells may take in a call, of the 256 MB one call may add to the app: the rest
// stays for its texts, the reader's buffers, a grid made of the cells and the reply.
inline constexpr std::uint64_t kSheetCellBytes = 64ULL << 20;
// The same for the texts of a workbook's string table, and for those a sheet holds itself: each at most this.
inline constexpr std::uint64_t kSheetTextBytes = 40ULL << 20;

// A cell as a reader found it, before the cell model's conversion.
enum class RawKind : std::uint8_t { Number, String, Bool, DateSerial, IsoDateTime, IsoDuration, Error };

// Laid out in 24 bytes: a large sheet holds millions of these.
struct RawCell {
  std::uint32_t row = 0;     // 0-based
  std::uint32_t col = 0;     // 0-based
  std::uint32_t string = 0;  // String, IsoDateTime, IsoDuration
  RawKind kind = RawKind::Number;
  bool shared = false;     // String kinds: index into the workbook's shared strings, else into the sheet's own
  std::uint8_t error = 0;  // Error: ErrorKind
  double number = 0;       // Number, DateSerial; Bool as 0/1
};
static_assert(sizeof(RawCell) == 24);

// Most non-empty cells one sheet may hold in memory, each counted twice for the regrowth of their vector; a sheet
// with more is refused with a message.
inline constexpr std::size_t kMaxStoredCells = kSheetCellBytes / (2 * sizeof(RawCell));

struct FormulaCell {
  std::uint32_t row = 0;  // 0-based
  std::uint32_t col = 0;
  std::string text;  // without the leading "="
};

struct MergedRegion {
  std::uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;  // 0-based, inclusive
};

struct SheetData {
  std::vector<RawCell> cells;  // sorted by row, then column
  std::vector<std::string> strings;
  std::shared_ptr<const std::vector<std::string>> shared_strings;
  bool date1904 = false;
  // The used range: the smallest rectangle holding every cell of `cells`; absent for a sheet without cells.
  std::optional<MergedRegion> used;
  std::optional<std::vector<FormulaCell>> formulas;  // sorted by row, then column; absent when not read
  std::optional<std::vector<MergedRegion>> merged;   // xlsx only
  // The request's `keep`, which the reader stores by, and the extent of the cells it left out for it.
  std::optional<MergedRegion> keep = std::nullopt;
  std::optional<MergedRegion> outside;

  [[nodiscard]] const std::string& string_of(const RawCell& cell) const {
    return cell.shared && shared_strings ? (*shared_strings)[cell.string] : strings[cell.string];
  }
};

struct SheetRequest {
  bool formulas = false;
  bool merged = false;
  // Only the cells (and formulas) inside are stored; the used range still covers every cell. An area whose first
  // row lies past its last keeps none, which measures the used range alone.
  std::optional<MergedRegion> keep = std::nullopt;
};

class Workbook {
 public:
  enum class Format { Xls, Xlsx, Xlsb, Ods };
  virtual ~Workbook() = default;

  [[nodiscard]] Format format() const { return format_; }
  [[nodiscard]] const std::vector<std::string>& sheet_names() const { return sheet_names_; }
  // One sheet's cells (and, when asked, its formulas and merged regions). Formulas a format cannot give are
  // reported as an error in `formula_error` while the cells are still returned.
  [[nodiscard]] virtual std::expected<SheetData, base::Failure> read_sheet(std::size_t index, SheetRequest request) = 0;

 protected:
  Format format_ = Format::Xlsx;
  std::vector<std::string> sheet_names_;
};

// Opens by extension (case-sensitive): xls/xla, xlsx/xlsm/xlam, xlsb, ods; any other extension tries the four
// formats in that order and fails with "Cannot detect file format".
[[nodiscard]] std::expected<std::unique_ptr<Workbook>, base::Failure> open_workbook_file(
    const std::filesystem::path& path);
// The same with the user's messages: a locked file, or "Не удалось открыть книгу …".
[[nodiscard]] std::expected<std::unique_ptr<Workbook>, base::Failure> open_workbook(const std::filesystem::path& path);

[[nodiscard]] CellValue cell_from_reader(const RawCell& cell, const SheetData& sheet);

// Whether the sheet's `keep` holds a position (always, without one).
[[nodiscard]] bool keeps_cell(const SheetData& sheet, std::uint32_t row, std::uint32_t col);
// Counts a cell left out for `keep` in the used range.
void note_outside(SheetData& sheet, std::uint32_t row, std::uint32_t col);
// Where every reader puts a cell it found: stored when `keep` holds it, else only counted in the used range; the
// limit of stored cells is checked before the cells grow.
[[nodiscard]] std::expected<void, base::Failure> store_cell(SheetData& sheet, const RawCell& cell);

// Sorts the cells by position and computes the used range; a later cell at the same position replaces an earlier one.
void finish_sheet(SheetData& sheet);

// The individual readers.
[[nodiscard]] std::expected<std::unique_ptr<Workbook>, base::Failure> open_xlsx(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::unique_ptr<Workbook>, base::Failure> open_xlsb(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::unique_ptr<Workbook>, base::Failure> open_ods(const std::filesystem::path& path);
[[nodiscard]] std::expected<std::unique_ptr<Workbook>, base::Failure> open_xls(const std::filesystem::path& path);

// Whether an Excel number format (built-in id, or the code of a custom one) shows a date or a time.
[[nodiscard]] bool is_date_format(std::uint32_t id, std::string_view code);

// The binary formats (xls, xlsb): an RK number, and the kind of an error code.
[[nodiscard]] double rk_number(std::uint32_t rk);
[[nodiscard]] std::optional<ErrorKind> binary_error_kind(std::uint8_t code);

// Reader-side limits shared by the formats.
[[nodiscard]] base::Failure too_many_cells_error();
[[nodiscard]] std::string cell_outside_sheet_error(std::uint64_t row, std::uint64_t col);

}  // namespace nivora::tools::sheets
