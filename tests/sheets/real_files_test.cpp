// Workbooks and CSV files other programs wrote (the shared corpus of other projects' test files) and small crafted
// ones that show what those programs do, each read against an independent reader: openpyxl, xlrd, Python's csv
// module, LibreOffice.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <functional>

#include "tests/files/fixture.hpp"
#include "tests/files/zip_bomb.hpp"
#include "tests/sheets/oracle.hpp"
#include "tools/sheets/address.hpp"
#include "tools/sheets/csv.hpp"
#include "tools/sheets/sheet_tools.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::sheets::testing {
namespace {

// The corpus beside the repository (../shared/corpus), or where NIVORA_CORPUS_DIR says.
fs::path corpus_dir() {
  if (const char* dir = std::getenv("NIVORA_CORPUS_DIR")) return dir;
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / ".." / "shared" / "corpus";
}

Json oracle(const std::string& command, const fs::path& file) {
  int status = 0;
  const std::string out = run_command(
      "/usr/bin/python3 " + shell_quote(oracle_script()) + " " + command + " " + shell_quote(file.string()) + " 2>&1",
      &status);
  if (status != 0) return Json{{"oracle_failed", out}};
  return Json::parse(out, nullptr, false);
}

// A ZIP package written by libzip from (name, bytes) entries.
bool write_package(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) return false;
  for (const auto& [name, data] : entries)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), ZIP_FL_OVERWRITE);
  return zip_close(z) == 0;
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct SheetPart {
  std::string name, xml;
  std::string kind = "worksheet";  // or "dialogsheet"
};

// The entries of an xlsx package: the sheets in order, with shared strings and styles when given.
std::vector<std::pair<std::string, std::string>> book_entries(const std::vector<SheetPart>& sheets,
                                                              const std::string& shared = "",
                                                              const std::string& styles = "",
                                                              const std::string& workbook_tail = "") {
  std::string listed, related;
  std::vector<std::pair<std::string, std::string>> parts;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const std::string part = sheets[i].kind + "s/sheet" + n + ".xml";
    listed += "<sheet name=\"" + sheets[i].name + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    related +=
        "<Relationship Id=\"rId" + n + "\" Type=\"" + kRel + "/" + sheets[i].kind + "\" Target=\"" + part + "\"/>";
    parts.emplace_back("xl/" + part, sheets[i].xml);
  }
  std::string types;  // openpyxl finds the shared strings by their content type
  if (!shared.empty()) {
    types +=
        "<Override PartName=\"/xl/sharedStrings.xml\" "
        "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>";
    related += "<Relationship Id=\"rIdS\" Type=\"" + kRel + "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    parts.emplace_back("xl/sharedStrings.xml", shared);
  }
  if (!styles.empty()) {
    related += "<Relationship Id=\"rIdT\" Type=\"" + kRel + "/styles\" Target=\"styles.xml\"/>";
    parts.emplace_back("xl/styles.xml", styles);
  }
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml",
       "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
       "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default Extension=\"xml\" "
       "ContentType=\"application/xml\"/><Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>" +
           types + "</Types>"},
      {"_rels/.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           kRel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel + "\"><sheets>" + listed + "</sheets>" +
                              workbook_tail + "</workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" + related +
           "</Relationships>"}};
  entries.insert(entries.end(), parts.begin(), parts.end());
  return entries;
}

std::string worksheet(const std::string& rows) {
  return "<worksheet xmlns=\"" + kMain + "\"><sheetData>" + rows + "</sheetData></worksheet>";
}

const std::string kOdsType = "application/vnd.oasis.opendocument.spreadsheet";

std::string ods_content(const std::string& rows) {
  return "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:spreadsheet>"
         "<table:table table:name=\"Лист1\">" +
         rows + "</table:table></office:spreadsheet></office:body></office:document-content>";
}

// A cell value with a date at midnight written without its time, as read_xlsx writes it.
Json comparable(const Json& value) {
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (text.size() == 19 && text.ends_with("T00:00:00") && text[4] == '-') return text.substr(0, 10);
  }
  return value;
}

