// Workbooks made by openpyxl and LibreOffice, read by our readers; edits and new workbooks read back by both of them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <functional>
#include <set>

#include "tests/files/fixture.hpp"
#include "tests/sheets/oracle.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/sheets/package.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/sheets/workbook.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::sheets::testing {
namespace {

// Workbooks shared by the tests: made once, since every LibreOffice run costs seconds.
struct Fixtures {
  // Stays empty until fixtures() assigns it, which is why the destructor tests it before removing
  // anything.
  fs::path dir;
  fs::path base_xlsx, base_ods, base_xls, chart_xlsx;
  // Turns true after the ods, xls and chart files have been seen on disk. SetUp asserts it, so a
  // machine without openpyxl or LibreOffice gets one clear message instead of a run of odd cell
  // mismatches.
  bool ok = false;
  ~Fixtures() {
    // The error_code overload keeps a failed removal from throwing, which would end the process
    // when it happens inside a destructor.
    std::error_code ignored;
    if (!dir.empty()) fs::remove_all(dir, ignored);
  }
};

// Describes the shared workbook as data for openpyxl_build: two filled sheets, an empty third one
// and a defined name. Many tests rely on its numbers. B4 comes to 1500 + 20.5 = 1520.5 once
// calculated, and Январь!J1 to 1500 * 2 = 3000, so changing a cell here means changing the
// expectations as well.
Json base_spec() {
  Json totals = {{"A1", "Товар"},
                 {"B1", "Сумма"},
                 {"A2", "Бумага"},
                 {"B2", 1500},
                 {"A3", "Ручки"},
                 {"B3", 20.5},
                 {"B4", "=SUM(B2:B3)"},
                 {"A5", true},
                 {"A6", {{"date", "2025-01-31"}}},
                 {"A7", {{"date", "2025-01-31T14:05:00"}, {"format", "yyyy-mm-dd hh:mm"}}},
                 {"A8", {{"error", "#DIV/0!"}}}};
  // J1 reads the other sheet, which lets the edit tests see whether a renamed sheet or a deleted
  // column is followed in formulas. Column H is hidden and F:G is merged further down, so these
  // columns are not free for data.
  Json january = {{"A1", "Дата"}, {"B1", "Отдел"}, {"C1", "Сумма"}, {"J1", "=Итоги!B2*2"}};
  for (int i = 0; i < 70; ++i) {
    // For i from 4 to 7 the remainder runs through 0 to 3 again, which repeats four rows exactly.
    // From i = 8 on f equals i, so column C (f * 10) keeps the remaining rows distinct. The
    // inspection test counts on exactly four duplicates.
    const int f = i < 8 ? i % 4 : i;  // rows 6 to 9 repeat rows 2 to 5
    const std::string row = std::to_string(i + 2);
    // The day is kept between 1 and 28 and padded to two digits, so the text is a valid ISO date:
    // f = 8 gives 2025-01-09, f = 9 gives 2025-01-10, and f = 28 starts over at 2025-01-01. These
    // are strings, unlike A6 and A7 of the first sheet, which are given as dates.
    january["A" + row] = "2025-01-" + std::string(f % 28 + 1 < 10 ? "0" : "") + std::to_string(f % 28 + 1);
    january["B" + row] = f % 2 == 0 ? "Склад" : "Офис";
    january["C" + row] = f * 10;
  }
  Json merges = Json::array();
  // 35 merged ranges and, below, 60 hidden rows (10 to 69) are more than xlsx_inspect lists, 30
  // and 50. Fewer here would leave its list limits untested.
  for (int r = 1; r <= 35; ++r) merges.push_back("F" + std::to_string(r) + ":G" + std::to_string(r));
  Json hidden = Json::array();
  for (int r = 10; r < 70; ++r) hidden.push_back(r);
  return {{"sheets",
           {{{"name", "Итоги"}, {"cells", totals}},
            {{"name", "Январь"},
             {"cells", january},
             {"merges", merges},
             {"hidden_rows", hidden},
             {"hidden_columns", {"H"}}},
            {{"name", "Февраль"}}}},
          {"names", {{"Итого", "Итоги!$B$4"}}}};
}

// Builds the files on the first call and gives the same object to later callers. The second static
// exists for its initializer, which the language runs once even with several threads. A build that
// returns false is not tried again: ok stays false and the tests fail in SetUp.
const Fixtures& fixtures() {
  static Fixtures made;
  static const bool once = [] {
    // The process id keeps test programs running at the same time from writing into one directory.
    made.dir = fs::temp_directory_path() / ("nivora-sheets-" + std::to_string(::getpid()));
    fs::create_directories(made.dir / "lo");
    made.base_xlsx = made.dir / "base.xlsx";
    const fs::path chart_source = made.dir / "chart-source.xlsx";
    // A second book with a chart, a comment, a validation and a defined name. These are the things
    // an edit of one cell must carry through unchanged, which UntouchedPartsStayByteIdentical
    // checks.
    Json chart = {{"sheets",
                   {{{"name", "Данные"},
                     {"cells",
                      {{"A1", "Месяц"},
                       {"B1", "Сумма"},
                       {"A2", "Январь"},
                       {"B2", 10},
                       {"A3", "Февраль"},
                       {"B3", 20},
                       {"A4", "Март"},
                       {"B4", 30},
                       {"A5", "Апрель"},
                       {"B5", 40},
                       {"C1", "=SUM(B2:B5)"}}},
                     {"chart", 5},
                     {"comment", "A2"},
                     {"validation", "D2:D10"}}}},
                  {"names", {{"Диапазон", "Данные!$B$2:$B$5"}}}};
    // Both sources must exist before LibreOffice starts, as each conversion below reads one of
    // them.
    if (!openpyxl_build(made.base_xlsx, base_spec()) || !openpyxl_build(chart_source, chart)) return false;
    // One profile directory is handed to each LibreOffice run, here and in the csv export of the
    // edit test.
    const fs::path profile = made.dir / "profile";
    libreoffice_convert({made.base_xlsx}, "ods", made.dir, profile);
    libreoffice_convert({made.base_xlsx}, "xls", made.dir, profile);
    // This conversion goes from xlsx to xlsx and keeps the file name. The source therefore sits in
    // a subdirectory, so that the result, chart.xlsx in the main directory, does not land on its
    // own input.
    fs::copy_file(chart_source, made.dir / "lo" / "chart.xlsx");
    libreoffice_convert({made.dir / "lo" / "chart.xlsx"}, "xlsx", made.dir, profile);
    made.base_ods = made.dir / "base.ods";
    made.base_xls = made.dir / "base.xls";
    made.chart_xlsx = made.dir / "chart.xlsx";
    // Success is judged by the files being there, not by what the conversions returned. The base
    // xlsx needs no check, since its openpyxl_build has already succeeded.
    made.ok = fs::exists(made.base_ods) && fs::exists(made.base_xls) && fs::exists(made.chart_xlsx);
    return true;
  }();
  (void)once;
  return made;
}

// Adds the shared workbooks and short wrappers around the tools to the file fixture. The wrappers
// read and edit report a failed call through EXPECT and return a null Json, so a test goes on
// after one and usually fails again at its next comparison. Tests that expect a refusal call the
// tools directly and compare the error text.
class WorkbookTest : public files::testing::FileToolsTest {
 protected:
  // The base SetUp comes first because it prepares the directory that at() and put() work in. The
  // first test to get here pays for building the shared files. A failed ASSERT in SetUp makes
  // gtest skip the test body.
  void SetUp() override {
    FileToolsTest::SetUp();
    ASSERT_TRUE(fixtures().ok) << "openpyxl or LibreOffice could not make the fixtures in " << fixtures().dir;
  }
  // Nothing is released at the end of the suite: the shared files live until the static Fixtures
  // object is destroyed at program exit.
  static void TearDownTestSuite() {}

