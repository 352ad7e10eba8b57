// read_xlsx and xlsx_inspect: pages of a sheet's values and formulas, and a structural overview of a workbook.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <unordered_map>

#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/csv.hpp"
#include "tools/sheets/package.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/sheets/table.hpp"

namespace nivora::tools::sheets {
namespace {

namespace fs = std::filesystem;

// Serves two read-only views of a spreadsheet file. `read_xlsx` reads an optional range, offset
// and limit, loads cells, and wraps them in an AreaSource whose callback sheet_object calls row by
// row, so delimited files and workbook sheets share one paging path. The loaders choose rows
// before sheet_object does, so their arithmetic has to change together with its own.
// `xlsx_inspect` loads each sheet as a table and lets sheet_record summarise its columns and
// repeated rows, adding hidden rows and columns scanned straight from the package XML. In both
// tools a workbook sheet that cannot be read becomes an error entry and the remaining sheets are
// still processed.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// read_range_arg builds it with r1 <= r2 and c1 <= c2, and the code below relies on that order.
struct Rect {
  std::uint64_t r1, c1, r2, c2;  // 1-based, inclusive
};

// Most columns of a returned row, as `limit` bounds the rows: one cell far to the right (XFD1 in a sheet of three
// columns) would otherwise make every row of the page 16,384 cells wide, a reply of hundreds of megabytes. A wider
// area is cut here with a note that names the whole area and the range to read next.
constexpr std::uint64_t kMaxReplyColumns = 256;

// Never returns 0, which read_page_cells needs for its `first + limit - 1`. A requested 0 becomes
// 1 and 5000 becomes 2000.
std::uint64_t page_limit(const Json& args) {
  const auto limit = files::optional_count_arg(args, "limit");
  if (!limit) return 200;
  return std::clamp<std::uint64_t>(*limit, 1, 2000);
}

// The rows of a sheet area, read through a callback that renders the cells of one grid row between two 0-based
// sheet columns (inclusive) as JSON values.
struct AreaSource {
  std::uint64_t origin_row = 0;  // 0-based sheet row of grid row 0
  std::uint64_t origin_col = 0;
  std::uint64_t rows = 0;
  std::uint64_t width = 0;  // the grid's width; a row may be shorter (CSV)
  // May stay unset when `rows` is 0, since sheet_object calls it only for rows it returns.
  std::function<Json(std::uint64_t grid_row, std::uint64_t first_col, std::uint64_t last_col)> cells;
};

// Intersects the range with the area, then applies offset and limit to the remaining rows and the
// column cap to the remaining columns. The offset therefore counts from the first row of the
// intersection, not from the top of the sheet.
Json sheet_object(const AreaSource& area, const std::optional<Rect>& range, std::uint64_t offset, std::uint64_t limit) {
  std::uint64_t first_row = 0, row_count = area.rows;  // grid rows kept: [first_row, first_row + row_count)
  // Columns are 0-based sheet columns, whereas the rows above are relative to the grid; the
  // callback expects exactly this mix.
  std::uint64_t first_col = area.origin_col;
  std::uint64_t last_col = area.origin_col + area.width;  // exclusive
  if (range) {
    // Both bounds are 1-based sheet rows. With origin_row 2 and 10 rows the area covers sheet rows
    // 3 to 12; a range over rows 5 to 20 gives lo 5, hi 12, row_count 8 and first_row 2.
    const std::uint64_t lo = std::max<std::uint64_t>(range->r1, area.origin_row + 1);
    const std::uint64_t hi = std::min<std::uint64_t>(range->r2, area.origin_row + area.rows);
    row_count = hi >= lo ? hi - lo + 1 : 0;
    first_row = row_count > 0 ? lo - area.origin_row - 1 : 0;
    first_col = std::max<std::uint64_t>(range->c1 - 1, area.origin_col);
    // A 1-based inclusive column equals the 0-based exclusive one, so c2 needs no adjustment while
    // c1 above needs - 1.
    last_col = std::min<std::uint64_t>(range->c2, area.origin_col + area.width);
  }
  // A range beside the area leaves last_col at or below first_col; the test keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t area_columns = last_col > first_col ? last_col - first_col : 0;
  const bool columns_cut = area_columns > kMaxReplyColumns;
  if (columns_cut) last_col = first_col + kMaxReplyColumns;
  // Capping the offset keeps `row_count - effective_offset` from wrapping; an offset past the end
  // returns an empty page.
  const std::uint64_t effective_offset = std::min(offset, row_count);
  const std::uint64_t returned = std::min(limit, row_count - effective_offset);
  Json rows = Json::array();
  Json numbers = Json::array();
  for (std::uint64_t k = 0; k < returned; ++k) {
    const std::uint64_t grid_row = first_row + effective_offset + k;
    numbers.push_back(area.origin_row + grid_row + 1);
    // The callback takes an inclusive last column, hence the - 1. When no columns remain, each row
    // is still listed as an empty array, so `rows` and `row_numbers` stay the same length.
    rows.push_back(last_col > first_col ? area.cells(grid_row, first_col, last_col - 1) : Json::array());
  }
  Json out = Json::object();
  // The top-left cell of the whole area, not of the current page, so it does not move with the
  // offset. The first entry of `row_numbers` tells where the page begins.
  out["start_cell"] = column_letters(static_cast<std::uint32_t>(first_col + 1)) +
                      std::to_string(row_count > 0 ? area.origin_row + first_row + 1 : 1);
  // Counts the rows left after applying the range, so `truncated` also refers to the range and not
  // to the whole sheet.
  out["total_rows"] = row_count;
  out["offset"] = effective_offset;
  out["returned"] = returned;
  out["truncated"] = effective_offset + returned < row_count;
  out["row_numbers"] = std::move(numbers);
  out["rows"] = std::move(rows);
  if (columns_cut) {
    const std::uint64_t top = row_count > 0 ? area.origin_row + first_row + 1 : 1;
    const std::uint64_t bottom = row_count > 0 ? top + row_count - 1 : 1;
    const auto cell = [](std::uint64_t col, std::uint64_t row) {
      return column_letters(static_cast<std::uint32_t>(col + 1)) + std::to_string(row);
    };
    // Computed from area_columns because last_col has already been cut. For 300 columns starting
    // at A the note shows A–IV, and the suggested next range runs from IW to KN.
    const std::uint64_t area_last = first_col + area_columns - 1;
    out["total_columns"] = area_columns;
    out["columns_truncated"] = true;
    out["note"] = "Показаны колонки " + column_letters(static_cast<std::uint32_t>(first_col + 1)) + "–" +
                  column_letters(static_cast<std::uint32_t>(last_col)) + " из " + std::to_string(area_columns) +
                  ": занятый диапазон " + cell(first_col, top) + ":" + cell(area_last, bottom) +
                  ". Остальные колонки читайте с range, например " + cell(last_col, top) + ":" +
                  cell(std::min(area_last, last_col + kMaxReplyColumns - 1), bottom);
  }
  return out;
}

// The callback captures `data` by reference, so the SheetData must outlive the returned
// AreaSource.
AreaSource area_of_sheet(const SheetData& data) {
  AreaSource area;
  // A sheet without a used range yields zero rows and no callback.
  if (!data.used) return area;
  area.origin_row = data.used->first_row;
  area.origin_col = data.used->first_col;
  area.rows = data.used->last_row - data.used->first_row + 1;
  area.width = data.used->last_col - data.used->first_col + 1;
  area.cells = [&data](std::uint64_t r, std::uint64_t c1, std::uint64_t c2) {
    const std::uint64_t row = data.used->first_row + r;
    Json out = Json::array();
    // Only existing cells are stored, so the row is first filled with nulls and the cells found
    // are written over them. Every row thus has exactly c2 - c1 + 1 values.
    for (std::uint64_t c = c1; c <= c2; ++c) out.push_back(nullptr);
    // The binary search requires data.cells to be sorted by row and then by column. It lands on
    // the first cell at or after (row, c1), and the loop below stops at the first cell outside the
    // row or beyond c2.
    auto it = std::lower_bound(data.cells.begin(), data.cells.end(), std::pair{row, c1},
                               [](const RawCell& cell, std::pair<std::uint64_t, std::uint64_t> at) {
                                 return cell.row != at.first ? cell.row < at.first : cell.col < at.second;
                               });
    for (; it != data.cells.end() && it->row == row && it->col <= c2; ++it)
      out[it->col - c1] = cell_json(cell_from_reader(*it, data));
    return out;
  };
  return area;
}

// An absent range is a success holding an empty optional; an error means the text was given but
// not understood. The colon is required, so a lone "A1" is rejected.
std::expected<std::optional<Rect>, base::Failure> read_range_arg(const Json& args) {
  const auto text = files::optional_string_arg(args, "range");
  if (!text) return std::optional<Rect>{};
  const auto colon = text->find(':');
  const std::string error = "Диапазон «" + *text + "» не распознан: нужен вид A1:D50";
  if (colon == std::string::npos) return std::unexpected(error);
  const auto a = parse_cell_ref(std::string_view(*text).substr(0, colon));
  const auto b = parse_cell_ref(std::string_view(*text).substr(colon + 1));
  if (!a || !b) return std::unexpected(error);
  // The corners may come in any order: D50:A1 is read as A1:D50.
  return Rect{std::min(a->row, b->row), std::min(a->column, b->column), std::max(a->row, b->row),
              std::max(a->column, b->column)};
}

// The cells of one sheet that a page can show. A sheet whose cells all fit in memory is read once (only the range
// kept, when one is asked for); a larger one is read twice: for its used range alone, then for the page's rows and
// columns, so a page of a sheet of any size takes the memory of the page.
std::expected<SheetData, base::Failure> read_page_cells(Workbook& wb, std::size_t index, bool formulas,
                                                        const std::optional<Rect>& range, std::uint64_t offset,
                                                        std::uint64_t limit) {
  // Regions hold 32-bit coordinates. Saturating keeps a huge offset or range beyond the data,
  // where a plain cast could wrap it round to a small, valid row.
  const auto clip = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
  SheetRequest request;
  request.formulas = formulas;
  if (range)
    request.keep = MergedRegion{clip(range->r1 - 1), clip(range->c1 - 1), clip(range->r2 - 1), clip(range->c2 - 1)};
  auto data = wb.read_sheet(index, request);
  // Only the "too many cells" error leads to the second approach. Success and every other failure
  // are returned as they are.
  if (data || data.error() != too_many_cells_error()) return data;
  // A region whose first row lies after its last one contains no cell, so nothing is kept while
  // the used range is measured.
  auto measured = wb.read_sheet(index, SheetRequest{.keep = MergedRegion{1, 0, 0, 0}});
  if (!measured) return measured;
  if (!measured->used) return measured;
  const auto& used = *measured->used;
  // As sheet_object chooses the page: the range within the used range, `offset` rows down, `limit` rows and at
  // most kMaxReplyColumns columns.
  const std::uint64_t top = std::max<std::uint64_t>(range ? range->r1 - 1 : 0, used.first_row);
  const std::uint64_t bottom = std::min<std::uint64_t>(range ? range->r2 - 1 : UINT32_MAX, used.last_row);
  const std::uint64_t left = std::max<std::uint64_t>(range ? range->c1 - 1 : 0, used.first_col);
  const std::uint64_t right = std::min<std::uint64_t>(range ? range->c2 - 1 : UINT32_MAX, used.last_col);
  // With used rows 0 to 99999, no range, offset 500 and limit 200, `first` is 500 and the kept
  // region covers rows 500 to 699.
  const std::uint64_t first = top + offset;
  request.keep = MergedRegion{clip(first), clip(left), clip(std::min(bottom, first + limit - 1)),
                              clip(std::min(right, left + kMaxReplyColumns - 1))};
  // The offset passed the last row or the range misses the used columns. The sheet is still read
  // with an empty region, because area_of_sheet takes the row total from the used range and not
  // from the kept cells.
  if (first > bottom || left > right) request.keep = MergedRegion{1, 0, 0, 0};
  return wb.read_sheet(index, request);
}

}  // namespace

ToolResult read_xlsx(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path)) return std::unexpected(base::not_found("Файл не найден: " + path_text(*path)));
  const auto sheet = files::optional_string_arg(args, "sheet");
  auto range = read_range_arg(args);
  if (!range) return std::unexpected(range.error());
  const bool formulas = files::optional_bool_arg(args, "formulas").value_or(false);
  const std::uint64_t limit = page_limit(args);
  const std::uint64_t offset = files::optional_count_arg(args, "offset").value_or(0);

  Json reply = Json::object();
  reply["path"] = path_text(*path);
  if (is_delimited_path(*path)) {
    // Only the page's records are kept; the rest of the file is counted as it is parsed.
    const std::uint64_t first = (*range ? (*range)->r1 - 1 : 0) + offset;
    auto csv = read_csv_file(*path, std::nullopt, std::nullopt, CsvWindow{.offset = first, .limit = limit});
    if (!csv) return std::unexpected(csv.error());
    // When the page starts past the end of the file, `first` is reduced to the record count, the
    // same cap sheet_object puts on its offset.
    const std::uint64_t kept_from = std::min(first, csv->total_records);
    // The origins stay 0, so grid row r is record r and an unranged reply starts at A1.
    AreaSource area;
    area.rows = csv->total_records;
    area.width = csv->widest;
    // `records` holds only the window, so a grid row has to be shifted: with offset 400 and no
    // range, grid row 400 is records[0]. The callback refers to `csv`, which must stay alive until
    // sheet_object returns.
    area.cells = [&csv, kept_from](std::uint64_t r, std::uint64_t c1, std::uint64_t c2) {
      Json out = Json::array();
      if (r < kept_from || r - kept_from >= csv->records.size()) return out;
      const auto& record = csv->records[r - kept_from];
      // A short record gives a short row; unlike workbook rows, it is not padded with nulls.
      for (std::uint64_t c = c1; c <= c2 && c < record.size(); ++c) out.push_back(cell_json(text_cell(record[c])));
      return out;
    };
    reply["sheet_names"] = Json::array({"CSV"});
    reply["sheets"] = Json::object({{"CSV", sheet_object(area, *range, offset, limit)}});
    return reply;
  }
  auto wb = open_workbook(*path);
  if (!wb) return std::unexpected(wb.error());
  const auto& names = (*wb)->sheet_names();
  reply["sheet_names"] = names;
  std::vector<std::size_t> chosen;
  if (sheet) {
    auto index = choose_sheet(names, sheet);
    if (!index) return std::unexpected(index.error());
    chosen.push_back(*index);
  } else {
    // Without a `sheet` argument every sheet is returned, each with the same range, offset and
    // limit.
    for (std::size_t i = 0; i < names.size(); ++i) chosen.push_back(i);
  }
  Json sheets = Json::object();
  for (const std::size_t index : chosen) {
    auto data = read_page_cells(**wb, index, formulas, *range, offset, limit);
    if (!data) {
      // The failure is stored under the sheet's name so that the other chosen sheets still reach
      // the reply.
      sheets[names[index]] = Json::object({{"error", data.error()}});
      continue;
    }
    Json object = sheet_object(area_of_sheet(*data), *range, offset, limit);
    if (formulas && data->formulas) {
      Json listed = Json::object();
      std::size_t count = 0;
      for (const auto& f : *data->formulas) {
        if (f.text.empty()) continue;
        // Tested before adding an entry, so a sheet with exactly 500 formulas is not marked as
        // truncated. Formulas with empty text are skipped earlier and do not use up the quota.
        if (count == 500) {
          listed["_truncated"] = true;
          break;
        }
        // Formula positions are 0-based: row 4, column 2 becomes "C5".
        listed[column_letters(f.col + 1) + std::to_string(f.row + 1)] = "=" + f.text;
        ++count;
      }
      object["formulas"] = std::move(listed);
    }
    sheets[names[index]] = std::move(object);
  }
  reply["sheets"] = std::move(sheets);
  return reply;
}