// Every non-empty cell read_xlsx returns, by sheet and address.
Json our_cells(const fs::path& path) {
  auto reply = read_xlsx({{"path", path.string()}, {"limit", 2000}});
  if (!reply) return Json{{"error", reply.error()}};
  Json out = Json::object();
  for (const auto& [name, sheet] : (*reply)["sheets"].items()) {
    Json cells = Json::object();
    if (sheet.contains("error")) {
      out[name] = Json{{"error", sheet["error"]}};
      continue;
    }
    const std::string start = sheet["start_cell"];
    const std::size_t digits = start.find_first_of("0123456789");
    const auto first_col = parse_column_letters(start.substr(0, digits));
    for (std::size_t r = 0; r < sheet["rows"].size(); ++r) {
      const Json& row = sheet["rows"][r];
      for (std::size_t c = 0; c < row.size(); ++c) {
        if (row[c].is_null()) continue;
        cells[column_letters(static_cast<std::uint32_t>(*first_col + c + 1)) +
              std::to_string(sheet["row_numbers"][r].get<std::uint64_t>())] = row[c];
      }
    }
    out[name] = std::move(cells);
  }
  return out;
}

// How far the peak resident memory grew while `work` ran in a child process, in MiB (250 at most; 254 when `work`
// said it failed, 255 when the child did not end by itself).
long peak_growth_mib(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rusage before {
    }, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const bool ok = work();
    ::getrusage(RUSAGE_SELF, &after);
    ::_exit(ok ? static_cast<int>(std::min<long>((after.ru_maxrss - before.ru_maxrss) / 1024, 250)) : 254);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

class RealFilesTest : public files::testing::FileToolsTest {
 protected:
  void SetUp() override {
    FileToolsTest::SetUp();
    ASSERT_TRUE(fs::is_directory(corpus_dir() / "xlsx")) << "no corpus at " << corpus_dir();
  }
  static fs::path corpus(const std::string& relative) { return corpus_dir() / relative; }
};

TEST_F(RealFilesTest, A1904WorkbookWithAnExcel2010WorkbookPrReadsTheDatesOpenpyxlReads) {
  // Excel for Mac wrote the 1904 date system in the main workbookPr and an x14:workbookPr of its own in extLst.
  const fs::path path = corpus("xlsx/csvkit__examples_sheets.xlsx");
  const Json expected = oracle("values", path);
  ASSERT_TRUE(expected.is_object() && !expected.contains("oracle_failed")) << expected.dump();
  const Json ours = our_cells(path);
  ASSERT_TRUE(ours.contains("data")) << ours.dump();
  EXPECT_EQ(comparable(ours["data"]["B2"]), "1971-01-01");
  std::size_t compared = 0;
  for (const auto& [sheet, cells] : expected.items()) {
    for (const auto& [ref, value] : cells.items()) {
      if (value.is_null()) continue;
      ++compared;
      ASSERT_TRUE(ours[sheet].contains(ref)) << sheet << "!" << ref << " = " << value.dump();
      const Json mine = comparable(ours[sheet][ref]);
      if (value.is_number() && mine.is_number())
        EXPECT_NEAR(mine.get<double>(), value.get<double>(), 1e-6) << sheet << "!" << ref;
      else
        EXPECT_EQ(mine, comparable(value)) << sheet << "!" << ref;
    }
  }
  EXPECT_GT(compared, 30u);
}

TEST_F(RealFilesTest, XlsTextResultsOfSharedAndArrayFormulasAreTheTextsXlrdReads) {
  // Excel writes a formula's text result in a STRING record, after the SHRFMLA or ARRAY record of a cell that
  // belongs to a shared or array formula.
  for (const char* name : {"xls/poi__test-data_spreadsheet_AbnormalSharedFormulaFlag.xls",
                           "xls/poi__test-data_spreadsheet_44010-TwoCharts.xls"}) {
    const fs::path path = corpus(name);
    const Json expected = oracle("xls", path);
    ASSERT_TRUE(expected.is_object() && !expected.contains("oracle_failed") && !expected.contains("refused"))
        << expected.dump();
    const Json ours = our_cells(path);
    std::size_t texts = 0;
    for (const auto& [sheet, cells] : expected.items()) {
      for (const auto& [ref, value] : cells.items()) {
        if (!value.is_string()) continue;
        ++texts;
        EXPECT_EQ(ours[sheet].value(ref, Json()), value) << name << " " << sheet << "!" << ref;
      }
    }
    EXPECT_GT(texts, 8u) << name;
  }
  const Json abnormal = our_cells(corpus("xls/poi__test-data_spreadsheet_AbnormalSharedFormulaFlag.xls"));
  EXPECT_EQ(abnormal["Sheet2"]["A2"], "second formula");
}

TEST_F(RealFilesTest, OneCellFarToTheRightIsPagedByColumnsWithinBoundedMemory) {
  // 3,000 rows of three columns and a value in XFD1: the used range is A1:XFD3000.
  std::string rows =
      "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFD1\" t=\"inlineStr\"><is><t>край</t></is></c></row>";
  for (int r = 2; r <= 3000; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" + n + "</v></c><c r=\"B" + n + "\"><v>2</v></c><c r=\"C" +
            n + "\"><v>3</v></c></row>";
  }
  const fs::path path = at("far.xlsx");
  ASSERT_TRUE(write_package(path, book_entries({{"S", worksheet(rows)}})));
  auto reply = read_xlsx({{"path", path.string()}, {"limit", 2000}});
  ASSERT_TRUE(reply) << reply.error();
  const Json& sheet = (*reply)["sheets"]["S"];
  EXPECT_EQ(sheet["returned"], 2000);
  EXPECT_EQ(sheet["total_columns"], 16384);
  EXPECT_EQ(sheet["columns_truncated"], true);
  EXPECT_EQ(sheet["rows"][0].size(), 256u);
  EXPECT_EQ(sheet["rows"][1][0], 2);
  const std::string note = sheet["note"];
  EXPECT_NE(note.find("A1:XFD3000"), std::string::npos) << note;
  EXPECT_NE(note.find("IW1:"), std::string::npos) << note;
  // The cut part is there to be read with a range.
  auto right = read_xlsx({{"path", path.string()}, {"range", "XFA1:XFD2"}});
  ASSERT_TRUE(right) << right.error();
  EXPECT_EQ((*right)["sheets"]["S"]["rows"][0], Json({nullptr, nullptr, nullptr, "край"}));
  EXPECT_FALSE((*right)["sheets"]["S"].contains("note"));

  const long grown = peak_growth_mib([&] {
    auto again = read_xlsx({{"path", path.string()}, {"limit", 2000}});
    return again.has_value() && again->dump().size() < (16u << 20);
  });
  EXPECT_LT(grown, 64) << "read_xlsx {limit:2000} took " << grown << " MiB (254: failed or a reply over 16 MB)";

  // Two cells at far corners: the tools that build the whole range as a table refuse it before building it.
  const fs::path corners = at("corners.xlsx");
  ASSERT_TRUE(
      write_package(corners, book_entries({{"S", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
                                                           "<row r=\"900\"><c r=\"XFD900\"><v>2</v></c></row>")}})));
  for (const auto& [tool, run] : {std::pair{"xlsx_inspect", &xlsx_inspect}, std::pair{"table_query", &table_query}}) {
    const long taken = peak_growth_mib([&, run = run] {
      auto refused = run({{"path", corners.string()}});
      return !refused && refused.error().find("A1:XFD900") != std::string::npos;
    });
    EXPECT_LT(taken, 64) << tool << " on A1 and XFD900: " << taken << " MiB (254: not refused with the range)";
  }
}

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(RealFilesTest, AReadingCallGivesBackTheMemoryItBuilt) {
  // 200,000 rows of a text and two numbers, read whole by each reading tool through the registry.
  std::string rows;
  for (int r = 1; r <= 200'000; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"inlineStr\"><is><t>текст " + n + "</t></is></c><c r=\"B" + n +
            "\"><v>2</v></c><c r=\"C" + n + "\"><v>3</v></c></row>";
  }
  const fs::path path = at("big.xlsx");
  ASSERT_TRUE(write_package(path, book_entries({{"S", worksheet(rows)}})));
  rows.clear();
  rows.shrink_to_fit();
  for (const char* tool : {"read_xlsx", "xlsx_inspect", "table_query"}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::malloc_trim(0);
      const long before = resident_kib();
      const bool ok = library_registry().call(tool, {{"path", path.string()}, {"limit", 2000}}).ok;
      ::_exit(ok ? static_cast<int>(std::clamp<long>((resident_kib() - before) / 1024, 0, 250)) : 254);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const long kept = WIFEXITED(status) ? WEXITSTATUS(status) : 255;
    EXPECT_LT(kept, 8) << tool << " left the process " << kept << " MiB bigger (254: the call failed)";
  }
}

