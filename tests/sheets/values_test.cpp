// The cell model, addresses, formula translation, CSV reading and tables: pure functions against tables of cases.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/files/fixture.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/cell.hpp"
#include "tools/sheets/csv.hpp"
#include "tools/sheets/formula.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/sheets/table.hpp"
#include "tools/sheets/xml_reader.hpp"

namespace nivora::tools::sheets {
namespace {

using Json = nlohmann::json;

// The table pins how separators are read. A lone comma or point is the decimal mark, so "1,234"
// gives 1.234 and "$1,000" gives 1. A repeated one groups thousands, so "1,234,567" gives 1234567,
// and when both kinds occur the last one is the decimal mark. Groups after the first need three
// digits: "12345.678.901" is read, "12.34.567" is not. A percent sign is dropped without dividing,
// so "15%" gives 15.
TEST(ParseMoney, ReadsNumbersWrittenAsText) {
  struct Case {
    std::string text;
    std::optional<double> value;
  } cases[] = {
      {"1 234,56 руб.", 1234.56},
      {"5 000 ₽", 5000},
      {"\u22125", -5},
      {"+7", 7},
      {"15%", 15},
      {"1.234", 1.234},
      {"1,234", 1.234},
      {"$1,000", 1},
      {"1,234,567", 1234567},
      {"1.234.567,89", 1234567.89},
      {"1,234.56", 1234.56},
      {"12.05.2025", std::nullopt},
      {"100 р", std::nullopt},
      {"100 р.", 100},
      {"USD 100", std::nullopt},
      {"1,5 млн", std::nullopt},
      {"1E5", std::nullopt},
      {"(100)", std::nullopt},
      {"  42  ", 42},
      {"1.", 1},
      {".5", 0.5},
      {"1-2", std::nullopt},
      {"", std::nullopt},
      {"12345.678.901", 12345678901},
      {"12.34.567", std::nullopt},
      {"1\u00a0200", 1200},
  };
  for (const auto& c : cases) {
    const auto v = parse_money(c.text);
    // Presence is compared first with ASSERT, which leaves the test on a mismatch, so the
    // dereference of c.value below is reached only when both sides hold a number.
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      EXPECT_DOUBLE_EQ(*v, *c.value) << c.text;
    }
  }
}

TEST(CellRendering, NumbersDatesErrorsAndTexts) {
  struct Case {
    CellValue value;
    std::string text;
    Json json;
  } cases[] = {
      {3.0, "3", 3},
      {0.1 + 0.2, "0.3", 0.3},
      {1e16, "10000000000000000", 1e16},
      {-7.0, "-7", -7},
      {1.0 / 3, "0.333333", 0.333333},
      {1200.5, "1200.5", 1200.5},
      {true, "TRUE", true},
      {CellError{ErrorKind::Div0}, "#Div0", "#Div0"},
      {std::string(" x "), " x ", " x "},
      {std::monostate{}, "", nullptr},
      {DateTime{days_from_civil(2025, 1, 31), 0}, "2025-01-31", "2025-01-31"},
      {DateTime{days_from_civil(2025, 1, 31), 1'000'000'000}, "2025-01-31T00:00:01", "2025-01-31T00:00:01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cell_text(c.value), c.text);
    EXPECT_EQ(cell_json(c.value), c.json) << c.text;
  }
  // The JSON library compares numbers by value across types, so the loop would accept 3.0 for 3.
  // The type is therefore checked apart: a whole 3.0 must become an integer, while 1e16 stays a
  // float.
  EXPECT_TRUE(cell_json(3.0).is_number_integer());
  EXPECT_TRUE(cell_json(1e16).is_number_float());
}

// In the 1900 calendar spreadsheets count a 29 February 1900 that never existed, as serial 60. It
// is folded onto 28 February, so 59 and 60 give the same date and 61 is 1 March. The fraction is
// the time of day, so 0.5 is noon of the day before serial 1. The 1904 calendar starts from 0
// instead.
TEST(DateSerials, TheSpreadsheetCalendar) {
  struct Case {
    double serial;
    bool date1904;
    std::string text;
  } cases[] = {
      {1, false, "1900-01-01"},  {59, false, "1900-02-28"},    {60, false, "1900-02-28"},
      {61, false, "1900-03-01"}, {45658, false, "2025-01-01"}, {0.5, false, "1899-12-31T12:00:00"},
      {0, true, "1904-01-01"},
  };
  for (const auto& c : cases) {
    const auto dt = serial_to_datetime(c.serial, c.date1904);
    ASSERT_TRUE(dt) << c.serial;
    EXPECT_EQ(format_cell_datetime(*dt), c.text) << c.serial;
  }
  // A serial far beyond the calendar yields no value rather than a wrapped date.
  EXPECT_FALSE(serial_to_datetime(1e12, false));
}

TEST(ClassifyCell, EightyPercentOrMixed) {
  // A column of `numbers` number cells followed by `texts` text cells.
  auto column = [](int numbers, int texts) {
    std::vector<std::vector<CellValue>> rows(static_cast<std::size_t>(numbers + texts));
    // The string alternative is named explicitly, so every cell starts as text; the next loop then
    // replaces the first `numbers` of them with doubles.
    for (int i = 0; i < numbers + texts; ++i)
      rows[static_cast<std::size_t>(i)].emplace_back(std::in_place_type<std::string>, i < numbers ? "1" : "x");
    for (int i = 0; i < numbers; ++i) rows[static_cast<std::size_t>(i)][0].emplace<double>(1.0);
    return classify_cell(rows, 0, 200);
  };
  // Eight of ten is exactly 80 percent and still counts as "number", so the threshold is
  // inclusive; seven of ten falls below it and the column is "mixed".
  EXPECT_EQ(column(8, 2), "number");
  EXPECT_EQ(column(7, 3), "mixed");
  EXPECT_EQ(column(300, 0), "number");
  auto texts = [](std::vector<std::string> cells) {
    std::vector<std::vector<CellValue>> rows(cells.size());
    for (std::size_t i = 0; i < cells.size(); ++i) rows[i].emplace_back(text_cell(cells[i]));
    return classify_cell(rows, 0, 200);
  };
  // Cells holding only whitespace do not make a text column. Text that looks like a date or a
  // number is reported as such, with a _text suffix that keeps it apart from true number cells.
  EXPECT_EQ(texts({" ", ""}), "empty");
  EXPECT_EQ(texts({"12.05.2025", "2025-09-05"}), "date_text");
  EXPECT_EQ(texts({"2025"}), "number_text");
}

// CellRef takes the row first, and both parts count from 1, so "$b$10" is {10, 2}. Dollar signs
// and letter case do not matter. XFD is the last column: 24*676 + 6*26 + 4 = 16384. One of the
// refused cases starts with a Cyrillic letter that looks just like the Latin B, which is why it
// has a hint of its own.
TEST(CellAddress, StrictReadingWithHints) {
  struct Case {
    std::string text;
    std::optional<CellRef> ref;
    std::string error_part;
  } cases[] = {
      {"B2", CellRef{2, 2}, ""},
      {"$b$10", CellRef{10, 2}, ""},
      {"XFD1048576", CellRef{1048576, 16384}, ""},
      {"XFE1", std::nullopt, "последняя колонка — XFD"},
      {"A1048577", std::nullopt, "последняя строка — 1048576"},
      {"В2", std::nullopt, "кириллицей"},
      {"B", std::nullopt, "нет номера строки"},
      {"22", std::nullopt, "нет буквы колонки"},
      {"ABCD1", std::nullopt, "колонки идут от A до XFD"},
      {"B2:D10", std::nullopt, "это не одна ячейка"},
      {"B0", std::nullopt, "строки нумеруются с 1"},
      {"A_1", std::nullopt, "нужен вид B2 — латинская буква"},
  };
  for (const auto& c : cases) {
    const auto r = parse_cell_address(c.text);
    if (c.ref) {
      // A gtest assertion evaluates its streamed message only when it fails, so r.error() is not
      // called while r holds an address.
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->row, c.ref->row);
      EXPECT_EQ(r->column, c.ref->column);
    } else {
      ASSERT_FALSE(r) << c.text;
      // The message must open with the address exactly as typed; the hint is then looked for
      // anywhere in it, so the wording around the hint may change freely.
      EXPECT_TRUE(r.error().starts_with("Ячейка «" + c.text + "»")) << r.error();
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
  EXPECT_EQ(*parse_column_letter("c"), 3u);
  EXPECT_EQ(*parse_column_letter("XFD"), 16384u);
  EXPECT_NE(parse_column_letter("ZZZ").error().find("последняя — XFD"), std::string::npos);
  EXPECT_NE(parse_column_letter("Б").error().find("кириллицей"), std::string::npos);
  EXPECT_NE(parse_column_letter("A1").error().find("нужна латинская буква колонки"), std::string::npos);
  // Column letters have no zero digit: 702 = 26*26 + 26 is the last two-letter column, and 703
  // begins the three-letter ones.
  EXPECT_EQ(column_letters(702), "ZZ");
  EXPECT_EQ(column_letters(703), "AAA");
}

// Names are translated only when the bracket follows directly, so "СУММ (A1)" stays as it is, and
// a name without a translation passes through. Leading equals signs are removed, even two. A
// semicolon between arguments becomes a comma, but one inside a quoted string is kept. The comma
// in "=1,5*2" becomes a decimal point, whereas in "=SUM(1,5)" it separates arguments and must
// survive.
TEST(LocalizeFormula, RussianNamesAndSeparators) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"=СУММ(A1:A3)", "SUM(A1:A3)"},
      {"=сумм(A1;A2)", "SUM(A1,A2)"},
      {"=ЕСЛИ(A1>1,5;\"да;нет\";0)", "IF(A1>1.5,\"да;нет\",0)"},
      {"=СУММ (A1)", "СУММ (A1)"},
      {"==СЧЁТЗ(B:B)", "COUNTA(B:B)"},
      {"=1,5*2", "1.5*2"},
      {"=SUM(1,5)", "SUM(1,5)"},
      {"=SUM(A1;A2)", "SUM(A1,A2)"},
      {"=\"Итого: \"&A1", "\"Итого: \"&A1"},
      {"=СТАНДОТКЛОН(A1:A9)", "СТАНДОТКЛОН(A1:A9)"},
      {"=Лист1!A1*2", "Лист1!A1*2"},
      {"=ПРОСМОТРX(A1;B:B;C:C)", "XLOOKUP(A1,B:B,C:C)"},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_formula_names(c.in), c.out) << c.in;
}

TEST(FormulaReferences, SheetRenameAndShift) {
  auto rename = [](std::string_view f) {
    return rewrite_formula_refs(f, [](FormulaRef& ref) {
      // References without a sheet also reach the callback, so the sheet is tested before it is
      // dereferenced. The callback stores the bare name; the quotes that a name with a space needs
      // are added when the formula is written back.
      if (ref.sheet && *ref.sheet == "Old") ref.sheet = "New sheet";
    });
  };
  EXPECT_EQ(rename("SUM(Old!A1:B2)+Old!$C$3"), "SUM('New sheet'!A1:B2)+'New sheet'!$C$3");
  // A reference inside a string literal is plain text and must not be renamed, while a defined
  // name qualified by a sheet, as in the next check, must be.
  EXPECT_EQ(rename("\"Old!A1\"&Other!A1"), "\"Old!A1\"&Other!A1");
  EXPECT_EQ(rename("Old!MyName*2"), "'New sheet'!MyName*2");
  // The shift is given as rows, then columns: A1 moved by 2 and 1 becomes B3. Parts fixed with a
  // dollar sign stay put, and both ends of a range move.
  EXPECT_EQ(shift_formula("A1*$B$1+C2:D3", 2, 1), "B3*$B$1+D4:E5");
  // Moving row 1 up by one leaves the sheet, so the reference turns into the error literal instead
  // of a wrong address.
  EXPECT_EQ(shift_formula("A1", -1, 0), "#REF!");
  EXPECT_EQ(quote_sheet_name("Лист1"), "Лист1");
  // A sheet named like a cell address would be read as that cell, so it is quoted although it has
  // no special characters. An apostrophe within a name is doubled.
  EXPECT_EQ(quote_sheet_name("A1"), "'A1'");
  EXPECT_EQ(quote_sheet_name("it's"), "'it''s'");
}

class CsvTest : public files::testing::FileToolsTest {};

TEST_F(CsvTest, EncodingsAndDelimitersAreDetected) {
  // "Имя;Город\nАнна;Москва\n" in windows-1251 and in cp866.
  const std::string cp1251 = "\xC8\xEC\xFF;\xC3\xEE\xF0\xEE\xE4\n\xC0\xED\xED\xE0;\xCC\xEE\xF1\xEA\xE2\xE0\n";
  const std::string cp866 = "\x88\xAC\xEF;\x83\xAE\xE0\xAE\xA4\n\x80\xAD\xAD\xA0;\x8C\xAE\xE1\xAA\xA2\xA0\n";
  put(at("a.csv"), cp1251);
  put(at("b.csv"), cp866);
  put(at("c.csv"), "a,b\n1,2");
  // The length is passed explicitly because the literal contains zero bytes; without it the string
  // would end after the first letter.
  put(at("d.csv"), "\xFF\xFE" + std::string("a\0;\0b\0\n\0", 8));
  struct Case {
    std::string file, encoding, delimiter, first;
  } cases[] = {{"a.csv", "windows-1251", ";", "Имя"},
               {"b.csv", "cp866", ";", "Имя"},
               {"c.csv", "utf-8", ",", "a"},
               {"d.csv", "windows-1251", ";", "a"}};
  for (const auto& c : cases) {
    // Both optional arguments are left empty, so encoding and delimiter have to come from the
    // bytes alone.
    auto csv = read_csv_file(at(c.file), std::nullopt, std::nullopt);
    ASSERT_TRUE(csv) << csv.error();
    EXPECT_EQ(csv->encoding, c.encoding) << c.file;
    EXPECT_EQ(csv->delimiter, c.delimiter) << c.file;
    EXPECT_EQ(csv->records.at(0).at(0), c.first) << c.file;
  }
}

TEST_F(CsvTest, QuotesTiesAndBlankRecords) {
  // Comma and semicolon occur once on each line, and the tie goes to the semicolon.
  EXPECT_EQ(detect_delimiter("a,b;c\nd;e,f\n"), ";");
  // The input mixes the awkward cases: a delimiter inside quotes, a doubled quote, both line
  // endings, a record of blank fields, an empty line and a last record without a newline. The two
  // blank records are dropped, which leaves three.
  const auto records = parse_csv_text("x;\"1;2\";y\n\"a\"\"b\";z\r\n;  ;\n\nlast;1", ";");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (std::vector<std::string>{"x", "1;2", "y"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"a\"b", "z"}));
  EXPECT_EQ(records[2], (std::vector<std::string>{"last", "1"}));
  // A final newline ends the last record and does not start another.
  EXPECT_EQ(parse_csv_text("a;b\n", ";"), parse_csv_text("a;b", ";"));
}

