// The xlsx_edit operations: argument checks in their documented order, then the change on the workbook in memory.
#include "tools/sheets/edit_ops.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <regex>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"

namespace nivora::tools::sheets {
namespace {

// Applies one JSON operation at a time to a workbook held in memory. EditSession::apply finds the
// operation by name in kOperations and runs it with a Session that refers to the editor and the
// recalculation flag. Operations parse their arguments, resolve the sheet, then change either the
// model's rows and cells or its XML skeleton, which has to be marked with touch() afterwards.
// Inserting and deleting bands is the intricate path: checks, trimming, reference rewriting and
// position moves run in a fixed order. finish() belongs after the last operation and asks for a
// recalculation if one was flagged.
constexpr std::size_t kMaxListedCells = 50'000;

// Null means that the object lacks the key or is not an object at all; a key that holds JSON null
// gives a valid pointer to that null. The pointer refers into `object` and lives only as long as
// it does.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as absent, so callers can't tell a wrong type from a missing key.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// Without a precision std::to_chars gives the shortest text that reads back as the same double,
// with a point in any locale: 12.5 gives "12.5" and 8.0 gives "8". The buffer is larger than any
// such text.
std::string shortest(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// Children of <worksheet> in schema order; new elements go to their place.
constexpr std::string_view kSheetOrder[] = {"sheetPr",
                                            "dimension",
                                            "sheetViews",
                                            "sheetFormatPr",
                                            "cols",
                                            "sheetData",
                                            "sheetCalcPr",
                                            "sheetProtection",
                                            "protectedRanges",
                                            "scenarios",
                                            "autoFilter",
                                            "sortState",
                                            "dataConsolidate",
                                            "customSheetViews",
                                            "mergeCells",
                                            "phoneticPr",
                                            "conditionalFormatting",
                                            "dataValidations",
                                            "hyperlinks",
                                            "printOptions",
                                            "pageMargins",
                                            "pageSetup",
                                            "headerFooter",
                                            "rowBreaks",
                                            "colBreaks",
                                            "customProperties",
                                            "cellWatches",
                                            "ignoredErrors",
                                            "smartTags",
                                            "drawing",
                                            "legacyDrawing",
                                            "legacyDrawingHF",
                                            "picture",
                                            "oleObjects",
                                            "controls",
                                            "webPublishItems",
                                            "tableParts",
                                            "extLst"};

// A name outside the list ranks after the known ones, so sheet_child places known elements in
// front of it.
std::size_t sheet_rank(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kSheetOrder); ++i)
    if (kSheetOrder[i] == name) return i;
  return std::size(kSheetOrder);
}

// Returns the existing element, or inserts a new one before the first child of higher rank. For
// example, "cols" (rank 4) goes in front of "sheetData" (rank 5). Excel expects this order and may
// report a workbook that breaks it as damaged. `prefix` must be the sheet's own element prefix, so
// that the new element falls in the same namespace as its neighbours.
pugi::xml_node sheet_child(pugi::xml_node root, std::string_view name, std::string_view prefix) {
  if (pugi::xml_node existing = child_local(root, name)) return existing;
  const std::size_t rank = sheet_rank(name);
  const std::string full = std::string(prefix) + std::string(name);
  for (pugi::xml_node c : root.children())
    if (sheet_rank(local(c.name())) > rank) return root.insert_child_before(full.c_str(), c);
  return root.append_child(full.c_str());
}

std::string quoted_json(const Json& value) {
  return value.dump();
}

}  // namespace

// The corners may come in any order: D10:B2 gives rows 2 to 10 and columns 2 to 4, the same as
// B2:D10. Callers can rely on first <= last on both axes.
std::expected<CellRange, base::Failure> parse_cell_range(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos)
    return std::unexpected("Диапазон «" + std::string(text) +
                           "» не распознан: нужен вид B2:D10 — две ячейки через двоеточие");
  auto a = parse_cell_address(text.substr(0, colon));
  if (!a) return std::unexpected(a.error());
  auto b = parse_cell_address(text.substr(colon + 1));
  if (!b) return std::unexpected(b.error());
  return CellRange{std::min(a->row, b->row), std::min(a->column, b->column), std::max(a->row, b->row),
                   std::max(a->column, b->column)};
}

std::string format_cell_address(std::uint32_t row, std::uint32_t column) {
  return column_letters(column) + std::to_string(row);
}

// Writes both corners even for a single cell, such as A1:A1; box_text is the variant that shortens
// it.
std::string format_cell_range(const CellRange& r) {
  return format_cell_address(r.first_row, r.first_col) + ":" + format_cell_address(r.last_row, r.last_col);
}

// Accepts a range or a single cell and returns the cells row by row, left to right.
std::expected<std::vector<CellRef>, base::Failure> list_range_cells(std::string_view text) {
  CellRange range;
  if (text.find(':') != std::string_view::npos) {
    auto parsed = parse_cell_range(text);
    if (!parsed) return std::unexpected(parsed.error());
    range = *parsed;
  } else {
    auto cell = parse_cell_address(text);
    if (!cell) return std::unexpected(cell.error());
    range = {cell->row, cell->column, cell->row, cell->column};
  }
  // The product is taken in 64 bits: a full sheet of 1,048,576 rows by 16,384 columns is 2^34
  // cells, more than 32 bits hold. B2:D10 gives 9 * 3 = 27.
  const std::uint64_t count =
      static_cast<std::uint64_t>(range.last_row - range.first_row + 1) * (range.last_col - range.first_col + 1);
  // Tested before the list is reserved, so that a huge range fails without taking the memory.
  if (count > kMaxListedCells)
    return std::unexpected("Диапазон " + std::string(text) + " слишком велик (" + std::to_string(count) +
                           " ячеек, потолок 50000)");
  std::vector<CellRef> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint32_t r = range.first_row; r <= range.last_row; ++r)
    for (std::uint32_t c = range.first_col; c <= range.last_col; ++c) out.push_back({r, c});
  return out;
}

// Gives eight upper-case hex digits with alpha first: "#ff8000" becomes "FFFF8000". Eight digits
// are taken as already having alpha. An empty text passes the hex test, as all_of is true for an
// empty range, and is refused by the length checks.
std::expected<std::string, base::Failure> parse_argb_color(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  std::string upper;
  for (const char c : t) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  const bool hex =
      std::all_of(upper.begin(), upper.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (hex && upper.size() == 6) return "FF" + upper;
  if (hex && upper.size() == 8) return upper;
  return std::unexpected("Цвет «" + std::string(text) + "» — в виде #RRGGBB");
}

// The list is always ascending and without gaps, so "E:C" gives 3, 4, 5. set_column_width depends
// on this when it takes the front and back as its bounds.
std::expected<std::vector<std::uint32_t>, base::Failure> read_column_list(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    auto c = parse_column_letter(text);
    if (!c) return std::unexpected(c.error());
    return std::vector<std::uint32_t>{*c};
  }
  auto a = parse_column_letter(text.substr(0, colon));
  if (!a) return std::unexpected(a.error());
  auto b = parse_column_letter(text.substr(colon + 1));
  if (!b) return std::unexpected(b.error());
  std::vector<std::uint32_t> out;
  for (std::uint32_t c = std::min(*a, *b); c <= std::max(*a, *b); ++c) out.push_back(c);
  return out;
}

// Returns the reason a name is refused, worded to follow a message prefix, or nothing when the
// name is acceptable. Whether the name is already taken is left to the callers.
std::optional<std::string> sheet_name_problem(std::string_view name) {
  // Must stay first: front() and back() below are undefined on an empty name.
  if (name.empty()) return "имя листа пустое";
  // The length is counted in code points, not bytes: 31 Cyrillic letters take 62 bytes in UTF-8
  // and are accepted.
  if (base::utf8_decode(name).size() > 31) return "имя листа длиннее 31 символа";
  if (name.find_first_of("[]:*?/\\") != std::string_view::npos)
    return "в имени листа нельзя использовать символы [ ] : * ? / \\";
  if (name.front() == '\'' || name.back() == '\'') return "имя листа не может начинаться или заканчиваться апострофом";
  if (has_control_character(name, true)) return "в имени листа нельзя использовать управляющие символы";
  return std::nullopt;
}