TEST_F(RealFilesTest, AnXlsCellPastTheBiff8ColumnsIsRefusedAsXlrdRefusesIt) {
  // A real workbook with the column of its first LABELSST record set to 13,361 (BIFF8 sheets have 256 columns).
  std::string bytes = get(corpus("xls/poi__test-data_spreadsheet_44010-TwoCharts.xls"));
  const auto record = bytes.find(std::string("\xFD\x00\x0A\x00", 4));
  ASSERT_NE(record, std::string::npos);
  bytes[record + 6] = static_cast<char>(13360 & 0xFF);
  bytes[record + 7] = static_cast<char>(13360 >> 8);
  const fs::path path = at("wide.xls");
  put(path, bytes);
  EXPECT_TRUE(oracle("xls", path).contains("refused")) << oracle("xls", path).dump();
  auto reply = read_xlsx({{"path", path.string()}, {"limit", 2000}});
  ASSERT_TRUE(reply) << reply.error();
  const Json& sheet = (*reply)["sheets"]["auto_1"];
  ASSERT_TRUE(sheet.contains("error")) << sheet.dump().substr(0, 300);
  EXPECT_NE(sheet["error"].get<std::string>().find("колонка 13361"), std::string::npos) << sheet["error"];
  EXPECT_NE(sheet["error"].get<std::string>().find("256"), std::string::npos) << sheet["error"];
}