TEST_F(CsvTest, ReadToolPagesAndRefusesBadArguments) {
  std::string text;
  // No row is treated as a header, so the 2500 lines written here give a total_rows of 2500.
  for (int i = 0; i < 2500; ++i) text += std::to_string(i) + ";x\n";
  put(at("big.csv"), text);
  struct Case {
    Json args;
    std::uint64_t offset, returned;
    bool truncated;
  } cases[] = {
      {{{"limit", 0}}, 0, 1, true},
      {{{"limit", 5000}}, 0, 2000, true},
      {{{"offset", 9999}}, 2500, 0, false},
      {{{"limit", "50"}}, 0, 200, true},
  };
  // Out-of-range numbers are clamped rather than refused: limit 0 becomes 1, 5000 becomes 2000,
  // and offset 9999 becomes 2500, where nothing is left to return. A limit given as a string is
  // ignored and the default of 200 rows applies. The cases are not const because the path is added
  // to each.
  for (auto& c : cases) {
    c.args["path"] = at("big.csv").string();
    auto reply = csv_read(c.args);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ((*reply)["offset"], c.offset);
    EXPECT_EQ((*reply)["returned"], c.returned);
    EXPECT_EQ((*reply)["truncated"], c.truncated);
    EXPECT_EQ((*reply)["total_rows"], 2500);
  }
  // The word, the two characters backslash and t, and a real tab all select the tab, and the reply
  // shows it in the visible two-character form.
  for (const auto& [delimiter, label] :
       std::vector<std::pair<std::string, std::string>>{{"TAB", "\\t"}, {"\\t", "\\t"}, {"\t", "\\t"}}) {
    auto reply = csv_read({{"path", at("big.csv").string()}, {"delimiter", delimiter}});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["delimiter"], label);
  }
  EXPECT_EQ(csv_read({{"path", at("big.csv").string()}, {"delimiter", "ab"}}).error(),
            "Разделитель «ab» — один символ: ; , | или tab");
  EXPECT_EQ(csv_read({{"path", at("big.csv").string()}, {"encoding", "koi8-r"}}).error(),
            "Кодировка «koi8-r» неизвестна: utf-8, windows-1251 или cp866");
  EXPECT_TRUE(csv_read({{"path", at("big.csv").string()}, {"encoding", " UTF8 "}}));
  EXPECT_TRUE(csv_read({{"path", at("none.csv").string()}}).error().starts_with("Файл не найден: "));
}