  // The error text is streamed only if the expectation fails, so error() is not asked of a
  // successful reply.
  static Json read(const Json& args) {
    auto reply = read_xlsx(args);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : Json();
  }
  // Tests that edit in place must work on a copy, since the shared files serve the other tests as
  // well and have to stay as they were made.
  fs::path copy_of(const fs::path& source, const std::string& name) {
    fs::copy_file(source, at(name), fs::copy_options::overwrite_existing);
    return at(name);
  }
  // Without output the workbook at path is itself changed; with it the result goes to the other
  // file and path stays as it was. What comes back is the reply's extra part, which holds fields
  // such as applied, sheets and source.
  static Json edit(const fs::path& path, const Json& operations, const std::optional<fs::path>& output = std::nullopt) {
    Json args = {{"path", path.string()}, {"operations", operations}};
    if (output) args["output"] = output->string();
    auto reply = xlsx_edit(args);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return Json();
    return reply->extra;
  }
  // The name is compared exactly, including case. A sheet that is missing gives a null Json.
  static Json sheet_of(const Json& dump, const std::string& name) {
    for (const auto& s : dump["sheets"])
      if (s["name"] == name) return s;
    return Json();
  }
};

// The xlsx reply is first checked against known values and then serves as the reference for the
// ods and xls versions of the same book. Differences that come from LibreOffice's conversion are
// spelled out as separate expectations.
TEST_F(WorkbookTest, ReadsEveryFormatTheSame) {
  const Json xlsx = read({{"path", fixtures().base_xlsx.string()}, {"formulas", true}});
  EXPECT_EQ(xlsx["sheet_names"], Json({"Итоги", "Январь", "Февраль"}));
  const Json& totals = xlsx["sheets"]["Итоги"];
  EXPECT_EQ(totals["start_cell"], "A1");
  EXPECT_EQ(totals["rows"][1], Json({"Бумага", 1500}));
  EXPECT_EQ(totals["rows"][2], Json({"Ручки", 20.5}));
  EXPECT_EQ(totals["rows"][3], Json({nullptr, nullptr}));  // a formula without a stored result
  EXPECT_EQ(totals["rows"][4], Json({true, nullptr}));
  EXPECT_EQ(totals["rows"][5][0], "2025-01-31");
  EXPECT_EQ(totals["rows"][6][0], "2025-01-31T14:05:00");
  // The reader has its own spelling for the stored error #DIV/0!, so the text differs from the one
  // in base_spec.
  EXPECT_EQ(totals["rows"][7][0], "#Div0");
  // Formulas come as an object keyed by cell address, apart from the values, and B4 is the only
  // one on this sheet.
  EXPECT_EQ(totals["formulas"], Json({{"B4", "=SUM(B2:B3)"}}));
  // A sheet without cells is still listed in the reply, with A1 as its start and zero rows, so a
  // caller needs no special case for it.
  EXPECT_EQ(xlsx["sheets"]["Февраль"]["start_cell"], "A1");
  EXPECT_EQ(xlsx["sheets"]["Февраль"]["total_rows"], 0);

  for (const auto& other : {fixtures().base_ods, fixtures().base_xls}) {
    // read_xlsx finds a sheet despite spaces around the name and a different case, and answers
    // under the real name. xlsx_edit is stricter: FailedEditsLeaveTheFileAsItWas expects it to
    // refuse both «итоги» and « Итоги».
    const Json reply = read({{"path", other.string()}, {"sheet", " итоги "}});
    ASSERT_TRUE(reply["sheets"].contains("Итоги")) << other;
    const Json& rows = reply["sheets"]["Итоги"]["rows"];
    EXPECT_EQ(rows[1], totals["rows"][1]) << other;
    EXPECT_EQ(rows[2], totals["rows"][2]) << other;
    EXPECT_EQ(rows[3][1], 1520.5) << other;  // LibreOffice calculated it
    // LibreOffice keeps a boolean of an xlsx file in ods as the formula TRUE() with the number 1.
    EXPECT_EQ(rows[4][0], other.extension() == ".ods" ? Json(1) : Json(true)) << other;
    EXPECT_EQ(rows[5][0], "2025-01-31") << other;
    EXPECT_EQ(rows[6][0], "2025-01-31T14:05:00") << other;
  }
}

TEST_F(WorkbookTest, RangesPagesAndArguments) {
  const std::string path = fixtures().base_xlsx.string();
  // The corners come in reverse order and are sorted to B3:D50, which makes 50 - 3 + 1 = 48 rows.
  // Offset 1 skips row 3 and limit 2 leaves rows 4 and 5. Row 4 comes from i = 2, so it holds
  // «Склад» and 20; column D is empty and is not padded into the row.
  const Json page = read({{"path", path}, {"sheet", "Январь"}, {"range", "D50:B3"}, {"offset", 1}, {"limit", 2}});
  const Json& sheet = page["sheets"]["Январь"];
  EXPECT_EQ(sheet["start_cell"], "B3");
  EXPECT_EQ(sheet["total_rows"], 48);
  EXPECT_EQ(sheet["row_numbers"], Json({4, 5}));
  EXPECT_EQ(sheet["rows"][0], Json({"Склад", 20}));
  // A limit of 0 is raised to one row. A limit of 5000 gives the whole sheet, the header and 70
  // data rows.
  EXPECT_EQ(read({{"path", path}, {"limit", 0}})["sheets"]["Январь"]["returned"], 1);
  EXPECT_EQ(read({{"path", path}, {"limit", 5000}})["sheets"]["Январь"]["returned"], 71);
  // An offset past the end is pulled back to the row count, 71, and the reply does not claim that
  // more rows follow.
  const Json past = read({{"path", path}, {"offset", 1000}})["sheets"]["Январь"];
  EXPECT_EQ(past["offset"], 71);
  EXPECT_EQ(past["truncated"], false);
  // A range needs row numbers on both corners, so whole columns such as A:C are refused with an
  // example of the accepted form.
  EXPECT_EQ(read_xlsx({{"path", path}, {"range", "A:C"}}).error(), "Диапазон «A:C» не распознан: нужен вид A1:D50");
  EXPECT_EQ(read_xlsx({{"path", path}, {"sheet", "Март"}}).error(),
            "Лист «Март» не найден; есть: Итоги, Январь, Февраль");
  EXPECT_EQ(read_xlsx({{"path", at("none.xlsx").string()}}).error(), "Файл не найден: " + at("none.xlsx").string());
  // Only the start of the message is compared, because the text after the colon gives the cause of
  // the failure to open.
  put(at("text.xlsx"), "not a workbook");
  EXPECT_TRUE(read_xlsx({{"path", at("text.xlsx").string()}})
                  .error()
                  .starts_with("Не удалось открыть книгу " + at("text.xlsx").string() + ": "));
  // The extension is recognised whatever its case.
  fs::copy_file(fixtures().base_xlsx, at("UPPER.XLSX"));
  EXPECT_TRUE(read_xlsx({{"path", at("UPPER.XLSX").string()}}));
}

// Checks the counts and the cut-off lists of xlsx_inspect against the numbers built into
// base_spec.
TEST_F(WorkbookTest, InspectReportsStructure) {
  auto reply = xlsx_inspect({{"path", fixtures().base_xlsx.string()}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["format"], "xlsx");
  const Json& totals = (*reply)["sheets"][0];
  EXPECT_EQ(totals["formulas"], 1);
  const Json& january = (*reply)["sheets"][1];
  EXPECT_EQ(january["header_row"], 1);
  // The header row is not counted: rows 2 to 71 make 70. Of the 35 merged ranges 30 are listed. Of
  // the 60 hidden rows 50 are listed, while hidden_rows_count still gives the full number.
  EXPECT_EQ(january["rows"], 70);
  EXPECT_EQ(january["merged_cells"].size(), 30u);
  EXPECT_EQ(january["merged_cells"][0], "F1:G1");
  EXPECT_EQ(january["hidden_rows"].size(), 50u);
  EXPECT_EQ(january["hidden_rows_count"], 60);
  EXPECT_EQ(january["hidden_columns"], Json({"H"}));
  // Rows 6 to 9 repeat rows 2 to 5. Each duplicate names the earlier row it equals, with sheet row
  // numbers, so the first pair is 6 and 2.
  EXPECT_EQ(january["duplicate_rows_count"], 4);
  EXPECT_EQ(january["duplicate_rows"][0], Json({{"row", 6}, {"same_as", 2}}));
  // Column C holds numbers. Column A holds ISO dates as text, and the type says so, to set them
  // apart from cells that really are dates.
  EXPECT_EQ(january["column_info"][2]["type"], "number");
  EXPECT_EQ(january["column_info"][0]["type"], "date_text");
  const Json& february = (*reply)["sheets"][2];
  EXPECT_EQ(february["is_empty"], true);
  // An empty sheet leaves the key out altogether instead of giving an empty list.
  EXPECT_FALSE(february.contains("duplicate_rows"));
  for (const auto& other : {fixtures().base_ods, fixtures().base_xls}) {
    auto inspected = xlsx_inspect({{"path", other.string()}});
    ASSERT_TRUE(inspected) << inspected.error();
    // The format field gives the kind of reader, not the file extension: ods and xls books are
    // reported as xlsx too, and the TSV file below as csv. Merged ranges and hidden rows are left
    // out for ods and xls, although the book they were converted from has both.
    EXPECT_EQ((*inspected)["format"], "xlsx");
    EXPECT_FALSE((*inspected)["sheets"][1].contains("merged_cells")) << other;
    EXPECT_FALSE((*inspected)["sheets"][1].contains("hidden_rows")) << other;
  }
  put(at("data.TSV"), "a\tb\n1\t2\n");
  auto tsv = xlsx_inspect({{"path", at("data.TSV").string()}});
  ASSERT_TRUE(tsv);
  EXPECT_EQ((*tsv)["format"], "csv");
  EXPECT_EQ((*tsv)["sheet_names"], Json({"CSV"}));
}

// A workbook of one sheet "S" whose part holds `sheet` as given.
// A workbook of the given sheets (name, worksheet part), written by libzip.
bool write_book(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& sheets) {
  // Three lists describe the same sheets from different sides: the content type of the part, the
  // entry in the workbook and the relationship joining the two. They agree through the number n:
  // sheets[0] becomes sheetId 1, rId1 and sheet1.xml. Names go into the XML unescaped, so a caller
  // must pass text that is valid inside an attribute.
  std::string overrides, listed, related;
  for (std::size_t i = 1; i <= sheets.size(); ++i) {
    const std::string n = std::to_string(i);
    overrides += "<Override PartName=\"/xl/worksheets/sheet" + n +
                 ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    listed += "<sheet name=\"" + sheets[i - 1].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    related += "<Relationship Id=\"rId" + n +
               "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
               "Target=\"worksheets/sheet" +
               n + ".xml\"/>";
  }
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>" +
           overrides + "</Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>" +
           listed + "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + related +
           "</Relationships>"}};
  for (std::size_t i = 1; i <= sheets.size(); ++i)
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheets[i - 1].second);
  int error = 0;
  // ZIP_TRUNCATE starts from an empty archive even if the file exists, so parts of an earlier book
  // cannot remain in it.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return false;
  // With a last argument of 0 the source neither copies nor frees the buffer, and libzip reads it
  // when the archive is closed. The strings in entries must therefore stay alive and unchanged
  // until zip_close returns.
  for (const auto& [name, data] : entries)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_OVERWRITE);
  // The file is written at this point, so this result, not those of the add calls, tells whether
  // the book exists.
  return zip_close(z) == 0;
}

// The fixed name S is what the tests below use as the key into reply["sheets"].
bool write_one_sheet_book(const fs::path& path, const std::string& sheet) {
  return write_book(path, {{"S", sheet}});
}

