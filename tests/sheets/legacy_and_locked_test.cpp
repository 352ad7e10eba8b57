// Workbooks this reader refuses, refused with a reason a user can act on: the formats older than Excel 97
// (xlrd tells their BIFF version) and an OpenDocument workbook saved with a password.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>

#include "tests/files/fixture.hpp"
#include "tests/sheets/oracle.hpp"
#include "tools/sheets/sheet_tools.hpp"

namespace nivora::tools::sheets::testing {
namespace {

using files::testing::FileToolsTest;

// Without NIVORA_SOURCE_DIR the path is relative to the current directory, so the tests must then
// run from the source root.
fs::path fixture(const std::string& name) {
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "tests/sheets/fixtures" / name;
}

// xlrd's BIFF version of the file (70 for Excel 95, 40 for Excel 4.0) and its first sheet's rows.
Json xlrd_view(const fs::path& path) {
  // With python3 -c the first argument after the script is sys.argv[1], the workbook path.
  const std::string script =
      "import json, sys, xlrd\n"
      "b = xlrd.open_workbook(sys.argv[1])\n"
      "s = b.sheet_by_index(0)\n"
      "print(json.dumps({'biff': b.biff_version, 'rows': [s.row_values(r) for r in range(s.nrows)]}))\n";
  int status = 0;
  // The script holds quotes and line breaks, so it has to be quoted for the shell. Standard error
  // is merged into the output so that a Python traceback shows in the failure message below.
  const std::string out =
      run_command("/usr/bin/python3 -c " + shell_quote(script) + " " + shell_quote(path.string()) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  // Parsing without exceptions gives a discarded value when the output is not JSON.
  return Json::parse(out, nullptr, false);
}

// Builds one record: type, data length, then the data, both numbers as two bytes with the low byte
// first. A type of 0x0203 with 14 bytes of data starts 03 02 0E 00. The length has 16 bits, so the
// data must stay below 65536 bytes.
std::string record(std::uint16_t type, const std::string& data) {
  std::string out;
  for (std::uint16_t v : {type, static_cast<std::uint16_t>(data.size())}) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  return out + data;
}

class LegacyAndLockedTest : public FileToolsTest {
 protected:
  // Returns the error text for a workbook that must be refused. If it is read after all, the
  // failure is recorded and the empty string returned matches no expected message.
  std::string refusal(const fs::path& path) {
    auto reply = read_xlsx(Json{{"path", path.string()}});
    EXPECT_FALSE(reply.has_value()) << path;
    return reply ? std::string() : reply.error();
  }
};

TEST_F(LegacyAndLockedTest, WorkbooksOlderThanExcel97SaySo) {
  // Excel 4.0 wrote the records as the whole file: a worksheet with 42.5 in A1.
  std::string biff4 = record(0x0409, std::string("\x00\x00\x10\x00\x00\x00", 6));
  biff4 += record(0x0443, std::string(12, '\0'));                                        // XF 0
  biff4 += record(0x0200, std::string("\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00", 10));  // DIMENSIONS
  // Row 0, column 0 and format 0 take six bytes; the other eight are the double 42.5, low byte
  // first (0x4045400000000000). The explicit length is needed because the data starts with zero
  // bytes, where a C string would end.
  biff4 += record(0x0203, std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x40\x45\x40", 14));
  // An end record without data closes the sheet.
  biff4 += record(0x000A, "");
  put(at("excel4.xls"), biff4);

  struct Case {
    fs::path path;
    int xlrd_biff;
    std::string format;
  };
  const std::vector<Case> cases = {
      {fixture("calamine__tests_misc_biff5_parsing.xls"), 70, "Excel 5.0/95 (BIFF5)"},
      {at("excel4.xls"), 40, "Excel 4.0 (BIFF4)"},
  };
  for (const auto& c : cases) {
    // xlrd confirms the version independently, so the refusal is tested on a real workbook of that
    // format and not on a damaged file.
    EXPECT_EQ(xlrd_view(c.path)["biff"], c.xlrd_biff) << c.path;
    EXPECT_EQ(refusal(c.path), "Не удалось открыть книгу " + c.path.string() + ": XlsError: книга в формате " +
                                   c.format +
                                   " — он старше Excel 97, и такие книги здесь не читаются. Откройте её в "
                                   "LibreOffice Calc или Excel и сохраните как .xlsx")
        << c.path;
  }
  // Shows that the file built by hand is a readable workbook with the intended cell.
  EXPECT_EQ(xlrd_view(at("excel4.xls"))["rows"], Json::parse("[[42.5]]"));

  // An Excel 97 workbook whose stream is named "BOOK", as Excel 95 named it: read by what it holds.
  const auto book = fixture("calamine__tests_capitalized_wbook_stream.xls");
  const Json seen = xlrd_view(book);
  // 80 stands for BIFF8, the format of Excel 97, so this file must be read despite its stream
  // name.
  EXPECT_EQ(seen["biff"], 80);
  auto reply = read_xlsx(Json{{"path", book.string()}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ((*reply)["sheet_names"], Json::array({"Sheet1"}));
  EXPECT_EQ((*reply)["sheets"]["Sheet1"]["total_rows"], seen["rows"].size());
}

TEST_F(LegacyAndLockedTest, AnOpenDocumentWorkbookWithAPasswordSaysSo) {
  // As LibreOffice saves one: content.xml encrypted (here bytes that are no XML), its manifest entry with
  // the encryption data.
  const std::string manifest =
      R"(<?xml version="1.0" encoding="UTF-8"?><manifest:manifest )"
      R"(xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">)"
      R"(<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.spreadsheet"/>)"
      R"(<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml" manifest:size="900">)"
      R"(<manifest:encryption-data manifest:checksum-type="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0#sha256-1k" )"
      R"(manifest:checksum="AAAA"><manifest:algorithm manifest:algorithm-name="http://www.w3.org/2001/04/xmlenc#aes256-cbc" )"
      R"(manifest:initialisation-vector="AAAA"/><manifest:key-derivation manifest:key-derivation-name="PBKDF2" )"
      R"(manifest:key-size="32" manifest:iteration-count="100000" manifest:salt="AAAA"/></manifest:encryption-data>)"
      R"(</manifest:file-entry></manifest:manifest>)";
  // An XML document cannot begin with an ampersand, so the content fails to parse from its first
  // byte.
  std::string encrypted = "&";
  // A fixed formula gives the same bytes in each run: 11, 48, 85 and so on. As 37 is odd, 256
  // steps pass through every byte value.
  for (int i = 0; i < 900; ++i) encrypted += static_cast<char>((i * 37 + 11) & 0xFF);
  const auto path = at("locked.ods");
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  const std::string mimetype = "application/vnd.oasis.opendocument.spreadsheet";
  // The vector holds pointers to the strings because zip_source_buffer does not copy the data.
  // libzip reads it in zip_close, so the strings must live until then. The mimetype entry goes
  // first, as OpenDocument packages require.
  for (const auto& [name, data] : std::vector<std::pair<std::string, const std::string*>>{
           {"mimetype", &mimetype}, {"META-INF/manifest.xml", &manifest}, {"content.xml", &encrypted}}) {
    ASSERT_GE(zip_file_add(z, name.c_str(), zip_source_buffer(z, data->data(), data->size(), 0), 0), 0);
  }
  // The archive is written to disk here, so this must succeed before the reader opens the path.
  ASSERT_EQ(zip_close(z), 0);
  // The encryption data in the manifest is the archive's only sign of a password. The user must be
  // told of it and not of broken XML.
  EXPECT_EQ(refusal(path), "Не удалось открыть книгу " + path.string() + ": книга защищена паролем на открытие");
}

}  // namespace
}  // namespace nivora::tools::sheets::testing
