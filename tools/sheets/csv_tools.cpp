// csv_read and csv_write: pages of records, and rows written with a chosen delimiter, decimal mark and encoding.
#include <string>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/files/text_codec.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/csv.hpp"
#include "tools/sheets/save.hpp"
#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools::sheets {
namespace {

// Turns one JSON page request into parsed CSV records, and JSON rows into a CSV file. In csv_read
// the window goes down to the parser, so only the page is held while the total still covers the
// file. In csv_write a cell goes through field_text, then quote_field, then add_line into one
// UTF-8 text, and that text is encoded as a whole just before it is saved. Quoting must come after
// the number formatting, because a decimal comma can itself be the delimiter. Formula-like texts
// are counted on the way and reported, not altered.
std::string field_text(const Json& value, bool decimal_comma) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "TRUE" : "FALSE";
  if (value.is_string()) return value.get<std::string>();
  std::string text = value.dump();
  if (value.is_number() && decimal_comma)
    for (char& c : text)
      if (c == '.') c = ',';
  return text;
}

// The delimiter is searched as a string, since one UTF-8 character may take several bytes. A field
// without the delimiter, a quote or a line break is returned unchanged; otherwise it is wrapped
// and inner quotes are doubled, so a"b becomes "a""b". With a comma delimiter the number text 1,5
// is quoted as well and stays one field.
std::string quote_field(std::string text, std::string_view delimiter) {
  if (text.find(delimiter) == std::string::npos && text.find_first_of("\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A text that a spreadsheet program may take for a formula when the file is opened.
bool formula_like(const Json& value) {
  // Only JSON strings count: the number -5 is not reported, the string "-5" is.
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  return !s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r');
}

// windows-1251 bytes of a UTF-8 text; characters the code page lacks become &#N;.
std::string encode_cp1251(std::string_view utf8) {
  // Built once, by decoding the bytes 0x80 to 0xFF in order, so a character's index in the table
  // is its byte minus 0x80. This holds only while a byte decodes to exactly one code point.
  static const std::u32string table = [] {
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
    return base::utf8_decode(files::decode_codepage(bytes, "CP1251"));
  }();
  std::string out;
  out.reserve(utf8.size());
  for (const char32_t c : base::utf8_decode(utf8)) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // U+FFFD is kept out of the lookup because it may stand in the table for a byte that has no
    // character; it is written as &#65533; instead.
    const auto pos = c == 0xFFFD ? std::u32string::npos : table.find(c);
    // The bound keeps 0x80 + pos within one byte. The letter А (U+0410) sits at index 64 and
    // becomes 0xC0.
    if (pos != std::u32string::npos && pos < 128)
      out.push_back(static_cast<char>(0x80 + pos));
    else
      out += "&#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
  }
  return out;
}

}  // namespace

ToolResult csv_read(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  std::optional<std::string> delimiter;
  if (const auto text = files::optional_string_arg(args, "delimiter")) {
    auto parsed = parse_delimiter_arg(*text);
    if (!parsed) return std::unexpected(parsed.error());
    delimiter = std::move(*parsed);
  }
  // A missing limit means 200 records; 0 is raised to 1 and 5000 is cut to 2000.
  const std::uint64_t limit =
      std::clamp<std::uint64_t>(files::optional_count_arg(args, "limit").value_or(200), 1, 2000);
  const std::uint64_t asked_offset = files::optional_count_arg(args, "offset").value_or(0);
  // Only the page is kept: the rest of the file is counted as it is parsed.
  auto csv = read_csv_file(*path, delimiter, files::optional_string_arg(args, "encoding"),
                           CsvWindow{.offset = asked_offset, .limit = limit});
  if (!csv) return std::unexpected(csv.error());
  const std::uint64_t total = csv->total_records;
  // An offset past the end is reported as the total, which keeps `truncated` right: with 450
  // records, offset 200 and 200 returned give 400 < 450, so more remain, while offset 500 becomes
  // 450 with nothing returned and is not truncated.
  const std::uint64_t offset = std::min<std::uint64_t>(asked_offset, total);
  const std::uint64_t returned = csv->records.size();
  Json rows = Json::array();
  for (auto& record : csv->records) rows.push_back(std::move(record));
  Json reply = Json::object();
  reply["path"] = path_text(*path);
  reply["encoding"] = csv->encoding;
  reply["delimiter"] = delimiter_label(csv->delimiter);
  reply["total_rows"] = total;
  reply["offset"] = offset;
  reply["returned"] = returned;
  reply["truncated"] = offset + returned < total;
  reply["rows"] = std::move(rows);
  return reply;
}

std::expected<WrittenFileDetails, base::Failure> csv_write(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  const auto rows_it = args.is_object() ? args.find("rows") : args.end();
  if (!args.is_object() || rows_it == args.end() || !rows_it->is_array())
    return std::unexpected(std::string("Нужен массив rows"));
  const Json& rows = *rows_it;
  std::vector<std::string> headers;
  // Headers that are not strings are kept as their JSON text and null becomes an empty name, so
  // the number of columns stays as given.
  if (const auto it = args.find("headers"); it != args.end() && it->is_array())
    for (const auto& h : *it)
      headers.push_back(h.is_string() ? h.get<std::string>() : h.is_null() ? std::string() : h.dump());
  std::string delimiter = ";";
  if (const auto text = files::optional_string_arg(args, "delimiter")) {
    auto parsed = parse_delimiter_arg(*text);
    if (!parsed) return std::unexpected(parsed.error());
    delimiter = std::move(*parsed);
  }
  const std::string encoding =
      base::lower_text(base::trim_unicode_space(files::optional_string_arg(args, "encoding").value_or("utf-8")));
  const bool decimal_comma = files::optional_bool_arg(args, "decimal_comma").value_or(true);

  std::size_t formula_like_cells = 0;
  std::string text;
  // Expects fields that are already quoted; it only joins them and ends the line with CRLF. A row
  // without fields still yields an empty line.
  auto add_line = [&](const std::vector<std::string>& fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) text += delimiter;
      text += fields[i];
    }
    text += "\r\n";
  };
  if (!headers.empty()) {
    std::vector<std::string> fields;
    for (const auto& h : headers) {
      formula_like_cells += formula_like(Json(h)) ? 1 : 0;
      fields.push_back(quote_field(h, delimiter));
    }
    add_line(fields);
  }
  for (const auto& row : rows) {
    // Holds pointers into `args`, so cells are not copied; a null that stands for a missing key
    // must therefore outlive the row.
    std::vector<const Json*> cells;
    Json single;
    if (row.is_array()) {
      for (const auto& c : row) cells.push_back(&c);
    } else if (row.is_object()) {
      // With headers, an object row is laid out in header order: a missing key gives an empty
      // field that keeps later columns aligned, and a key not among the headers is not written.
      if (!headers.empty()) {
        static const Json kNull;
        for (const auto& h : headers) {
          const auto it = row.find(h);
          cells.push_back(it == row.end() ? &kNull : &*it);
        }
      } else {
        // Without headers the values follow the object's own iteration order, and its keys do not
        // reach the file.
        for (const auto& [key, value] : row.items()) cells.push_back(&value);
      }
    } else {
      // A row that is neither an array nor an object becomes a line with one field.
      cells.push_back(&row);
    }
    std::vector<std::string> fields;
    for (const Json* c : cells) {
      formula_like_cells += formula_like(*c) ? 1 : 0;
      fields.push_back(quote_field(field_text(*c, decimal_comma), delimiter));
    }
    add_line(fields);
  }
  if (headers.empty() && rows.empty()) text = "\r\n";

  std::string bytes;
  std::string label;
  // Plain "utf-8" also gets the byte order mark, by which Excel recognises the encoding;
  // "utf-8-nobom" is the way to leave it out. Both are labelled "utf-8" in the reply.
  if (encoding == "utf-8" || encoding == "utf8" || encoding == "utf-8-bom") {
    bytes = "\xEF\xBB\xBF" + text;
    label = "utf-8";
  } else if (encoding == "utf-8-nobom") {
    bytes = std::move(text);
    label = "utf-8";
  } else if (encoding == "windows-1251" || encoding == "cp1251" || encoding == "1251") {
    bytes = encode_cp1251(text);
    label = "windows-1251";
  } else {
    return std::unexpected("Кодировка «" + encoding + "» неизвестна: utf-8 (с BOM), utf-8-nobom или windows-1251");
  }
  // Directories are created only once the encoding is known to be supported, so an unknown one
  // leaves the disk untouched.
  if (auto made = ensure_parent_dirs(*path); !made) return std::unexpected(made.error());
  auto saved = save_replacing(*path, "csv_write", bytes);
  if (!saved) return std::unexpected(saved.error().text);
  Json extra = Json::object();
  extra["rows_written"] = rows.size();
  extra["encoding"] = label;
  extra["delimiter"] = delimiter_label(delimiter);
  if (formula_like_cells > 0) {
    extra["formula_like_cells"] = formula_like_cells;
    extra["note"] =
        "В файле " + std::to_string(formula_like_cells) +
        " ячеек с текстом, который начинается с =, +, -, @, табуляции или возврата каретки; они записаны как "
        "есть, но Excel при открытии может принять их за формулы";
  }
  return WrittenFileDetails{path_text(*path), *saved, std::move(extra)};
}

}  // namespace nivora::tools::sheets