// The defaults are a byte order mark, semicolons, decimal commas and CRLF. Quoting depends on the
// delimiter: with a comma, 1.5 is written as "1,5" in quotes while a;b no longer needs them.
// Object rows follow the headers and drop unknown keys; without headers they follow the JSON
// library's sorted key order, so {b: 1, a: 2} gives 2;1. A scalar row becomes a single cell.
TEST_F(CsvTest, WriteToolBytesQuotingAndEncodings) {
  struct Case {
    Json args;
    std::string bytes;
  } cases[] = {
      {{{"rows", {{1.5, "a;b", nullptr, true}}}},
       "\xEF\xBB\xBF"
       "1,5;\"a;b\";;TRUE\r\n"},
      {{{"rows", {{1.5, "a;b", nullptr, true}}}, {"delimiter", ","}}, "\xEF\xBB\xBF\"1,5\",a;b,,TRUE\r\n"},
      {{{"rows", {{1.5, "1.5", 10.0, 10}}}, {"decimal_comma", false}, {"encoding", "UTF-8-NOBOM"}},
       "1.5;1.5;10.0;10\r\n"},
      {{{"headers", {"Имя", "Сумма"}},
        {"rows", {{{"Сумма", 10}, {"Имя", "Анна"}, {"x", 1}}}},
        {"encoding", "utf-8-nobom"}},
       "Имя;Сумма\r\nАнна;10\r\n"},
      {{{"rows", {{{"b", 1}, {"a", 2}}, "one", Json::array()}}, {"encoding", "utf-8-nobom"}}, "2;1\r\none\r\n\r\n"},
      {{{"rows", Json::array()}, {"encoding", "utf-8-nobom"}}, "\r\n"},
      {{{"rows", Json::array({Json::array({"a\"b\nc", Json::array({1, 2})})})},
        {"delimiter", ","},
        {"encoding", "utf-8-nobom"}},
       "\"a\"\"b\nc\",\"[1,2]\"\r\n"},
      {{{"rows", {{"€✓"}}}, {"encoding", "windows-1251"}}, "\x88&#10003;\r\n"},
  };
  for (auto& c : cases) {
    c.args["path"] = at("out.csv").string();
    auto written = csv_write(c.args);
    ASSERT_TRUE(written) << written.error();
    // The comparison is on raw bytes, so the mark, the line endings and the encoding are checked
    // too. Every case writes to the same path, so each write must replace the earlier content
    // entirely.
    EXPECT_EQ(get(at("out.csv")), c.bytes) << c.args.dump();
  }
  // The set of encodings for writing is narrower than for reading: cp866 can be read but is
  // refused here.
  EXPECT_EQ(csv_write({{"path", at("x.csv").string()}, {"rows", {{1}}}, {"encoding", "cp866"}}).error(),
            "Кодировка «cp866» неизвестна: utf-8 (с BOM), utf-8-nobom или windows-1251");
  EXPECT_EQ(csv_write({{"path", at("x.csv").string()}}).error(), "Нужен массив rows");
}

