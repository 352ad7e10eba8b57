// Reading Word documents: the package, the body model, read_docx and docx_compare.
#include <gtest/gtest.h>

#include "tests/docx/docx_fixture.hpp"
#include "tools/docx/docx_tools.hpp"

namespace nivora::tools::docx::testing {
namespace {

using files::testing::FileToolsTest;

// Pins down how Word files are turned into text, headings, placeholders and differences. Parser
// tests feed XML straight to parse_docx_body, while package tests write real ZIP files and open
// them with open_docx. The two fixture classes wrap read_docx and docx_compare in the same way:
// write the files, call the tool with JSON arguments, record a test failure if it returns an
// error, and hand back the reply for the test to inspect.
class DocxReadTest : public FileToolsTest {
 protected:
  Json read(const std::string& body, Parts extra = {}) {
    const auto path = at("doc.docx");
    write_docx(path, body, std::move(extra));
    auto reply = read_docx(Json{{"path", path.string()}});
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }
};

// Flattens the block list into strings so that a case is compared in one go: a paragraph is its
// text, and a table has its rows in round brackets inside square ones, so a 2 by 2 table reads
// "[(1|2)(3|4)]".
std::vector<std::string> texts(const DocxBody& body) {
  std::vector<std::string> out;
  for (const auto& block : body.blocks) {
    if (const auto* p = std::get_if<DocxParagraph>(&block)) {
      out.push_back(p->text);
    } else {
      std::string t = "[";
      for (const auto& row : std::get<DocxTable>(block).rows) {
        t += "(";
        for (std::size_t i = 0; i < row.size(); ++i) t += (i ? "|" : "") + row[i];
        t += ")";
      }
      out.push_back(t + "]");
    }
  }
  return out;
}

// The two counters default to 0, so a case that leaves them out also asserts that no tracked
// change was counted.
struct BodyCase {
  const char* name;
  std::string body;
  std::vector<std::string> blocks;
  std::uint64_t insertions = 0;
  std::uint64_t deletions = 0;
};

// In a deletion both w:delText and w:t vanish while the break and the tab stay, and the empty
// w:ins and w:del elements are not counted. Cell paragraphs are joined by line breaks and then
// trimmed: a, two blanks, b and a last blank give a and b three line breaks apart. A text box
// follows its host paragraph as a block of its own, and the copy in mc:Fallback is dropped.
TEST(DocxBody, ReadsBlocksAsTheReaderSeesThem) {
  const std::string run_hello = "<w:r><w:t>Hello</w:t></w:r>";
  const std::vector<BodyCase> cases = {
      {"tracked deletion hides text, keeps breaks",
       "<w:p><w:r><w:t>a</w:t></w:r><w:del><w:r><w:delText>x</w:delText><w:t>y</w:t><w:br/><w:tab/></w:r></w:del>"
       "<w:ins><w:r><w:t>b</w:t></w:r></w:ins><w:ins/><w:del/></w:p>",
       {"a\n\tb"},
       1,
       1},
      {"tab and break between runs",
       "<w:p>" + run_hello +
           "<w:r><w:tab/></w:r><w:r><w:t>World</w:t></w:r><w:r><w:br/></w:r>"
           "<w:r><w:t>!</w:t></w:r></w:p>",
       {"Hello\tWorld\n!"}},
      {"tab stops in paragraph properties are not tabs",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"720\"/></w:tabs></w:pPr>" + run_hello + "</w:p>",
       {"Hello"}},
      {"references", "<w:p><w:r><w:t>R&amp;D &#1071;</w:t></w:r></w:p>", {"R&D Я"}},
      {"cell paragraphs joined and trimmed",
       "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/><w:p></w:p><w:p><w:r><w:t>b</w:t></w:r></w:p>"
       "<w:p></w:p></w:tc></w:tr></w:tbl>",
       {"[(a\n\n\nb)]"}},
      {"nested table lines go into the outer cell",
       "<w:tbl><w:tr><w:tc>" + table({{"1", "2"}, {"3", "4"}}) + "</w:tc><w:tc>" + para("x") +
           "</w:tc></w:tr><w:tr><w:tc>" + para("y") + "</w:tc><w:tc>" + para("z") + "</w:tc></w:tr></w:tbl>",
       {"[(1\n2\n3\n4|x)(y|z)]"}},
      {"empty-element paragraphs are blank lines like the others",
       "<w:p/>" + para("a") + "<w:p w:rsidR=\"00A1\"/>" + para(""),
       {"", "a", "", ""}},
      {"text box read once, outer text kept",
       "<w:p><w:r><w:t>Стороны</w:t></w:r><w:r><mc:AlternateContent><mc:Choice><w:txbxContent>" + para("в рамке") +
           "</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent>" + para("в рамке") +
           "</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r><w:r><w:t>: двое</w:t></w:r></w:p>" +
           para("после"),
       {"Стороны: двое", "в рамке", "после"}},
      {"text in CDATA is not text", "<w:p><w:r><w:t><![CDATA[skip]]>keep</w:t></w:r></w:p>", {"keep"}},
  };
  for (const auto& c : cases) {
    auto body = parse_docx_body(document_of(c.body));
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error();
    EXPECT_EQ(texts(*body), c.blocks) << c.name;
    EXPECT_EQ(body->insertions, c.insertions) << c.name;
    EXPECT_EQ(body->deletions, c.deletions) << c.name;
  }
}

// Three failures with different messages: wrong nesting gets the "XML документа повреждён" prefix,
// an entity that XML does not predefine is reported as undefined without that prefix, and a
// document type is refused by name.
TEST(DocxBody, ReportsBrokenXml) {
  auto mismatched = parse_docx_body(document_of("<w:p><w:r></w:p>"));
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_TRUE(mismatched.error().starts_with("XML документа повреждён: ")) << mismatched.error();

  auto undefined = parse_docx_body(document_of("<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>"));
  ASSERT_FALSE(undefined.has_value());
  EXPECT_FALSE(undefined.error().starts_with("XML документа")) << undefined.error();
  EXPECT_NE(undefined.error().find("undefined entity"), std::string::npos);

  // A document type (and with it any entity it could define) is never read.
  auto doctype = parse_docx_body(R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY e SYSTEM "file:///etc/passwd">]>)"
                                 R"(<w:document><w:body><w:p><w:r><w:t>&e;</w:t></w:r></w:p></w:body></w:document>)");
  ASSERT_FALSE(doctype.has_value());
  EXPECT_NE(doctype.error().find("DOCTYPE"), std::string::npos) << doctype.error();
}