TEST_F(RealFilesTest, LineEndsInsideTextReadAsOpenpyxlAndLibreOfficeReadThem) {
  // Shared strings and an inline string with CR LF, a lone CR, references to CR LF, and Excel's escape of a CR.
  struct Case {
    std::string written;
    std::optional<std::string> expected;  // none: openpyxl's reading is the expected one
  } cases[] = {
      {"a\r\nb", {}},
      {"a\rb", {}},
      {"a&#13;&#10;b", {}},
      {"a_x000D_b", "a\rb"},
      // openpyxl leaves Excel's escapes as written; LibreOffice reads _x000D_ as a CR and this item as the one line
      // break that "a&#13;&#10;b" is.
      {"a_x000D_\r\nb", "a\r\nb"},
  };
  std::string shared = "<sst xmlns=\"" + kMain + "\">";
  std::string cells;
  const std::string columns = "ABCDEFGH";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    shared += "<si><t>" + cases[i].written + "</t></si>";
    cells += "<c r=\"" + std::string(1, columns[i]) + "1\" t=\"s\"><v>" + std::to_string(i) + "</v></c>";
  }
  shared += "</sst>";
  cells += "<c r=\"H1\" t=\"inlineStr\"><is><t>x\r\ny</t></is></c>";
  const fs::path path = at("lines.xlsx");
  ASSERT_TRUE(write_package(path, book_entries({{"S", worksheet("<row r=\"1\">" + cells + "</row>")}}, shared)));
  const Json expected = oracle("values", path);
  ASSERT_TRUE(expected.contains("S")) << expected.dump();
  const Json ours = our_cells(path);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string ref = std::string(1, columns[i]) + "1";
    const Json want = cases[i].expected ? Json(*cases[i].expected) : expected["S"][ref];
    EXPECT_EQ(ours["S"][ref], want) << cases[i].written;
  }
  EXPECT_EQ(ours["S"]["H1"], expected["S"]["H1"]);
  EXPECT_EQ(expected["S"]["A1"], "a\nb");  // the oracle normalises as XML says
}