namespace {

// Rows are the 1-based numbers written in the sheet's XML; columns are already letters.
struct HiddenParts {
  std::vector<std::uint32_t> rows;
  std::vector<std::string> columns;
};

// Accepts the text only if all of it is a number that fits 32 bits: "", "-1", "12a" and
// overflowing values give nullopt. std::from_chars does not accept a leading plus, so it is
// removed first.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint32_t v = 0;
  if (text.empty()) return std::nullopt;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc{} || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Hidden rows and columns of each sheet, read from the package directly; any failure leaves what was found.
std::unordered_map<std::string, HiddenParts> scan_hidden(const fs::path& path) {
  std::unordered_map<std::string, HiddenParts> out;
  auto package = ZipPackage::open(path);
  if (!package) return out;
  // Streamed, as every part a reader takes: a part is never held whole.
  auto workbook = package->stream("xl/workbook.xml", kMaxWholePartBytes);
  auto rels_source = package->stream("xl/_rels/workbook.xml.rels", kMaxWholePartBytes);
  if (!workbook || !rels_source) return out;
  // Relationship id to target. The workbook part lists sheets by name and `r:id` only, so this map
  // is needed to find each sheet's own part.
  std::unordered_map<std::string, std::string> rels;
  {
    XmlReader xml(std::move(*rels_source));
    while (true) {
      auto e = xml.next();
      if (!e || *e == XmlReader::Event::Done) break;
      if (*e != XmlReader::Event::Start || xml.name() != "Relationship") continue;
      auto id = xml.attr("Id");
      auto target = xml.attr("Target");
      if (id && target) rels[*id] = *target;
    }
  }
  std::vector<std::pair<std::string, std::string>> sheets;
  {
    XmlReader xml(std::move(*workbook));
    while (true) {
      auto e = xml.next();
      if (!e || *e == XmlReader::Event::Done) break;
      if (*e != XmlReader::Event::Start || xml.name() != "sheet") continue;
      auto name = xml.attr("name");
      auto rid = xml.attr("r:id");
      if (name && rid) sheets.emplace_back(*name, *rid);
    }
  }
  for (const auto& [name, rid] : sheets) {
    const auto it = rels.find(rid);
    if (it == rels.end()) continue;
    // A target with a leading slash is counted from the package root, and part names are opened
    // without that slash. Others are relative to the workbook's folder: "worksheets/sheet1.xml"
    // becomes "xl/worksheets/sheet1.xml".
    const std::string part = it->second.starts_with("/") ? it->second.substr(1) : "xl/" + it->second;
    auto source = package->stream(part);
    if (!source) continue;
    // Keyed by sheet name, which is how xlsx_inspect looks it up. The entry is created even if
    // nothing hidden follows, so its presence alone means nothing.
    HiddenParts& record = out[name];
    XmlReader xml(std::move(*source));
    while (true) {
      auto e = xml.next();
      if (!e || *e == XmlReader::Event::Done) break;
      if (*e != XmlReader::Event::Start) continue;
      const auto hidden = xml.attr("hidden");
      // "1" and "true" are the two true forms of an XML Schema boolean.
      if (!hidden || (*hidden != "1" && *hidden != "true")) continue;
      if (xml.name() == "row") {
        if (auto r = parse_u32(xml.attr("r").value_or(""))) record.rows.push_back(*r);
      } else if (xml.name() == "col") {
        const auto min = parse_u32(xml.attr("min").value_or(""));
        const auto max = parse_u32(xml.attr("max").value_or(""));
        if (!min || !max) continue;
        // One `col` element can cover a whole span of columns, so at most 65 are listed for each:
        // hidden columns 10 to 16384 give 10 to 74. The sum is made in 64 bits so that a large
        // `min` cannot wrap.
        const std::uint64_t last = std::min<std::uint64_t>(*max, static_cast<std::uint64_t>(*min) + 64);
        for (std::uint64_t c = *min; c <= last; ++c)
          record.columns.push_back(c == 0 ? "A" : column_letters(static_cast<std::uint32_t>(c)));
      }
    }
  }
  return out;
}

// `formulas`, `merged` and `hidden` are gathered by the caller, as the table does not carry them;
// `hidden` may be null. Each row must have at least as many cells as there are headers, since
// cells are read by header index.
Json sheet_record(const SheetTable& table, std::size_t formulas, const std::vector<std::string>& merged,
                  const HiddenParts* hidden) {
  Json record = Json::object();
  record["name"] = table.sheet;
  record["rows"] = table.rows.size();
  record["columns"] = table.headers.size();
  record["header_row"] = table.header_row;
  record["first_data_row"] = table.first_data_row;
  record["start_cell"] = column_letters(table.origin_col + 1) + std::to_string(table.header_row);
  Json columns = Json::array();
  for (std::size_t i = 0; i < table.headers.size(); ++i) {
    Json column = Json::object();
    column["letter"] = column_letters(static_cast<std::uint32_t>(table.origin_col + i + 1));
    column["header"] = table.headers[i];
    column["type"] = classify_cell(table.rows, i, 200);
    std::size_t non_empty = 0;
    Json sample = Json::array();
    // The scan continues after three samples because non_empty covers every row: the cells 5,
    // empty, 7, 8, 9 give non_empty 4 and the sample [5, 7, 8].
    for (const auto& row : table.rows) {
      if (is_empty(row[i])) continue;
      ++non_empty;
      if (sample.size() < 3) sample.push_back(cell_json(row[i]));
    }
    column["non_empty"] = non_empty;
    column["sample"] = std::move(sample);
    columns.push_back(std::move(column));
  }
  record["column_info"] = std::move(columns);
  record["formulas"] = formulas;
  record["is_empty"] = table.headers.empty() && table.rows.empty();
  if (!merged.empty()) record["merged_cells"] = merged;
  if (hidden != nullptr) {
    if (!hidden->rows.empty()) {
      // At most 50 row numbers are listed, while hidden_rows_count gives the full number.
      record["hidden_rows"] = std::vector<std::uint32_t>(
          hidden->rows.begin(), hidden->rows.begin() + std::min<std::size_t>(50, hidden->rows.size()));
      record["hidden_rows_count"] = hidden->rows.size();
    }
    if (!hidden->columns.empty()) record["hidden_columns"] = hidden->columns;
  }
  // Rows are indexed by a hash of their cells (a few bytes a row, as the grid's budget counts) and compared whole
  // when two hashes meet; the rows of one hash are chained through `next`.
  const auto row_key = [](const Row& row) {
    std::string key;
    for (std::size_t j = 0; j < row.size(); ++j) {
      // JSON output escapes control characters inside strings, so a raw \x01 can only be a
      // boundary between cells and two different rows cannot join into the same key.
      if (j > 0) key += '\x01';
      key += cell_json(row[j]).dump();
    }
    return key;
  };
  std::unordered_map<std::size_t, std::size_t> first_of_hash;
  // Stays empty until two different rows share a hash. An index beyond its size therefore means
  // the same as kNone: the end of the chain.
  std::vector<std::size_t> next;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  Json duplicates = Json::array();
  std::size_t duplicate_count = 0;
  for (std::size_t k = 0; k < table.rows.size(); ++k) {
    const Row& row = table.rows[k];
    // Blank rows are not reported as copies of one another.
    if (std::all_of(row.begin(), row.end(), [](const CellValue& c) { return is_empty(c); })) continue;
    const std::string key = row_key(row);
    const auto [it, inserted] = first_of_hash.emplace(std::hash<std::string>{}(key), k);
    if (inserted) continue;
    // A shared hash does not prove equality, so the chain is walked and full keys are compared.
    // Keys of earlier rows are rebuilt for this instead of being stored.
    std::size_t same = it->second;
    while (same != kNone && row_key(table.rows[same]) != key) same = same < next.size() ? next[same] : kNone;
    if (same == kNone) {
      // Another row of the same hash: chained after the first.
      if (next.size() <= k) next.resize(table.rows.size(), kNone);
      // The new row goes directly behind the head, and the old link has to be copied before it is
      // overwritten. If row 3 links to 9, adding 12 gives 3, 12, 9.
      next[k] = next.size() > it->second ? next[it->second] : kNone;
      next[it->second] = k;
      continue;
    }
    // Repeated rows never enter a chain, so `same` is the first row with this content: if rows 2,
    // 5 and 8 are equal, both 5 and 8 point to 2 and the count is 2. Counting continues after the
    // 20 listed pairs.
    ++duplicate_count;
    if (duplicates.size() < 20)
      duplicates.push_back(Json::object({{"row", table.first_data_row + k}, {"same_as", table.first_data_row + same}}));
  }
  if (duplicate_count > 0) {
    record["duplicate_rows"] = std::move(duplicates);
    record["duplicate_rows_count"] = duplicate_count;
  }
  return record;
}

}  // namespace

