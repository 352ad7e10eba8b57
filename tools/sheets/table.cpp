// Loading sheets as grids and tables, header detection, and column references by header, letters or number.
#include "tools/sheets/table.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/csv.hpp"

namespace nivora::tools::sheets {

// Only the text after the last dot of the file name counts, in either case: "a.CSV" passes and
// "a.csv.xlsx" does not. Dots in folder names play no part, and a file named just ".csv" passes
// too.
bool is_delimited_path(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = base::lower_text(name.substr(dot + 1));
  return ext == "csv" || ext == "tsv";
}

// Returns a 0-based index. Without a requested name the first sheet is taken; a given name is
// trimmed and compared without regard to case, and the first match wins. A failed lookup lists the
// existing names so the caller can correct the request.
std::expected<std::size_t, base::Failure> choose_sheet(const std::vector<std::string>& names,
                                                       const std::optional<std::string>& sheet) {
  if (!sheet) {
    if (names.empty()) return std::unexpected(std::string("В книге нет листов"));
    return 0;
  }
  const std::string wanted = base::lower_text(base::trim_unicode_space(*sheet));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (base::lower_text(names[i]) == wanted) return i;
  std::string list;
  for (const auto& n : names) list += (list.empty() ? "" : ", ") + n;
  return std::unexpected("Лист «" + *sheet + "» не найден; есть: " + list);
}

// Turns the reader's sparse cell list into a dense rectangle covering the used range, whose bounds
// are 0-based and inclusive. A sheet without a used range gives a grid with only its name set.
std::expected<SheetGrid, base::Failure> grid_from_sheet(std::string name, const SheetData& data) {
  SheetGrid grid;
  grid.name = std::move(name);
  if (!data.used) return grid;
  const auto& used = *data.used;
  const std::uint64_t height = used.last_row - used.first_row + 1;
  const std::uint64_t width = used.last_col - used.first_col + 1;
  // A grid holds every cell of the used range, empty ones included: a large range is taken only when the sheet's
  // cells fill a good part of it (two cells at far corners, A1 and XFD900, would otherwise make a grid that is
  // nearly all empty), and only when the grid fits the memory of one call, counted before any of it is made.
  const std::uint64_t area = height * width;
  const auto refuse = [&](const std::string& why) {
    return std::unexpected(base::too_large(
        "Лист «" + grid.name + "» слишком велик для одного вызова: занятый диапазон " +
        column_letters(used.first_col + 1) + std::to_string(used.first_row + 1) + ":" +
        column_letters(used.last_col + 1) + std::to_string(used.last_row + 1) + " — " + std::to_string(area) +
        " ячеек, " + why + ". Читайте его по частям: read_xlsx с range (и limit/offset)"));
  };
  // Both conditions must hold, so a small range is never refused for being sparse. For A1 and
  // XFD900 the area is 900 × 16384 = 14745600, and an eighth of it, 1843200, is far more than the
  // two cells present.
  if (area > kMaxSparseGridCells && area / 8 > data.cells.size())
    return refuse("потолок " + std::to_string(kMaxSparseGridCells) +
                  " для диапазона, заполненного меньше чем на восьмую часть");
  std::uint64_t bytes = grid_bytes(height, width);
  // The base estimate covers the cells themselves; text is added per cell for the kinds counted
  // here. The loop stops once the limit is passed, since the refusal needs no exact total.
  for (const auto& cell : data.cells) {
    if (bytes > kGridBytes) break;
    if (cell.kind == RawKind::String || cell.kind == RawKind::IsoDateTime || cell.kind == RawKind::IsoDuration)
      bytes += text_heap_bytes(data.string_of(cell).size());
  }
  if (bytes > kGridBytes)
    return refuse("как таблица он занял бы больше " + std::to_string(kGridBytes >> 20) + " МБ памяти");
  grid.origin_row = used.first_row;
  grid.origin_col = used.first_col;
  // Every row gets its full width first, because the reader lists cells individually and positions
  // it omits must still exist. The writes below are unchecked: each cell has to lie inside the
  // used range.
  grid.rows.assign(static_cast<std::size_t>(height), Row(static_cast<std::size_t>(width)));
  for (const auto& cell : data.cells)
    grid.rows[cell.row - used.first_row][cell.col - used.first_col] = cell_from_reader(cell, data);
  return grid;
}

// Gives both file kinds the same grid form. For a delimited file the requested sheet name is
// ignored and the origin keeps its default; for a workbook the sheet is chosen first, so only that
// one is read.
std::expected<SheetGrid, base::Failure> load_sheet_grid(const std::filesystem::path& path,
                                                        const std::optional<std::string>& sheet) {
  if (is_delimited_path(path)) {
    auto csv = read_csv_file(path, std::nullopt, std::nullopt);
    if (!csv) return std::unexpected(csv.error());
    SheetGrid grid;
    grid.name = "CSV";
    std::size_t width = 0;
    std::uint64_t texts = 0;
    for (const auto& record : csv->records) {
      width = std::max(width, record.size());
      for (const auto& field : record) texts += text_heap_bytes(field.size());
    }
    // Rows are as long as their records, the widest counted for all: a bound, taken before the grid is made.
    if (grid_bytes(csv->records.size(), width) + texts > kGridBytes)
      return std::unexpected(base::too_large(
          "CSV слишком велик для одного вызова: " + std::to_string(csv->records.size()) + " строк до " +
          std::to_string(width) + " ячеек как таблица заняли бы больше " + std::to_string(kGridBytes >> 20) +
          " МБ памяти. Читайте его по частям: csv_read с offset и limit"));
    grid.rows.reserve(csv->records.size());
    for (auto& record : csv->records) {
      Row row;
      row.reserve(record.size());
      for (auto& field : record) row.push_back(text_cell(std::move(field)));
      // The record goes as its row comes, so the two are never both held whole.
      std::vector<std::string>().swap(record);
      grid.rows.push_back(std::move(row));
    }
    return grid;
  }
  auto wb = open_workbook(path);
  if (!wb) return std::unexpected(wb.error());
  auto index = choose_sheet((*wb)->sheet_names(), sheet);
  if (!index) return std::unexpected(index.error());
  const std::string& name = (*wb)->sheet_names()[*index];
  auto data = (*wb)->read_sheet(*index, {});
  if (!data) return std::unexpected("Лист «" + name + "» не прочитан: " + data.error());
  return grid_from_sheet(name, *data);
}

// resolve_column passes both the request and the stored headers through this, so the two sides
// must keep using the same steps to match.
std::string normalize_header(std::string_view text) {
  return base::lower_text(files::collapse_space(base::utf8_decode(text)));
}

// Makes names distinct without regard to case, keeping the first of each: "A", "a", "A" become
// "A", "a (2)", "A (3)".
std::vector<std::string> unique_headers(std::vector<std::string> names) {
  std::unordered_map<std::string, std::size_t> counts;
  std::unordered_set<std::string> used;
  for (auto& name : names) {
    const std::string key = base::lower_text(name);
    const std::size_t n = ++counts[key];
    if (n == 1 && !used.contains(key)) {
      used.insert(key);
      continue;
    }
    // The minimum of 2 serves a name seen for the first time that an earlier rename already took:
    // "x", "x", "x (2)" ends as "x", "x (2)", "x (2) (2)". The loop below steps over suffixes in
    // use.
    std::size_t suffix = std::max<std::size_t>(n, 2);
    std::string candidate = name + " (" + std::to_string(suffix) + ")";
    while (used.contains(base::lower_text(candidate))) candidate = name + " (" + std::to_string(++suffix) + ")";
    used.insert(base::lower_text(candidate));
    name = std::move(candidate);
  }
  return names;
}

// Takes the grid by value and moves its data rows into the table; rows above the header are left
// out. header_row is a 1-based sheet row, while the grid's origin is 0-based.
std::expected<SheetTable, base::Failure> load_table(SheetGrid grid, std::optional<std::uint64_t> header_row) {
  SheetTable table;
  table.sheet = grid.name;
  table.origin_col = grid.origin_col;
  const std::size_t count = grid.rows.size();
  std::size_t index = 0;
  if (header_row) {
    const std::uint64_t h = *header_row;
    // The lower bound is tested first so that the unsigned subtraction cannot wrap. With
    // origin_row 4 and 10 rows, 5 to 14 are accepted, and 7 gives index 2.
    if (h < 1 + static_cast<std::uint64_t>(grid.origin_row) || h - 1 - grid.origin_row >= count)
      return std::unexpected("header_row=" + std::to_string(h) + " вне данных листа: данные занимают строки " +
                             std::to_string(grid.origin_row + 1) + "–" + std::to_string(grid.origin_row + count));
    index = static_cast<std::size_t>(h - 1 - grid.origin_row);
  } else if (count == 0) {
    table.header_row = grid.origin_row + 1;
    table.first_data_row = table.header_row + 1;
    return table;
  } else {
    auto non_empty = [](const Row& row) {
      for (const auto& c : row)
        if (!is_empty(c)) return true;
      return false;
    };
    // The header is the first of the top 15 rows with at least two filled cells, a non-empty row
    // after it, and 60% or more of its filled cells being text that does not parse as money. Three
    // such texts among five cells pass (30 >= 30), two fail. If no row qualifies, index stays 0.
    for (std::size_t r = 0; r < std::min<std::size_t>(15, count); ++r) {
      std::size_t k = 0, t = 0;
      for (const auto& c : grid.rows[r]) {
        if (is_empty(c)) continue;
        ++k;
        if (const auto* s = text_of(c); s && !parse_money(*s)) ++t;
      }
      if (k >= 2 && r + 1 < count && non_empty(grid.rows[r + 1]) && t * 10 >= k * 6) {
        index = r;
        break;
      }
    }
  }
  // CSV rows may differ in length, so the widest row sets the column count, even when the header
  // row is shorter.
  std::size_t width = 0;
  for (const auto& row : grid.rows) width = std::max(width, row.size());
  std::vector<std::string> names(width);
  const Row& header = grid.rows[index];
  for (std::size_t j = 0; j < width; ++j) {
    std::string name =
        j < header.size() ? files::collapse_space(base::utf8_decode(cell_text(header[j]))) : std::string();
    // A blank header takes its sheet column letters, not its place in the table: with origin_col 2
    // the first column becomes "C". If a real header has that name too, unique_headers separates
    // them.
    if (name.empty()) name = column_letters(static_cast<std::uint32_t>(grid.origin_col + j + 1));
    names[j] = std::move(name);
  }
  table.headers = unique_headers(std::move(names));
  table.rows.reserve(count - index - 1);
  for (std::size_t r = index + 1; r < count; ++r) {
    Row row = std::move(grid.rows[r]);
    // Pads short rows with default cells, so every data row has exactly one cell per header.
    row.resize(width);
    table.rows.push_back(std::move(row));
  }
  table.header_row = index + grid.origin_row + 1;
  table.first_data_row = table.header_row + 1;
  return table;
}

// Returns a 0-based table column. A JSON number is a 1-based position in the table; a string is
// tried as header, then letters, then digits, so a header "2024" or "B" wins over the other
// readings. Negative and fractional numbers get the general error.
std::expected<std::size_t, base::Failure> resolve_column(const SheetTable& table, const nlohmann::json* ref) {
  const std::size_t n = table.headers.size();
  const std::string kind_error = "Колонка задаётся заголовком, буквой или номером";
  if (ref == nullptr) return std::unexpected(kind_error);
  if (ref->is_number_unsigned() || (ref->is_number_integer() && ref->get<std::int64_t>() >= 0)) {
    const std::uint64_t c =
        ref->is_number_unsigned() ? ref->get<std::uint64_t>() : static_cast<std::uint64_t>(ref->get<std::int64_t>());
    if (c >= 1 && c <= n) return static_cast<std::size_t>(c - 1);
    return std::unexpected("Колонки № " + std::to_string(c) + " нет: колонок " + std::to_string(n));
  }
  if (!ref->is_string()) return std::unexpected(kind_error);
  const std::string s(base::trim_unicode_space(ref->get_ref<const std::string&>()));
  if (s.empty()) return std::unexpected(kind_error);
  const std::string wanted = normalize_header(s);
  for (std::size_t i = 0; i < n; ++i)
    if (normalize_header(table.headers[i]) == wanted) return i;
  // Letters name sheet columns, so the origin is subtracted: with origin_col 2, "D" is 3 - 2 = 1,
  // the same column as number 2. Letters outside the table fall through to the next attempt.
  if (const auto letters = parse_column_letters(s)) {
    if (*letters >= table.origin_col && *letters < table.origin_col + n) return *letters - table.origin_col;
  }
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Nineteen digits always fit in 64 bits, so stoull cannot throw here.
  if (!digits.empty() && digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    const std::uint64_t v = std::stoull(std::string(digits));
    if (v >= 1 && v <= n) return static_cast<std::size_t>(v - 1);
  }
  std::string list;
  for (const auto& h : table.headers) list += (list.empty() ? "" : ", ") + h;
  return std::unexpected("Колонка «" + s + "» не найдена; есть: " + list);
}

// Keeps the order and any repeats of the references, and the first one that fails ends the call
// with its error. Anything but an array gives an empty list, not an error.
std::expected<std::vector<std::size_t>, base::Failure> resolve_columns(const SheetTable& table,
                                                                       const nlohmann::json& refs) {
  std::vector<std::size_t> out;
  if (!refs.is_array()) return out;
  for (const auto& ref : refs) {
    auto c = resolve_column(table, &ref);
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
  }
  return out;
}

}  // namespace nivora::tools::sheets
