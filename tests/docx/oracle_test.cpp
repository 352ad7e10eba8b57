// Written documents checked by other readers: python-docx reads paragraphs, runs and tables, LibreOffice
// opens and converts every file (one batch), and an edited LibreOffice contract keeps everything outside
// the replaced runs byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/docx/docx_fixture.hpp"
#include "tools/docx/docx_tools.hpp"

namespace nivora::tools::docx::testing {
namespace {

using files::testing::FileToolsTest;

// Writes documents with create_docx and docx_edit and has python-docx and LibreOffice read them,
// so that a mistake shared by the project's own writer and reader can still show. One long test
// carries three files through: created.docx, reworked.docx made from it, and an edited copy of a
// fixture contract. Each edit needs its input in place, and both outside readers run after the
// last edit. Fixtures are found under NIVORA_SOURCE_DIR, or under the working directory when that
// is unset.
std::filesystem::path fixture(const std::string& name) {
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  return std::filesystem::path(source != nullptr ? source : ".") / "tests/docx/fixtures" / name;
}

// Prints one JSON object keyed by the paths given on the command line, so the test looks results
// up by the strings it passed. Document.paragraphs holds body-level paragraphs; text in table
// cells appears under "tables" instead.
constexpr const char* kPythonDocx = R"(
import docx, json, sys
out = {}
for path in sys.argv[1:]:
    d = docx.Document(path)
    out[path] = {
        "paragraphs": [p.text for p in d.paragraphs],
        "styles": [p.style.name for p in d.paragraphs],
        "runs": [len(p.runs) for p in d.paragraphs],
        "tables": [[[c.text for c in row.cells] for row in t.rows] for t in d.tables],
    }
print(json.dumps(out))
)";

class DocxOracleTest : public FileToolsTest {};

TEST_F(DocxOracleTest, OtherReadersAgreeWithWhatWasWritten) {
  // A created document with every kind of block.
  const auto created = at("created.docx");
  // The title needs XML escaping, the line break in the second paragraph has to yield two
  // paragraphs, 1500 is a JSON number, and the last table row is one cell short; the python-docx
  // checks below rely on these details.
  auto made = create_docx(Json{{"path", created.string()},
                               {"title", "Отчёт <за> & квартал"},
                               {"paragraphs", {"Первый абзац", "строка 1\nстрока 2"}},
                               {"blocks",
                                {{{"type", "heading"}, {"text", "Раздел"}, {"level", 2}},
                                 {{"type", "paragraph"}, {"text", "Важно"}, {"bold", true}},
                                 {{"type", "bullets"}, {"items", {"альфа", "бета"}}},
                                 {{"type", "numbered"}, {"items", {"один"}}},
                                 {{"type", "table"}, {"rows", {{"Товар", "Сумма"}, {"Бумага", 1500}, {"Ручки"}}}}}}});
  ASSERT_TRUE(made.has_value()) << made.error();

  // The created document edited with every kind of change, into a new file.
  const auto reworked = at("reworked.docx");
  put(at("more.md"), "## Приложение\n\n| Срок | Дни |\n|---|---|\n| Поставка | 10 |\n\n1. первое\n2. второе\n");
  // Because output names another file, created.docx must stay as it was: its paragraph list, with
  // "строка 1" still in it, is checked after this edit.
  auto changed = docx_edit(Json{{"path", created.string()},
                                {"output", reworked.string()},
                                {"operations",
                                 {{{"op", "delete_paragraph"}, {"contains", "строка 1"}},
                                  {{"op", "insert_after"}, {"anchor_text", "Первый абзац"}, {"text", "вставка"}},
                                  {{"op", "append_table"}, {"rows", Json::array({Json::array({"Итого", "1500"})})}},
                                  {{"op", "append_blocks"}, {"source", at("more.md").string()}}}}});
  ASSERT_TRUE(changed.has_value()) << changed.error();

  // The LibreOffice contract, edited: a find split over runs, and a word inside and outside a text box.
  const auto contract = at("contract.docx");
  // docx_edit gets no output path for the contract and changes it in place, so the test works on a
  // copy of the fixture.
  std::filesystem::copy_file(fixture("contract.docx"), contract);
  auto original = open_docx(contract);
  ASSERT_TRUE(original.has_value());
  auto edited = docx_edit(Json{{"path", contract.string()},
                               {"operations",
                                {{{"op", "replace"}, {"find", "поставки № 15"}, {"replace", "поставки № 16"}},
                                 {{"op", "replace"}, {"find", "Поставщик"}, {"replace", "Продавец"}}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->extra["replacements_made"], 4);  // the split find, the outer text, both copies of the box
  auto after = open_docx(contract);
  ASSERT_TRUE(after.has_value());
  // Equal counts make it valid to index both lists with i; the names then show that the part order
  // is kept too.
  ASSERT_EQ(after->parts.size(), original->parts.size());
  std::string old_xml;
  std::string new_xml;
  for (std::size_t i = 0; i < after->parts.size(); ++i) {
    EXPECT_EQ(after->parts[i].name, original->parts[i].name);
    if (after->parts[i].name == "word/document.xml") {
      old_xml = original->parts[i].data;
      new_xml = after->parts[i].data;
    } else {
      EXPECT_EQ(after->parts[i].data, original->parts[i].data) << after->parts[i].name;
    }
  }
  // Only the two edited paragraphs (the second and third of the body) differ.
  const auto second = old_xml.find("<w:p>", old_xml.find("<w:p>") + 1);
  // The first table closes the region that may change; from here to the end the XML must match.
  const auto table_start = old_xml.find("<w:tbl>");
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(table_start, std::string::npos);
  EXPECT_EQ(new_xml.substr(0, second), old_xml.substr(0, second));
  const std::string tail = old_xml.substr(table_start);
  // Keeps the unsigned subtraction below from wrapping.
  ASSERT_GE(new_xml.size(), tail.size());
  // The tail is aligned to the end because offsets shift: "Поставщик" takes 18 bytes in UTF-8 and
  // "Продавец" 16, and the word is replaced three times.
  EXPECT_EQ(new_xml.substr(new_xml.size() - tail.size()), tail);
  // The replacement takes the run where the match begins; the bold run it covers stays, emptied, and the
  // italic run after it keeps its bytes.
  EXPECT_NE(new_xml.find("<w:t xml:space=\"preserve\">Договор поставки № 16</w:t></w:r><w:r><w:rPr><w:b/></w:rPr>"
                         "<w:t></w:t></w:r><w:r><w:rPr></w:rPr><w:t xml:space=\"preserve\"> от </w:t></w:r><w:r>"
                         "<w:rPr><w:i/></w:rPr><w:t>01.02.2024</w:t>"),
            std::string::npos);

  // python-docx.
  put(at("read.py"), kPythonDocx);
  // Debian's python3-docx belongs to the system interpreter.
  const std::string printed = run("/usr/bin/python3 " + quoted(at("read.py")) + " " + quoted(created) + " " +
                                  quoted(contract) + " " + quoted(reworked));
  // Stops here if the script printed nothing, since Json::parse would throw on an empty string.
  ASSERT_FALSE(printed.empty());
  const Json seen = Json::parse(printed);
  const Json& c = seen[created.string()];
  // The list marks must be ordinary text followed by a tab, as python-docx does not include
  // automatic numbering in a paragraph's text.
  EXPECT_EQ(c["paragraphs"], (Json::array({"Отчёт <за> & квартал", "Первый абзац", "строка 1", "строка 2", "Раздел",
                                           "Важно", "\u2022\tальфа", "\u2022\tбета", "1.\tодин"})));
  EXPECT_EQ(c["styles"][0], "Title");
  // Index 4 is the level 2 heading, as "строка 1" and "строка 2" take places 2 and 3; index 6 is
  // the first bullet.
  EXPECT_EQ(c["styles"][4], "Heading 2");
  EXPECT_EQ(c["styles"][6], "List Bullet");
  EXPECT_EQ(c["runs"][0], 1);
  // The number comes back as the text 1500, and the short row is filled up with an empty cell.
  EXPECT_EQ(c["tables"], (Json::array({Json::array({{"Товар", "Сумма"}, {"Бумага", "1500"}, {"Ручки", ""}})})));
  const Json& r = seen[reworked.string()];
  EXPECT_EQ(r["paragraphs"],
            (Json::array({"Отчёт <за> & квартал", "Первый абзац", "вставка", "строка 2", "Раздел", "Важно",
                          "\u2022\tальфа", "\u2022\tбета", "1.\tодин", "Приложение", "1.\tпервое", "2.\tвторое"})));
  // One table from the creation, one from append_table and one from the Markdown file, whose dash
  // row does not become a table row.
  EXPECT_EQ(r["tables"].size(), 3u);
  EXPECT_EQ(r["tables"][2], (Json::array({Json::array({"Срок", "Дни"}), Json::array({"Поставка", "10"})})));
  const Json& k = seen[contract.string()];
  EXPECT_EQ(k["paragraphs"][1], "Договор поставки № 16 от 01.02.2024 заключён в городе [Город].");
  // The five runs are the replaced text, the emptied bold run, " от ", the italic date and the
  // rest, so emptying a run must not remove it.
  EXPECT_EQ(k["runs"][1], 5);
  EXPECT_EQ(k["tables"][0][1], (Json::array({"Бумага", "1500"})));

  // LibreOffice opens and converts both in one run.
  const auto out = at("lo");
  // A profile directory of its own keeps this run apart from a LibreOffice already open under the
  // user's profile.
  const std::string profile = "file://" + at("lo-profile").string();
  run("cd " + quoted(dir_) + " && soffice -env:UserInstallation=" + profile +
      " --headless --convert-to txt:Text --outdir " + quoted(out) + " " + quoted(created) + " " + quoted(contract) +
      " " + quoted(reworked) + " >/dev/null 2>&1");
  const std::string created_text = get(out / "created.txt");
  const std::string contract_text = get(out / "contract.txt");
  EXPECT_NE(created_text.find("Отчёт <за> & квартал"), std::string::npos) << created_text;
  EXPECT_NE(created_text.find("Бумага"), std::string::npos);
  EXPECT_NE(contract_text.find("Договор поставки № 16 от 01.02.2024"), std::string::npos) << contract_text;
  EXPECT_NE(contract_text.find("Стороны: Продавец и Покупатель."), std::string::npos);
  EXPECT_EQ(contract_text.find("Поставщик"), std::string::npos);
  const std::string reworked_text = get(out / "reworked.txt");
  EXPECT_NE(reworked_text.find("вставка"), std::string::npos) << reworked_text;
  EXPECT_NE(reworked_text.find("Поставка"), std::string::npos);
  EXPECT_EQ(reworked_text.find("строка 1"), std::string::npos);
}

}  // namespace
}  // namespace nivora::tools::docx::testing