TEST_F(DocxReadTest, OpeningFailuresSayWhatTheFileIs) {
  put(at("old.docx"), "\xD0\xCF\x11\xE0 not a zip");
  // A valid ZIP without word/document.xml passes the ZIP check and has to fail on the missing part
  // instead.
  write_zip(at("book.xlsx"), {{"xl/workbook.xml", "<workbook/>"}});
  struct Case {
    std::string file;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"missing.docx", "Документ не открыт: " + at("missing.docx").string() + ": "},
                                         {"old.docx", "Это не документ Word (не zip): "},
                                         {"book.xlsx", "В документе нет word/document.xml — это не документ Word"}}) {
    auto package = open_docx(at(c.file));
    ASSERT_FALSE(package.has_value()) << c.file;
    EXPECT_TRUE(package.error().starts_with(c.prefix)) << package.error();
  }

  // Parts that libzip cannot unpack, as 7-Zip lists them: encrypted with a ZIP password, or PPMd.
  put(at("src/word/document.xml"), document_of(para(std::string(3000, 'a'))));
  run("cd " + quoted(at("src")) + " && 7zz a -tzip -pSECRET -bso0 -bsp0 " + quoted(at("zip-password.docx")) + " word");
  run("cd " + quoted(at("src")) + " && 7zz a -tzip -mm=PPMd -bso0 -bsp0 " + quoted(at("ppmd.docx")) + " word");
  // The listings prove that 7zz really produced an encrypted entry and a PPMd entry; otherwise the
  // two refusals below could have some other cause.
  EXPECT_NE(run("7zz l -slt " + quoted(at("zip-password.docx"))).find("Encrypted = +"), std::string::npos);
  EXPECT_NE(run("7zz l -slt " + quoted(at("ppmd.docx"))).find("Method = PPMd"), std::string::npos);
  EXPECT_EQ(open_docx(at("zip-password.docx")).error(),
            "Часть word/document.xml документа зашифрована — без пароля документ не прочитать");
  EXPECT_EQ(open_docx(at("ppmd.docx")).error(),
            "Часть word/document.xml документа сжата методом, который здесь не поддерживается");
}