ToolResult xlsx_inspect(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (!path_exists(*path)) return std::unexpected(base::not_found("Файл не найден: " + path_text(*path)));
  Json reply = Json::object();
  reply["path"] = path_text(*path);
  if (is_delimited_path(*path)) {
    auto grid = load_sheet_grid(*path, std::nullopt);
    if (!grid) return std::unexpected(grid.error());
    auto table = load_table(std::move(*grid), std::nullopt);
    if (!table) return std::unexpected(table.error());
    reply["format"] = "csv";
    reply["sheet_names"] = Json::array({"CSV"});
    // A delimited file is reported as a single sheet with no formulas, merged cells or hidden
    // parts.
    reply["sheets"] = Json::array({sheet_record(*table, 0, {}, nullptr)});
    return reply;
  }
  auto wb = open_workbook(*path);
  if (!wb) return std::unexpected(wb.error());
  const auto& names = (*wb)->sheet_names();
  // Merged regions are requested and the package XML is scanned only for this format; other
  // workbooks get neither field.
  const bool ooxml = (*wb)->format() == Workbook::Format::Xlsx;
  const auto hidden = ooxml ? scan_hidden(*path) : std::unordered_map<std::string, HiddenParts>{};
  Json sheets = Json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    // No region is given, so the whole sheet is requested, unlike the paged reading in read_xlsx.
    auto data = (*wb)->read_sheet(i, SheetRequest{.formulas = true, .merged = ooxml, .keep = std::nullopt});
    if (!data) {
      sheets.push_back(Json::object({{"error", data.error()}, {"name", names[i]}}));
      continue;
    }
    std::size_t formulas = 0;
    if (data->formulas)
      for (const auto& f : *data->formulas) formulas += f.text.empty() ? 0 : 1;
    std::vector<std::string> merged;
    if (data->merged) {
      for (const auto& m : *data->merged) {
        // Only the first 30 regions are listed. Their 0-based inclusive corners become an address
        // such as A1:C1 for row 0, columns 0 to 2.
        if (merged.size() == 30) break;
        merged.push_back(column_letters(m.first_col + 1) + std::to_string(m.first_row + 1) + ":" +
                         column_letters(m.last_col + 1) + std::to_string(m.last_row + 1));
      }
    }
    auto grid = grid_from_sheet(names[i], *data);
    // Unlike a failed read above, a failure to build the grid or the table ends the whole call.
    if (!grid) return std::unexpected(grid.error());
    // The grid has been built and the formulas and merged regions are already collected, so the
    // raw cells are not needed while the table is made.
    data->cells.clear();
    auto table = load_table(std::move(*grid), std::nullopt);
    if (!table) return std::unexpected(table.error());
    // A sheet may be absent here because the scan stopped early or could not open its part. The
    // record then has no hidden fields, which does not prove that nothing is hidden.
    const auto it = hidden.find(names[i]);
    sheets.push_back(sheet_record(*table, formulas, merged, it == hidden.end() ? nullptr : &it->second));
  }
  reply["format"] = "xlsx";
  reply["sheet_names"] = names;
  reply["sheets"] = std::move(sheets);
  return reply;
}

}  // namespace nivora::tools::sheets
