// create_xlsx: a new workbook from a JSON description, with styled headers, typed values, dates and formulas.
#include <charconv>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "tools/args.hpp"
#include "tools/files/common.hpp"
#include "tools/paths.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/cell.hpp"
#include "tools/sheets/editor.hpp"
#include "tools/sheets/formula.hpp"
#include "tools/sheets/save.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/sheets/zip_out.hpp"

namespace nivora::tools::sheets {
namespace {

// Builds a whole .xlsx package in memory from a JSON description and saves it in one step at the
// end. create_xlsx checks the arguments, turns each entry of the sheets array into worksheet XML
// with build_sheet, and passes the results to build_package, which adds the parts that tie them
// together. build_sheet sends body values through write_cell, where the JSON type and the form of
// a text decide how the cell is stored. Row 1 belongs to the headers, so data starts at row 2 with
// or without them. The first failure travels up as std::unexpected, before the save.
constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Cell formats of a new workbook: 0 plain, 1 header (bold white on blue), 2 date.
constexpr std::string_view kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<numFmts count=\"1\"><numFmt numFmtId=\"164\" formatCode=\"dd.mm.yyyy\"/></numFmts>"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
    "<font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/><name val=\"Calibri\"/><family val=\"2\"/></font></fonts>"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
    "patternType=\"gray125\"/></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF3647A8\"/><bgColor "
    "indexed=\"64\"/></patternFill></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"3\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
    "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles></styleSheet>";

// Compared with the length of the decoded text, not its bytes, so a Cyrillic letter counts once
// although UTF-8 spends two bytes on it.
constexpr std::size_t kMaxText = 32'767;
const std::string kLimits = "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";

// Headers are always written as text: null gives an empty header and other non-string values their
// JSON form, so the number 2024 becomes "2024".
std::string header_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

// "2026-09-05" with a year from 1900 to 2200 as a spreadsheet date serial; nothing for any other text.
std::optional<double> date_serial(std::string_view s) {
  // Checks the shape before the parts are cut out, so the substr calls below stay within the ten
  // characters.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto part = [](std::string_view p) -> std::optional<unsigned> {
    if (!p.empty() && p.front() == '+') p.remove_prefix(1);
    unsigned v = 0;
    if (p.empty()) return std::nullopt;
    const auto res = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars stops at the first non-digit without an error, so the end pointer is compared
    // too; otherwise "1x" would pass as 1.
    if (res.ec != std::errc{} || res.ptr != p.data() + p.size()) return std::nullopt;
    return v;
  };
  const auto y = part(s.substr(0, 4)), m = part(s.substr(5, 2)), d = part(s.substr(8, 2));
  if (!y || !m || !d || *y < 1900 || *y > 2200) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m},
                                        std::chrono::day{*d}};
  // Month lengths and leap years are settled here: "2026-02-30" passes the shape and year tests
  // but is no calendar date, so write_cell goes on to store it as text.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = days_from_civil(*y, *m, *d);
  // Serial 60 is the 29 February 1900 that the 1900 date system counts; earlier dates sit one lower.
  const std::int64_t base =
      days < days_from_civil(1900, 3, 1) ? days_from_civil(1899, 12, 31) : days_from_civil(1899, 12, 30);
  // With the two bases 1900-01-01 gives 1, 1900-02-28 gives 59 and 1900-03-01 gives 61, leaving 60
  // unused; 2026-09-05 gives 46270.
  return static_cast<double>(days - base);
}

std::expected<void, base::Failure> check_text(std::string_view text) {
  if (base::utf8_decode(text).size() > kMaxText)
    return std::unexpected(std::string("String exceeds Excel's limit of 32,767 characters."));
  return {};
}