TEST_F(RealFilesTest, BytesThatAreNotUtf8BecomeReplacementCharactersInEveryReader) {
  struct Case {
    std::string file;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string sheet, cell;  // where the replaced text must be
  } cases[] = {
      {"name.xlsx", book_entries({{"Лист\xFF", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}}),
       "Лист\xEF\xBF\xBD", ""},
      {"shared.xlsx",
       book_entries({{"S", worksheet("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>")}},
                    "<sst xmlns=\"" + kMain + "\"><si><t>a\xC3(b</t></si></sst>"),
       "S", "a\xEF\xBF\xBD(b"},
      {"inline.xlsx",
       book_entries({{"S", worksheet("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>\xE2\x82</t></is></c></row>")}}),
       "S", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cell.ods",
       {{"mimetype", kOdsType},
        {"content.xml", ods_content("<table:table-row><table:table-cell office:value-type=\"string\"><text:p>\xC0z"
                                    "</text:p></table:table-cell></table:table-row>")}},
       "Лист1",
       "\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_package(at(c.file), c.entries));
    auto reply = read_xlsx({{"path", at(c.file).string()}});
    ASSERT_TRUE(reply) << c.file << ": " << reply.error();
    EXPECT_NO_THROW((void)reply->dump()) << c.file;
    ASSERT_TRUE((*reply)["sheets"].contains(c.sheet)) << c.file;
    if (!c.cell.empty()) {
      EXPECT_EQ((*reply)["sheets"][c.sheet]["rows"][0][0], c.cell) << c.file;
    }
    auto inspected = xlsx_inspect({{"path", at(c.file).string()}});
    ASSERT_TRUE(inspected) << c.file << ": " << inspected.error();
    EXPECT_NO_THROW((void)inspected->dump()) << c.file;
  }
}

TEST_F(RealFilesTest, ClassicMacLineEndsEndRecordsAsPythonsCsvReadsThem) {
  // As csvkit's mac_newlines.csv: Excel for Mac's "CSV (Macintosh)" ends records with CR alone. The same records
  // with CR LF and with LF read the same.
  const std::string mac = "a,b,c\r1,2,3\r\"x, y\",5,6\r";
  std::string windows, unix_ends;
  for (const char c : mac) {
    windows += c == '\r' ? std::string("\r\n") : std::string(1, c);
    unix_ends += c == '\r' ? '\n' : c;
  }
  for (const auto& [name, bytes] :
       {std::pair{"mac.csv", mac}, std::pair{"windows.csv", windows}, std::pair{"unix.csv", unix_ends}}) {
    put(at(name), bytes);
    const Json expected = oracle("csv", at(name));
    ASSERT_TRUE(expected.is_array() && expected.size() == 3) << expected.dump();
    auto ours = read_csv_file(at(name), std::nullopt, std::nullopt);
    ASSERT_TRUE(ours) << ours.error();
    EXPECT_EQ(ours->delimiter, ",") << name;
    EXPECT_EQ(Json(ours->records), expected) << name;
  }
  auto read = csv_read({{"path", at("mac.csv").string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(read->dump().find("x, y"), std::string::npos) << read->dump();
}

TEST_F(RealFilesTest, AnEditWithoutSheetTakesTheFirstWorksheetAfterADialogSheet) {
  const fs::path path = at("dialog.xlsx");
  ASSERT_TRUE(write_package(
      path, book_entries({{"Dialog", "<dialogsheet xmlns=\"" + kMain + "\"><sheetPr/></dialogsheet>", "dialogsheet"},
                          {"Data", worksheet("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")}})));
  auto edited =
      xlsx_edit({{"path", path.string()}, {"operations", {{{"op", "set_cell"}, {"cell", "B2"}, {"value", 7}}}}});
  ASSERT_TRUE(edited) << edited.error();
  const Json values = openpyxl_values(path);
  ASSERT_TRUE(values.contains("Data")) << values.dump();
  EXPECT_EQ(values["Data"]["B2"], 7);
  EXPECT_EQ(values["Data"]["A1"], 1);
}

// What Python says of a file: `expression` over `p`, its path (zipfile and subprocess are imported), as JSON.
Json python_fact(const std::string& expression, const fs::path& file) {
  const std::string script =
      "import json, subprocess, sys, zipfile\np = sys.argv[1]\nprint(json.dumps(" + expression + "))\n";
  int status = 0;
  const std::string out =
      run_command("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(file.string()) + " 2>&1", &status);
  if (status != 0) return Json{{"python_failed", out}};
  return Json::parse(out, nullptr, false);
}

// The kind of workbook the file is, by `file` (libmagic), as xlsx_inspect names the kinds.
Json magic_kind(const fs::path& file) {
  return python_fact(
      "{'application/vnd.ms-excel': 'xls', 'application/vnd.oasis.opendocument.spreadsheet': 'ods', "
      "'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet': 'xlsx'}.get(subprocess.run(['file', '-b', "
      "'--mime-type', p], capture_output=True, text=True).stdout.strip(), 'unknown')",
      file);
}

// A binary Open XML book as Excel saves one: the workbook part is xl/workbook.bin (its records play no part here).
std::vector<std::pair<std::string, std::string>> xlsb_entries() {
  return {{"[Content_Types].xml",
           "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Override "
           "PartName=\"/xl/workbook.bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>"
           "</Types>"},
          {"_rels/.rels",
           "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
           "Id=\"rId1\" Type=\"" +
               kRel + "/officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>"},
          {"xl/workbook.bin", std::string("\x83\x01\x00\x84\x01\x00", 6)}};
}

TEST_F(RealFilesTest, WorkbooksTheEditorCannotWriteAreRefusedWithTheWayToAnEditableCopy) {
  // The reading tools read them; the editor writes Office Open XML only, so it says which format the book is in and
  // how to get an xlsx copy (convert_document turns xls, xlsb and ods into xlsx), before it tries the file as a ZIP.
  const std::string ods = get(corpus("ods/xlrd__tests_samples_sample.ods"));
  const std::string xls = get(corpus("xls/csvkit__examples_sheets.xls"));
  put(at("made.xlsb"), "");
  ASSERT_TRUE(write_package(at("made.xlsb"), xlsb_entries()));
  const std::string xlsb = get(at("made.xlsb"));
  struct Case {
    std::string name;
    const std::string* bytes;
    std::string kind;  // the independent reader's word for the file
    std::string format;
  };
  const std::vector<Case> cases = {
      {"book.ods", &ods, "ods", "ODS"},
      {"named-as-excel.xlsx", &ods, "ods", "ODS"},
      {"book.xls", &xls, "xls", "XLS (Excel 97–2003)"},
      {"book.xlsb", &xlsb, "xlsb", "XLSB (двоичная книга Excel)"},
      {"binary-named-as-excel.xlsx", &xlsb, "xlsb", "XLSB (двоичная книга Excel)"},
  };
  for (const auto& c : cases) {
    put(at(c.name), *c.bytes);
    const Json kind = c.kind == "xlsb" ? python_fact(
                                             "'xlsb' if 'xl/workbook.bin' in zipfile.ZipFile(p).namelist() and "
                                             "'xl/workbook.xml' not in zipfile.ZipFile(p).namelist() else 'other'",
                                             at(c.name))
                                       : magic_kind(at(c.name));
    EXPECT_EQ(kind, c.kind) << c.name;
    auto edited = xlsx_edit(
        {{"path", at(c.name).string()}, {"operations", {{{"op", "set_cell"}, {"cell", "A1"}, {"value", 1}}}}});
    ASSERT_FALSE(edited) << c.name;
    const ToolError error(edited.error());
    EXPECT_EQ(error.text, "Книга " + at(c.name).string() + " — в формате " + c.format +
                              ": такие книги читаются (read_xlsx, xlsx_inspect, table_query), но не правятся. "
                              "Переведите её в xlsx (convert_document с format xlsx) и правьте копию; файл не изменён");
    EXPECT_EQ(error.code, ToolCode::refused) << c.name;
    EXPECT_EQ(get(at(c.name)), *c.bytes) << c.name;
  }
  ASSERT_TRUE(read_xlsx({{"path", at("book.ods").string()}}));
  ASSERT_TRUE(read_xlsx({{"path", at("book.xls").string()}}));
}

TEST_F(RealFilesTest, FilesThatAreNoBookOrAreDamagedAreRefusedInRussianByTheirFault) {
  // libzip's English texts never reach the user: the message names the file and what is wrong with it, and the
  // failure keeps the kind the engine reads. Python's zipfile tells what each file really is.
  const std::string real = get(corpus("xlsx/csvkit__examples_sheets.xlsx"));
  put(at("text.xlsx"), "Итоги за квартал: 1500\n");
  put(at("text.ods"), "Итоги за квартал: 1500\n");
  put(at("cut.xlsx"), real.substr(0, real.size() / 2));
  put(at("text.dat"), "Итоги за квартал: 1500\n");
  // A one-sheet book packed by libzip, with `each` setting how every part is stored.
  const auto pack = [&](const std::string& file, const std::string& value, const auto& each) {
    int error = 0;
    zip_t* z = zip_open(at(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    const auto entries = book_entries({{"S", worksheet("<row r=\"1\"><c r=\"A1\"><v>" + value + "</v></c></row>")}});
    for (const auto& [name, data] : entries) {
      const auto index = zip_file_add(z, name.c_str(), zip_source_buffer(z, data.data(), data.size(), 0), 0);
      ASSERT_GE(index, 0);
      each(z, static_cast<zip_uint64_t>(index), name);
    }
    ASSERT_EQ(zip_close(z), 0);
  };
  // A book whose sheet is stored as it is: one digit changed in the file leaves its XML sound and its CRC wrong.
  {
    pack("crc.xlsx", "4271", [](zip_t* z, zip_uint64_t index, const std::string&) {
      ASSERT_EQ(zip_set_file_compression(z, index, ZIP_CM_STORE, 0), 0);
    });
    std::string bytes = get(at("crc.xlsx"));
    const auto digit = bytes.find("4271");
    ASSERT_NE(digit, std::string::npos);
    bytes[digit] = '5';
    put(at("crc.xlsx"), bytes);
  }
  // A book whose workbook part is encrypted with a password (ZIP's AES).
  pack("password.xlsx", "1", [](zip_t* z, zip_uint64_t index, const std::string& name) {
    if (name == "xl/workbook.xml") {
      ASSERT_EQ(zip_file_set_encryption(z, index, ZIP_EM_AES_256, "секрет"), 0);
    }
  });
  const std::string no_zip =
      "ZipError: в файле нет оглавления ZIP, а книга xlsx, xlsb или ods — это ZIP-пакет: файл обрезан, повреждён или "
      "это файл другого формата";
  struct Case {
    std::string name;
    std::string python;  // what zipfile says of the file
    Json fact;
    std::string message;  // after "Не удалось открыть книгу <path>: "
    ToolCode code;
  };
  const std::vector<Case> cases = {
      {"text.xlsx", "zipfile.is_zipfile(p)", false, no_zip, ToolCode::parse_failed},
      {"text.ods", "zipfile.is_zipfile(p)", false, no_zip, ToolCode::parse_failed},
      {"cut.xlsx", "zipfile.is_zipfile(p)", false, no_zip, ToolCode::parse_failed},
      {"text.dat", "zipfile.is_zipfile(p)", false, "Cannot detect file format", ToolCode::parse_failed},
      {"crc.xlsx", "zipfile.ZipFile(p).testzip()", "xl/worksheets/sheet1.xml",
       "ZipError: часть xl/worksheets/sheet1.xml повреждена: её содержимое не сходится с контрольной суммой",
       ToolCode::parse_failed},
      {"password.xlsx", "[i.filename for i in zipfile.ZipFile(p).infolist() if i.flag_bits & 1]",
       Json::array({"xl/workbook.xml"}), "ZipError: часть xl/workbook.xml зашифрована — без пароля книгу не прочитать",
       ToolCode::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(python_fact(c.python, at(c.name)), c.fact) << c.name;
    const std::string path = at(c.name).string();
    const Json args = {{"path", path}};
    // The damaged sheet is one sheet's failure to read_xlsx (its error object); the query needs that sheet.
    const std::vector<std::pair<std::string, ToolResult>> replies = {
        {"table_query", table_query(args)}, {"xlsx_inspect", xlsx_inspect(args)}, {"read_xlsx", read_xlsx(args)}};
    for (const auto& [tool, reply] : replies) {
      const bool damaged_sheet = c.name == "crc.xlsx";
      if (damaged_sheet && tool != "table_query") {
        ASSERT_TRUE(reply) << tool << ": " << reply.error();
        const Json& sheet = tool == "read_xlsx" ? (*reply)["sheets"]["S"] : (*reply)["sheets"][0];
        EXPECT_EQ(sheet["error"], c.message) << tool;
        continue;
      }
      ASSERT_FALSE(reply) << c.name << " " << tool;
      const ToolError error(reply.error());
      EXPECT_EQ(error.text,
                (damaged_sheet ? "Лист «S» не прочитан: " : "Не удалось открыть книгу " + path + ": ") + c.message)
          << tool;
      EXPECT_EQ(error.code, c.code) << c.name << " " << tool;
    }
  }
}

// A ZIP file of stored entries and one raw deflate part that claims `size` (its CRC is not right: a reader
// refuses the part long before its end).
void write_zip_with_deflated(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& stored,
                             const std::string& name, const std::string& deflated, std::uint64_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << nivora::test::zip_with_deflated(stored, name, deflated, size);
}

TEST_F(RealFilesTest, InflationBombsAreRefusedByTheReadingToolsWithinBoundedMemory) {
  // Each bomb: one part of a small package inflates to 300 MiB of spaces in a place where XML allows no end to
  // them before its next markup: a run of text, inside a tag, inside a shared string, in the styles, in the
  // workbook part, in its relationships, in an ODS sheet; or to 300 MiB of strings of 64 KB each, shared or
  // inline.
  constexpr std::size_t kMegabytes = 300;
  const std::vector<SheetPart> one_sheet = {{"S", worksheet("<row r=\"1\"><c r=\"A1\" s=\"0\"><v>1</v></c></row>")}};
  const std::string spaces(1 << 16, ' ');
  struct Bomb {
    std::string label, file, part, prefix, suffix;
    std::vector<std::pair<std::string, std::string>> frame;
    std::string block = {};  // repeated between prefix and suffix; 64 KiB of spaces when empty
  };
  auto frame_without = [&](const std::string& part, const std::vector<SheetPart>& sheets, const std::string& shared,
                           const std::string& styles) {
    auto entries = book_entries(sheets, shared, styles);
    std::erase_if(entries, [&](const auto& e) { return e.first == part; });
    return entries;
  };
  const std::string ods_doc = ods_content("\x01");
  const std::string ods_head = ods_doc.substr(0, ods_doc.find('\x01'));
  const std::string ods_tail = ods_doc.substr(ods_doc.find('\x01') + 1);
  const std::vector<Bomb> bombs = {
      {"text run", "text.xlsx", "xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + kMain + "\"><sheetData>",
       "</sheetData></worksheet>", frame_without("xl/worksheets/sheet1.xml", one_sheet, "", "")},
      {"tag", "tag.xlsx", "xl/worksheets/sheet1.xml",
       "<worksheet xmlns=\"" + kMain + "\"><sheetData><row r=\"1\"><c r=\"A1\"", "/></row></sheetData></worksheet>",
       frame_without("xl/worksheets/sheet1.xml", one_sheet, "", "")},
      {"shared string", "shared.xlsx", "xl/sharedStrings.xml", "<sst xmlns=\"" + kMain + "\"><si><t>",
       "</t></si></sst>", frame_without("xl/sharedStrings.xml", one_sheet, "<sst/>", "")},
      {"styles", "styles.xlsx", "xl/styles.xml", "<styleSheet xmlns=\"" + kMain + "\">", "</styleSheet>",
       frame_without("xl/styles.xml", one_sheet, "", "<styleSheet/>")},
      {"workbook", "workbook.xlsx", "xl/workbook.xml",
       "<workbook xmlns=\"" + kMain + "\" xmlns:r=\"" + kRel +
           "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets>",
       "</workbook>", frame_without("xl/workbook.xml", one_sheet, "", "")},
      {"relationships", "rels.xlsx", "xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">", "</Relationships>",
       frame_without("xl/_rels/workbook.xml.rels", one_sheet, "", "")},
      {"shared strings", "strings.xlsx", "xl/sharedStrings.xml", "<sst xmlns=\"" + kMain + "\">", "</sst>",
       frame_without("xl/sharedStrings.xml", one_sheet, "<sst/>", ""),
       "<si><t>" + std::string(65'000, ' ') + "</t></si>"},
      {"inline strings", "inline.xlsx", "xl/worksheets/sheet1.xml", "<worksheet xmlns=\"" + kMain + "\"><sheetData>",
       "</sheetData></worksheet>", frame_without("xl/worksheets/sheet1.xml", one_sheet, "", ""),
       "<row><c t=\"inlineStr\"><is><t>" + std::string(65'000, ' ') + "</t></is></c></row>"},
      {"ods sheet",
       "sheet.ods",
       "content.xml",
       ods_head + "<table:table-row><table:table-cell office:value-type=\"string\"><text:p>",
       "</text:p></table:table-cell></table:table-row>" + ods_tail,
       {{"mimetype", kOdsType}}},
  };
  for (const auto& bomb : bombs) {
    const std::string& block = bomb.block.empty() ? spaces : bomb.block;
    const std::size_t count = (kMegabytes << 20) / block.size();
    const std::string deflated = nivora::test::repeated_deflate(bomb.prefix, block, count, bomb.suffix);
    const std::uint64_t size = bomb.prefix.size() + count * block.size() + bomb.suffix.size();
    write_zip_with_deflated(at(bomb.file), bomb.frame, bomb.part, deflated, size);
    ASSERT_LT(fs::file_size(at(bomb.file)), 1'000'000u) << bomb.label;
    for (const auto& [tool, run] : {std::pair{"read_xlsx", &read_xlsx}, std::pair{"xlsx_inspect", &xlsx_inspect},
                                    std::pair{"table_query", &table_query}}) {
      const fs::path path = at(bomb.file);
      const long grown = peak_growth_mib([&, run = run] {
        auto reply = run({{"path", path.string()}});
        // Refused: the call fails, or the sheet answers with an error.
        if (!reply) return true;
        const std::string text = reply->dump();
        return text.find("\"error\"") != std::string::npos;
      });
      EXPECT_LT(grown, 64) << tool << " on the " << bomb.label << " bomb: " << grown
                           << " MiB (254: the bomb was not refused)";
    }
  }
}

}  // namespace
}  // namespace nivora::tools::sheets::testing
