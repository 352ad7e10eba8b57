// Choosing the reader by extension, the user's open messages, and the reader-to-model cell conversion.
#include "tools/sheets/workbook.hpp"

#include <algorithm>
#include <cstring>

#include "tools/paths.hpp"

namespace nivora::tools::sheets {

// Picks a format reader for a path and gives the readers their shared steps for building a sheet.
// A reader hands the cells it finds to store_cell, which keeps those inside the requested area and
// merely widens the `outside` rectangle for the rest. After the last cell finish_sheet has to run:
// it sorts, drops duplicates and derives the used range from both sets. Stored cells then become
// model values through cell_from_reader, which needs the same SheetData because texts are held
// there by index.
base::Failure too_many_cells_error() {
  return base::too_large(
      "лист слишком велик для одного вызова: больше " + std::to_string(kMaxStoredCells) +
      " непустых ячеек не помещаются в память одного чтения. Читайте его по частям: read_xlsx с range или "
      "limit/offset");
}

std::string cell_outside_sheet_error(std::uint64_t row, std::uint64_t col) {
  return "ячейка за пределами листа Excel (строка " + std::to_string(row + 1) + ", колонка " + std::to_string(col + 1) +
         ")";
}

// Bit 1 picks the integer form and bit 0 asks for a division by 100: 49383 is 12345 * 4 + 3, so it
// shifts down to 12345 and comes back as 123.45. The shift is done on a signed value so that
// negative numbers keep their sign.
double rk_number(std::uint32_t rk) {
  double v;
  if ((rk & 2) != 0) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    // The upper 30 bits are the top of a double whose other bits are zero. The two flag bits are
    // masked off first; 0x3FF00000 gives 1.0.
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&v, &bits, 8);
  }
  return (rk & 1) != 0 ? v / 100 : v;
}

std::optional<ErrorKind> binary_error_kind(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return ErrorKind::Null;
    case 0x07:
      return ErrorKind::Div0;
    case 0x0F:
      return ErrorKind::Value;
    case 0x17:
      return ErrorKind::Ref;
    case 0x1D:
      return ErrorKind::Name;
    case 0x24:
      return ErrorKind::Num;
    case 0x2A:
      return ErrorKind::NA;
    case 0x2B:
      return ErrorKind::GettingData;
    default:
      return std::nullopt;
  }
}

// A listed extension commits to its reader and returns that reader's error. Probing is for the
// rest, including "XLSX" in capitals and a name without a dot.
std::expected<std::unique_ptr<Workbook>, base::Failure> open_workbook_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext == "xls" || ext == "xla") return open_xls(path);
  if (ext == "xlsx" || ext == "xlsm" || ext == "xlam") return open_xlsx(path);
  if (ext == "xlsb") return open_xlsb(path);
  if (ext == "ods") return open_ods(path);
  if (auto wb = open_xls(path)) return wb;
  if (auto wb = open_xlsx(path)) return wb;
  if (auto wb = open_xlsb(path)) return wb;
  if (auto wb = open_ods(path)) return wb;
  return std::unexpected(base::parse_failure("Cannot detect file format"));
}

std::expected<std::unique_ptr<Workbook>, base::Failure> open_workbook(const std::filesystem::path& path) {
  auto wb = open_workbook_file(path);
  if (wb) return wb;
  const base::Failure& error = wb.error();
  // Another program's hold, or (where the system says so for it) a refused access: the message says busy.
  if (error.kind() == base::FailureKind::locked || error.kind() == base::FailureKind::access_denied)
    return std::unexpected(
        base::Failure("Файл занят другой программой (скорее всего открыт в Excel): " + path_text(path), error.kind()));
  return std::unexpected("Не удалось открыть книгу " + path_text(path) + ": " + error);
}

CellValue cell_from_reader(const RawCell& cell, const SheetData& sheet) {
  switch (cell.kind) {
    case RawKind::Number:
      return cell.number;
    case RawKind::Bool:
      return cell.number != 0;
    case RawKind::String:
      return text_cell(sheet.string_of(cell));
    case RawKind::DateSerial: {
      // A serial that gives no date stays a plain number, so the value is not lost.
      if (auto dt = serial_to_datetime(cell.number, sheet.date1904)) return *dt;
      return cell.number;
    }
    case RawKind::IsoDateTime: {
      const std::string& text = sheet.string_of(cell);
      if (auto dt = parse_iso_datetime(text)) return *dt;
      return text_cell(text);
    }
    case RawKind::IsoDuration:
      return text_cell(sheet.string_of(cell));
    case RawKind::Error:
      // cell.error holds an ErrorKind value, not the file's own error code.
      return CellError{static_cast<ErrorKind>(cell.error)};
  }
  return std::monostate{};
}

bool keeps_cell(const SheetData& sheet, std::uint32_t row, std::uint32_t col) {
  if (!sheet.keep) return true;
  const auto& k = *sheet.keep;
  return row >= k.first_row && row <= k.last_row && col >= k.first_col && col <= k.last_col;
}