// Appends one complete <c> element to out. On failure the opening of the element has already been
// appended, so the caller must drop the buffer, as build_sheet does by returning the error at
// once.
std::expected<void, base::Failure> write_cell(std::string& out, const std::string& ref, const Json& v) {
  out += "<c r=\"" + ref + "\"";
  if (v.is_boolean()) {
    out += std::string(" t=\"b\"><v>") + (v.get<bool>() ? "1" : "0") + "</v></c>";
  } else if (v.is_number()) {
    // The value goes through double, so integers beyond 2^53 may lose their last digits.
    out += "><v>" + number_xml(v.get<double>()) + "</v></c>";
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A text that reads as a date is stored as a number with format 2 of kStyles, which shows it
    // as dd.mm.yyyy. Without that format the cell would show the bare serial.
    if (const auto serial = date_serial(s)) {
      out += " s=\"2\"><v>" + number_xml(*serial) + "</v></c>";
    } else if (s.size() > 1 && s.front() == '=') {
      // Only a text longer than a lone "=" gets here; "=" by itself is stored as ordinary text. A
      // control character stops the whole workbook, and the message names the cell it was found
      // in.
      if (const auto control = first_control_character(s)) {
        return std::unexpected("В формуле ячейки " + ref + " управляющий символ " + *control +
                               " — такую книгу другие программы не откроют");
      }
      // No cached result: the workbook asks for a recalculation on load.
      out += "><f>" + xml_escape(localize_formula_names(s)) + "</f></c>";
    } else {
      if (auto ok = check_text(s); !ok) return ok;
      out += " t=\"inlineStr\">" + inline_string_xml("", s) + "</c>";
    }
  } else {
    // Null becomes an empty text cell, while arrays and objects are stored as their JSON text and
    // must keep to the same length limit as strings.
    const std::string text = v.is_null() ? std::string() : v.dump();
    if (auto ok = check_text(text); !ok) return ok;
    out += " t=\"inlineStr\">" + inline_string_xml("", text) + "</c>";
  }
  return {};
}

// Returns the message for the first rule a sheet name breaks, or nothing when it passes.
// Uniqueness is not tested here, since that needs the other sheets; create_xlsx does it.
std::optional<std::string> writer_name_error(const std::string& name) {
  const std::string quoted = "Worksheet name '" + name + "'";
  // Must come first: front() and back() below are undefined on an empty string.
  if (name.empty()) return quoted + " cannot be blank.";
  if (base::utf8_decode(name).size() > 31) return quoted + " exceeds Excel's limit of 31 characters.";
  if (name.find_first_of("[]:*?/\\") != std::string::npos)
    return quoted + " cannot contain invalid characters: '[ ] : * ? / \\'.";
  if (name.front() == '\'' || name.back() == '\'') return quoted + " cannot start or end with an apostrophe.";
  // Named by its code point: the raw character would reach the message, and the model's reply, as it is.
  if (const auto control = first_control_character(name, true)) {
    return "В имени листа управляющий символ " + *control + " — в имени листа он недопустим";
  }
  return std::nullopt;
}

// One finished worksheet on its way from build_sheet to build_package. The filter is set only for
// a sheet with headers, and the sheet's place in the vector later fixes its part name and ids.
struct BuiltSheet {
  std::string name;
  std::string xml;
  std::optional<std::string> filter;  // the autofilter reference for the hidden name
};

