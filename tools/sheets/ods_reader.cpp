// The OpenDocument spreadsheet reader: content.xml streamed, repeated rows and cells expanded only where they hold
// data.
#include <charconv>

#include "tools/sheets/package.hpp"
#include "tools/sheets/workbook.hpp"

namespace nivora::tools::sheets {
namespace {

using Event = XmlReader::Event;

std::uint64_t repeat_count(const XmlReader& xml, std::string_view attribute) {
  const auto text = xml.attr(attribute);
  if (!text) return 1;
  std::uint64_t v = 0;
  const auto res = std::from_chars(text->data(), text->data() + text->size(), v);
  if (res.ec != std::errc{} || v == 0) return 1;
  return v;
}

// "of:=SUM([.A1:.B2])" → "SUM(A1:B2)"; "[$Лист2.A1]" → "Лист2!A1".
std::string ods_formula(std::string_view text) {
  const auto colon = text.find(':');
  if (colon != std::string_view::npos && colon < 8 && text.find('=') == colon + 1) text.remove_prefix(colon + 1);
  while (!text.empty() && text.front() == '=') text.remove_prefix(1);
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      in_string = !in_string;
      out += c;
      continue;
    }
    if (in_string) {
      out += c;
      continue;
    }
    if (c == '[') {
      const auto end = text.find(']', i);
      if (end == std::string_view::npos) {
        out += c;
        continue;
      }
      std::string_view ref = text.substr(i + 1, end - i - 1);
      std::string converted;
      std::size_t p = 0;
      while (p <= ref.size()) {
        std::size_t q = ref.find(':', p);
        if (q == std::string_view::npos) q = ref.size();
        std::string_view part = ref.substr(p, q - p);
        if (!converted.empty()) converted += ':';
        const auto dot = part.rfind('.');
        if (dot != std::string_view::npos) {
          std::string_view sheet = part.substr(0, dot);
          if (!sheet.empty() && sheet.front() == '$') sheet.remove_prefix(1);
          if (!sheet.empty() && p == 0) converted += std::string(sheet) + "!";
          converted += part.substr(dot + 1);
        } else {
          converted += part;
        }
        p = q + 1;
      }
      out += converted;
      i = end;
      continue;
    }
    out += c == ';' ? ',' : c;
  }
  return out;
}

// A document saved with a password keeps content.xml encrypted; the manifest's entry for it then holds
// the encryption data.
bool content_encrypted(const ZipPackage& package) {
  auto manifest = package.read("META-INF/manifest.xml", 1 << 20);
  if (!manifest) return false;
  for (std::string_view path : {"full-path=\"content.xml\"", "full-path='content.xml'"}) {
    const auto entry = manifest->find(path);
    if (entry == std::string::npos) continue;
    const auto data = manifest->find("encryption-data", entry);
    return data != std::string::npos && data < manifest->find("file-entry", entry);
  }
  return false;
}