TEST_F(CsvTest, FormulaLikeTextIsKeptAndReported) {
  auto written = csv_write({{"path", at("f.csv").string()}, {"rows", {{"=1+1", "-5", -5, "@x", "ok"}}}});
  ASSERT_TRUE(written);
  EXPECT_EQ(get(at("f.csv")), "\xEF\xBB\xBF=1+1;-5;-5;@x;ok\r\n");
  // The text cells "=1+1", "-5" and "@x" are counted; the number -5 is not, although it gives the
  // same bytes. The cells are only reported, never altered.
  EXPECT_EQ(written->extra["formula_like_cells"], 3);
  EXPECT_TRUE(written->extra["note"].is_string());
  // Json::array is spelled out because the JSON library takes a braced list of pairs that begin
  // with a string for an object: {{"ok", -5}} would become {"ok": -5}.
  auto plain = csv_write({{"path", at("g.csv").string()}, {"rows", Json::array({Json::array({"ok", -5})})}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->extra.contains("note"));
}

TEST(DelimiterArgument, WordsAndSingleCharacters) {
  EXPECT_EQ(*parse_delimiter_arg("табуляция"), "\t");
  EXPECT_EQ(*parse_delimiter_arg(" | "), "|");
  // A single letter is accepted as a delimiter but is lowercased on the way.
  EXPECT_EQ(*parse_delimiter_arg("X"), "x");
  EXPECT_FALSE(parse_delimiter_arg(""));
}

// The origins count from 0 and place the first cell on the sheet, so origin_row 2 with origin_col
// 1 puts it in B3.
SheetGrid grid_of(std::vector<std::vector<CellValue>> rows, std::uint32_t origin_row = 0,
                  std::uint32_t origin_col = 0) {
  SheetGrid grid;
  grid.name = "S";
  grid.rows = std::move(rows);
  grid.origin_row = origin_row;
  grid.origin_col = origin_col;
  return grid;
}

TEST(Tables, HeaderDetectionAndNames) {
  using S = std::string;
  // A title in B3 alone, headers in row 4, data below; the third header is empty.
  auto table = load_table(
      grid_of({{S("Отчёт"), {}, {}}, {S("Дата"), S("Сумма"), {}}, {S("01.01.2025"), 5.0, S("x")}}, 2, 1), std::nullopt);
  ASSERT_TRUE(table);
  // Row numbers in the table are sheet rows counted from 1: the header is at index 1 of a grid
  // that starts at offset 2, hence 2 + 1 + 1 = 4.
  EXPECT_EQ(table->header_row, 4u);
  EXPECT_EQ(table->first_data_row, 5u);
  // An empty header takes the letter of its sheet column, not of its place in the table: offset 1
  // plus index 2 is the fourth column, D.
  EXPECT_EQ(table->headers, (std::vector<std::string>{"Дата", "Сумма", "D"}));
  const Json b = "B", a = "A";
  // Letters also mean sheet columns, while the result is an index into the table. This table
  // begins at B, so B gives 0 and A lies outside it.
  EXPECT_EQ(*resolve_column(*table, &b), 0u);
  EXPECT_FALSE(resolve_column(*table, &a));

  // The first row holds only year-like values, one of them as text, so it does not qualify as a
  // header and the search goes on to the second.
  auto years = load_table(grid_of({{S("2024"), 2025.0}, {S("a"), S("b")}, {S("c"), S("d")}}), std::nullopt);
  EXPECT_EQ(years->header_row, 2u);
  auto blank_next = load_table(grid_of({{S("a"), S("b")}, {{}, {}}, {S("c"), S("d")}}), std::nullopt);
  EXPECT_EQ(blank_next->header_row, 1u);  // no row qualifies: the first one is the header
  // An explicit header_row is a sheet row as well. Eight rows from offset 2 occupy rows 3 to 10,
  // so row 1 is refused even though the grid has a first row.
  EXPECT_EQ(load_table(grid_of(std::vector<std::vector<CellValue>>(8, {S("v"), S("w")}), 2), 1).error(),
            "header_row=1 вне данных листа: данные занимают строки 3–10");
  auto ragged = load_table(grid_of({{S("a"), S("b"), S("c")}, {1.0, 2.0, 3.0, 4.0, 5.0}, {1.0}}), std::nullopt);
  // The widest row sets the width: five cells below three headers give five headers.
  EXPECT_EQ(ragged->headers.size(), 5u);
  EXPECT_EQ(ragged->rows[1].size(), 5u);
}

TEST(Tables, RepeatedHeadersGetUniqueNames) {
  // Names are compared without regard to case, Cyrillic included, but each keeps its own spelling
  // and only gains a number.
  EXPECT_EQ(unique_headers({"Сумма", "сумма", "СУММА"}), (std::vector<std::string>{"Сумма", "сумма (2)", "СУММА (3)"}));
  EXPECT_EQ(unique_headers({"Дата", "дата", "C"}), (std::vector<std::string>{"Дата", "дата (2)", "C"}));
  // A suffixed name that is already taken is bumped on, so every column keeps a name of its own.
  EXPECT_EQ(unique_headers({"A", "A (2)", "A"}), (std::vector<std::string>{"A", "A (2)", "A (3)"}));
  // Names are settled from left to right: the second "A" takes "A (2)", so the column really
  // called that finds it used and gets a suffix of its own.
  EXPECT_EQ(unique_headers({"A", "A", "A (2)"}), (std::vector<std::string>{"A", "A (2)", "A (2) (2)"}));
}

TEST(Tables, ColumnReferences) {
  SheetTable table;
  // One header is deliberately a column letter. A header match comes before a letter, so "B" gives
  // index 2, the column with that header, and not index 1. Numbers count from 1 while the result
  // counts from 0, so " 2 " gives 1.
  table.headers = {"Имя", "Сумма итого", "B", "4", "Город"};
  // The tail shared by the errors for unknown text lists every header, so the caller can pick a
  // valid one.
  const std::string not_found = "» не найдена; есть: Имя, Сумма итого, B, 4, Город";
  struct Case {
    Json ref;
    std::optional<std::size_t> column;
    std::string error;
  } cases[] = {
      {"сумма  итого", 1, ""},
      {"B", 2, ""},
      {"4", 3, ""},
      {" 2 ", 1, ""},
      {"+5", 4, ""},
      {1, 0, ""},
      {0, std::nullopt, "Колонки № 0 нет: колонок 5"},
      {6, std::nullopt, "Колонки № 6 нет: колонок 5"},
      {"-2", std::nullopt, "Колонка «-2" + not_found},
      {"2.0", std::nullopt, "Колонка «2.0" + not_found},
      {"AAAA", std::nullopt, "Колонка «AAAA" + not_found},
      {true, std::nullopt, "Колонка задаётся заголовком, буквой или номером"},
      {nullptr, std::nullopt, "Колонка задаётся заголовком, буквой или номером"},
      {"  ", std::nullopt, "Колонка задаётся заголовком, буквой или номером"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_column(table, &c.ref);
    if (c.column) {
      ASSERT_TRUE(r) << c.ref.dump() << ": " << r.error();
      EXPECT_EQ(*r, *c.column) << c.ref.dump();
    } else {
      ASSERT_FALSE(r) << c.ref.dump();
      EXPECT_EQ(r.error(), c.error);
    }
  }
  const Json e = "E";
  // No header is called E, so the letter is used: the fifth column, index 4.
  EXPECT_EQ(*resolve_column(table, &e), 4u);
}

// Every event of a document as text, read through a source that hands out `chunk` bytes at a time.
std::expected<std::string, std::string> xml_events(const std::string& doc, std::size_t chunk) {
  std::size_t offset = 0;
  XmlReader xml([&](char* buffer, std::size_t capacity) -> std::expected<std::size_t, std::string> {
    // The smallest of the three limits keeps the copy within the buffer and the document. Once the
    // document is used up this is 0, which tells the reader that the input has ended.
    const std::size_t n = std::min({chunk, capacity, doc.size() - offset});
    std::memcpy(buffer, doc.data() + offset, n);
    offset += n;
    return n;
  });
  std::string out;
  while (true) {
    auto e = xml.next();
    if (!e) return std::unexpected(e.error());
    if (*e == XmlReader::Event::Done) return out;
    if (*e == XmlReader::Event::Start)
      out += "<" + std::string(xml.name()) + (xml.attr("a") ? "@" + *xml.attr("a") : "") + ">";
    if (*e == XmlReader::Event::End) out += "</" + std::string(xml.name()) + ">";
    // Text is appended as it comes, so the result does not depend on how many events the reader
    // splits it into.
    if (*e == XmlReader::Event::Text) out += xml.text();
  }
}

TEST(XmlReader, StreamsAcrossChunksAndRefusesWhatItShould) {
  const std::string doc =
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><r a=\"x&amp;&#1044;&gt;\"><x:c a='1>2'/>"
      "t&lt;&#x44;<![CDATA[<raw>]]></r>\n";
  // A chunk of one byte cuts through every tag, entity and multi-byte character, while 4096
  // exceeds the whole document; the events must be the same for all sizes.
  for (const std::size_t chunk : {1, 3, 7, 4096}) {
    auto events = xml_events(doc, chunk);
    ASSERT_TRUE(events) << chunk << ": " << events.error();
    // The byte order mark, declaration, comment and final newline leave no trace. The self-closed
    // element yields both a start and an end, the quoted > does not close its tag, the prefix
    // stays in the name, and CDATA comes through undecoded.
    EXPECT_EQ(*events, "<r@x&Д>><x:c@1>2></x:c>t<D<raw></r>") << chunk;
  }
  struct Bad {
    std::string doc, error_part;
  } bad[] = {
      {"<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "DOCTYPE"},
      {"<r>&e;</r>", "неизвестная сущность"},
      {"<r><a></b></r>", "не парный"},
      {"<r><a>", "оборван"},
      {"<r a=1/>", "без кавычек"},
      {"x<r/>", "вне корневого"},
  };
  for (const auto& b : bad) {
    // Two-byte chunks split the faulty constructs as well, so each error has to be recognised
    // across refills.
    auto events = xml_events(b.doc, 2);
    ASSERT_FALSE(events) << b.doc;
    EXPECT_NE(events.error().find(b.error_part), std::string::npos) << events.error();
  }
}

}  // namespace
}  // namespace nivora::tools::sheets