// Turns one entry of the sheets array into worksheet XML. A missing or wrongly typed name, headers
// or rows falls back to a default instead of failing, so an entry that is not an object gives an
// empty sheet called "Sheet" plus its one-based position.
std::expected<BuiltSheet, base::Failure> build_sheet(const Json& description, std::size_t position) {
  BuiltSheet sheet;
  // contains() has to be asked first, because operator[] on a const Json requires the key to
  // exist.
  const Json* name = description.is_object() && description.contains("name") ? &description["name"] : nullptr;
  sheet.name = name != nullptr && name->is_string() ? name->get<std::string>() : "Sheet" + std::to_string(position + 1);
  if (auto problem = writer_name_error(sheet.name)) return std::unexpected(*problem);
  std::vector<Json> headers;
  if (description.is_object())
    if (const auto it = description.find("headers"); it != description.end() && it->is_array())
      headers.assign(it->begin(), it->end());
  // Static so that the rows pointer below has something lasting to point at when the description
  // brings no array; otherwise it points into the description itself, without copying the rows.
  static const Json kEmptyRows = Json::array();
  const Json* rows = &kEmptyRows;
  if (description.is_object())
    if (const auto it = description.find("rows"); it != description.end() && it->is_array()) rows = &*it;
  if (headers.size() > kMaxColumns) return std::unexpected(kLimits);
  // One row fewer than the sheet holds, because row 1 stays reserved even when there are no
  // headers.
  if (rows->size() > kMaxRows - 1) return std::unexpected(kLimits);

  // The rows are rendered into their own buffer first, since the dimension element stands before
  // them in the XML but needs the widest row, known only after the loop.
  std::string data;
  data.reserve(rows->size() * 64 + 256);
  if (!headers.empty()) {
    data += "<row r=\"1\">";
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const std::string text = header_text(headers[i]);
      if (auto ok = check_text(text); !ok) return std::unexpected(ok.error());
      data += "<c r=\"" + column_letters(static_cast<std::uint32_t>(i + 1)) + "1\" s=\"1\" t=\"inlineStr\">" +
              inline_string_xml("", text) + "</c>";
    }
    data += "</row>";
  }
  std::size_t widest = headers.size();
  for (std::size_t k = 0; k < rows->size(); ++k) {
    const Json& row = (*rows)[k];
    // Pointers into the description, or to kNull, so a row's values are not copied. A row can be
    // an array, an object or a single value, and all three end up as this one list.
    std::vector<const Json*> cells;
    static const Json kNull;
    if (row.is_array()) {
      for (const auto& c : row) cells.push_back(&c);
    } else if (row.is_object()) {
      // An object row is laid out by the headers, not by its own key order: with headers A, B, C
      // the row {"C":3,"A":1} gives 1, null, 3. Keys without a matching header are left out.
      for (const auto& h : headers) {
        const std::string key = h.is_string() ? h.get<std::string>() : std::string();
        const auto it = row.find(key);
        cells.push_back(it == row.end() ? &kNull : &*it);
      }
    } else {
      cells.push_back(&row);
    }
    if (cells.size() > kMaxColumns) return std::unexpected(kLimits);
    // Rows may be wider than the headers; this width feeds the dimension, while the column widths
    // and the filter keep to the header count.
    widest = std::max(widest, cells.size());
    // Index 0 is row 2, below the headers. The same number goes into the row element and into each
    // cell reference, and the two have to agree.
    const std::string number = std::to_string(k + 2);
    data += "<row r=\"" + number + "\">";
    for (std::size_t j = 0; j < cells.size(); ++j)
      if (auto ok = write_cell(data, column_letters(static_cast<std::uint32_t>(j + 1)) + number, *cells[j]); !ok)
        return std::unexpected(ok.error());
    data += "</row>";
  }
  // Data row k sits in row k + 2, so the last of n rows is n + 1; with headers alone this is 1.
  const std::size_t last_row = rows->size() + 1;
  std::string xml(kXmlDeclaration);
  // The worksheet schema fixes the order of child elements: dimension, sheetViews, sheetFormatPr,
  // cols, sheetData, autoFilter, pageMargins. A new element has to go in at its schema position,
  // or Excel may report the file as damaged.
  xml += "<worksheet xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kRel) + "\">";
  const bool has_data = !headers.empty() || !rows->empty();
  // Three headers over two rows of at most three cells give A1:C3; without headers the same rows
  // give A2:C3. The width is raised to at least 1 because rows can all be empty arrays, and column
  // 0 has no letters. A sheet with nothing in it reports A1.
  xml += "<dimension ref=\"" +
         (has_data ? "A" + std::string(headers.empty() ? "2" : "1") + ":" +
                         column_letters(static_cast<std::uint32_t>(std::max<std::size_t>(widest, 1))) +
                         std::to_string(last_row)
                   : std::string("A1")) +
         "\"/>";
  // With headers, row 1 is frozen and the selection starts in A2 of the lower pane, so the headers
  // stay visible while scrolling.
  if (!headers.empty()) {
    xml +=
        "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
        "state=\"frozen\"/><selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/></sheetView></sheetViews>";
  } else {
    xml += "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>";
  }
  xml += "<sheetFormatPr defaultRowHeight=\"15\"/>";
  if (!headers.empty())
    xml +=
        "<cols><col min=\"1\" max=\"" + std::to_string(headers.size()) + "\" width=\"18\" customWidth=\"1\"/></cols>";
  xml += "<sheetData>" + data + "</sheetData>";
  if (!headers.empty()) {
    // The filter spans the header columns only. Two headers over three rows of five cells give
    // A1:B4, although the dimension is A1:E4.
    const std::string last_col = column_letters(static_cast<std::uint32_t>(headers.size()));
    xml += "<autoFilter ref=\"A1:" + last_col + std::to_string(last_row) + "\"/>";
    // The same range in absolute form without the sheet name, which build_package puts in front
    // after quoting it.
    sheet.filter = "$A$1:$" + last_col + "$" + std::to_string(last_row);
  }
  xml +=
      "<pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" header=\"0.3\" "
      "footer=\"0.3\"/></worksheet>";
  sheet.xml = std::move(xml);
  return sheet;
}