void note_outside(SheetData& sheet, std::uint32_t row, std::uint32_t col) {
  // The first cell seeds the rectangle; growing from zeros would pull A1 into the used range.
  // Cells (2,5) and then (7,1) give rows 2 to 7 and columns 1 to 5.
  if (!sheet.outside) {
    sheet.outside = MergedRegion{row, col, row, col};
    return;
  }
  auto& o = *sheet.outside;
  o.first_row = std::min(o.first_row, row);
  o.first_col = std::min(o.first_col, col);
  o.last_row = std::max(o.last_row, row);
  o.last_col = std::max(o.last_col, col);
}

std::expected<void, base::Failure> store_cell(SheetData& sheet, const RawCell& cell) {
  if (!keeps_cell(sheet, cell.row, cell.col)) {
    note_outside(sheet, cell.row, cell.col);
    return {};
  }
  // Cells left out for `keep` have returned before this check, so a sheet over the limit can still
  // be read by areas.
  if (sheet.cells.size() >= kMaxStoredCells) return std::unexpected(too_many_cells_error());
  sheet.cells.push_back(cell);
  return {};
}

void finish_sheet(SheetData& sheet) {
  auto& cells = sheet.cells;
  auto before = [](const RawCell& a, const RawCell& b) { return a.row != b.row ? a.row < b.row : a.col < b.col; };
  // The sort has to be stable: the pass below takes the later of two equal positions as the one
  // written last.
  if (!std::is_sorted(cells.begin(), cells.end(), before)) std::stable_sort(cells.begin(), cells.end(), before);
  // Keep the last of cells written twice at one position.
  std::size_t out = 0;
  // Compacts in place, `out` never passing `i`: A1=1, A1=2, B1=3 becomes A1=2, B1=3.
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (out > 0 && cells[out - 1].row == cells[i].row && cells[out - 1].col == cells[i].col)
      cells[out - 1] = cells[i];
    else
      cells[out++] = cells[i];
  }
  cells.resize(out);
  // When no cell was stored, the left-out cells alone give the used range.
  sheet.used = sheet.outside;
  if (!cells.empty()) {
    // Sorted order gives the first and last row at once, but columns need the scan below.
    MergedRegion used{cells.front().row, cells.front().col, cells.back().row, cells.front().col};
    for (const auto& c : cells) {
      used.first_col = std::min(used.first_col, c.col);
      used.last_col = std::max(used.last_col, c.col);
    }
    if (const auto& o = sheet.outside) {
      used.first_row = std::min(used.first_row, o->first_row);
      used.first_col = std::min(used.first_col, o->first_col);
      used.last_row = std::max(used.last_row, o->last_row);
      used.last_col = std::max(used.last_col, o->last_col);
    }
    sheet.used = used;
  }
  if (!sheet.used) return;
  if (sheet.formulas) {
    auto& f = *sheet.formulas;
    auto fbefore = [](const FormulaCell& a, const FormulaCell& b) {
      return a.row != b.row ? a.row < b.row : a.col < b.col;
    };
    if (!std::is_sorted(f.begin(), f.end(), fbefore)) std::stable_sort(f.begin(), f.end(), fbefore);
  }
}

namespace {

bool builtin_date(std::uint32_t id) {
  return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

}  // namespace

bool is_date_format(std::uint32_t id, std::string_view code) {
  // The id decides only when there is no code; a code given with a built-in id overrules it.
  if (code.empty()) return builtin_date(id);
  // Only the first section decides; quoted text, escaped characters and colour/locale brackets show no date.
  bool in_quote = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (in_quote) {
      if (c == '"') in_quote = false;
      continue;
    }
    switch (c) {
      case '"':
        in_quote = true;
        break;
      case '\\':
      case '_':
      case '*':
        // Steps over the character these three act on, so the d in \d is not taken for a day.
        ++i;
        break;
      case ';':
        return false;
      case '[': {
        const auto end = code.find(']', i);
        if (end == std::string_view::npos) return false;
        const std::string_view inside = code.substr(i + 1, end - i - 1);
        // Elapsed time: [h], [mm], [ss].
        if (!inside.empty() &&
            (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' || inside[0] == 's' ||
             inside[0] == 'S') &&
            inside.find_first_not_of(inside[0]) == std::string_view::npos)
          return true;
        // Jumps past the bracket; otherwise the d of [Red] would pass for a day. [Magenta] starts
        // with an elapsed-time letter but does not repeat it, so it lands here too.
        i = end;
        break;
      }
      case 'd':
      case 'D':
      case 'm':
      case 'M':
      case 'y':
      case 'Y':
      case 'h':
      case 'H':
      case 's':
      case 'S':
        // One such letter is enough: yyyy-mm-dd is settled at its first y, while General has none
        // and ends as false.
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace nivora::tools::sheets