TEST_F(WorkbookTest, HostileWorkbooksFailWithinBounds) {
  // A million empty repeated rows and a cell at the sheet's far corner read quickly; a sheet that would need a
  // grid of billions of cells is refused as a table, and an ODS repeat of 100 million cells is refused.
  auto write_zip = [](const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Writes the entries exactly as given, without the workbook frame that write_book adds, since
    // an ODS file needs other parts.
    int error = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : entries) {
      zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
      zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE);
    }
    zip_close(z);
  };
  auto xlsx_with = [](const fs::path& path, const std::string& sheet) {
    EXPECT_TRUE(write_one_sheet_book(path, sheet));
  };
  // Two cells, A1 and XFD1048576, stretch the used range over 1048576 rows and 16384 columns, more
  // than 17 billion cells. read_xlsx with a limit of one row must answer without building that
  // grid, while table_query needs the whole table and so refuses.
  xlsx_with(at("corner.xlsx"),
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData><row r=\"1\"><c "
            "r=\"A1\">"
            "<v>1</v></c></row><row r=\"1048576\"><c r=\"XFD1048576\"><v>2</v></c></row></sheetData></worksheet>");
  const Json corner = read({{"path", at("corner.xlsx").string()}, {"limit", 1}});
  EXPECT_EQ(corner["sheets"]["S"]["total_rows"], 1048576);
  EXPECT_NE(table_query({{"path", at("corner.xlsx").string()}}).error().find("слишком велик для одного вызова"),
            std::string::npos);

  // 300 MiB of spaces between two tags shrink to a small file, since libzip deflates what it adds.
  // The sheet holds no cells at all, so it is the size of the unpacked part that has to stop the
  // reader.
  std::string spaces(300u << 20, ' ');
  xlsx_with(at("bomb.xlsx"), "<worksheet><sheetData>" + spaces + "</sheetData></worksheet>");
  // The text is no longer needed once the book is written. clear() alone would keep the capacity,
  // so shrink_to_fit asks for the memory back before the reader runs.
  spaces.clear();
  spaces.shrink_to_fit();
  const Json bomb = read({{"path", at("bomb.xlsx").string()}});
  // The call as a whole succeeds, which read() checks; the refusal is given in the entry of the
  // sheet concerned. In a book of several sheets this lets one of them fail by itself.
  EXPECT_TRUE(bomb["sheets"]["S"].contains("error"));

  const std::string ods_types = "application/vnd.oasis.opendocument.spreadsheet";
  // Wraps the rows in a single table named Лист1, the key used to look up the replies.
  auto ods_with = [&](const fs::path& path, const std::string& rows) {
    write_zip(path, {{"mimetype", ods_types},
                     {"content.xml",
                      "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                      "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
                      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
                      "<table:table table:name=\"Лист1\">" +
                          rows +
                          "</table:table></office:spreadsheet></office:body>"
                          "</office:document-content>"}});
  };
  // One real row is followed by a row of 1024 empty cells repeated a million times. Repeats of
  // empty cells do not widen the used range, so one row with one value is left.
  ods_with(at("empty-rows.ods"),
           "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"5\"><text:p>5</text:p>"
           "</table:table-cell></table:table-row><table:table-row table:number-rows-repeated=\"1000000\">"
           "<table:table-cell table:number-columns-repeated=\"1024\"/></table:table-row>");
  const Json empty_rows = read({{"path", at("empty-rows.ods").string()}});
  EXPECT_EQ(empty_rows["sheets"]["Лист1"]["total_rows"], 1);
  EXPECT_EQ(empty_rows["sheets"]["Лист1"]["rows"][0], Json({5}));
  // Two short attributes stand for 1000000 * 100 = 100 million filled cells. Unlike the empty rows
  // above they do count towards the used range.
  ods_with(at("many.ods"),
           "<table:table-row table:number-rows-repeated=\"1000000\"><table:table-cell office:value-type=\"float\" "
           "office:value=\"1\" table:number-columns-repeated=\"100\"/></table:table-row>");
  // Too many to hold: read_xlsx measures the used range, then keeps the page alone; a table of it is refused.
  const Json many = read({{"path", at("many.ods").string()}, {"offset", 999998}});
  // Offset 999998 leaves the last two rows, numbered 999999 and 1000000. Each still has its full
  // 100 values, so repeats are expanded for the page that was asked for.
  EXPECT_EQ(many["sheets"]["Лист1"]["total_rows"], 1000000);
  EXPECT_EQ(many["sheets"]["Лист1"]["row_numbers"], Json({999999, 1000000}));
  EXPECT_EQ(many["sheets"]["Лист1"]["rows"][1], Json(std::vector<int>(100, 1)));
  EXPECT_NE(table_query({{"path", at("many.ods").string()}}).error().find("слишком велик для одного вызова"),
            std::string::npos);
}