namespace {

constexpr std::string_view kFormulaControlCharacter =
    "в формуле управляющий символ — такую книгу другие программы не откроют; для перевода строки внутри текста "
    "используй CHAR(10)";

// The index is the sheet's position in editor.sheets(). The model is a plain pointer obtained from
// the editor, and Target doesn't own it.
struct Target {
  std::size_t index = 0;
  SheetModel* model = nullptr;
};

// A missing or blank name selects a default sheet, whereas a name that isn't found is an error and
// never falls back to that default.
std::expected<Target, base::Failure> resolve_edit_sheet(XlsxEditor& editor, const Json& op) {
  const auto sheet = string_member(op, "sheet");
  std::size_t index = 0;
  if (sheet && !base::trim_unicode_space(*sheet).empty()) {
    const auto found = editor.find_sheet(*sheet);
    if (!found) return std::unexpected("Лист «" + *sheet + "» не найден");
    index = *found;
  } else if (editor.sheets().empty()) {
    return std::unexpected(std::string("В книге нет листов"));
  } else {
    // Without a name the first worksheet: a workbook may begin with a dialog sheet or a chart sheet, which hold no
    // cells to edit.
    const auto& sheets = editor.sheets();
    const auto first = std::find_if(sheets.begin(), sheets.end(), [](const auto& s) { return s.worksheet; });
    // When no sheet is flagged as a worksheet the index stays 0, and the editor.sheet() call below
    // decides whether that sheet can be used.
    if (first != sheets.end()) index = static_cast<std::size_t>(first - sheets.begin());
  }
  auto model = editor.sheet(index);
  if (!model) {
    // A sheet part that is there but broken (or too large to take) says so; any other failure is a sheet not there.
    if (model.error().kind() == base::FailureKind::parse || model.error().kind() == base::FailureKind::too_large)
      return std::unexpected(model.error());
    return std::unexpected("Лист «" + editor.sheets()[index].name + "» не найден");
  }
  return Target{index, *model};
}

// Array formulas (and data tables) of a sheet: each covers a range that changes only as a whole.
std::expected<std::vector<std::pair<Box, std::string>>, base::Failure> array_ranges(SheetModel& model) {
  std::vector<std::pair<Box, std::string>> out;
  // Rows may still be raw text. They are searched as text first, and the sheet is expanded only
  // when that text mentions an array formula or a data table, so ordinary sheets avoid the full
  // parse. The loop below sees only the rows in model.rows(), so the expansion has to come before
  // it.
  if (model.unparsed_rows_mention("t=\"array\"") || model.unparsed_rows_mention("dataTable"))
    if (auto ok = model.expand(); !ok) return std::unexpected(ok.error());
  for (const auto& row : model.rows())
    for (const auto& cell : row.cells) {
      // A cheap text test that skips ordinary cells before their reference is extracted and
      // parsed.
      if (cell.inner.find("t=\"array\"") == std::string_view::npos &&
          cell.inner.find("dataTable") == std::string_view::npos)
        continue;
      if (auto ref = SheetModel::array_ref_of(cell))
        if (auto box = parse_box(*ref)) out.emplace_back(*box, *ref);
    }
  return out;
}

// Bounds are inclusive on both axes. With an array over C2:C5 the cells C2 and C5 are refused and
// C6 is allowed. Callers gather `arrays` once and pass it for each cell, which avoids rescanning
// the sheet.
std::expected<void, base::Failure> check_not_in_array(const std::vector<std::pair<Box, std::string>>& arrays,
                                                      std::uint32_t row, std::uint32_t col) {
  for (const auto& [box, ref] : arrays)
    if (row >= box.r1 && row <= box.r2 && col >= box.c1 && col <= box.c2)
      return std::unexpected("Ячейка " + format_cell_address(row, col) + " входит в формулу массива " + ref +
                             " — её нельзя менять по отдельности");
  return {};
}

// The control character test comes before the model is touched, so a refused formula leaves the
// cell as it was.
std::expected<void, base::Failure> set_formula_text(SheetModel& model, CellRec& cell, std::string_view formula) {
  if (has_control_character(formula)) return std::unexpected(std::string(kFormulaControlCharacter));
  model.set_formula(cell, localize_formula_names(formula));
  return {};
}

// A formula that isn't blank wins over the value; a blank or non-string one is ignored and the
// value is used. Failures come from the formula check or from set_text, the other setters return
// nothing to test.
std::expected<void, base::Failure> set_cell_content(SheetModel& model, CellRec& cell, const Json* value,
                                                    const Json* formula) {
  if (formula != nullptr && formula->is_string() &&
      !base::trim_unicode_space(formula->get_ref<const std::string&>()).empty()) {
    return set_formula_text(model, cell, formula->get_ref<const std::string&>());
  }
  // Missing and null values both empty the cell, so an operation that gives neither value nor
  // formula clears it.
  if (value == nullptr || value->is_null()) {
    model.set_empty(cell);
  } else if (value->is_boolean()) {
    model.set_bool(cell, value->get<bool>());
  } else if (value->is_number()) {
    // Numbers are stored as double, so an integer beyond 2^53 may be rounded.
    model.set_number(cell, value->get<double>());
  } else if (value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    // A string that begins with "=" is a formula, but a lone "=" stays text because nothing
    // follows it.
    if (s.size() > 1 && s.front() == '=') return set_formula_text(model, cell, s);
    return model.set_text(cell, s);
  } else {
    // An array or object is stored as its JSON text.
    return model.set_text(cell, value->dump());
  }
  return {};
}

// Shared by set_range and append_rows. `row` and `column` are the 1-based position of the first
// value, rows may differ in length, and the result counts the cells written.
std::expected<std::uint64_t, base::Failure> write_value_rows(SheetModel& model, std::uint32_t row, std::uint32_t column,
                                                             const Json& rows) {
  std::size_t width = 0;
  for (const auto& r : rows)
    if (r.is_array()) width = std::max(width, r.size());
  // The widest row decides, and the test runs before any cell is written. From column 16380, five
  // values end at 16384 (XFD) and fit, while six would end at 16385. When nothing has a value the
  // width is 0 and the test is skipped, which also avoids subtracting from zero.
  if (width > 0 && column + width - 1 > kMaxColumns)
    return std::unexpected("Строки не помещаются в лист: начиная с колонки " + column_letters(column) + " в них " +
                           std::to_string(width) + " значений, а последняя колонка Excel — XFD");
  if (!rows.empty() && row + rows.size() - 1 > kMaxRows)
    return std::unexpected("Строки не помещаются в лист: со строки " + std::to_string(row) + " их " +
                           std::to_string(rows.size()) + ", а последняя строка Excel — 1048576");
  // Collected once up front, because array_ranges walks the parsed cells of the sheet.
  const auto arrays = array_ranges(model);
  if (!arrays) return std::unexpected(arrays.error());
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = rows[i];
    if (!r.is_array()) return std::unexpected(std::string("rows — массив массивов значений"));
    for (std::size_t j = 0; j < r.size(); ++j) {
      const auto target_row = static_cast<std::uint32_t>(row + i);
      const auto target_col = static_cast<std::uint32_t>(column + j);
      if (auto ok = check_not_in_array(*arrays, target_row, target_col); !ok) return std::unexpected(ok.error());
      auto cell = model.cell(target_row, target_col);
      if (!cell) return std::unexpected(cell.error());
      // No separate formula is passed: in a grid of values, a string that begins with "=" is the
      // way to write one. A null in the grid empties its cell.
      if (auto ok = set_cell_content(model, **cell, &r[j], nullptr); !ok) return std::unexpected(ok.error());
      ++written;
    }
  }
  return written;
}