TEST_F(DocxReadTest, InflatedSizesAreCapped) {
  write_docx(at("big.docx"), para(std::string(5000, 'a')), {{"word/media/blob.bin", std::string(3000, 'z')}});
  // ZipLimits takes the cap for one part first and the cap for the sum second. The body's 5000
  // letters exceed 4000 by themselves, so the error names the part.
  auto entry = open_docx(at("big.docx"), ZipLimits{4000, 1 << 20});
  ASSERT_FALSE(entry.has_value());
  EXPECT_TRUE(entry.error().starts_with("Часть word/document.xml больше ")) << entry.error();
  // Each part now fits, but the 5000 letters of document.xml and the 3000 bytes of the blob
  // together pass 6000, so media parts count toward the sum.
  auto total = open_docx(at("big.docx"), ZipLimits{1 << 20, 6000});
  ASSERT_FALSE(total.has_value());
  EXPECT_TRUE(total.error().starts_with("Документ больше ")) << total.error();
  EXPECT_TRUE(open_docx(at("big.docx"), ZipLimits{1 << 20, 1 << 20}).has_value());
}

TEST_F(DocxReadTest, StylesAndCommentsFromTheirParts) {
  write_docx(
      at("a.docx"), para("x"),
      {{"word/styles.xml",
        R"(<w:styles xmlns:w="x"><w:style w:styleId="H"><w:name w:val="first"/></w:style>)"
        R"(<w:style w:styleId="H"><w:name w:val="later"/></w:style><w:style><w:name w:val="orphan"/></w:style></w:styles>)"},
       {"word/comments.xml",
        R"(<w:comments xmlns:w="x"><w:comment w:id="1"/><w:comment w:id="2"/><w:comment w:id="3"/></w:comments>)"}});
  auto package = open_docx(at("a.docx"));
  ASSERT_TRUE(package.has_value());
  // For a repeated styleId the later name wins, and a style without an id leaves no entry. The w
  // prefix is bound to "x" here, so elements have to be matched without the usual namespace URI.
  EXPECT_EQ(package->styles, (std::map<std::string, std::string>{{"H", "later"}}));
  EXPECT_EQ(package->comments, 3u);

  write_docx(at("b.docx"), para("x"),
             {{"word/styles.xml", "<w:styles><w:style w:styleId=\"A\"><w:name w:val=\"a\"/>"}});
  auto broken_styles = open_docx(at("b.docx"));
  ASSERT_TRUE(broken_styles.has_value());
  // styles.xml breaks off inside w:style, yet the package opens and keeps the name read before the
  // break; an absent comments.xml counts as 0 comments.
  EXPECT_EQ(broken_styles->styles.at("A"), "a");
  EXPECT_EQ(broken_styles->comments, 0u);
}