// Writes the parts around the worksheets and zips everything. Sheet n must carry the same number
// in its content type, sheetId, relationship id and file name, because readers follow these links
// from workbook.xml to the sheet; a mismatch leaves the sheet unreachable.
std::expected<std::string, base::Failure> build_package(const std::vector<BuiltSheet>& sheets) {
  std::string types(kXmlDeclaration);
  types +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
      "<Override PartName=\"/xl/workbook.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
      "<Override PartName=\"/xl/styles.xml\" "
      "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  std::string workbook(kXmlDeclaration);
  workbook += "<workbook xmlns=\"" + std::string(kMain) + "\" xmlns:r=\"" + std::string(kRel) + "\"><sheets>";
  std::string rels(kXmlDeclaration);
  rels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  std::string names;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    types += "<Override PartName=\"/xl/worksheets/sheet" + n +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    workbook +=
        "<sheet name=\"" + xml_escape(sheets[i].name, true) + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
            "Target=\"worksheets/sheet" +
            n + ".xml\"/>";
    // localSheetId counts from 0 while the part numbers count from 1, so i is used here and not n.
    // The sheet name is quoted for the reference first, then the whole reference is escaped for
    // XML.
    if (sheets[i].filter)
      names += "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"" + std::to_string(i) + "\" hidden=\"1\">" +
               xml_escape(quote_sheet_name(sheets[i].name) + "!" + *sheets[i].filter) + "</definedName>";
  }
  types += "</Types>";
  workbook += "</sheets>";
  // Left out when no sheet has a filter, since the schema does not allow an empty definedNames. It
  // has to stand between sheets and calcPr.
  if (!names.empty()) workbook += "<definedNames>" + names + "</definedNames>";
  // Formula cells are written without results, so the workbook asks the program that opens it to
  // calculate them all.
  workbook += "<calcPr fullCalcOnLoad=\"1\"/></workbook>";
  // The styles take the first id after the sheets: with three sheets they are rId1 to rId3 and the
  // styles are rId4.
  rels +=
      "<Relationship Id=\"rId" + std::to_string(sheets.size() + 1) +
      "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>"
      "</Relationships>";
  std::string root_rels(kXmlDeclaration);
  root_rels +=
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"xl/workbook.xml\"/></Relationships>";
  ZipWriter zip = package_writer();
  // The list holds views of the local strings above, so those must be complete and stay unchanged
  // until the loop ends.
  for (const auto& [name, bytes] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"[Content_Types].xml", types},
                                                                            {"_rels/.rels", root_rels},
                                                                            {"xl/workbook.xml", workbook},
                                                                            {"xl/_rels/workbook.xml.rels", rels}}) {
    if (auto ok = zip.add(name, bytes); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = zip.add("xl/styles.xml", std::string(kXmlDeclaration) + std::string(kStyles)); !ok)
    return std::unexpected(ok.error());
  for (std::size_t i = 0; i < sheets.size(); ++i)
    if (auto ok = zip.add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheets[i].xml); !ok)
      return std::unexpected(ok.error());
  // The archive has to be finished before its bytes are taken.
  if (auto finished = zip.finish(); !finished) return std::unexpected(finished.error());
  return zip.take();
}

}  // namespace

// Builds every sheet and the full package before save_replacing is called, so a bad cell in the
// last sheet fails the call before the target file is touched.
std::expected<WrittenFile, base::Failure> create_xlsx(const Json& args) {
  auto path = files::required_path_arg(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto made = ensure_parent_dirs(*path); !made) return std::unexpected(made.error());
  const auto it = args.find("sheets");
  if (it == args.end() || !it->is_array()) return std::unexpected(std::string("Нужен массив sheets"));
  if (it->empty()) return std::unexpected(std::string("Нужен хотя бы один лист"));
  std::vector<BuiltSheet> sheets;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto sheet = build_sheet((*it)[i], i);
    if (!sheet) return std::unexpected(sheet.error());
    // Names are compared in upper case because Excel treats "Data" and "data" as the same sheet
    // name. Only earlier sheets need checking, so each pair is compared once.
    for (const auto& earlier : sheets)
      if (base::upper_text(earlier.name) == base::upper_text(sheet->name))
        return std::unexpected("Worksheet name '" + sheet->name + "' has already been used in this workbook.");
    sheets.push_back(std::move(*sheet));
  }
  auto bytes = build_package(sheets);
  if (!bytes) return std::unexpected(bytes.error());
  auto saved = save_replacing(*path, "create_xlsx", *bytes);
  if (!saved) return std::unexpected(saved.error().text);
  return WrittenFile{path_text(*path), *saved};
}

}  // namespace nivora::tools::sheets