class OdsWorkbook final : public Workbook {
 public:
  static std::expected<std::unique_ptr<Workbook>, base::Failure> open(const std::filesystem::path& path) {
    auto package = ZipPackage::open(path);
    if (!package) return std::unexpected(package.error());
    if (!package->has("content.xml")) return std::unexpected(base::parse_failure("в пакете нет content.xml"));
    if (content_encrypted(*package)) return std::unexpected(base::refused("книга защищена паролем на открытие"));
    auto wb = std::unique_ptr<OdsWorkbook>(new OdsWorkbook(std::move(*package)));
    auto source = wb->package_.stream("content.xml");
    if (!source) return std::unexpected(source.error());
    XmlReader xml(std::move(*source));
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) break;
      if (*e == Event::Start && xml.name() == "table:table") {
        wb->sheet_names_.push_back(xml.attr("table:name").value_or(""));
        if (!xml.self_closing())
          if (auto ok = xml.skip_element(); !ok) return std::unexpected(ok.error());
      }
    }
    return std::unique_ptr<Workbook>(std::move(wb));
  }

  std::expected<SheetData, base::Failure> read_sheet(std::size_t index, SheetRequest request) override {
    SheetData sheet;
    if (request.formulas) sheet.formulas.emplace();
    sheet.keep = request.keep;
    auto source = package_.stream("content.xml");
    if (!source) return std::unexpected(source.error());
    XmlReader xml(std::move(*source));
    std::size_t table = 0;
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) break;
      if (*e != Event::Start || xml.name() != "table:table") continue;
      if (table++ != index) {
        if (!xml.self_closing())
          if (auto ok = xml.skip_element(); !ok) return std::unexpected(ok.error());
        continue;
      }
      if (!xml.self_closing())
        if (auto ok = read_table(xml, sheet); !ok) return std::unexpected(ok.error());
      break;
    }
    finish_sheet(sheet);
    return sheet;
  }

 private:
  explicit OdsWorkbook(ZipPackage package) : package_(std::move(package)) { format_ = Format::Ods; }

  struct PendingCell {
    bool has = false;
    RawKind kind = RawKind::Number;
    double number = 0;
    std::uint8_t error = 0;
    std::string text;
    std::string formula;
  };

  std::expected<void, base::Failure> read_table(XmlReader& xml, SheetData& sheet) {
    const std::size_t table_depth = xml.depth();
    std::uint64_t row = 0;
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) return {};
      if (*e == Event::End && xml.depth() < table_depth) return {};
      if (*e != Event::Start || xml.name() != "table:table-row") continue;
      const std::uint64_t rows = repeat_count(xml, "table:number-rows-repeated");
      std::vector<RawCell> row_cells;
      std::vector<std::string> row_strings;
      std::vector<std::pair<std::uint32_t, std::string>> row_formulas;
      if (!xml.self_closing())
        if (auto ok = read_row(xml, row_cells, row_strings, row_formulas); !ok) return ok;
      if (!row_cells.empty() || !row_formulas.empty()) {
        if (row + rows > kMaxRows)
          return std::unexpected(
              cell_outside_sheet_error(row + rows - 1, row_cells.empty() ? 0 : row_cells.back().col));
        // A repeated row is taken only where `keep` holds it: the rest counts in the used range by its two ends.
        std::uint64_t first = row, last = row + rows - 1;
        if (sheet.keep) {
          if (!row_cells.empty()) {
            for (const auto& cell : row_cells) {
              note_outside(sheet, static_cast<std::uint32_t>(first), cell.col);
              note_outside(sheet, static_cast<std::uint32_t>(last), cell.col);
            }
          }
          first = std::max<std::uint64_t>(first, sheet.keep->first_row);
          last = std::min<std::uint64_t>(last, sheet.keep->last_row);
        }
        std::uint64_t kept_cells = 0;
        for (const auto& cell : row_cells)
          kept_cells += keeps_cell(sheet, sheet.keep ? sheet.keep->first_row : 0, cell.col) ? 1 : 0;
        if (first <= last && sheet.cells.size() + (last - first + 1) * kept_cells > kMaxStoredCells)
          return std::unexpected(too_many_cells_error());
        for (std::uint64_t at = first; at <= last && first <= last; ++at) {
          for (const auto& cell : row_cells) {
            RawCell copy = cell;
            copy.row = static_cast<std::uint32_t>(at);
            if (!keeps_cell(sheet, copy.row, copy.col)) continue;
            if (copy.kind == RawKind::String || copy.kind == RawKind::IsoDateTime ||
                copy.kind == RawKind::IsoDuration) {
              copy.string = static_cast<std::uint32_t>(sheet.strings.size());
              sheet.strings.push_back(row_strings[cell.string]);
            }
            if (auto stored = store_cell(sheet, copy); !stored) return stored;
          }
          if (sheet.formulas)
            for (const auto& [col, text] : row_formulas)
              if (keeps_cell(sheet, static_cast<std::uint32_t>(at), col))
                sheet.formulas->push_back({static_cast<std::uint32_t>(at), col, text});
        }
      }
      row += rows;
      // Trailing empty rows may be repeated up to the sheet's end and beyond; they hold nothing.
      if (row > (1ULL << 40)) row = 1ULL << 40;
    }
  }

  std::expected<void, base::Failure> read_row(XmlReader& xml, std::vector<RawCell>& cells,
                                              std::vector<std::string>& strings,
                                              std::vector<std::pair<std::uint32_t, std::string>>& formulas) {
    const std::size_t row_depth = xml.depth();
    std::uint64_t col = 0;
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) return {};
      if (*e == Event::End && xml.depth() < row_depth) return {};
      if (*e != Event::Start) continue;
      const bool covered = xml.name() == "table:covered-table-cell";
      if (xml.name() != "table:table-cell" && !covered) continue;
      const std::uint64_t repeat = repeat_count(xml, "table:number-columns-repeated");
      PendingCell cell;
      const std::string type = xml.attr("office:value-type").value_or("");
      const std::string calc_type = xml.attr("calcext:value-type").value_or("");
      cell.formula = xml.attr("table:formula").value_or("");
      if (type == "float" || type == "percentage" || type == "currency") {
        const std::string v = xml.attr("office:value").value_or("");
        double number = 0;
        const auto res = std::from_chars(v.data(), v.data() + v.size(), number);
        if (res.ec == std::errc{}) {
          cell.has = true;
          cell.kind = RawKind::Number;
          cell.number = number;
        }
      } else if (type == "date") {
        cell.has = true;
        cell.kind = RawKind::IsoDateTime;
        cell.text = xml.attr("office:date-value").value_or("");
      } else if (type == "time") {
        cell.has = true;
        cell.kind = RawKind::IsoDuration;
        cell.text = xml.attr("office:time-value").value_or("");
      } else if (type == "boolean") {
        cell.has = true;
        cell.kind = RawKind::Bool;
        cell.number = xml.attr("office:boolean-value").value_or("") == "true" ? 1 : 0;
      }
      std::string paragraph_text;
      if (!xml.self_closing()) {
        auto text = read_cell_text(xml);
        if (!text) return std::unexpected(text.error());
        paragraph_text = std::move(*text);
      }
      if (calc_type == "error") {
        cell.has = true;
        cell.kind = RawKind::Error;
        cell.error = static_cast<std::uint8_t>(error_kind_from_text(paragraph_text).value_or(ErrorKind::Value));
      } else if (type == "string" || (type.empty() && !paragraph_text.empty())) {
        cell.has = !paragraph_text.empty();
        cell.kind = RawKind::String;
        cell.text = std::move(paragraph_text);
      }
      if (cell.has || !cell.formula.empty()) {
        if (col + repeat > kMaxColumns) return std::unexpected(cell_outside_sheet_error(0, col + repeat - 1));
        if (repeat * (cells.size() + 1) > kMaxStoredCells) return std::unexpected(too_many_cells_error());
        for (std::uint64_t k = 0; k < repeat; ++k) {
          const auto c = static_cast<std::uint32_t>(col + k);
          if (cell.has) {
            RawCell raw;
            raw.col = c;
            raw.kind = cell.kind;
            raw.number = cell.number;
            raw.error = cell.error;
            if (cell.kind == RawKind::String || cell.kind == RawKind::IsoDateTime ||
                cell.kind == RawKind::IsoDuration) {
              raw.string = static_cast<std::uint32_t>(strings.size());
              strings.push_back(cell.text);
            }
            cells.push_back(raw);
          }
          if (!cell.formula.empty()) formulas.emplace_back(c, ods_formula(cell.formula));
        }
      }
      col += repeat;
      if (col > (1ULL << 40)) col = 1ULL << 40;
    }
  }

  // The cell's paragraphs joined by line feeds; <text:s text:c="n"/> gives n spaces, tabs and line breaks their
  // characters; annotations are left out.
  static std::expected<std::string, base::Failure> read_cell_text(XmlReader& xml) {
    const std::size_t cell_depth = xml.depth();
    std::string out;
    int paragraphs = 0;
    int annotation = 0;
    int in_paragraph = 0;
    while (true) {
      auto e = xml.next();
      if (!e) return std::unexpected(e.error());
      if (*e == Event::Done) return out;
      if (*e == Event::End) {
        if (xml.depth() < cell_depth) return out;
        if (xml.name() == "office:annotation") --annotation;
        if (xml.name() == "text:p" && annotation == 0) --in_paragraph;
        continue;
      }
      if (annotation > 0) {
        if (*e == Event::Start && xml.name() == "office:annotation") ++annotation;
        continue;
      }
      if (*e == Event::Start) {
        const auto name = xml.name();
        if (name == "office:annotation") {
          ++annotation;
        } else if (name == "text:p") {
          ++in_paragraph;
          if (paragraphs++ > 0) out += '\n';
        } else if (name == "text:s") {
          std::uint64_t n = repeat_count(xml, "text:c");
          out.append(static_cast<std::size_t>(std::min<std::uint64_t>(n, 10000)), ' ');
        } else if (name == "text:tab") {
          out += '\t';
        } else if (name == "text:line-break") {
          out += '\n';
        }
      } else if (*e == Event::Text && in_paragraph > 0) {
        out += xml.text();
      }
      if (out.size() > kMaxWholePartBytes) return std::unexpected(base::too_large("слишком длинный текст ячейки"));
    }
  }

  ZipPackage package_;
};

}  // namespace

std::expected<std::unique_ptr<Workbook>, base::Failure> open_ods(const std::filesystem::path& path) {
  return OdsWorkbook::open(path);
}

}  // namespace nivora::tools::sheets