TEST_F(DocxReadTest, ModelOfAnEmptyBody) {
  const Json reply = read("");
  EXPECT_EQ(reply["text"], "");
  EXPECT_EQ(reply["characters"], 0);
  EXPECT_EQ(reply["words"], 0);
  EXPECT_EQ(reply["paragraphs_total"], 0);
  EXPECT_EQ(reply["tables_total"], 0);
  // An empty list must be an array and not null, so that a caller can loop over it without a
  // special case.
  EXPECT_EQ(reply["paragraphs"], Json::array());
  EXPECT_EQ(reply["tracked_changes"], (Json{{"deletions", 0}, {"insertions", 0}}));
  EXPECT_EQ(reply["path"], at("doc.docx").string());
}

// The lists hold 400 of 450 paragraphs, 20 of 25 tables and 200 of 250 rows, while the totals and
// the text field still cover the whole document.
TEST_F(DocxReadTest, ListsAreCappedButTextIsWhole) {
  std::string body;
  for (int i = 0; i < 450; ++i) body += para("p" + std::to_string(i));
  std::vector<std::vector<std::string>> rows(250, {"Name", "Sum"});
  for (int i = 0; i < 25; ++i) body += table(i == 0 ? rows : std::vector<std::vector<std::string>>{{"t", "u"}});
  const Json reply = read(body);
  EXPECT_EQ(reply["paragraphs"].size(), 400u);
  EXPECT_EQ(reply["paragraphs"][399]["index"], 399);
  EXPECT_EQ(reply["paragraphs_total"], 450);
  EXPECT_EQ(reply["tables"].size(), 20u);
  EXPECT_EQ(reply["tables"][19]["index"], 19);
  EXPECT_EQ(reply["tables_total"], 25);
  EXPECT_EQ(reply["tables"][0]["rows_total"], 250);
  EXPECT_EQ(reply["tables"][0]["rows"].size(), 200u);
  const std::string text = reply["text"];
  EXPECT_NE(text.find("p449\n"), std::string::npos);
  std::size_t rows_in_text = 0;
  for (auto at = text.find("Name | Sum\n"); at != std::string::npos; at = text.find("Name | Sum\n", at + 1))
    ++rows_in_text;
  EXPECT_EQ(rows_in_text, 250u);
  // A row is written as "Name | Sum" and the bar counts as a word, so a two-cell row gives three
  // words: 450 + 750 + 72 = 1272.
  EXPECT_EQ(reply["words"], 450 + 250 * 3 + 24 * 3);
}

TEST(DocxHeadings, LevelFromStyleNameOrId) {
  const std::map<std::string, std::string> styles = {
      {"Heading2", "heading 2"}, {"T", "Title"},       {"Z", "Заголовок 2"}, {"P", "heading 02"},
      {"C", "heading 1 char"},   {"B", "heading 300"}, {"N", "Название"},    {"E", "heading"}};
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"Heading2", 2},     {"Heading1", 1},         {"T", 0}, {"Z", 2}, {"P", 2},
      {"C", std::nullopt}, {"B", std::nullopt},     {"N", 0}, {"3", 3}, {"12", std::nullopt},
      {"E", std::nullopt}, {"Normal", std::nullopt}};
  // An id found in styles is judged by its name, an unknown one by itself, so "Heading1" gives 1
  // and "3" gives 3. "Title" and "Название" are level 0. "heading 02" gives 2, but the id 12, the
  // number 300, a missing number or a trailing word such as "char" gives no level.
  for (const auto& [id, level] : cases) EXPECT_EQ(heading_level(id, styles), level) << id;
}