// `at` of a row or column operation as a whole number from 1 to `limit`.
std::expected<std::uint32_t, base::Failure> read_at_number(const Json& op, std::uint32_t limit,
                                                           std::string_view label) {
  // Accepts an integer, a float without a fraction, or a string of digits with an optional sign.
  // `v` stays empty for anything else, which leads to the error that quotes what came.
  const Json* at = member(op, "at");
  std::optional<std::int64_t> v;
  if (at != nullptr) {
    if (at->is_number_integer()) {
      // An unsigned value above INT64_MAX is capped first; a plain cast would turn it negative and
      // it would be reported as below 1 instead of beyond the sheet.
      v = at->is_number_unsigned()
              ? static_cast<std::int64_t>(std::min<std::uint64_t>(at->get<std::uint64_t>(), INT64_MAX))
              : at->get<std::int64_t>();
    } else if (at->is_number_float()) {
      const double d = at->get<double>();
      // 3.0 is taken as 3, and 3.5 leaves `v` empty. Values at or beyond 2^63 in size are pinned
      // to the integer limits, because converting such a double to int64 is undefined.
      if (std::isfinite(d) && std::trunc(d) == d)
        v = d >= 9.2233720368547758e18 ? INT64_MAX
                                       : (d <= -9.2233720368547758e18 ? INT64_MIN : static_cast<std::int64_t>(d));
    } else if (at->is_string()) {
      std::string_view s = base::trim_unicode_space(at->get_ref<const std::string&>());
      const bool negative = !s.empty() && s.front() == '-';
      if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
      std::int64_t parsed = 0;
      // Only digits may follow the single sign removed above, so "--5" is not a number. from_chars
      // could take a minus by itself, but it doesn't accept a plus.
      if (!s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos) {
        const auto res = std::from_chars(s.data(), s.data() + s.size(), parsed);
        // Digits that overflow 64 bits leave `v` empty, so they get the "need a number" error
        // rather than the "beyond the sheet" one.
        if (res.ec == std::errc{}) v = negative ? -parsed : parsed;
      }
    }
  }
  const std::string what = std::string(label);
  if (!v)
    return std::unexpected("Нужен номер at — целое число от 1 (" + what +
                           "); пришло: " + (at == nullptr ? std::string("ничего") : quoted_json(*at)));
  if (*v > static_cast<std::int64_t>(limit))
    return std::unexpected("at = " + std::to_string(*v) + ": на листе Excel всего " + std::to_string(limit) + " — " +
                           what + " дальше нет");
  if (*v <= 0)
    return std::unexpected("at = " + std::to_string(*v) + ": " + what + " нумеруются с 1 (первая — 1), а не с 0");
  // Both range checks have passed, so the value lies between 1 and `limit` and fits 32 bits.
  return static_cast<std::uint32_t>(*v);
}

// Tells a column number written as text from a column letter. Up to 18 digits are accepted, and
// any such number fits a signed 64-bit integer.
bool whole_number_text(const Json& at) {
  if (!at.is_string()) return false;
  std::string_view s = base::trim_unicode_space(at.get_ref<const std::string&>());
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Both spellings lead to the same index: "E", "5" and 5 all give column 5. Text that isn't a whole
// number goes to the letter parser, whose error is returned as it is.
std::expected<std::uint32_t, base::Failure> read_at_column(const Json& op) {
  const Json* at = member(op, "at");
  if (at == nullptr) return std::unexpected(std::string("Нужна колонка at: буква («E») или номер (от 1, A = 1)"));
  if (!at->is_string() || whole_number_text(*at)) return read_at_number(op, kMaxColumns, "колонки");
  return parse_column_letter(at->get_ref<const std::string&>());
}

// Never fails: a missing, fractional or non-numeric count means 1, as do 0 and negative numbers,
// and larger ones are cut to `cap`. With a cap of 10,000 a count of 50,000 becomes 10,000. The
// reply of the operation names the count that was really used.
std::uint32_t read_count(const Json& op, std::uint32_t cap) {
  const Json* count = member(op, "count");
  if (count == nullptr || !count->is_number_integer()) return 1;
  if (count->is_number_unsigned())
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count->get<std::uint64_t>(), 1, cap));
  const auto v = count->get<std::int64_t>();
  if (v < 0) return 1;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, cap));
}

// A box moved on one axis; nothing when it vanished. A box without bounds on the axis does not move.
std::optional<Box> move_box(Box box, Axis axis, std::uint32_t at, std::uint32_t count, bool deleting) {
  // `lo` and `hi` refer into the local copy of the box, so one piece of code serves both axes and
  // the other axis is returned unchanged.
  std::uint32_t& lo = axis == Axis::Rows ? box.r1 : box.c1;
  std::uint32_t& hi = axis == Axis::Rows ? box.r2 : box.c2;
  if (lo == 0 && hi == 0) return box;
  // The sheet's last row or column is passed as the limit for the moved span.
  const auto moved = move_span(lo, hi, at, count, deleting, axis == Axis::Rows ? kMaxRows : kMaxColumns);
  if (!moved) return std::nullopt;
  lo = moved->first;
  hi = moved->second;
  return box;
}

// A single cell is written as B2, not B2:B2. Attributes such as activeCell and topLeftCell pass
// through here by way of move_sqref and hold one cell address. A box without bounds on an axis has
// zeros there and goes to format_box.
std::string box_text(const Box& box) {
  if (box.r1 == box.r2 && box.c1 == box.c2 && box.r1 > 0 && box.c1 > 0) return format_cell_address(box.r1, box.c1);
  return format_box(box);
}

