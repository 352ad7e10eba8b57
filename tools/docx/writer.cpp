// Paragraph, list and table XML, and the block renderer.
#include "tools/docx/writer.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace nivora::tools::docx {
namespace {

// Builds WordprocessingML fragments from plain strings and JSON values. render_docx_blocks picks a
// builder by each block's type and appends the results to one string; a table goes through
// table_rows_arg and table_xml, and its cells end up in the same paragraph builders as ordinary
// text. Caller text is escaped once, in paragraph_xml, so the functions above it must pass it on
// raw. Characters that XML cannot hold are dropped during escaping. No state is kept between
// calls.
bool allowed_in_xml(char32_t c) {
  if (c == 0x9 || c == 0xA || c == 0xD) return true;
  if (c < 0x20) return false;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// Ends with w:tblGrid still open: table_xml must add the columns and close it.
constexpr std::string_view kTablePrefix =
    "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/><w:tblBorders>"
    "<w:top w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:left w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:bottom w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:right w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:insideH w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "<w:insideV w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>"
    "</w:tblBorders><w:tblLook w:val=\"04A0\"/></w:tblPr><w:tblGrid>";

const Json* member(const Json& object, const char* key) {
  return json_member(object, key);
}

}  // namespace

// The pointer refers into the object, so it is valid only while that object lives and is not
// changed. A member holding JSON null gives a non-null pointer; only a missing key or a non-object
// gives nullptr.
const Json* json_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The result fits both element text and attributes in double quotes; an apostrophe is left as it
// is, so it must not go into a single-quoted attribute.
std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    // Text from JSON is well-formed UTF-8; a stray byte would become U+FFFD, never a broken document.
    const auto [c, length] = base::utf8_char_at(text, i);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        if (allowed_in_xml(c)) base::utf8_append(out, c);
        break;
    }
    // Steps by the bytes of the source character, whatever was written for it, so a dropped
    // character is passed over too.
    i += length;
  }
  return out;
}

// Strings come out without quotes, other values as compact JSON: 5 gives "5", true gives "true".
// Missing and null both give empty text. The replace handler matters because the default one
// throws on invalid UTF-8.
std::string value_text(const Json* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Always one paragraph with one run; a line feed in the text stays inside it. The properties must
// precede the content they apply to, as the format requires.
std::string paragraph_xml(std::string_view text, const std::optional<std::string>& style, bool bold) {
  std::string out = "<w:p>";
  if (style) out += "<w:pPr><w:pStyle w:val=\"" + xml_escape(*style) + "\"/></w:pPr>";
  out += "<w:r>";
  if (bold) out += "<w:rPr><w:b/></w:rPr>";
  out += "<w:t xml:space=\"preserve\">";
  out += xml_escape(text);
  out += "</w:t></w:r></w:p>";
  return out;
}

// Empty text still gives one empty paragraph, which table cells rely on, since a cell must contain
// one. "a\nb" gives two paragraphs, and "a\n" gives "a" and an empty one.
std::string paragraphs_by_line_xml(std::string_view text, const std::optional<std::string>& style, bool bold) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    out += paragraph_xml(text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start), style,
                         bold);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// Rows may differ in length and may be empty; table_xml evens them out.
std::expected<TableRows, base::Failure> table_rows_arg(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) {
    return std::unexpected(std::string("Нужен массив rows (строки таблицы как массивы ячеек)"));
  }
  TableRows rows;
  rows.reserve(value->size());
  for (const auto& row : *value) {
    if (!row.is_array()) return std::unexpected(std::string("Каждая строка таблицы — массив ячеек"));
    std::vector<std::string> cells;
    cells.reserve(row.size());
    for (const auto& cell : row) cells.push_back(value_text(&cell));
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string table_xml(const TableRows& rows, bool header) {
  std::size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  // When all rows are empty, one column is kept so that each row still has a cell.
  if (columns == 0) columns = 1;
  std::string out(kTablePrefix);
  for (std::size_t i = 0; i < columns; ++i) out += "<w:gridCol w:w=\"2400\"/>";
  out += "</w:tblGrid>";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "<w:tr>";
    for (std::size_t c = 0; c < columns; ++c) {
      out += "<w:tc><w:tcPr><w:tcW w:w=\"2400\" w:type=\"dxa\"/></w:tcPr>";
      // Short rows are padded: with rows of 2 and 1 cells, the second row gets an empty second
      // cell.
      out += paragraphs_by_line_xml(c < rows[r].size() ? rows[r][c] : std::string(), std::nullopt, header && r == 0);
      out += "</w:tc>";
    }
    out += "</w:tr>";
  }
  out += "</w:tbl>";
  return out;
}

// Clamps to 1..3: 0 and -2 give 1, 7 gives 3, and a string or a fraction gives 1. The unsigned
// test comes first because is_number_integer is true for unsigned values too, and the largest of
// them do not fit int64_t.
int heading_style_level(const Json* value) {
  if (value == nullptr) return 1;
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    return n == 0 ? 1 : n > 3 ? 3 : static_cast<int>(n);
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n <= 0 ? 1 : n > 3 ? 3 : static_cast<int>(n);
  }
  return 1;
}

std::expected<std::string, base::Failure> render_docx_blocks(const Json& blocks) {
  std::string out;
  // Anything but an array renders as empty text, not as a failure.
  if (!blocks.is_array()) return out;
  std::size_t n = 0;
  for (const auto& block : blocks) {
    ++n;
    const Json* type = member(block, "type");
    // A block without a string type counts as a paragraph; one that is not an object becomes an
    // empty paragraph.
    const std::string kind = type != nullptr && type->is_string() ? type->get<std::string>() : "paragraph";
    if (kind == "paragraph") {
      const Json* bold = member(block, "bold");
      out += paragraphs_by_line_xml(value_text(member(block, "text")), std::nullopt,
                                    bold != nullptr && *bold == Json(true));
    } else if (kind == "heading") {
      out += paragraph_xml(value_text(member(block, "text")),
                           "Heading" + std::to_string(heading_style_level(member(block, "level"))), false);
    } else if (kind == "bullets" || kind == "numbered") {
      const Json* items = member(block, "items");
      if (items == nullptr || !items->is_array()) {
        return std::unexpected("Блок " + std::to_string(n) + ": списку нужен массив items");
      }
      std::size_t k = 0;
      for (const auto& item : *items) {
        ++k;
        // Markers are plain text followed by a tab, not Word numbering, so numbers start at 1 in
        // each block and do not adjust when the document is edited.
        const std::string marker = kind == "bullets" ? std::string("\u2022") : std::to_string(k) + ".";
        out += paragraph_xml(marker + "\t" + value_text(&item), std::string("ListBullet"), false);
      }
    } else if (kind == "table") {
      auto rows = table_rows_arg(member(block, "rows"));
      if (!rows) return std::unexpected(rows.error());
      const Json* header = member(block, "header");
      // The first row is a header unless the block says false outright.
      out += table_xml(*rows, !(header != nullptr && *header == Json(false)));
    } else {
      // One unknown type fails the whole call, and what was rendered before it is discarded.
      // Blocks are numbered from 1 in the message.
      return std::unexpected("Блок " + std::to_string(n) + ": тип «" + kind +
                             "» неизвестен: heading, paragraph, bullets, numbered, table");
    }
  }
  return out;
}

}  // namespace nivora::tools::docx