TEST_F(DocxReadTest, HeadingsAndStyles) {
  const Json reply =
      read(para("Глава", "Heading2") + para("  ", "Heading1") + para("Раздел", "3") + table({{"В ячейке"}}),
           {{"word/styles.xml",
             R"(<w:styles><w:style w:styleId="Heading2"><w:name w:val="heading 2"/></w:style></w:styles>)"}});
  // The blank Heading1 paragraph is left out of the headings, though it stays in the paragraph
  // list, where its id serves as the style because styles.xml has no name for it.
  EXPECT_EQ(reply["headings"], (Json::array({{{"level", 2}, {"text", "Глава"}}, {{"level", 3}, {"text", "Раздел"}}})));
  EXPECT_EQ(reply["paragraphs"][0]["style"], "heading 2");
  EXPECT_EQ(reply["paragraphs"][1]["style"], "Heading1");
  // Three, not four: the paragraph inside the table cell is not listed.
  EXPECT_EQ(reply["paragraphs"].size(), 3u);

  // read writes doc.docx afresh, so the styles part of the first call is gone and the level has to
  // come from the style id.
  const Json no_styles = read(para("Глава", "Heading2") + para("просто"));
  EXPECT_EQ(no_styles["paragraphs"][0]["style"], "Heading2");
  EXPECT_EQ(no_styles["paragraphs"][1]["style"], nullptr);
  EXPECT_EQ(no_styles["headings"][0]["level"], 2);
}

TEST(DocxPlaceholders, FindsFillInMarks) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Подпись ____ от [Дата], <ФИО клиента>, г. {{город}}", {"____", "[Дата]", "<ФИО клиента>", "{{город}}"}},
      {"[1] < > <b> </b> __ <Name> <name of client> [Дата] [Дата]", {"<Name>", "<name of client>", "[Дата]"}},
      {"<a\nB> [" + std::string(45, 'x') + "] {x}", {}},
      {"[____] [Дата ____]", {"[Дата ____]"}},
      {"{{" + std::string(58, 'y') + "}} {{" + std::string(59, 'y') + "}}", {"{{" + std::string(58, 'y') + "}}"}},
  };
  // Marks come in text order without repeats. Four underscores count and two do not; a line break
  // inside angle brackets, 45 characters in square brackets or single braces rule a mark out.
  // Underscores inside square brackets are not reported on their own, so "[____]" gives nothing,
  // and double braces accept 58 characters but not 59.
  for (const auto& [text, expected] : cases) EXPECT_EQ(find_placeholders(text), expected) << text;
}

// Both versions have fixed names, so a later compare call in the same test overwrites the files of
// the earlier one.
class DocxCompareTest : public FileToolsTest {
 protected:
  Json compare(const std::string& old_body, const std::string& new_body) {
    write_docx(at("old.docx"), old_body);
    write_docx(at("new.docx"), new_body);
    auto reply = docx_compare(Json{{"from", at("old.docx").string()}, {"to", at("new.docx").string()}});
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }
  static std::string lines(const std::vector<std::string>& items) {
    std::string body;
    for (const auto& item : items) body += para(item);
    return body;
  }
};

TEST_F(DocxCompareTest, ChangesBetweenVersions) {
  struct Case {
    std::vector<std::string> from, to;
    Json changes;
    Json summary;
  };
  // Indexes count from 0. In a replaced stretch, old and new lines are paired in order as
  // "changed" and surplus new lines become "added": B against X and Y gives B to X at 1 and Y
  // added at 2. An added entry has no index_from, a removed one has no index_to, and a changed
  // pair counts once in the summary.
  const std::vector<Case> cases = {
      {{"A", "B", "C"},
       {"A", "X", "C"},
       Json::array({{{"index_from", 1}, {"index_to", 1}, {"kind", "changed"}, {"new", "X"}, {"old", "B"}}}),
       {{"added", 0}, {"changed", 1}, {"removed", 0}, {"unchanged", 2}}},
      {{"A", "B", "C"},
       {"A", "X", "Y", "C"},
       Json::array({{{"index_from", 1}, {"index_to", 1}, {"kind", "changed"}, {"new", "X"}, {"old", "B"}},
                    {{"index_to", 2}, {"kind", "added"}, {"new", "Y"}}}),
       {{"added", 1}, {"changed", 1}, {"removed", 0}, {"unchanged", 2}}},
      {{"A", "B", "C"},
       {"A", "C"},
       Json::array({{{"index_from", 1}, {"kind", "removed"}, {"old", "B"}}}),
       {{"added", 0}, {"changed", 0}, {"removed", 1}, {"unchanged", 2}}},
      {{"A", "B", "C"},
       {"A", "B", "C", "D"},
       Json::array({{{"index_to", 3}, {"kind", "added"}, {"new", "D"}}}),
       {{"added", 1}, {"changed", 0}, {"removed", 0}, {"unchanged", 3}}},
  };
  for (const auto& c : cases) {
    const Json reply = compare(lines(c.from), lines(c.to));
    EXPECT_EQ(reply["changes"], c.changes);
    EXPECT_EQ(reply["summary"], c.summary);
    EXPECT_EQ(reply["identical"], false);
    EXPECT_EQ(reply["changes_listed_all"], true);
  }
}