// Each range of a space-separated list mapped by `change`; ranges it drops are left out, texts that are not ranges
// stay. Nothing when no range is left.
std::optional<std::string> map_sqref(std::string_view sqref,
                                     const std::function<std::optional<Box>(const Box&)>& change) {
  // Runs of spaces are skipped and the kept pieces are joined by one space. If row 5 is to be
  // deleted, trimming "A1:A3 C5 D1:D9" drops C5 and gives "A1:A3 D1:D9". An empty list gives
  // nothing, the same as a list whose ranges were all dropped.
  std::string out;
  std::size_t pos = 0;
  while (pos < sqref.size()) {
    std::size_t end = sqref.find(' ', pos);
    if (end == std::string_view::npos) end = sqref.size();
    const std::string_view piece = sqref.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    const auto box = parse_box(piece);
    if (!box) {
      // Kept as written, so that text the parser doesn't understand is not lost; it also counts as
      // content, so the list survives.
      out += (out.empty() ? "" : " ") + std::string(piece);
      continue;
    }
    if (const auto changed = change(*box)) out += (out.empty() ? "" : " ") + box_text(*changed);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The result is in the new numbering. Nothing is returned when no range is left, and the caller
// then drops the element or resets the attribute.
std::optional<std::string> move_sqref(std::string_view sqref, Axis axis, std::uint32_t at, std::uint32_t count,
                                      bool deleting) {
  return map_sqref(sqref, [&](const Box& box) { return move_box(box, axis, at, count, deleting); });
}

// The trim of one range before a deletion: bounds inside the band move to its edges; nothing when the range lay
// wholly inside.
std::optional<Box> trim_range_for_deletion(Box box, Axis axis, std::uint32_t at, std::uint32_t count) {
  // The result stays in the old numbering; the shift comes later. For the band 5 to 7, a range 6
  // to 10 becomes 8 to 10, 3 to 6 becomes 3 to 4, and 3 to 10 is left alone because neither end
  // lies inside.
  std::uint32_t& lo = axis == Axis::Rows ? box.r1 : box.c1;
  std::uint32_t& hi = axis == Axis::Rows ? box.r2 : box.c2;
  if (lo == 0 && hi == 0) return box;
  const std::uint32_t last = at + count - 1;
  if (lo >= at && lo <= last) lo = last + 1;
  if (hi >= at && hi <= last) hi = at - 1;
  // A range wholly inside the band has both ends pushed past each other: 5 to 7 turns into 8 to 4
  // and is dropped. With `at` = 1 the upper bound can become 0, and this test catches that case
  // too, since the lower bound was moved past the band.
  if (lo > hi) return std::nullopt;
  return box;
}

// When nothing survives the attribute keeps its old value and the caller is expected to remove the
// node. A missing attribute reads as an empty list and therefore also reports that nothing
// survives.
void trim_sqref_attr(pugi::xml_node node, const char* attribute, Axis axis, std::uint32_t at, std::uint32_t count,
                     bool& survives) {
  const auto out = map_sqref(node.attribute(attribute).value(),
                             [&](const Box& box) { return trim_range_for_deletion(box, axis, at, count); });
  survives = out.has_value();
  if (survives) set_attr(node, attribute, *out);
}

// Before rows or columns are deleted: the auto filter, merged ranges, conditional formats and the defined names
// pointing at the sheet are cut so that none reaches into the deleted band.
std::expected<void, base::Failure> trim_sheet_for_deletion(XlsxEditor& editor, std::size_t index, SheetModel& model,
                                                           Axis axis, std::uint32_t at, std::uint32_t count) {
  // Works wholly in the old row and column numbers, so it has to run before any position is moved.
  auto doc = model.skeleton();
  if (!doc) return std::unexpected(doc.error());
  pugi::xml_node root = (*doc)->document_element();
  if (pugi::xml_node filter = child_local(root, "autoFilter")) {
    bool survives = true;
    trim_sqref_attr(filter, "ref", axis, at, count, survives);
    if (!survives) root.remove_child(filter);
  }
  if (pugi::xml_node merges = child_local(root, "mergeCells")) {
    for (pugi::xml_node m : children_local(merges, "mergeCell")) {
      bool survives = true;
      trim_sqref_attr(m, "ref", axis, at, count, survives);
      // A merge cut down to one cell merges nothing; spreadsheet programs treat such a record as damage.
      const auto box = parse_box(m.attribute("ref").value());
      // Deleting rows 2 and 3 cuts a merge A1:A3 down to A1, and the record is dropped.
      if (!survives || (box && box->r1 == box->r2 && box->c1 == box->c2)) merges.remove_child(m);
    }
    // The list is read again after the removals, so the stored count matches what is left; an
    // empty list is removed together with its parent.
    const auto left = children_local(merges, "mergeCell").size();
    if (left == 0)
      root.remove_child(merges);
    else
      set_attr(merges, "count", std::to_string(left));
  }
  for (pugi::xml_node cf : children_local(root, "conditionalFormatting")) {
    bool survives = true;
    trim_sqref_attr(cf, "sqref", axis, at, count, survives);
    if (!survives) root.remove_child(cf);
  }
  // The skeleton was edited directly, so the model has to be told about the change.
  model.touch();
  auto wb = editor.workbook_doc();
  if (!wb) return std::unexpected(wb.error());
  pugi::xml_node names = child_local((*wb)->document_element(), "definedNames");
  // Matches a name only when its whole text is one cell or one range of cells, with an optional
  // sheet before "!". Names that hold formulas, several ranges or whole columns don't match and
  // are left alone here, as are references without a sheet.
  static const std::regex plain(R"(^(?:([^:\\?\[\]/*]+)!)?(\$?[A-Z]{1,3}\$?[0-9]+)(?::(\$?[A-Z]{1,3}\$?[0-9]+))?$)");
  const std::string& sheet_name = editor.sheets()[index].name;
  for (pugi::xml_node n : children_local(names, "definedName")) {
    const std::string address = n.text().get();
    std::smatch m;
    if (!std::regex_match(address, m, plain) || !m[1].matched) continue;
    std::string sheet_part = m[1].str();
    // Removes the quotes around a sheet name, so that 'Лист 1' compares equal to the plain name
    // Лист 1 kept by the editor.
    auto strip = [](std::string& s) {
      while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.erase(s.begin());
      while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.pop_back();
    };
    strip(sheet_part);
    if (sheet_part != sheet_name) continue;
    const auto ref = parse_reference(address);
    if (!ref) continue;
    // Bounds the reference lacks become 0, which trim_range_for_deletion reads as "no bounds on
    // this axis". For a single cell the last corner is the first one again.
    Box box{ref->first.row.value_or(0), ref->first.col.value_or(0), 0, 0};
    const RefBound last = ref->last ? *ref->last : ref->first;
    box.r2 = last.row.value_or(0);
    box.c2 = last.col.value_or(0);
    const auto trimmed = trim_range_for_deletion(box, axis, at, count);
    // The name pointed only at cells that are about to go, so it is removed as a whole.
    if (!trimmed) {
      names.remove_child(n);
      continue;
    }
    // Keeps the sheet part exactly as it was written, quotes and "!" included, and rebuilds only
    // the cells. Deleting rows 2 to 4 turns Data!$A$2:$C$9 into Data!$A$5:$C$9, still in the old
    // numbering.
    std::string text = address.substr(0, address.rfind('!') + 1);
    // Carries over the "$" marks of each bound, so absolute and relative parts stay as they were.
    auto bound = [](const RefBound& b, std::uint32_t row, std::uint32_t col) {
      return std::string(b.col_fixed ? "$" : "") + column_letters(col) + (b.row_fixed ? "$" : "") + std::to_string(row);
    };
    text += bound(ref->first, trimmed->r1, trimmed->c1);
    if (ref->last) text += ":" + bound(*ref->last, trimmed->r2, trimmed->c2);
    n.text().set(text.c_str());
  }
  editor.touch_workbook();
  return {};
}

// Moves everything of one sheet that has a position after rows or columns were inserted or deleted.
void move_sheet_positions(SheetModel& model, pugi::xml_node root, Axis axis, std::uint32_t at, std::uint32_t count,
                          bool deleting) {
  const std::string p(model.prefix());
  auto& rows = model.rows();
  // Rows are moved into a new list instead of being erased one by one, which keeps their order and
  // takes one pass. When two rows are inserted at 5, row 5 becomes 7 and row 4 stays; when rows 5
  // and 6 are deleted, row 7 becomes 5.
  if (axis == Axis::Rows) {
    std::vector<RowRec> kept;
    kept.reserve(rows.size());
    for (auto& row : rows) {
      const auto moved = move_span(row.r, row.r, at, count, deleting, kMaxRows);
      if (!moved) continue;
      row.r = moved->first;
      kept.push_back(std::move(row));
    }
    rows = std::move(kept);
  } else {
    // On the column axis the rows stay in place and only their cell lists are rebuilt, with the
    // same rule applied to the column number.
    for (auto& row : rows) {
      std::vector<CellRec> kept;
      kept.reserve(row.cells.size());
      for (auto& cell : row.cells) {
        const auto moved = move_span(cell.col, cell.col, at, count, deleting, kMaxColumns);
        if (!moved) continue;
        cell.col = moved->first;
        kept.push_back(cell);
      }
      row.cells = std::move(kept);
    }
  }
  // An array formula carries its range as text inside the cell, so moving the cell doesn't move
  // the range and it has to be rewritten separately. Cells that were dropped above are no longer
  // visited.
  for (auto& row : rows)
    for (auto& cell : row.cells)
      if (auto ref = SheetModel::array_ref_of(cell))
        if (auto box = parse_box(*ref))
          if (auto moved = move_box(*box, axis, at, count, deleting)) model.set_array_ref(cell, box_text(*moved));
  model.touch();

  // False means that nothing of the attribute's ranges is left, and the caller chooses what
  // follows: list items are dropped, view positions are reset. A missing attribute counts as
  // success, so an item without one is kept.
  auto move_attr = [&](pugi::xml_node node, const char* attribute) {
    pugi::xml_attribute a = node.attribute(attribute);
    if (!a) return true;
    const auto moved = move_sqref(a.value(), axis, at, count, deleting);
    if (!moved) return false;
    a.set_value(moved->c_str());
    return true;
  };
  if (pugi::xml_node filter = child_local(root, "autoFilter"))
    if (!move_attr(filter, "ref")) root.remove_child(filter);
  for (const char* list : {"mergeCells", "hyperlinks", "dataValidations", "ignoredErrors", "protectedRanges"}) {
    pugi::xml_node parent = child_local(root, list);
    if (!parent) continue;
    for (pugi::xml_node item : parent.children()) {
      // Merges and hyperlinks keep their position in "ref", the other three lists in "sqref".
      const char* attribute =
          std::string_view(list) == "mergeCells" || std::string_view(list) == "hyperlinks" ? "ref" : "sqref";
      if (!move_attr(item, attribute)) parent.remove_child(item);
    }
    // A list left without items is removed rather than written empty.
    if (!parent.first_child()) {
      root.remove_child(parent);
    } else if (parent.attribute("count")) {
      // Only elements are counted, since comments or text may also be children. The attribute is
      // updated where it exists and is not added to lists without it.
      std::size_t n = 0;
      for (pugi::xml_node c : parent.children()) n += c.type() == pugi::node_element;
      set_attr(parent, "count", std::to_string(n));
    }
  }
  // These elements sit directly under the worksheet, not in a common list, so they can't go
  // through the loop above.
  for (pugi::xml_node cf : children_local(root, "conditionalFormatting"))
    if (!move_attr(cf, "sqref")) root.remove_child(cf);
  // A view can't be dropped because its cell was deleted, so the positions in it fall back to A1.
  if (pugi::xml_node views = child_local(root, "sheetViews")) {
    for (pugi::xml_node view : views.children()) {
      for (pugi::xml_node part : view.children()) {
        if (local(part.name()) == "pane") {
          if (!move_attr(part, "topLeftCell")) set_attr(part, "topLeftCell", "A1");
        } else if (local(part.name()) == "selection") {
          if (!move_attr(part, "activeCell")) set_attr(part, "activeCell", "A1");
          if (!move_attr(part, "sqref")) set_attr(part, "sqref", "A1");
        }
      }
    }
  }
  // Only the breaks of the moved axis change: inserting rows leaves column breaks where they are.
  if (pugi::xml_node breaks = child_local(root, axis == Axis::Rows ? "rowBreaks" : "colBreaks")) {
    for (pugi::xml_node brk : breaks.children()) {
      const auto id = brk.attribute("id").as_uint();
      const auto moved = move_span(id, id, at, count, deleting, axis == Axis::Rows ? kMaxRows : kMaxColumns);
      if (!moved)
        breaks.remove_child(brk);
      else
        set_attr(brk, "id", std::to_string(moved->first));
    }
  }
  // Column widths are stored as spans, so a span moves by both ends and a deletion inside it
  // shortens it. Spans that vanish are removed, and so is the element once it is empty.
  if (axis == Axis::Columns) {
    if (pugi::xml_node cols = child_local(root, "cols")) {
      for (pugi::xml_node col : children_local(cols, "col")) {
        const auto moved =
            move_span(col.attribute("min").as_uint(), col.attribute("max").as_uint(), at, count, deleting, kMaxColumns);
        if (!moved) {
          cols.remove_child(col);
          continue;
        }
        set_attr(col, "min", std::to_string(moved->first));
        set_attr(col, "max", std::to_string(moved->second));
      }
      if (!cols.first_child()) root.remove_child(cols);
    }
  }
  (void)p;
}

// What an operation works on: the workbook's editor and the session's need of a recalculation.
struct Session {
  XlsxEditor& editor;
  // Set by operations that change cell contents or positions. The operations here never set it
  // back to false, so a single one is enough for finish() to ask for a recalculation.
  bool& recalculate;
};
using Result = std::expected<std::string, base::Failure>;

// The sheet an operation names, with the root element of its XML and the prefix of its element names.
struct SheetXml {
  // The root is a handle into the document kept by the model, so edits through it change the sheet
  // directly. The code that makes them has to call touch() on the model.
  Target target;
  pugi::xml_node root;
  std::string prefix;
};
// Used by the operations that edit the sheet's XML rather than its cells: column widths, merges,
// filters and frozen panes.
std::expected<SheetXml, base::Failure> sheet_xml(Session& session, const Json& op) {
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  auto doc = target->model->skeleton();
  if (!doc) return std::unexpected(doc.error());
  return SheetXml{*target, (*doc)->document_element(), std::string(target->model->prefix())};
}

// set_cell: one cell's value or formula; never inside an array formula.
Result set_cell(Session& session, const Json& op) {
  // The arguments are parsed before the sheet is resolved, so a bad address is reported even when
  // the sheet name is wrong too.
  auto text = required_str_arg(op, "cell");
  if (!text) return std::unexpected(text.error());
  auto address = parse_cell_address(*text);
  if (!address) return std::unexpected(address.error());
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  const auto arrays = array_ranges(*target->model);
  if (!arrays) return std::unexpected(arrays.error());
  // Must precede the change: a cell of an array formula can't be given contents of its own.
  if (auto ok = check_not_in_array(*arrays, address->row, address->column); !ok) return std::unexpected(ok.error());
  auto cell = target->model->cell(address->row, address->column);
  if (!cell) return std::unexpected(cell.error());
  if (auto ok = set_cell_content(*target->model, **cell, member(op, "value"), member(op, "formula")); !ok)
    return std::unexpected(ok.error());
  session.recalculate = true;
  return "set_cell " + format_cell_address(address->row, address->column);
}

// set_range: rows of values from a start cell.
Result set_range(Session& session, const Json& op) {
  auto start = required_str_arg(op, "start");
  if (!start) return std::unexpected(start.error());
  auto address = parse_cell_address(*start);
  if (!address) return std::unexpected(address.error());
  // The shape of `rows` is tested only as far as being an array; write_value_rows checks the rows
  // inside it.
  const Json* rows = member(op, "rows");
  if (rows == nullptr || !rows->is_array()) return std::unexpected(std::string("set_range: нужен массив rows"));
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  auto written = write_value_rows(*target->model, address->row, address->column, *rows);
  if (!written) return std::unexpected(written.error());
  session.recalculate = true;
  return "set_range от " + *start + ": " + std::to_string(*written) + " ячеек";
}

// append_rows: rows of values below the last stored row.
Result append_rows(Session& session, const Json& op) {
  const Json* rows = member(op, "rows");
  if (rows == nullptr || !rows->is_array()) return std::unexpected(std::string("append_rows: нужен массив rows"));
  std::uint32_t column = 1;
  if (const auto letters = string_member(op, "start_column")) {
    auto parsed = parse_column_letter(*letters);
    if (!parsed) return std::unexpected(parsed.error());
    column = *parsed;
  }
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  // With a last stored row of 12 the writing starts at row 13. It is taken before the write, which
  // would itself move the last row.
  const std::uint32_t first = target->model->max_row() + 1;
  auto written = write_value_rows(*target->model, first, column, *rows);
  if (!written) return std::unexpected(written.error());
  session.recalculate = true;
  // Rows and cells are counted apart: [[1,2],[3]] gives 2 rows and 3 cells, and an empty inner
  // array adds a row without cells.
  return "append_rows: " + std::to_string(rows->size()) + " строк со строки " + std::to_string(first) + " (" +
         std::to_string(*written) + " ячеек)";
}

// insert_rows, delete_rows, insert_columns, delete_columns: the band moves, with every reference, range and
// position of the sheet that it moves.
Result shift(Session& session, const Json& op, std::string_view name) {
  // The operation's name selects both the axis and the direction, and its four wrappers pass
  // exactly the names compared here.
  const bool row_op = name == "insert_rows" || name == "delete_rows";
  const Axis axis = row_op ? Axis::Rows : Axis::Columns;
  const bool deleting = name.starts_with("delete");
  auto at = row_op ? read_at_number(op, kMaxRows, "строки") : read_at_column(op);
  if (!at) return std::unexpected(at.error());
  // A larger count is cut to 10,000 rows or 1,000 columns rather than refused.
  const std::uint32_t count = read_count(op, row_op ? 10'000 : 1'000);
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  SheetModel& model = *target->model;
  // Rows still held as raw text have to be parsed first, because the checks and the move below
  // work on model.rows().
  if (auto ok = model.expand(); !ok) return std::unexpected(ok.error());
  // Some content holds references that the shift doesn't rewrite. Its presence stops the operation
  // here, before any position or reference is changed.
  if (auto blockers = session.editor.structure_blockers(target->index))
    return std::unexpected("На листе «" + session.editor.sheets()[target->index].name + "» есть " + *blockers +
                           " — их ссылки при сдвиге " + (row_op ? "строк" : "колонок") +
                           " не переписываются, поэтому книга не изменена. Сделайте это в Excel или соберите новую "
                           "книгу create_xlsx из прочитанных данных");
  const std::uint32_t limit = row_op ? kMaxRows : kMaxColumns;
  // The last row or column of the band, inclusive: at 5 with a count of 3 this is 7.
  const std::uint32_t band_end = *at + count - 1;
  const auto arrays = array_ranges(model);
  if (!arrays) return std::unexpected(arrays.error());
  for (const auto& [box, ref] : *arrays) {
    const std::uint32_t lo = row_op ? box.r1 : box.c1, hi = row_op ? box.r2 : box.c2;
    // A deletion may take a whole array or miss it, but not cut it. For an array in C2:C5,
    // deleting rows 4 to 6 is refused and deleting 2 to 5 is allowed. An insertion is refused only
    // strictly inside: at 3 it would split the array, at 2 it pushes the whole of it down, at 6 it
    // leaves it in place.
    const bool broken =
        deleting ? (lo <= band_end && hi >= *at && !(lo >= *at && hi <= band_end)) : (lo < *at && *at <= hi);
    if (broken)
      return std::unexpected("Формула массива " + ref + " задета: её " + (row_op ? "строки" : "колонки") + " нельзя " +
                             (deleting ? "удалять" : "раздвигать") + " по отдельности");
  }
  if (!deleting) {
    // Nothing stored may be pushed off the sheet.
    std::uint32_t furthest = 0;
    std::string where;
    for (const auto& row : model.rows()) {
      if (row_op) {
        // A row without cells still counts when it has attributes, such as a height, because they
        // would be lost. Rows above the insertion point don't move and are ignored.
        if ((!row.cells.empty() || !row.attrs.empty()) && row.r >= *at && row.r > furthest) {
          furthest = row.r;
          where = row.cells.empty() ? "строка " + std::to_string(row.r)
                                    : "ячейка " + format_cell_address(row.r, row.cells.front().col);
        }
      } else if (!row.cells.empty() && row.cells.back().col >= *at && row.cells.back().col > furthest) {
        furthest = row.cells.back().col;
        where = "ячейка " + format_cell_address(row.r, row.cells.back().col);
      }
    }
    // `furthest` stays 0 when nothing stored would move. Inserting 10 rows moves row 1048566 to
    // 1048576, which still fits, while row 1048567 is refused. The sum is taken in 64 bits.
    if (furthest > 0 && static_cast<std::uint64_t>(furthest) + count > limit)
      return std::unexpected(
          std::string(name) + ": " + where + " сдвинулась бы за " +
          (row_op ? std::string("последнюю строку листа (1048576)") : std::string("последнюю колонку листа (XFD)")) +
          " — сначала очистите или удалите крайние " + (row_op ? "строки" : "колонки"));
  }
  // The order of the next three steps matters. Trimming reads the old numbering, so that no range
  // ends inside the deleted band; then references are rewritten; the rows, cells and XML positions
  // are moved last. Moving first would make the trim cut the wrong ranges.
  if (deleting)
    if (auto ok = trim_sheet_for_deletion(session.editor, target->index, model, axis, *at, count); !ok)
      return std::unexpected(ok.error());
  if (auto ok = session.editor.rewrite_references(target->index, axis, *at, count, deleting); !ok)
    return std::unexpected(ok.error());
  auto doc = model.skeleton();
  if (!doc) return std::unexpected(doc.error());
  move_sheet_positions(model, (*doc)->document_element(), axis, *at, count, deleting);
  session.recalculate = true;
  const std::string where = row_op ? std::to_string(*at) : column_letters(*at);
  if (name == "insert_rows") return "insert_rows: " + std::to_string(count) + " строк перед строкой " + where;
  if (name == "delete_rows") return "delete_rows: " + std::to_string(count) + " строк со строки " + where;
  if (name == "insert_columns") return "insert_columns: " + std::to_string(count) + " колонок перед колонкой " + where;
  return "delete_columns: " + std::to_string(count) + " колонок с колонки " + where;
}

// The table of operations needs functions that take only a session and an operation, so this
// wrapper and the three after it supply the name that shift() expects.
Result insert_rows(Session& session, const Json& op) {
  return shift(session, op, "insert_rows");
}
Result delete_rows(Session& session, const Json& op) {
  return shift(session, op, "delete_rows");
}
Result insert_columns(Session& session, const Json& op) {
  return shift(session, op, "insert_columns");
}
Result delete_columns(Session& session, const Json& op) {
  return shift(session, op, "delete_columns");
}

// set_style and set_number_format: each distinct style of the range derived once.
Result restyle(Session& session, const Json& op, std::string_view name) {
  auto range = required_str_arg(op, "range");
  if (!range) return std::unexpected(range.error());
  // Fields left unset are not part of the change. If none is set, the operation succeeds without
  // touching a style.
  Styles::Change change;
  std::string format;
  if (name == "set_number_format") {
    auto f = required_str_arg(op, "format");
    if (!f) return std::unexpected(f.error());
    format = *f;
    change.number_format = format;
  }
  // A single cell is accepted as well as a range, and the limit on listed cells applies to both
  // style operations.
  auto cells = list_range_cells(*range);
  if (!cells) return std::unexpected(cells.error());
  if (name == "set_style") {
    // Three states are kept apart: true, false, and absent or not a boolean, which leaves the
    // field unset. An explicit false is therefore a change of its own.
    change.bold = bool_member(op, "bold");
    change.italic = bool_member(op, "italic");
    change.wrap = bool_member(op, "wrap");
    if (const Json* size = member(op, "size"); size != nullptr && size->is_number()) change.size = size->get<double>();
    if (const auto fill = string_member(op, "fill")) {
      auto color = parse_argb_color(*fill);
      if (!color) return std::unexpected(color.error());
      change.fill = *color;
    }
    if (const auto font = string_member(op, "font_color")) {
      auto color = parse_argb_color(*font);
      if (!color) return std::unexpected(color.error());
      change.font_color = *color;
    }
  }
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  const bool changes = change.bold || change.italic || change.wrap || change.size || change.fill || change.font_color ||
                       change.number_format;
  // The workbook's styles are loaded only when there is something to derive; the pointer stays
  // null otherwise, and the loop skips its use by the same condition.
  Styles* styles = nullptr;
  if (changes) {
    auto loaded = session.editor.styles();
    if (!loaded) return std::unexpected(loaded.error());
    styles = *loaded;
  }
  // Maps an old style index to its derived one. A range of 50,000 cells that uses two styles calls
  // derive() twice, and cells that shared a style share the new one too.
  std::map<std::int32_t, std::uint32_t> derived;
  for (const auto& ref : *cells) {
    // The cell is looked up even when nothing changes, so lookup errors are reported in that case
    // as well.
    auto cell = target->model->cell(ref.row, ref.column);
    if (!cell) return std::unexpected(cell.error());
    if (!changes) continue;
    auto it = derived.find((*cell)->style);
    if (it == derived.end()) it = derived.emplace((*cell)->style, styles->derive((*cell)->style, change)).first;
    (*cell)->style = static_cast<std::int32_t>(it->second);
  }
  if (name == "set_style") return "set_style " + *range;
  return "set_number_format " + *range + " → " + format;
}

Result set_style(Session& session, const Json& op) {
  return restyle(session, op, "set_style");
}
Result set_number_format(Session& session, const Json& op) {
  return restyle(session, op, "set_number_format");
}

// set_column_width: one span of the changed columns, the spans around them split.
Result set_column_width(Session& session, const Json& op) {
  auto column = required_str_arg(op, "column");
  if (!column) return std::unexpected(column.error());
  const Json* width = member(op, "width");
  // Zero and negative widths are refused along with missing and non-numeric ones.
  if (width == nullptr || !width->is_number() || width->get<double>() <= 0)
    return std::unexpected(std::string("Нужна ширина width > 0"));
  const double w = width->get<double>();
  auto columns = read_column_list(*column);
  if (!columns) return std::unexpected(columns.error());
  auto sheet = sheet_xml(session, op);
  if (!sheet) return std::unexpected(sheet.error());
  auto& [target, root, p] = *sheet;
  pugi::xml_node cols = sheet_child(root, "cols", p);
  // The bounds are inclusive. A single column gives lo == hi.
  const std::uint32_t lo = columns->front(), hi = columns->back();
  // Spans that overlap the changed columns are split around them; the changed columns get one span.
  for (pugi::xml_node col : children_local(cols, "col")) {
    const std::uint32_t min = col.attribute("min").as_uint(), max = col.attribute("max").as_uint();
    // Spans wholly to the left or right of the changed columns are left alone.
    if (max < lo || min > hi) continue;
    // For a stored span 1 to 10 and columns C:E, the left copy becomes 1 to 2, the right copy 6 to
    // 10, and the original is removed. Copying the element keeps its other attributes, so the
    // columns outside the change look as before.
    if (min < lo) {
      pugi::xml_node left = cols.insert_copy_before(col, col);
      set_attr(left, "max", std::to_string(lo - 1));
    }
    if (max > hi) {
      pugi::xml_node right = cols.insert_copy_after(col, col);
      set_attr(right, "min", std::to_string(hi + 1));
    }
    cols.remove_child(col);
  }
  pugi::xml_node fresh;
  // The list is read again, because the split may have added a right-hand span. The new span goes
  // in front of the first one that begins after `hi`, which keeps the spans in column order; if
  // there is none it goes to the end.
  for (pugi::xml_node col : children_local(cols, "col")) {
    if (col.attribute("min").as_uint() > hi) {
      fresh = cols.insert_child_before((p + "col").c_str(), col);
      break;
    }
  }
  if (!fresh) fresh = cols.append_child((p + "col").c_str());
  fresh.append_attribute("min").set_value(std::to_string(lo).c_str());
  fresh.append_attribute("max").set_value(std::to_string(hi).c_str());
  fresh.append_attribute("width").set_value(shortest(w).c_str());
  // Marks the width as set by hand rather than the default one.
  fresh.append_attribute("customWidth").set_value("1");
  target.model->touch();
  return "set_column_width " + *column + " = " + shortest(w);
}

// merge and autofilter: a range of the sheet marked (merges never overlap; one filter per sheet).
Result mark_range(Session& session, const Json& op, std::string_view name) {
  auto text = required_str_arg(op, "range");
  if (!text) return std::unexpected(text.error());
  auto range = parse_cell_range(*text);
  if (!range) return std::unexpected(range.error());
  // The corners are put in order first, so D10:B2 is stored and reported as B2:D10.
  const std::string normalized = format_cell_range(*range);
  auto sheet = sheet_xml(session, op);
  if (!sheet) return std::unexpected(sheet.error());
  auto& [target, root, p] = *sheet;
  if (name == "merge") {
    pugi::xml_node merges = child_local(root, "mergeCells");
    for (pugi::xml_node m : children_local(merges, "mergeCell")) {
      // Two ranges overlap when, on both axes, neither begins after the other ends. B2:C3 and
      // C3:D4 share C3 and are refused; B2:C3 and D2:E3 only touch and are accepted.
      const auto box = parse_box(m.attribute("ref").value());
      if (box && box->r1 <= range->last_row && box->r2 >= range->first_row && box->c1 <= range->last_col &&
          box->c2 >= range->first_col)
        return std::unexpected("Диапазон " + normalized + " пересекается с уже объединённым " +
                               std::string(m.attribute("ref").value()) + " — объединения не могут перекрываться");
    }
    // The list element is created only after the overlap test, so a refused merge doesn't leave an
    // empty one behind.
    if (!merges) merges = sheet_child(root, "mergeCells", p);
    merges.append_child((p + "mergeCell").c_str()).append_attribute("ref").set_value(normalized.c_str());
    // Recounted from the elements instead of incremented, so a wrong or missing stored count is
    // replaced.
    set_attr(merges, "count", std::to_string(children_local(merges, "mergeCell").size()));
    target.model->touch();
    return "merge " + normalized;
  }
  // The old filter is removed as a whole, with any criteria it held, and a new one is made with
  // nothing but its range.
  if (pugi::xml_node old = child_local(root, "autoFilter")) root.remove_child(old);
  sheet_child(root, "autoFilter", p).append_attribute("ref").set_value(normalized.c_str());
  target.model->touch();
  // The same range in absolute form with the sheet name, such as Data!$A$1:$D$20, for the name the
  // workbook keeps for the filter.
  const std::string reference = quote_sheet_name(session.editor.sheets()[target.index].name) + "!$" +
                                column_letters(range->first_col) + "$" + std::to_string(range->first_row) + ":$" +
                                column_letters(range->last_col) + "$" + std::to_string(range->last_row);
  if (auto ok = session.editor.set_filter_name(target.index, reference); !ok) return std::unexpected(ok.error());
  return "autofilter " + normalized;
}

Result merge(Session& session, const Json& op) {
  return mark_range(session, op, "merge");
}
Result autofilter(Session& session, const Json& op) {
  return mark_range(session, op, "autofilter");
}

// freeze: the first rows and columns held in place (one row by default); none unfreezes.
Result freeze(Session& session, const Json& op) {
  // A missing, non-integer or negative value gives the fallback, and larger ones are cut to 1000.
  // Zero is a valid answer and is kept apart from "not given".
  auto count_arg = [&](std::string_view key, std::uint64_t fallback) {
    const Json* v = member(op, key);
    if (v == nullptr || !v->is_number_integer()) return fallback;
    if (v->is_number_unsigned()) return std::min<std::uint64_t>(v->get<std::uint64_t>(), 1000);
    const auto s = v->get<std::int64_t>();
    return s < 0 ? fallback : std::min<std::uint64_t>(static_cast<std::uint64_t>(s), 1000);
  };
  // Because rows defaults to 1, unfreezing takes an explicit rows of 0, with cols absent or 0.
  const std::uint64_t rows = count_arg("rows", 1);
  const std::uint64_t cols = count_arg("cols", 0);
  auto sheet = sheet_xml(session, op);
  if (!sheet) return std::unexpected(sheet.error());
  auto& [target, root, p] = *sheet;
  pugi::xml_node views = sheet_child(root, "sheetViews", p);
  pugi::xml_node view = child_local(views, "sheetView");
  if (!view) {
    view = views.append_child((p + "sheetView").c_str());
    // The view must name a workbook view, and 0 is the first of them.
    view.append_attribute("workbookViewId").set_value("0");
  }
  // Old panes and selections are removed in both cases: this alone is the unfreezing, and for a
  // new freeze it prevents a second pane and selections that refer to the old one.
  for (const char* n : {"pane", "selection"})
    for (pugi::xml_node c : children_local(view, n)) view.remove_child(c);
  if (rows > 0 || cols > 0) {
    // Panes and selections come first among the view's children.
    pugi::xml_node first = view.first_child();
    pugi::xml_node pane =
        first ? view.insert_child_before((p + "pane").c_str(), first) : view.append_child((p + "pane").c_str());
    if (cols > 0) pane.append_attribute("xSplit").set_value(std::to_string(cols).c_str());
    if (rows > 0) pane.append_attribute("ySplit").set_value(std::to_string(rows).c_str());
    // The first cell that still scrolls: one row and no columns gives A2, one row and two columns
    // gives C2, and two columns alone give C1.
    const std::string top_left =
        format_cell_address(static_cast<std::uint32_t>(rows + 1), static_cast<std::uint32_t>(cols + 1));
    // Names the pane that scrolls. It has to agree with the splits written above: both give the
    // bottom right, rows alone the bottom left, columns alone the top right.
    const char* active = rows > 0 && cols > 0 ? "bottomRight" : (rows > 0 ? "bottomLeft" : "topRight");
    pane.append_attribute("topLeftCell").set_value(top_left.c_str());
    pane.append_attribute("activePane").set_value(active);
    pane.append_attribute("state").set_value("frozen");
    // Tied to the active pane and placed right after it, with the cursor on its first cell.
    pugi::xml_node selection = view.insert_child_after((p + "selection").c_str(), pane);
    selection.append_attribute("pane").set_value(active);
    selection.append_attribute("activeCell").set_value(top_left.c_str());
    selection.append_attribute("sqref").set_value(top_left.c_str());
  }
  target.model->touch();
  return "freeze: " + std::to_string(rows) + " строк, " + std::to_string(cols) + " колонок";
}

// add_sheet: a new empty sheet whose name no sheet has, in any case.
Result add_sheet(Session& session, const Json& op) {
  auto sheet_name = required_str_arg(op, "name");
  if (!sheet_name) return std::unexpected(sheet_name.error());
  const std::string refused = "Лист «" + *sheet_name + "» не добавлен: ";
  if (session.editor.find_sheet(*sheet_name)) return std::unexpected(refused + "NameDuplicate");
  if (auto problem = sheet_name_problem(*sheet_name)) return std::unexpected(refused + *problem);
  // Excel treats names that differ only in case as the same, so "data" is refused next to "Data".
  // The message shows the existing spelling.
  for (const auto& s : session.editor.sheets())
    if (base::lower_text(s.name) == base::lower_text(*sheet_name))
      return std::unexpected(refused + "лист «" + s.name + "» уже есть (имена листов не различают регистр)");
  if (auto ok = session.editor.add_sheet(*sheet_name); !ok) return std::unexpected(ok.error());
  return "add_sheet " + *sheet_name;
}

// rename_sheet: no name another sheet has, in any case.
Result rename_sheet(Session& session, const Json& op) {
  auto new_name = required_str_arg(op, "name");
  if (!new_name) return std::unexpected(new_name.error());
  auto target = resolve_edit_sheet(session.editor, op);
  if (!target) return std::unexpected(target.error());
  // Copied before the rename, since the reply needs the old name after the editor has changed it.
  const std::string old = session.editor.sheets()[target->index].name;
  const std::string refused = "Лист «" + old + "» не переименован в «" + *new_name + "»: ";
  if (auto problem = sheet_name_problem(*new_name)) return std::unexpected(refused + *problem);
  for (std::size_t i = 0; i < session.editor.sheets().size(); ++i)
    if (i != target->index && base::lower_text(session.editor.sheets()[i].name) == base::lower_text(*new_name))
      return std::unexpected(refused + "лист «" + session.editor.sheets()[i].name +
                             "» уже есть (имена листов не различают регистр)");
  if (auto ok = session.editor.rename_sheet(target->index, *new_name); !ok) return std::unexpected(ok.error());
  return "rename_sheet " + old + " → " + *new_name;
}

// delete_sheet: never the last sheet, nor the last visible one.
Result delete_sheet(Session& session, const Json& op) {
  // The name is required here: unlike the editing operations, a deletion never falls back to a
  // default sheet.
  auto sheet_name = required_str_arg(op, "sheet");
  if (!sheet_name) return std::unexpected(sheet_name.error());
  const auto index = session.editor.find_sheet(*sheet_name);
  if (!index) return std::unexpected("Лист «" + *sheet_name + "» не найден");
  if (session.editor.sheets().size() == 1)
    return std::unexpected("Лист «" + *sheet_name +
                           "» — единственный в книге, удалить его нельзя: в книге должен остаться хотя бы один лист");
  auto wb = session.editor.workbook_doc();
  if (!wb) return std::unexpected(wb.error());
  std::size_t visible_others = 0;
  std::size_t k = 0;
  // Counts the visible sheets other than this one. It relies on the <sheet> elements standing in
  // the same order as editor.sheets(), because `k` is compared with that index.
  for (pugi::xml_node s : children_local(child_local((*wb)->document_element(), "sheets"), "sheet")) {
    const std::string_view state = s.attribute("state").value();
    // The increment sits in the first operand so that it runs for every sheet, hidden ones
    // included. A missing state reads as an empty text and counts as visible.
    if (k++ != *index && state != "hidden" && state != "veryHidden") ++visible_others;
  }
  if (visible_others == 0)
    return std::unexpected("Лист «" + *sheet_name +
                           "» — единственный видимый; остальные скрыты, поэтому удалить его нельзя");
  if (auto ok = session.editor.delete_sheet(*index); !ok) return std::unexpected(ok.error());
  return "delete_sheet " + *sheet_name;
}

// Ties an operation's name to its function. The one table serves both the dispatch and the list of
// known names, so a new operation needs only its function and an entry here.
struct Operation {
  std::string_view name;
  Result (*run)(Session& session, const Json& op);
};

// The operations of xlsx_edit, in the order the error for an unknown one lists them.
constexpr Operation kOperations[] = {
    {"set_cell", set_cell},
    {"set_range", set_range},
    {"append_rows", append_rows},
    {"insert_rows", insert_rows},
    {"delete_rows", delete_rows},
    {"insert_columns", insert_columns},
    {"delete_columns", delete_columns},
    {"set_number_format", set_number_format},
    {"set_style", set_style},
    {"set_column_width", set_column_width},
    {"autofilter", autofilter},
    {"freeze", freeze},
    {"add_sheet", add_sheet},
    {"rename_sheet", rename_sheet},
    {"delete_sheet", delete_sheet},
    {"merge", merge},
};

}  // namespace

// The match is exact and case-sensitive. The text returned on success is the operation's own line
// for the report.
std::expected<std::string, base::Failure> EditSession::apply(const Json& op) {
  const Json* name_value = member(op, "op");
  if (name_value == nullptr || !name_value->is_string()) return std::unexpected(std::string("У операции нет поля op"));
  const std::string& name = name_value->get_ref<const std::string&>();
  // Built anew for each call but made of references, so what an operation sets stays in the
  // EditSession.
  Session session{editor_, recalculate_};
  for (const auto& operation : kOperations) {
    if (operation.name == name) return operation.run(session, op);
  }
  std::string known;
  for (const auto& operation : kOperations) {
    if (!known.empty()) known += ", ";
    known += operation.name;
  }
  return std::unexpected("Операция «" + name + "» неизвестна: " + known);
}

// Meant for the end of the whole series of operations, so that many edits lead to one request.
// Styles, widths, panes and merges alone don't cause one.
void EditSession::finish() {
  if (recalculate_) editor_.request_full_recalc();
}

}  // namespace nivora::tools::sheets