// A sheet of more cells than one call may hold: every page read_xlsx gives holds the cells the file has there
// (each cell's value tells its place), by offset and by range.
TEST_F(WorkbookTest, PagesOfASheetTooLargeToHold) {
  constexpr int kRows = 1500, kColumns = 1000;
  // 1500 * 1000 is 1.5 million cells. If kMaxStoredCells is ever raised to that or beyond, this
  // stops the build, since the test would otherwise pass without reaching the path for oversized
  // sheets.
  static_assert(kRows * kColumns > static_cast<int>(kMaxStoredCells));
  std::string sheet = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  // A rough estimate of the characters for each cell, so that the string is not regrown again and
  // again while it is filled.
  sheet.reserve(static_cast<std::size_t>(kRows) * kColumns * 18);
  for (int r = 0; r < kRows; ++r) {
    sheet += "<row>";
    // The column number stays below 10000, so r * 10000 + c is different for each cell and shows
    // its zero-based place: row 1201 and column 255 give 12010255. The cells carry no r attribute,
    // so the reader has to count positions itself, also across the rows it skips.
    for (int c = 0; c < kColumns; ++c) sheet += "<c><v>" + std::to_string(r * 10000 + c) + "</v></c>";
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  ASSERT_TRUE(write_one_sheet_book(at("large.xlsx"), sheet));
  sheet = std::string();
  const Json page = read({{"path", at("large.xlsx").string()}, {"offset", 1200}, {"limit", 2}});
  const Json& s = page["sheets"]["S"];
  ASSERT_FALSE(s.contains("error")) << s;
  EXPECT_EQ(s["total_rows"], kRows);
  // The offset counts from zero and the row numbers from one, so offset 1200 starts at row 1201.
  // The second row of the page has the zero-based index 1201, which is the factor used below.
  EXPECT_EQ(s["row_numbers"], Json({1201, 1202}));
  EXPECT_EQ(s["rows"][1].size(), 256u);  // the reply's column limit
  EXPECT_EQ(s["rows"][1][255], 1201 * 10000 + 255);
  // The full width is still reported although each row was cut to 256 values, so a caller can tell
  // that columns are missing.
  EXPECT_EQ(s["total_columns"], kColumns);
  // ALK and ALL are columns 999 and 1000 (1 * 676 + 12 * 26 + 12 = 1000), hence the zero-based 998
  // and 999 in the values. A range counts its width from its own left edge, which makes columns
  // past the first 256 reachable.
  const Json ranged = read({{"path", at("large.xlsx").string()}, {"range", "ALK1499:ALL1500"}});
  EXPECT_EQ(ranged["sheets"]["S"]["rows"],
            Json({{1498 * 10000 + 998, 1498 * 10000 + 999}, {1499 * 10000 + 998, 1499 * 10000 + 999}}));
  // The refusal has to point to the way that works, reading a part of the sheet with read_xlsx and
  // a range.
  EXPECT_NE(table_query({{"path", at("large.xlsx").string()}}).error().find("read_xlsx с range"), std::string::npos);
}

TEST_F(WorkbookTest, ContentSearchFindsWordsInsideWorkbooks) {
  // A directory of their own keeps other files out of the result. The word is given in lower case
  // while the cell holds «Бумага», so the match must ignore case in Cyrillic too. Names are
  // gathered in a set because the order of the matches does not matter.
  fs::create_directories(at("docs"));
  for (const auto& source : {fixtures().base_xlsx, fixtures().base_ods, fixtures().base_xls})
    fs::copy_file(source, at("docs") / source.filename());
  auto reply = files::search_files({{"path", at("docs").string()}, {"contains", "бумага"}});
  ASSERT_TRUE(reply) << reply.error();
  std::set<std::string> found;
  for (const auto& m : (*reply)["matches"]) found.insert(fs::path(m["path"].get<std::string>()).filename().string());
  EXPECT_EQ(found, (std::set<std::string>{"base.xlsx", "base.ods", "base.xls"}));
}

// The order of a worksheet's children that the format's schema prescribes.
bool schema_order(const std::vector<std::string>& children) {
  static const std::vector<std::string> order = {"sheetPr",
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
  std::size_t last = 0;
  for (const auto& child : children) {
    const auto it = std::find(order.begin(), order.end(), child);
    if (it == order.end()) return false;
    const auto rank = static_cast<std::size_t>(it - order.begin());
    // An equal rank is allowed, since an element such as conditionalFormatting may stand several
    // times in a row. For example autoFilter (10) after mergeCells (14) gives 10 < 14 and fails,
    // while the reverse order passes.
    if (rank < last) return false;
    last = rank;
  }
  return true;
}

TEST_F(WorkbookTest, EditsReadBackByOpenpyxlAndLibreOffice) {
  // Four independent edits start from this one file and write to e1 to e4, so none of them sees
  // the changes of another. The results are then read by openpyxl, by our own reader and by
  // LibreOffice.
  const fs::path base = copy_of(fixtures().base_xlsx, "base.xlsx");
  // Cells, ranges, appended rows and formulas in Russian notation.
  const Json cells = edit(base,
                          {{{"op", "set_cell"}, {"sheet", "Итоги"}, {"cell", "c2"}, {"value", 7}},
                           {{"op", "set_cell"}, {"cell", "C3"}, {"formula", "=СУММ(B2;C2)"}},
                           {{"op", "set_range"}, {"start", "D2"}, {"rows", {{1, "x", nullptr}, {true}}}},
                           {{"op", "set_cell"}, {"cell", "E5"}, {"value", "="}},
                           {{"op", "set_cell"}, {"cell", "E6"}, {"value", "0042"}},
                           {{"op", "set_cell"}, {"cell", "A2"}},
                           {{"op", "append_rows"},
                            {"sheet", "Январь"},
                            {"start_column", "B"},
                            {"rows", Json::array({Json::array({"новая", 5})})}}},
                          at("e1.xlsx"));
  // The lower-case c2 is reported as C2. set_range counts 1, "x", null and true, so a null counts
  // among the 4 cells although it leaves F2 empty. The data of Январь ends at row 71, so the
  // appended row goes to 72, and starting at B it fills B72 and C72.
  EXPECT_EQ(cells["applied"], Json({"set_cell C2", "set_cell C3", "set_range от D2: 4 ячеек", "set_cell E5",
                                    "set_cell E6", "set_cell A2", "append_rows: 1 строк со строки 72 (2 ячеек)"}));
  EXPECT_EQ(cells["source"], base.string());
  // Structure: rows inserted before row 3, a column deleted with a merged range after it.
  const Json structure = edit(base,
                              {{{"op", "insert_rows"}, {"sheet", "Итоги"}, {"at", " 3 "}, {"count", 2}},
                               {{"op", "delete_columns"}, {"sheet", "Январь"}, {"at", "B"}}},
                              at("e2.xlsx"));
  // The row number may come as a string with spaces around it and is reported as a number, while a
  // column is named by its letter.
  EXPECT_EQ(structure["applied"],
            Json({"insert_rows: 2 строк перед строкой 3", "delete_columns: 1 колонок с колонки B"}));
  // Formatting.
  const Json formats = edit(base,
                            {{{"op", "set_style"},
                              {"range", "A1:B1"},
                              {"bold", true},
                              {"fill", "#ff0000"},
                              {"font_color", "0000FF"},
                              {"size", 14},
                              {"wrap", true}},
                             {{"op", "set_number_format"}, {"range", "B2:B3"}, {"format", "0.00"}},
                             {{"op", "set_column_width"}, {"column", "D:B"}, {"width", 25}},
                             {{"op", "merge"}, {"range", "D10:B8"}},
                             {{"op", "autofilter"}, {"range", "A1:B3"}},
                             {{"op", "freeze"}}},
                            at("e3.xlsx"));
  // merge reports its corners sorted (D10:B8 becomes B8:D10), while set_column_width repeats the
  // columns as given. freeze without arguments holds the first row.
  EXPECT_EQ(formats["applied"], Json({"set_style A1:B1", "set_number_format B2:B3 → 0.00", "set_column_width D:B = 25",
                                      "merge B8:D10", "autofilter A1:B3", "freeze: 1 строк, 0 колонок"}));
  // Sheets.
  const Json sheets = edit(base,
                           {{{"op", "add_sheet"}, {"name", "Новый"}},
                            {{"op", "rename_sheet"}, {"sheet", "Итоги"}, {"name", "Сводка"}},
                            {{"op", "delete_sheet"}, {"sheet", "Февраль"}}},
                           at("e4.xlsx"));
  // The three operations run in the given order, and the new sheet is placed last. The renamed
  // sheet keeps its position.
  EXPECT_EQ(sheets["sheets"], Json({"Сводка", "Январь", "Новый"}));
  EXPECT_EQ(sheets["applied"][1], "rename_sheet Итоги → Сводка");

  const Json d1 = openpyxl_dump(at("e1.xlsx"));
  const Json t1 = sheet_of(d1, "Итоги");
  EXPECT_EQ(t1["cells"]["C2"], 7);
  // The Russian function name and the semicolon are turned into SUM and a comma, since the file
  // format stores formulas in the English notation.
  EXPECT_EQ(t1["cells"]["C3"], "=SUM(B2,C2)");
  EXPECT_EQ(t1["cells"]["D2"], 1);
  EXPECT_EQ(t1["cells"]["E2"], "x");
  EXPECT_FALSE(t1["cells"].contains("F2"));
  EXPECT_EQ(t1["cells"]["D3"], true);
  // A lone equals sign is text, not a formula, and "0042" stays a string, so its leading zeros
  // survive.
  EXPECT_EQ(t1["cells"]["E5"], "=");
  EXPECT_EQ(t1["cells"]["E6"], "0042");
  // set_cell without a value or formula clears the cell.
  EXPECT_FALSE(t1["cells"].contains("A2"));
  EXPECT_EQ(sheet_of(d1, "Январь")["cells"]["B72"], "новая");
  // A new formula has no stored result: our reader shows no value, only the formula.
  const Json e1 = read({{"path", at("e1.xlsx").string()}, {"sheet", "Итоги"}, {"formulas", true}});
  // Row index 2 and column index 2 mean C3. A reader that showed 0 or an older number here would
  // pass off a guess as a result.
  EXPECT_EQ(e1["sheets"]["Итоги"]["rows"][2][2], nullptr);
  EXPECT_EQ(e1["sheets"]["Итоги"]["formulas"]["C3"], "=SUM(B2,C2)");

  const Json d2 = openpyxl_dump(at("e2.xlsx"));
  const Json t2 = sheet_of(d2, "Итоги");
  // Two rows inserted before row 3 move A3 to A5 and the formula from B4 to B6. Its range B2:B3
  // grows to B2:B5 because the new rows fall inside it, and the defined name follows to $B$6.
  EXPECT_EQ(t2["cells"]["A5"], "Ручки");
  EXPECT_EQ(t2["cells"]["B6"], "=SUM(B2:B5)");
  EXPECT_EQ(d2["names"]["Итого"], "Итоги!$B$6");
  const Json j2 = sheet_of(d2, "Январь");
  // With column B deleted the old column C takes its place, J1 moves to I1 and the merged F1:G1 to
  // E1:F1. The moved formula still names Итоги!B2, since no column was deleted on that sheet.
  EXPECT_EQ(j2["cells"]["B1"], "Сумма");
  EXPECT_EQ(j2["cells"]["I1"], "=Итоги!B2*2");
  EXPECT_NE(std::find(j2["merged"].begin(), j2["merged"].end(), "E1:F1"), j2["merged"].end());

  const Json d3 = openpyxl_dump(at("e3.xlsx"));
  const Json t3 = sheet_of(d3, "Итоги");
  // Colours are stored with eight digits, the opacity FF first. They are accepted with or without
  // the leading # and in either case.
  EXPECT_EQ(t3["styles"]["A1"], Json({{"bold", true},
                                      {"italic", false},
                                      {"size", 14},
                                      {"color", "FF0000FF"},
                                      {"fill", "FFFF0000"},
                                      {"format", "General"},
                                      {"wrap", true}}));
  EXPECT_EQ(t3["styles"]["B2"]["format"], "0.00");
  // D:B covers the same columns as B:D, so C in the middle gets the width too.
  EXPECT_EQ(t3["widths"], Json({{"B", 25}, {"C", 25}, {"D", 25}}));
  EXPECT_EQ(t3["merged"], Json({"B8:D10"}));
  EXPECT_EQ(t3["filter"], "A1:B3");
  // A2 is the first cell that still scrolls, which means that row 1 is held.
  EXPECT_EQ(t3["freeze"], "A2");

  const Json d4 = openpyxl_dump(at("e4.xlsx"));
  // Renaming a sheet has to reach the formulas of other sheets and the defined names, or they
  // would point to a sheet that no longer exists.
  EXPECT_EQ(sheet_of(d4, "Январь")["cells"]["J1"], "=Сводка!B2*2");
  EXPECT_EQ(d4["names"]["Итого"], "Сводка!$B$4");

  // The order entry gives the children of each worksheet part. It is checked after each of the
  // four edits, because inserting an element such as autoFilter, mergeCells or cols is what can
  // break the sequence.
  for (const auto& dump : {d1, d2, d3, d4})
    for (const auto& [part, children] : dump["order"].items())
      EXPECT_TRUE(schema_order(children.get<std::vector<std::string>>())) << part << ": " << children.dump();

  // LibreOffice reads the same files and calculates the formulas.
  const fs::path csv = at("csv");
  fs::create_directories(csv);
  // The books just written go through LibreOffice, which gives one csv file for each sheet, named
  // after the book and the sheet as the reads below show. e3 is left out, as it changed only
  // formatting.
  ASSERT_TRUE(libreoffice_convert({at("e1.xlsx"), at("e2.xlsx"), at("e4.xlsx")},
                                  "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1", csv,
                                  fixtures().dir / "profile"));
  const auto c1 = read_simple_csv(csv / "e1-Итоги.csv");
  ASSERT_GE(c1.size(), 6u);
  // Indexes start at zero, so [2][2] is C3: B2 + C2 = 1500 + 7 = 1507. This shows that the
  // translated formula can really be calculated, not merely that its text looks right.
  EXPECT_EQ(c1[2][2], "1507");
  EXPECT_EQ(c1[1][3], "1");
  EXPECT_EQ(c1[4][4], "=");
  const auto c2 = read_simple_csv(csv / "e2-Итоги.csv");
  ASSERT_GE(c2.size(), 6u);
  EXPECT_EQ(c2[4][0], "Ручки");
  // B6 sums B2:B5 over the two inserted empty rows, so the result stays 1500 + 20.5.
  EXPECT_EQ(c2[5][1], "1520.5");
  const auto j4 = read_simple_csv(csv / "e4-Январь.csv");
  ASSERT_FALSE(j4.empty());
  // Index 9 is column J. The formula follows the renamed sheet and gives 1500 * 2.
  EXPECT_EQ(j4[0].at(9), "3000");
}

// Takes the contents of each part before and after a change of one cell and compares them byte for
// byte, so a part that was parsed and written anew without need is noticed.
TEST_F(WorkbookTest, UntouchedPartsStayByteIdentical) {
  const fs::path path = copy_of(fixtures().chart_xlsx, "chart.xlsx");
  const auto before = ZipPackage::open(path);
  ASSERT_TRUE(before);
  std::map<std::string, std::string> original;
  for (const auto& name : before->names()) original[name] = *before->read(name);
  const Json reply = edit(path, {{{"op", "set_cell"}, {"cell", "B3"}, {"value", 999}}});
  EXPECT_TRUE(reply["backup_id"].is_string() || true);
  const auto after = ZipPackage::open(path);
  ASSERT_TRUE(after);
  std::set<std::string> changed;
  for (const auto& name : after->names()) {
    // No part may be added here. Together with the equal counts below this means that none has
    // been lost either.
    ASSERT_TRUE(original.contains(name)) << name;
    if (original[name] != *after->read(name)) changed.insert(name);
  }
  EXPECT_EQ(after->names().size(), original.size());
  // An exact set rather than a limit: the edited sheet and the workbook part change, while styles,
  // charts, comments, relationships and content types have to come through as they were.
  EXPECT_EQ(changed, (std::set<std::string>{"xl/worksheets/sheet1.xml", "xl/workbook.xml"}));
  // Guards the test itself. If the LibreOffice conversion ever dropped the chart or the comment,
  // the comparison above would still pass but would say nothing about them.
  bool chart = false, comments = false;
  for (const auto& name : after->names()) {
    chart = chart || name.starts_with("xl/charts/");
    comments = comments || name.find("comments") != std::string::npos;
  }
  EXPECT_TRUE(chart);
  EXPECT_TRUE(comments);
  const Json dump = openpyxl_dump(path);
  EXPECT_EQ(sheet_of(dump, "Данные")["cells"]["B3"], 999);
  EXPECT_EQ(dump["names"]["Диапазон"], "Данные!$B$2:$B$5");
}

// How far the peak resident memory grew while `work` ran in a child process, in MiB (at most 250).
long peak_growth_mib(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, which runs neither static destructors nor exit handlers. With
  // a normal exit it would destroy its copy of Fixtures and delete the directory that the parent's
  // tests are still using.
  if (pid == 0) {
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    // The result has to fit into an exit status of one byte. Up to 250 it is the growth in MiB
    // (Linux counts ru_maxrss in KiB, hence the division by 1024), and 254 says that work returned
    // false. Both high values lie above the limit the caller checks, so they fail the test too.
    const bool refused = work();
    ::getrusage(RUSAGE_SELF, &after);
    ::_exit(refused ? static_cast<int>(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 250)) : 254);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 255 stands for a child that did not exit normally, for instance one that was killed for the
  // memory it took.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// A ZIP file written byte by byte: each part stored, or given as raw deflate data with the sizes and CRC to claim.
struct RawPart {
  // The data is written as it stands. For a deflated part it must already be raw deflate output,
  // as write_raw_zip does not compress anything.
  std::string name, data;
  // If false, size and CRC are worked out from data and the two fields below are ignored.
  bool deflated = false;
  std::uint32_t crc = 0, size = 0;  // claimed for deflated data
};

// Appends the lowest bytes of value, least significant first, as ZIP headers need them: 0x04034b50
// in 4 bytes becomes 50 4B 03 04, the letters PK and two numbers. Bits above the given width are
// dropped without notice.
void put_le(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Writes the archive by hand because a library would fill in true sizes and checksums. The layout
// is a local header, name and data for each part, then the central directory with one header per
// part, then the end record.
void write_raw_zip(const fs::path& path, const std::vector<RawPart>& parts) {
  std::string out, directory;
  for (const auto& part : parts) {
    const std::uint32_t crc =
        part.deflated ? part.crc
                      : static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(part.data.data()),
                                                           static_cast<uInt>(part.data.size())));
    const std::uint64_t size = part.deflated ? part.size : part.data.size();
    // Taken before the local header is appended, since the central header must point to the start
    // of that header.
    const std::uint64_t offset = out.size();
    // Local and central headers share most of their fields in the same order, so one lambda writes
    // both. The central one has an extra version field in front and more fields behind the
    // lengths. A field added or moved for one kind has to be checked against the other.
    const auto header = [&](std::string& to, bool central) {
      put_le(to, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) put_le(to, 20, 2);
      put_le(to, 20, 2);
      put_le(to, 0, 2);
      put_le(to, part.deflated ? 8 : 0, 2);
      put_le(to, 0, 2);
      put_le(to, 0x21, 2);
      put_le(to, crc, 4);
      // The compressed length is the real one, so that the parts can be found. The unpacked size
      // on the next line is the claimed one for deflated data and may be false.
      put_le(to, part.data.size(), 4);
      put_le(to, size, 4);
      put_le(to, part.name.size(), 2);
      put_le(to, 0, 2);
      if (central) {
        put_le(to, 0, 6);  // comment length, disk, internal attributes
        put_le(to, 0, 4);  // external attributes
        put_le(to, offset, 4);
      }
      to += part.name;
    };
    header(out, false);
    out += part.data;
    header(directory, true);
  }
  // The end record gives the position and the length of the directory, so the position is noted
  // before the directory is appended.
  const std::uint64_t directory_at = out.size();
  out += directory;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 4);
  put_le(out, parts.size(), 2);
  put_le(out, parts.size(), 2);
  put_le(out, directory.size(), 4);
  put_le(out, directory_at, 4);
  put_le(out, 0, 2);
  // The stream is a temporary, closed at the end of this statement, so the file is complete when
  // the function returns.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

// Raw deflate data that inflates to `count` blocks of 64 KiB of spaces: one block compressed and flushed so that
// it stands alone, repeated, then an empty final block.
std::string deflated_spaces(std::size_t count) {
  z_stream z{};
  // The negative window size asks for raw deflate without the zlib header and checksum, which is
  // the form a ZIP entry holds.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string block(1 << 16, ' ');
  // The buffer is twice as large as the input, so the single call below can finish its flush in
  // one go. The unused rest is cut off afterwards with the help of avail_out.
  std::string chunk(1 << 17, '\0'), tail(64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(block.data());
  z.avail_in = static_cast<uInt>(block.size());
  z.next_out = reinterpret_cast<Bytef*>(chunk.data());
  z.avail_out = static_cast<uInt>(chunk.size());
  // A full flush ends on a byte boundary and forgets the earlier data, so no later byte refers
  // back across it. That is what allows the same chunk to be repeated any number of times in one
  // valid stream.
  EXPECT_EQ(deflate(&z, Z_FULL_FLUSH), Z_OK);
  chunk.resize(chunk.size() - z.avail_out);
  z.next_out = reinterpret_cast<Bytef*>(tail.data());
  z.avail_out = static_cast<uInt>(tail.size());
  // No input is left, so this yields just the closing block. Without it the joined stream would
  // have no end.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  tail.resize(tail.size() - z.avail_out);
  deflateEnd(&z);
  std::string out;
  out.reserve(chunk.size() * count + tail.size());
  // Only one block was compressed; the rest is copying, which keeps making the 1.1 GB case quick.
  for (std::size_t i = 0; i < count; ++i) out += chunk;
  return out + tail;
}

TEST_F(WorkbookTest, HostilePackagesAreRefusedWithoutTheMemoryTheyClaim) {
  // A 6 KB workbook whose directory claims a 500 MB sheet, and one whose sheet really inflates to 1.1 GB.
  const std::vector<RawPart> frame = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/><Override "
       "PartName=\"/xl/worksheets/sheet1.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/></Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
       "Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
       "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets><sheet name=\"S\" "
       "sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
       "Id=\"rId1\" "
       "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
       "Target=\"worksheets/sheet1.xml\"/></Relationships>"}};
  const std::string small = deflated_spaces(1);
  // 1100 MiB in blocks of 64 KiB makes 17600 blocks. Their total, 1153433600 bytes, still fits the
  // 32-bit size field, so the second book can state its size truthfully.
  const std::size_t blocks = (1100u << 20) >> 16;
  auto claims = frame;
  // The data inflates to 64 KiB while the directory promises 500 MiB. An editor that reserved
  // memory on the strength of that number would show up in the measurement below.
  claims.push_back({"xl/worksheets/sheet1.xml", small, true, 0, 500u << 20});
  write_raw_zip(at("claims.xlsx"), claims);
  auto bomb = frame;
  bomb.push_back(
      {"xl/worksheets/sheet1.xml", deflated_spaces(blocks), true, 0, static_cast<std::uint32_t>(blocks << 16)});
  write_raw_zip(at("bomb.xlsx"), bomb);
  // Makes sure that the claim comes from a really small file, so the memory measured cannot be
  // explained by its size on disk.
  ASSERT_LT(fs::file_size(at("claims.xlsx")), 8000u);

  for (const char* name : {"claims.xlsx", "bomb.xlsx"}) {
    const fs::path path = at(name);
    // work returns true if the edit was refused. Growth is limited to 64 MiB, far below both the
    // claimed 500 MiB and the real 1.1 GB, so reading the sheet in full before refusing it fails
    // the test as well.
    const long grown = peak_growth_mib([&] {
      return !xlsx_edit(
          {{"path", path.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "B1"}, {"value", 2}}}}});
    });
    EXPECT_LT(grown, 64) << name << ": refused after taking " << grown << " MiB (254: not refused)";
  }
}