TEST_F(DocxCompareTest, FormattingSpacingAndEmptyParagraphsAreNotChanges) {
  // The double space here must match the single space that the new version splits over two runs,
  // so runs are joined and whitespace is collapsed before comparing.
  const std::string old_body = para("Договор  поставки") + table({{"Name", "Sum"}, {"", ""}});
  const std::string new_body =
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Договор </w:t></w:r><w:r><w:t>поставки</w:t></w:r></w:p>" + para("") +
      para("   ") + table({{"Name", "Sum"}, {"", ""}});
  const Json reply = compare(old_body, new_body);
  EXPECT_EQ(reply["identical"], true);
  EXPECT_EQ(reply["changes"], Json::array());
  EXPECT_EQ(reply["summary"]["unchanged"], 3);  // the paragraph and both rows, the empty row as " | "

  auto old_lines = comparable_lines(document_of(old_body));
  ASSERT_TRUE(old_lines.has_value());
  EXPECT_EQ(*old_lines, (std::vector<std::string>{"Договор поставки", "Name | Sum", " | "}));

  // One altered cell reports its whole row as changed, since a row is compared as a single line.
  const Json cell = compare(table({{"Name", "Sum"}}), table({{"Name", "Total"}}));
  EXPECT_EQ(cell["changes"][0]["old"], "Name | Sum");
  EXPECT_EQ(cell["changes"][0]["new"], "Name | Total");
}

TEST_F(DocxCompareTest, ListsAtMostThreeHundredChanges) {
  // 300 sits exactly on the cap and still counts as listed in full; at 350 the list stops at 300
  // while the summary keeps the true number.
  for (const int n : {300, 350}) {
    std::vector<std::string> added;
    for (int i = 0; i < n; ++i) added.push_back("line " + std::to_string(i));
    const Json reply = compare(lines({"same"}), lines({"same"}) + lines(added));
    EXPECT_EQ(reply["changes"].size(), 300u);
    EXPECT_EQ(reply["summary"]["added"], n);
    EXPECT_EQ(reply["changes_listed_all"], n == 300);
  }
}

TEST_F(DocxCompareTest, ArgumentsBeforeFilesOldVersionFirst) {
  put(at("broken.docx"), "not a zip");
  // The from file is no ZIP, so getting an error about the absent to argument shows that arguments
  // are checked before the files are opened.
  auto missing_to = docx_compare(Json{{"from", at("broken.docx").string()}});
  ASSERT_FALSE(missing_to.has_value());
  EXPECT_TRUE(missing_to.error().starts_with("Нужен строковый аргумент to")) << missing_to.error();
  put(at("broken2.docx"), "");
  // Both files are bad, and the complaint has to be about from, which shows that the old version
  // is opened first.
  auto both = docx_compare(Json{{"from", at("broken.docx").string()}, {"to", at("nothing.docx").string()}});
  ASSERT_FALSE(both.has_value());
  EXPECT_TRUE(both.error().starts_with("Это не документ Word (не zip)")) << both.error();
}

}  // namespace
}  // namespace nivora::tools::docx::testing