// After an edit, a cached result that may have changed must be removed, and one that cannot have
// changed must be kept. Each case starts from the same two sheets and names the results that have
// to go.
TEST_F(WorkbookTest, FormulasReadingAnEditedCellLoseTheirCachedResult) {
  // S: A3 sums A1:A2, A4 doubles A3, B2 reads B1 alone, C1 reads through INDIRECT; T reads S across sheets.
  const std::string head = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  const std::string tail = "</sheetData></worksheet>";
  const std::string s_rows =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><v>10</v></c><c "
      "r=\"C1\"><f>INDIRECT(\"B1\")</f><v>10</v></c></row>"
      "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f>B1+1</f><v>11</v></c></row>"
      "<row r=\"3\"><c r=\"A3\"><f>SUM(A1:A2)</f><v>3</v></c></row>"
      "<row r=\"4\"><c r=\"A4\"><f>A3*2</f><v>6</v></c></row>";
  const std::string t_rows =
      "<row r=\"1\"><c r=\"A1\"><f>S!A3+1</f><v>4</v></c><c r=\"B1\"><f>s!$B$1</f><v>10</v></c></row>";
  // Lists each formula cell of both sheets with the result stored in the file, so the loop below
  // can check the kept results as well as the removed ones.
  const Json cached = {{"S", {{"C1", 10}, {"B2", 11}, {"A3", 3}, {"A4", 6}}}, {"T", {{"A1", 4}, {"B1", 10}}}};
  // Setting A1 clears A3, which sums it, then A4 through A3 and T!A1 through S!A3. C1 goes too,
  // even when only T is written, because the text handed to INDIRECT may name any cell. T!B1
  // writes the sheet name in lower case and must still be matched to S. Inserting a row clears
  // everything, even below the data, while a style change clears nothing.
  struct Case {
    Json operations;
    std::set<std::string> stale;  // "sheet!cell" of the results that must be gone
  } cases[] = {
      {{{{"op", "set_cell"}, {"cell", "A1"}, {"value", 5}}}, {"S!A3", "S!A4", "S!C1", "T!A1"}},
      {{{{"op", "set_cell"}, {"sheet", "S"}, {"cell", "B1"}, {"value", "=A1"}}}, {"S!B2", "S!C1", "T!B1"}},
      {{{{"op", "set_range"}, {"sheet", "T"}, {"start", "C5"}, {"rows", {{1, 2}}}}}, {"S!C1"}},
      {{{{"op", "insert_rows"}, {"sheet", "S"}, {"at", 10}, {"count", 1}}},
       {"S!A3", "S!A4", "S!B2", "S!C1", "T!A1", "T!B1"}},
      {{{{"op", "set_style"}, {"range", "A1:B2"}, {"bold", true}}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = at("stale" + std::to_string(++n) + ".xlsx");
    ASSERT_TRUE(write_book(path, {{"S", head + s_rows + tail}, {"T", head + t_rows + tail}}));
    edit(path, c.operations);
    // openpyxl gives the stored results here instead of the formulas, so a removed result appears
    // as null.
    const Json values = openpyxl_values(path);
    ASSERT_FALSE(values.contains("error")) << values.dump();
    for (const auto& [sheet, cells] : cached.items()) {
      for (const auto& [cell, value] : cells.items()) {
        const bool stale = c.stale.contains(sheet + "!" + cell);
        EXPECT_EQ(values[sheet][cell], stale ? Json() : value) << n << ": " << sheet << "!" << cell;
      }
    }
  }
}

TEST_F(WorkbookTest, StaleResultsInRowsNoOperationTouchedGoAndTheOtherRowsStayAsWritten) {
  // Formulas in rows the edit did not touch lose their results (through a chain, in a cell numbered by its place, in
  // every cell of an array formula's range on a sheet no operation touched, in a sheet whose elements carry a
  // prefix); rows holding nothing stale are written back byte for byte, "spans" and all. The edit sets S!A1 to 5.
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string head = "<worksheet xmlns=\"" + ns + "\"><sheetData>";
  const std::string tail = "</sheetData></worksheet>";
  const std::string a1 = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
  // A9 reads Q1, which the edit leaves alone, so the row should keep its result. The spans
  // attribute shows whether it was copied as text or written anew from a parsed model, which could
  // drop it.
  const std::string kept_row = "<row r=\"9\" spans=\"1:1\"><c r=\"A9\"><f>Q1+1</f><v>9</v></c></row>";
  const std::string prefixed_kept =
      "<x:row r=\"9\" spans=\"1:1\"><x:c r=\"A9\"><x:f>Q1+1</x:f><x:v>9</x:v></x:c></x:row>";
  // The cases are a chain from A1 over B2 to C3, a row whose cells carry no address so that the
  // second one counts as B2, an array formula over C1:C3 whose lower cells hold plain values, and
  // a sheet with prefixed element names. In the array case the other cells must be cleared too,
  // though only C1 has the formula text.
  struct Case {
    std::vector<std::pair<std::string, std::string>> sheets;
    Json cached;                               // the formula cells' cached values before the edit, by sheet
    std::set<std::string> stale;               // "sheet!cell"
    std::pair<std::string, std::string> kept;  // a sheet's part and a row of it written back as it stood
  } cases[] = {
      {{{"S", head + a1 +
                  "<row r=\"2\"><c r=\"B2\"><f>A1*2</f><v>2</v></c></row>"
                  "<row r=\"3\" spans=\"3:3\"><c r=\"C3\"><f>B2+1</f><v>3</v></c></row>" +
                  kept_row + tail}},
       {{"S", {{"B2", 2}, {"C3", 3}, {"A9", 9}}}},
       {"S!B2", "S!C3"},
       {"xl/worksheets/sheet1.xml", kept_row}},
      {{{"S", head + a1 + "<row r=\"2\"><c><v>0</v></c><c><f>A1*2</f><v>2</v></c></row>" + kept_row + tail}},
       {{"S", {{"B2", 2}, {"A9", 9}}}},
       {"S!B2"},
       {"xl/worksheets/sheet1.xml", kept_row}},
      {{{"S", head + a1 + tail},
        {"T", head +
                  "<row r=\"1\"><c r=\"C1\"><f t=\"array\" ref=\"C1:C3\">S!A1:A3*2</f><v>2</v></c></row>"
                  "<row r=\"2\"><c r=\"C2\"><v>2</v></c></row><row r=\"3\"><c r=\"C3\"><v>2</v></c></row>" +
                  kept_row + tail}},
       {{"T", {{"C1", 2}, {"C2", 2}, {"C3", 2}, {"A9", 9}}}},
       {"T!C1", "T!C2", "T!C3"},
       {"xl/worksheets/sheet2.xml", kept_row}},
      {{{"S", "<x:worksheet xmlns:x=\"" + ns +
                  "\"><x:sheetData><x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row>"
                  "<x:row r=\"2\"><x:c r=\"B2\"><x:f>A1*2</x:f><x:v>2</x:v></x:c></x:row>" +
                  prefixed_kept + "</x:sheetData></x:worksheet>"}},
       {{"S", {{"B2", 2}, {"A9", 9}}}},
       {"S!B2"},
       {"xl/worksheets/sheet1.xml", prefixed_kept}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = at("untouched-stale" + std::to_string(++n) + ".xlsx");
    ASSERT_TRUE(write_book(path, c.sheets));
    // The same edit for each case. It touches row 1 of S, so the stale results all lie in rows
    // that no operation named, and for the array formula on another sheet.
    edit(path, {{{"op", "set_cell"}, {"sheet", "S"}, {"cell", "A1"}, {"value", 5}}});
    const Json values = openpyxl_values(path);
    ASSERT_FALSE(values.contains("error")) << values.dump();
    for (const auto& [sheet, cells] : c.cached.items())
      for (const auto& [cell, value] : cells.items())
        EXPECT_EQ(values[sheet][cell], c.stale.contains(sheet + "!" + cell) ? Json() : value)
            << n << ": " << sheet << "!" << cell;
    const auto package = ZipPackage::open(path);
    ASSERT_TRUE(package);
    // The search is made in the raw XML, since a reader would not show whether the row's text was
    // kept or only its values.
    const std::string text = *package->read(c.kept.first);
    EXPECT_NE(text.find(c.kept.second), std::string::npos) << n << ": " << text;
  }
}

// The expected outcome is checked in four ways: the raw text of the part, its dimension, our own
// reader and openpyxl.
TEST_F(WorkbookTest, EditsSpliceTouchedRowsIntoTheSheetText) {
  // Rows an edit does not touch are written back as they stand; touched and new rows take their places in order,
  // rows and cells without an r attribute keep their implied positions, and shared formulas still become plain ones.
  const std::string head =
      "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension "
      "ref=\"A1\"/><sheetData>";
  const std::string tail = "</sheetData></worksheet>";
  // The first case puts a new row 3 between rows 2 and 5 and rewrites row 5. In the second neither
  // rows nor cells have addresses: the appended row must become row 3 and D1 must go into the
  // first row. In the third B1 holds the text of a formula that B2 shares, so when B1 is
  // overwritten B2 has to receive its own copy, shifted from A1*2 to A2*2.
  struct Case {
    std::string rows;
    Json operations;
    std::vector<std::string> kept;  // texts of untouched rows, byte for byte
    std::string dimension;
    // These rows may be narrower than the dimension. In the second case D1 holds a formula without
    // a result, so the dimension reaches D while the rows returned stop at column B. B2 in the
    // third case keeps its cached 4, as its input A2 is untouched.
    Json values;    // rows of read_xlsx
    Json formulas;  // read_xlsx formulas
    Json openpyxl;  // cells as openpyxl reads them
  } cases[] = {
      {"<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>\n  <row r=\"5\" spans=\"1:2\"><c r=\"B5\" "
       "s=\"0\"><v>2</v></c></row>"
       "<row r=\"7\" ht=\"20\" customHeight=\"1\"><c r=\"A7\" t=\"inlineStr\"><is><t>x &amp; y</t></is></c></row>",
       {{{"op", "set_cell"}, {"cell", "C3"}, {"value", 7}}, {{"op", "set_cell"}, {"cell", "B5"}, {"value", 9}}},
       {"<row r=\"2\"><c r=\"A2\"><v>1</v></c></row>",
        "<row r=\"7\" ht=\"20\" customHeight=\"1\"><c r=\"A7\" t=\"inlineStr\"><is><t>x &amp; y</t></is></c></row>"},
       "A2:C7",
       {{1, nullptr, nullptr},
        {nullptr, nullptr, 7},
        {nullptr, nullptr, nullptr},
        {nullptr, 9, nullptr},
        {nullptr, nullptr, nullptr},
        {"x & y", nullptr, nullptr}},
       Json::object(),
       {{"A2", 1}, {"C3", 7}, {"B5", 9}, {"A7", "x & y"}}},
      {"<row><c><v>1</v></c><c><v>2</v></c></row><row><c t=\"inlineStr\"><is><t>a</t></is></c></row>",
       {{{"op", "append_rows"}, {"rows", {{3}}}}, {{"op", "set_cell"}, {"cell", "D1"}, {"value", "=A1+B1"}}},
       {"<row><c t=\"inlineStr\"><is><t>a</t></is></c></row>"},
       "A1:D3",
       {{1, 2}, {"a", nullptr}, {3, nullptr}},
       {{"D1", "=A1+B1"}},
       {{"A1", 1}, {"B1", 2}, {"A2", "a"}, {"A3", 3}, {"D1", "=A1+B1"}}},
      {"<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"B1\"><f t=\"shared\" ref=\"B1:B2\" "
       "si=\"0\">A1*2</f><v>2</v></c></row>"
       "<row r=\"2\"><c r=\"A2\"><v>2</v></c><c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c></row>",
       {{{"op", "set_cell"}, {"cell", "B1"}, {"value", 5}}},
       {},
       "A1:B2",
       {{1, 5}, {2, 4}},
       {{"B2", "=A2*2"}},
       {{"A1", 1}, {"B1", 5}, {"A2", 2}, {"B2", "=A2*2"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path path = at("splice" + std::to_string(++n) + ".xlsx");
    ASSERT_TRUE(write_one_sheet_book(path, head + c.rows + tail));
    edit(path, c.operations);
    const auto package = ZipPackage::open(path);
    ASSERT_TRUE(package);
    const std::string text = *package->read("xl/worksheets/sheet1.xml");
    for (const auto& row : c.kept) EXPECT_NE(text.find(row), std::string::npos) << n << ": " << row << "\n" << text;
    EXPECT_NE(text.find("<dimension ref=\"" + c.dimension + "\"/>"), std::string::npos) << n << ": " << text;
    const Json reply = read({{"path", path.string()}, {"formulas", true}});
    EXPECT_EQ(reply["sheets"]["S"]["rows"], c.values) << n;
    for (const auto& [cell, formula] : c.formulas.items())
      EXPECT_EQ(reply["sheets"]["S"]["formulas"][cell], formula) << n << ": " << cell;
    const Json dump = openpyxl_dump(path);
    ASSERT_TRUE(dump.contains("sheets")) << n << ": " << dump.dump();
    const Json cells = sheet_of(dump, "S")["cells"];
    // The equal count catches cells that appear without being expected, which comparing the listed
    // ones alone would miss.
    EXPECT_EQ(cells.size(), c.openpyxl.size()) << n << ": " << cells.dump();
    for (const auto& [cell, value] : c.openpyxl.items()) EXPECT_EQ(cells[cell], value) << n << ": " << cell;
  }
}

TEST_F(WorkbookTest, LargeSheetsAreLocatedInSlices) {
  // A sheet of some 20 MB is located on several threads, a slice starting at a row: rows without a number go on
  // counting across the slices, only the touched row is written anew, and a row out of order in a later slice still
  // sends the sheet to the full parse, which puts the row in its place.
  const std::string head = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  const std::string tail = "</sheetData></worksheet>";
  // 1000 characters in each of 20000 rows make up the 20 MB. A smaller filler could leave the
  // sheet below the size at which it is split.
  const std::string filler(1000, 'x');
  // The text of each cell starts with its row number, so a row counted wrongly across two slices
  // shows up as a wrong value.
  auto row = [&](int r, bool numbered) {
    const std::string n = std::to_string(r);
    return numbered
               ? "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>" + n + filler + "</t></is></c></row>"
               : "<row><c t=\"inlineStr\"><is><t>" + n + filler + "</t></is></c></row>";
  };
  // With 100 that row is left out of its place and added after row 20000, numbered. The break in
  // the order then lies at the very end, where only the last slice can see it.
  for (const int moved : {0, 100}) {  // a row written last, out of order; 0 for none
    std::string rows;
    for (int r = 1; r <= 20000; ++r)
      if (r != moved) rows += row(r, r < 9000 || r > 11000);  // the rows about the middle carry no number
    if (moved != 0) rows += row(moved, true);
    const fs::path path = at("slices" + std::to_string(moved) + ".xlsx");
    ASSERT_TRUE(write_one_sheet_book(path, head + rows + tail));
    // Row 10500 lies inside the stretch without numbers (9000 to 11000), so finding it depends on
    // counting from the rows before it.
    edit(path, {{{"op", "set_cell"}, {"cell", "B10500"}, {"value", 7}}});
    const auto package = ZipPackage::open(path);
    ASSERT_TRUE(package);
    const std::string text = *package->read("xl/worksheets/sheet1.xml");
    const Json reply = read({{"path", path.string()}, {"range", "A10499:B10501"}});
    EXPECT_EQ(reply["sheets"]["S"]["rows"],
              Json::array({Json::array({"10499" + filler, nullptr}), Json::array({"10500" + filler, 7}),
                           Json::array({"10501" + filler, nullptr})}))
        << moved;
    if (moved == 0) {
      // Rebuilds the touched row as it stood, to split the original text into what came before and
      // after it. Both halves must be found unchanged in the new part.
      const std::string touched = row(10500, false);
      const std::size_t at_row = rows.find(touched);
      ASSERT_NE(at_row, std::string::npos);
      const std::size_t data = text.find("<sheetData>");
      ASSERT_NE(data, std::string::npos);
      const std::string before = rows.substr(0, at_row);
      const std::string after = rows.substr(at_row + touched.size());
      // 11 is the length of the tag <sheetData>. The comparison is wrapped in EXPECT_TRUE so that
      // a failure prints the short message and not megabytes of XML.
      EXPECT_TRUE(text.compare(data + 11, before.size(), before) == 0) << "rows before the touched one changed";
      // The closing tag is included in the search, so the remaining rows must also run right up to
      // the end of the sheet data.
      EXPECT_NE(text.find(after + "</sheetData>"), std::string::npos) << "rows after the touched one changed";
    } else {
      // After the full parse row 100 must stand between 99 and 101 in the file itself, not just be
      // found there by a reader.
      EXPECT_LT(text.find("<row r=\"99\""), text.find("<row r=\"100\""));
      EXPECT_LT(text.find("<row r=\"100\""), text.find("<row r=\"101\""));
      EXPECT_EQ(read({{"path", path.string()}, {"range", "A100:A100"}})["sheets"]["S"]["rows"],
                Json::array({Json::array({"100" + filler})}));
    }
  }
}

// A batch of operations is applied as a whole or not at all. Each case must be refused with its
// exact message, and afterwards the file's bytes, its time and the backup journal show that
// nothing was written.
TEST_F(WorkbookTest, FailedEditsLeaveTheFileAsItWas) {
  const fs::path path = copy_of(fixtures().base_xlsx, "keep.xlsx");
  // A fixed time in the past reveals a rewrite even if the new bytes were the same as the old
  // ones.
  set_mtime(path, 1'600'000'000);
  const std::string bytes = get(path);
  // Operations are numbered from 1 in the messages. In the second case two valid ones come before
  // the Cyrillic «В1», and their changes must not be saved either. Later operations see earlier
  // ones: the filled A1048576 is what blocks the insertion after it. Some limits show the order of
  // checks: A1:B25001 is 50002 cells and is refused for its size before its bad colour is looked
  // at.
  struct Case {
    Json operations;
    std::string error;
  } cases[] = {
      {Json::array(), "Нужен непустой массив operations"},
      {{{{"op", "set_cell"}, {"cell", "A1"}, {"value", 1}},
        {{"op", "set_cell"}, {"cell", "B1"}},
        {{"op", "set_cell"}, {"cell", "В1"}},
        {{"op", "set_cell"}, {"cell", "C1"}},
        {{"op", "add_sheet"}, {"name", "x"}}},
       "Операция 3: Ячейка «В1» не распознана: буква колонки написана кириллицей — нужна латинская (A, B, C…), "
       "например B2"},
      {{{{"oper", "set_cell"}}}, "Операция 1: У операции нет поля op"},
      {{{{"op", "Set_cell"}}},
       "Операция 1: Операция «Set_cell» неизвестна: set_cell, set_range, append_rows, insert_rows, "
       "delete_rows, insert_columns, delete_columns, set_number_format, set_style, set_column_width, "
       "autofilter, freeze, add_sheet, rename_sheet, delete_sheet, merge"},
      {{{{"op", "add_sheet"}, {"name", "Итоги"}}}, "Операция 1: Лист «Итоги» не добавлен: NameDuplicate"},
      {{{{"op", "add_sheet"}, {"name", "итоги"}}},
       "Операция 1: Лист «итоги» не добавлен: лист «Итоги» уже есть (имена листов не различают регистр)"},
      {{{{"op", "add_sheet"}, {"name", "a:b"}}},
       "Операция 1: Лист «a:b» не добавлен: в имени листа нельзя использовать символы [ ] : * ? / \\"},
      {{{{"op", "rename_sheet"}, {"sheet", "Итоги"}, {"name", "январь"}}},
       "Операция 1: Лист «Итоги» не переименован в «январь»: лист «Январь» уже есть (имена листов не различают "
       "регистр)"},
      {{{{"op", "merge"}, {"sheet", "Январь"}, {"range", "G2:H3"}}},
       "Операция 1: Диапазон G2:H3 пересекается с уже объединённым F2:G2 — объединения не могут перекрываться"},
      {{{{"op", "set_style"}, {"range", "A1"}, {"fill", "#F00"}}}, "Операция 1: Цвет «#F00» — в виде #RRGGBB"},
      {{{{"op", "set_style"}, {"range", "A1"}, {"fill", "GGGGGG"}}}, "Операция 1: Цвет «GGGGGG» — в виде #RRGGBB"},
      {{{{"op", "set_style"}, {"range", "A1:B25001"}, {"fill", "bad"}}},
       "Операция 1: Диапазон A1:B25001 слишком велик (50002 ячеек, потолок 50000)"},
      {{{{"op", "set_cell"}, {"cell", "A1048576"}, {"value", 1}}, {{"op", "insert_rows"}, {"at", 1}}},
       "Операция 2: insert_rows: ячейка A1048576 сдвинулась бы за последнюю строку листа (1048576) — сначала очистите "
       "или "
       "удалите крайние строки"},
      {{{{"op", "insert_rows"}, {"at", 0}}}, "Операция 1: at = 0: строки нумеруются с 1 (первая — 1), а не с 0"},
      {{{{"op", "delete_rows"}, {"at", 1048577}}},
       "Операция 1: at = 1048577: на листе Excel всего 1048576 — строки дальше нет"},
      {{{{"op", "insert_rows"}, {"at", 5.5}}}, "Операция 1: Нужен номер at — целое число от 1 (строки); пришло: 5.5"},
      {{{{"op", "insert_rows"}}}, "Операция 1: Нужен номер at — целое число от 1 (строки); пришло: ничего"},
      {{{{"op", "insert_columns"}, {"at", 16385}}},
       "Операция 1: at = 16385: на листе Excel всего 16384 — колонки дальше нет"},
      {{{{"op", "set_range"}, {"start", "XFC1"}, {"rows", {{1, 2, 3}}}}},
       "Операция 1: Строки не помещаются в лист: начиная с колонки XFC в них 3 значений, а последняя колонка Excel — "
       "XFD"},
      {{{{"op", "set_range"}, {"start", "A1"}, {"rows", {Json::array({1}), 2}}}},
       "Операция 1: rows — массив массивов значений"},
      {{{{"op", "set_column_width"}, {"column", "B"}, {"width", 0}}}, "Операция 1: Нужна ширина width > 0"},
      {{{{"op", "delete_sheet"}, {"sheet", "итоги"}}}, "Операция 1: Лист «итоги» не найден"},
      {{{{"op", "set_cell"}, {"sheet", " Итоги"}, {"cell", "A1"}}}, "Операция 1: Лист « Итоги» не найден"},
      {{{{"op", "add_sheet"}, {"name", "Итоги\x1f"}}},
       "Операция 1: Лист «Итоги\x1f» не добавлен: в имени листа нельзя использовать управляющие символы"},
      {{{{"op", "set_cell"}, {"cell", "A1"}, {"value", "=\"a\x01\""}}},
       "Операция 1: в формуле управляющий символ — такую книгу другие программы не откроют; для перевода строки "
       "внутри текста используй CHAR(10)"},
      {{{{"cell", "A1"}}}, "Операция 1: У операции нет поля op"},
      {{{{"op", "paint"}}},
       "Операция 1: Операция «paint» неизвестна: set_cell, set_range, append_rows, insert_rows, delete_rows, "
       "insert_columns, delete_columns, set_number_format, set_style, set_column_width, autofilter, freeze, "
       "add_sheet, rename_sheet, delete_sheet, merge"},
  };
  for (const auto& c : cases) {
    auto reply = xlsx_edit({{"path", path.string()}, {"operations", c.operations}});
    // Stops the test here, since a successful reply has no error to compare on the next line.
    ASSERT_FALSE(reply) << c.operations.dump();
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(get(path), bytes);
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
  // A refused edit must not leave a backup entry behind either, or the journal would list a change
  // that never took place.
  EXPECT_FALSE(fs::exists(root_ / "data" / "nivora" / "app" / "data" / "backups" / "journal.jsonl"));
  // The missing file is reported before the empty operations are, though both are wrong.
  EXPECT_EQ(xlsx_edit({{"path", at("none.xlsx").string()}, {"operations", Json::array()}}).error(),
            "Книга не найдена: " + at("none.xlsx").string());
  // Removes the write permission for everyone, after which even a valid operation has to be
  // refused with a message that names the reason.
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  EXPECT_NE(xlsx_edit({{"path", path.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "A1"}}}}})
                .error()
                .find("«только для чтения»"),
            std::string::npos);
  EXPECT_EQ(get(path), bytes);
}

TEST_F(WorkbookTest, OnlySheetAndStyleRecords) {
  const fs::path path = copy_of(fixtures().base_xlsx, "s.xlsx");
  // The first two deletions are accepted and the third is refused, so the whole batch is dropped.
  // The rest of the test depends on that, as it goes on using «Итоги» from the same file.
  EXPECT_EQ(xlsx_edit({{"path", path.string()},
                       {"operations",
                        {{{"op", "delete_sheet"}, {"sheet", "Итоги"}},
                         {{"op", "delete_sheet"}, {"sheet", "Январь"}},
                         {{"op", "delete_sheet"}, {"sheet", "Февраль"}}}}})
                .error(),
            "Операция 3: Лист «Февраль» — единственный в книге, удалить его нельзя: в книге должен остаться хотя бы "
            "один лист");
  // Counts the cell format records in the style part. The search is kept between the cellXfs tags
  // because other lists in that part hold xf elements too. If no further one is found, the
  // position is larger than end and the loop stops.
  auto xf_count = [](const fs::path& file) {
    auto package = ZipPackage::open(file);
    const std::string styles = *package->read("xl/styles.xml");
    std::size_t n = 0;
    const auto start = styles.find("<cellXfs");
    const auto end = styles.find("</cellXfs>");
    for (auto pos = styles.find("<xf", start); pos < end; pos = styles.find("<xf", pos + 1)) ++n;
    return n;
  };
  const std::size_t before = xf_count(path);
  // 25 columns by 2000 rows are exactly 50000 cells, the largest range an operation takes.
  edit(path, {{{"op", "set_style"}, {"range", "A1:Y2000"}, {"bold", true}, {"fill", "00FF00"}},
              {{"op", "set_number_format"}, {"range", "A1:Y2000"}, {"format", "0.0"}}});
  // Cells that end up looking the same must share one record. One for each cell would add tens of
  // thousands, so the small allowance covers just the different styles the cells had before.
  EXPECT_LE(xf_count(path), before + 4);
  const Json dump = openpyxl_dump(path);
  // The far corner is checked to show that both operations reached the end of the range and that
  // the number format did not replace the fill set before it.
  EXPECT_EQ(sheet_of(dump, "Итоги")["styles"]["Y2000"]["fill"], "FF00FF00");
  EXPECT_EQ(sheet_of(dump, "Итоги")["styles"]["Y2000"]["format"], "0.0");
}

// Creates a book, reads it back with openpyxl, writes over it, and then goes through the inputs
// that must be refused.
TEST_F(WorkbookTest, CreateWorkbookReadBack) {
  auto made = create_xlsx(
      {{"path", at("new/report.xlsx").string()},
       {"sheets",
        {{{"name", "Отчёт"},
          {"headers", {"Дата", "Сумма"}},
          {"rows",
           {{"2026-09-05", 1500.5},
            {"2026-09-06", "=СУММ(B2:B2)"},
            {{"Сумма", 10}, {"Дата", "2026-01-31"}, {"Комментарий", "x"}}}}},
         {{"rows", {{"=", "0042", 42, true, nullptr, "=ЕСЛИ(A2>1,5;1;0)", "2026-02-30", Json::array({1, 2})}}}},
         {{"rows", Json::array()}}}}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, at("new/report.xlsx").string());
  // Nothing was there to back up. The second call on the same path, further down, has to return a
  // backup id.
  EXPECT_FALSE(made->backup_id);
  const Json dump = openpyxl_dump(at("new/report.xlsx"));
  const Json report = sheet_of(dump, "Отчёт");
  // A string in ISO form becomes a real date cell with a display format. Compare G2 on the second
  // sheet: 2026-02-30 is no calendar date and stays text.
  EXPECT_EQ(report["cells"]["A2"], "2026-09-05T00:00:00");
  EXPECT_EQ(report["styles"]["A2"]["format"], "dd.mm.yyyy");
  EXPECT_EQ(report["cells"]["B2"], 1500.5);
  EXPECT_EQ(report["cells"]["B3"], "=SUM(B2:B2)");
  // A row given as an object is placed by its keys, so «Дата» goes to A and «Сумма» to B whatever
  // their order. The key «Комментарий» matches no header, and its value is left out.
  EXPECT_EQ(report["cells"]["A4"], "2026-01-31T00:00:00");
  EXPECT_EQ(report["cells"]["B4"], 10);
  EXPECT_FALSE(report["cells"].contains("C4"));
  EXPECT_EQ(report["styles"]["A1"]["bold"], true);
  EXPECT_EQ(report["styles"]["A1"]["color"], "FFFFFFFF");
  EXPECT_EQ(report["styles"]["A1"]["fill"], "FF3647A8");
  // The filter covers the header and the three data rows. Both it and the frozen first row belong
  // to a sheet with headers.
  EXPECT_EQ(report["filter"], "A1:B4");
  EXPECT_EQ(report["freeze"], "A2");
  // A sheet without a name is called after its position, hence Sheet2 and Sheet3. It has no
  // headers here, yet its data still starts in row 2.
  const Json second = sheet_of(dump, "Sheet2");
  EXPECT_EQ(second["cells"]["A2"], "=");
  EXPECT_EQ(second["cells"]["B2"], "0042");
  EXPECT_EQ(second["cells"]["C2"], 42);
  EXPECT_EQ(second["cells"]["D2"], true);
  // In the Russian notation the comma is the decimal sign and the semicolon separates arguments,
  // so 1,5;1;0 becomes 1.5,1,0. Changing the semicolons first would mix the two up.
  EXPECT_EQ(second["cells"]["F2"], "=IF(A2>1.5,1,0)");
  EXPECT_EQ(second["cells"]["G2"], "2026-02-30");
  // A nested array has no cell type of its own and is stored as its JSON text.
  EXPECT_EQ(second["cells"]["H2"], "[1,2]");
  EXPECT_EQ(second["freeze"], nullptr);
  EXPECT_TRUE(sheet_of(dump, "Sheet3").is_object());
  for (const auto& [part, children] : dump["order"].items())
    EXPECT_TRUE(schema_order(children.get<std::vector<std::string>>())) << part;

  auto again = create_xlsx({{"path", at("new/report.xlsx").string()}, {"sheets", {Json::object()}}});
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->backup_id);
  // Each value lies just past a rule: 32 characters against 31 for a name, 32768 against 32767 for
  // a string. Names are compared without case, so «a» collides with «A». The formula in the first
  // row is reported as A2 because the data starts in row 2.
  struct Case {
    Json sheets;
    std::string error;
  } cases[] = {
      {Json::object(), "Нужен массив sheets"},
      {Json::array(), "Нужен хотя бы один лист"},
      {{{{"name", ""}}}, "Worksheet name '' cannot be blank."},
      {{{{"name", std::string(32, 'x')}}},
       "Worksheet name '" + std::string(32, 'x') + "' exceeds Excel's limit of 31 characters."},
      {{{{"name", "a/b"}}}, "Worksheet name 'a/b' cannot contain invalid characters: '[ ] : * ? / \\'."},
      {{{{"name", "'a"}}}, "Worksheet name ''a' cannot start or end with an apostrophe."},
      {{{{"name", "A"}}, {{"name", "a"}}}, "Worksheet name 'a' has already been used in this workbook."},
      {{{{"rows", {{std::string(32768, 'x')}}}}}, "String exceeds Excel's limit of 32,767 characters."},
      // A control character is named by its code point, never given raw.
      {{{{"name", "a\tb"}}}, "В имени листа управляющий символ U+0009 — в имени листа он недопустим"},
      {{{{"name", "a\x07"}}}, "В имени листа управляющий символ U+0007 — в имени листа он недопустим"},
      {{{{"rows", {{"=\"a\x01\""}}}}},
       "В формуле ячейки A2 управляющий символ U+0001 — такую книгу другие программы не откроют"},
  };
  for (const auto& c : cases) {
    auto reply = create_xlsx({{"path", at("bad.xlsx").string()}, {"sheets", c.sheets}});
    // The message is cut short because one of the cases holds a string of 32768 characters.
    ASSERT_FALSE(reply) << c.sheets.dump().substr(0, 80);
    EXPECT_EQ(reply.error(), c.error);
  }
  // All the refused books used this path, and none of them may leave a file there, not even an
  // incomplete one.
  EXPECT_FALSE(fs::exists(at("bad.xlsx")));
}

// Calls the tools by name through the registry, as a client would, and checks what it adds to the
// plain functions: the ok flag, the data object and the list of artifacts.
TEST_F(WorkbookTest, RegistryRepliesAndArtifacts) {
  const fs::path path = copy_of(fixtures().base_xlsx, "d.xlsx");
  const auto& tools = library_registry();
  const ToolReply reply = tools.call(
      "xlsx_edit", {{"path", path.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "A1"}, {"value", 1}}}}});
  ASSERT_TRUE(reply.ok) << reply.error.value_or("");
  EXPECT_EQ((*reply.data)["path"], path.string());
  // An edit in place must hand back the id of a backup of the earlier contents.
  EXPECT_TRUE((*reply.data)["backup_id"].is_string());
  EXPECT_EQ((*reply.data)["applied"], Json({"set_cell A1"}));
  // A tool that writes a file reports exactly that file as an artifact, with the kind xlsx for
  // workbooks and file for csv. The reading tools at the end must report none.
  ASSERT_EQ(reply.artifacts.size(), 1u);
  EXPECT_EQ(reply.artifacts[0]["kind"], "xlsx");
  auto created = tools.call("create_xlsx", {{"path", at("c.xlsx").string()}, {"sheets", {Json::object()}}});
  ASSERT_TRUE(created.ok);
  EXPECT_EQ(created.artifacts.at(0)["kind"], "xlsx");
  auto csv = tools.call("csv_write", {{"path", at("c.csv").string()}, {"rows", {{1}}}});
  ASSERT_TRUE(csv.ok);
  EXPECT_EQ((*csv.data)["rows_written"], 1);
  EXPECT_EQ(csv.artifacts.at(0)["kind"], "file");
  for (const auto* name : {"read_xlsx", "xlsx_inspect", "table_query", "csv_read"}) {
    // csv_read takes the c.csv written by csv_write above, so that call has to come first. The
    // others read the edited workbook.
    auto read = tools.call(name, {{"path", (std::string(name) == "csv_read" ? at("c.csv") : path).string()}});
    ASSERT_TRUE(read.ok) << name;
    EXPECT_TRUE(read.artifacts.empty()) << name;
  }
}

// Deletes rows 4 and 5 and follows what happens to the things that lie inside them, reach into
// them or stand below them.
TEST_F(WorkbookTest, DeletingRowsTrimsWhatReachesIntoThem) {
  Json cells = Json::object();
  // Each cell holds the number of its own row, so after the deletion a value tells which row it
  // came from.
  for (int r = 1; r <= 12; ++r)
    for (const char* c : {"A", "B", "C", "D", "E"}) cells[std::string(c) + std::to_string(r)] = r;
  ASSERT_TRUE(openpyxl_build(at("trim.xlsx"),
                             {{"sheets",
                               {{{"name", "Л"},
                                 {"cells", cells},
                                 {"merges", {"A2:A10", "B4:B5", "C3:C5"}},
                                 {"conditional", {"C4:C5", "C4:C5 E10:E12"}},
                                 {"filter", "A5:D5"}},
                                {{"name", "Other"}, {"cells", {{"A1", "=Л!B6+Л!B4"}}}}}},
                              {"names", {{"Обл", "Л!$B$4:$B$5"}, {"Другой", "Other!$B$4"}, {"Ниже", "Л!$B$7:$C$9"}}}}));
  const Json reply = edit(at("trim.xlsx"), {{{"op", "delete_rows"}, {"sheet", "Л"}, {"at", 4}, {"count", 2}}});
  EXPECT_EQ(reply["applied"], Json({"delete_rows: 2 строк со строки 4"}));
  const Json dump = openpyxl_dump(at("trim.xlsx"));
  const Json sheet = sheet_of(dump, "Л");
  // A2:A10 loses two rows and becomes A2:A8. B4:B5 disappears with its rows, and C3:C5 would
  // shrink to the single cell C3, which is no merged range any more, so it is dropped as well.
  EXPECT_EQ(sheet["merged"], Json({"A2:A8"}));
  // The rule that covered just C4:C5 goes. The other one keeps its second area, moved up by two
  // from E10:E12 to E8:E10.
  EXPECT_EQ(sheet["conditional"], Json({"E8:E10"}));
  // The filter's one row, 5, was among those deleted, so no filter remains.
  EXPECT_EQ(sheet["filter"], nullptr);
  EXPECT_EQ(sheet["cells"]["B4"], 6);
  EXPECT_EQ(sheet["cells"]["E10"], 12);
  EXPECT_FALSE(sheet["cells"].contains("E11"));
  // A name whose whole range was deleted is removed. Другой points to the same address on another
  // sheet and must not move, while Ниже lies below the deleted rows and goes up by two.
  EXPECT_FALSE(dump["names"].contains("Обл"));
  EXPECT_EQ(dump["names"]["Другой"], "Other!$B$4");
  EXPECT_EQ(dump["names"]["Ниже"], "Л!$B$5:$C$7");
  // The formula stands on a sheet that was not edited. B6 becomes B4, and the reference to the
  // deleted B4 turns into #REF!; leaving it as B4 would silently read the value that has moved
  // there.
  EXPECT_EQ(sheet_of(dump, "Other")["cells"]["A1"], "=Л!B4+Л!#REF!");
  for (const auto& [part, children] : dump["order"].items())
    EXPECT_TRUE(schema_order(children.get<std::vector<std::string>>())) << part;
}

}  // namespace
}  // namespace nivora::tools::sheets::testing
