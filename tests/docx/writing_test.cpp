// Writing WordprocessingML: fragments, blocks, the body rewrite and Markdown sources.
#include <gtest/gtest.h>

#include "tests/docx/docx_fixture.hpp"
#include "tools/docx/markdown.hpp"
#include "tools/docx/writer.hpp"
#include "tools/docx/xml_reader.hpp"

namespace nivora::tools::docx::testing {
namespace {

using files::testing::FileToolsTest;

// Pins the exact markup, because other tests build their expected documents with paragraph_xml.
TEST(DocxWriter, ParagraphsEscapeAndSplitLines) {
  EXPECT_EQ(paragraph_xml("a < b & c", std::nullopt, false),
            R"(<w:p><w:r><w:t xml:space="preserve">a &lt; b &amp; c</w:t></w:r></w:p>)");
  // paragraph_xml makes a single paragraph and leaves a line break inside its w:t; splitting is
  // the job of paragraphs_by_line_xml. The style id goes into an attribute, so its quote must be
  // escaped.
  EXPECT_EQ(paragraph_xml("x\ny", std::string("S\"1"), true),
            R"(<w:p><w:pPr><w:pStyle w:val="S&quot;1"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">x)"
            "\n"
            R"(y</w:t></w:r></w:p>)");
  // An empty style differs from none: it still writes w:pStyle, while std::nullopt leaves out
  // w:pPr.
  EXPECT_EQ(paragraph_xml("", std::string(""), false),
            R"(<w:p><w:pPr><w:pStyle w:val=""/></w:pPr><w:r><w:t xml:space="preserve"></w:t></w:r></w:p>)");
  // Characters XML cannot hold never reach the document.
  EXPECT_EQ(xml_escape(std::string("a\x01\x08") + "\tb'\r"), "a\tb'\r");
  // Two line breaks in a row give an empty paragraph, and so does a trailing one: "a\n\nb\n"
  // becomes four paragraphs.
  EXPECT_EQ(paragraphs_by_line_xml("a\n\nb\n", std::nullopt, false),
            paragraph_xml("a", std::nullopt, false) + paragraph_xml("", std::nullopt, false) +
                paragraph_xml("b", std::nullopt, false) + paragraph_xml("", std::nullopt, false));
  // Only "\n" splits, so the carriage return of a Windows line ending stays at the end of the
  // first paragraph's text.
  EXPECT_EQ(paragraphs_by_line_xml("a\r\nb", std::nullopt, false),
            paragraph_xml("a\r", std::nullopt, false) + paragraph_xml("b", std::nullopt, false));
}

TEST(DocxWriter, ValueTextAndHeadingLevels) {
  // Strings come without their JSON quotes and null as nothing; other values are written as JSON.
  const std::vector<std::pair<Json, std::string>> texts = {
      {"Казань", "Казань"}, {nullptr, ""}, {15, "15"}, {1.5, "1.5"}, {true, "true"}, {Json::array({1, 2}), "[1,2]"}};
  for (const auto& [value, text] : texts) EXPECT_EQ(value_text(&value), text) << value.dump();
  // A null pointer stands for an absent argument and gives the same as a JSON null.
  EXPECT_EQ(value_text(nullptr), "");
  // Integers are clamped to 1..3, so 7 gives 3 and -2 gives 1. Anything that is not a JSON integer
  // falls back to 1, even 2.0 and "2".
  const std::vector<std::pair<Json, int>> levels = {{0, 1},  {1, 1},   {2, 2},   {3, 3},   {7, 3},
                                                    {-2, 1}, {2.5, 1}, {2.0, 1}, {"2", 1}, {nullptr, 1}};
  for (const auto& [value, level] : levels) EXPECT_EQ(heading_style_level(&value), level) << value.dump();
  EXPECT_EQ(heading_style_level(nullptr), 1);
}

TEST(DocxWriter, TablesFillShortRowsAndBoldTheHeader) {
  // The widest row has 3 cells, so the grid gets 3 columns and the shorter rows are filled up to
  // it: 3 rows of 3 make 9 cells.
  const std::string xml = table_xml({{"a"}, {"b", "c", "d"}, {"e", "f"}}, true);
  std::size_t columns = 0;
  for (auto at = xml.find("<w:gridCol "); at != std::string::npos; at = xml.find("<w:gridCol ", at + 1)) ++columns;
  EXPECT_EQ(columns, 3u);
  std::size_t cells = 0;
  for (auto at = xml.find("<w:tc>"); at != std::string::npos; at = xml.find("<w:tc>", at + 1)) ++cells;
  EXPECT_EQ(cells, 9u);
  // The inner search finds the first row and the outer one starts a character later, which gives
  // the second. What comes before it holds the header row, the only place where bold may stand.
  const auto second_row = xml.find("<w:tr>", xml.find("<w:tr>") + 1);
  const std::string first = xml.substr(0, second_row);
  EXPECT_EQ(first.find("<w:rPr><w:b/></w:rPr>") != std::string::npos, true);
  EXPECT_EQ(xml.find("<w:rPr><w:b/></w:rPr>", second_row), std::string::npos);
  // A single row without cells still gets a grid column, so the table is not written with an empty
  // grid.
  EXPECT_EQ(table_xml({{}}, false).find("<w:gridCol w:w=\"2400\"/></w:tblGrid>") != std::string::npos, true);

  // An empty array is refused like a value that is no array; one bad row among good ones has its
  // own message.
  const Json bad_rows[] = {Json::array(), "x", Json::array({Json::array({"a"}), "b"})};
  EXPECT_EQ(table_rows_arg(&bad_rows[0]).error(), "Нужен массив rows (строки таблицы как массивы ячеек)");
  EXPECT_EQ(table_rows_arg(&bad_rows[1]).error(), "Нужен массив rows (строки таблицы как массивы ячеек)");
  EXPECT_EQ(table_rows_arg(&bad_rows[2]).error(), "Каждая строка таблицы — массив ячеек");
  EXPECT_EQ(table_rows_arg(nullptr).error(), "Нужен массив rows (строки таблицы как массивы ячеек)");
}

TEST(DocxWriter, RendersBlocks) {
  // The numbers are plain text followed by a tab, not Word numbering, and numbered items share the
  // ListBullet style with bullets.
  auto numbered = render_docx_blocks(Json::array({{{"type", "numbered"}, {"items", {"a", "b"}}}}));
  ASSERT_TRUE(numbered.has_value());
  EXPECT_EQ(*numbered, paragraph_xml("1.\ta", std::string("ListBullet"), false) +
                           paragraph_xml("2.\tb", std::string("ListBullet"), false));
  // A block without `type` is a paragraph. `bold` has to be the JSON value true: the 1 given here
  // leaves the text plain.
  auto bullets = render_docx_blocks(Json::array({{{"type", "bullets"}, {"items", {1}}}, {{"text", "p"}, {"bold", 1}}}));
  ASSERT_TRUE(bullets.has_value());
  EXPECT_EQ(*bullets,
            paragraph_xml("\u2022\t1", std::string("ListBullet"), false) + paragraph_xml("p", std::nullopt, false));
  // The line break does not split a heading, and level 7 is clamped to 3.
  auto heading = render_docx_blocks(Json::array({{{"type", "heading"}, {"text", "a\nb"}, {"level", 7}}}));
  EXPECT_EQ(*heading, paragraph_xml("a\nb", std::string("Heading3"), false));
  // No blocks is no error here; docx_edit refuses an empty `blocks` array itself.
  EXPECT_EQ(*render_docx_blocks(Json::array()), "");

  // Blocks are counted from 1 and type names are case-sensitive. The message about table rows
  // comes through without the block's number.
  const std::vector<std::pair<Json, std::string>> errors = {
      {Json::array({{{"type", "Heading"}}}),
       "Блок 1: тип «Heading» неизвестен: heading, paragraph, bullets, numbered, table"},
      {Json::array({{{"text", "ok"}}, {{"type", "bullets"}}}), "Блок 2: списку нужен массив items"},
      {Json::array({{{"type", "table"}, {"rows", Json::array({"x"})}}}), "Каждая строка таблицы — массив ячеек"},
  };
  for (const auto& [blocks, error] : errors) EXPECT_EQ(render_docx_blocks(blocks).error(), error);
}

struct RewriteCase {
  const char* name;
  std::string body;
  // Holds, in this order, the replacements as {find, replacement, ignore case}, the texts whose
  // paragraphs are deleted, and the insertions as {anchor, ready markup}.
  EditPlan plan;
  std::vector<std::string> texts;  // paragraph texts after the rewrite
  // The zero defaults are checked too: a case that names only its replacements also asserts that
  // nothing was deleted or inserted.
  std::uint64_t replaced = 0, deleted = 0, inserted = 0;
};

// Flattens the body in document order. The "cell:" prefix keeps table text apart from paragraphs,
// so a case can show that a cell was left alone.
std::vector<std::string> paragraph_texts(const std::string& xml) {
  auto body = parse_docx_body(xml);
  EXPECT_TRUE(body.has_value()) << (body ? "" : body.error());
  std::vector<std::string> out;
  if (!body) return out;
  for (const auto& b : body->blocks) {
    if (const auto* p = std::get_if<DocxParagraph>(&b)) {
      out.push_back(p->text);
    } else {
      for (const auto& row : std::get<DocxTable>(b).rows) {
        for (const auto& cell : row) out.push_back("cell:" + cell);
      }
    }
  }
  return out;
}

TEST(DocxRewrite, AppliesThePlanParagraphByParagraph) {
  const std::string split = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Дого</w:t></w:r><w:r><w:t>вор № 1</w:t></w:r></w:p>";
  const std::string inserted = paragraph_xml("NEW", std::nullopt, false);
  // In the case of blanks, "___" must not match inside "____", or a longer blank would be filled
  // in part. In the insertion case «ЯКОРЬ» matches three paragraphs regardless of case, but the
  // third is deleted for its "3" and takes no insertion, which leaves 2. In the last case "keep "
  // and "this" are matched as neighbours across the w:del between them.
  const std::vector<RewriteCase> cases = {
      {"split find", split, {{{"вор №", "вор N", false}}, {}, {}}, {"Договор N 1"}, 1},
      {"every paragraph, every occurrence",
       para("a x a") + para("b") + para("a"),
       {{{"a", "z", false}}, {}, {}},
       {"z x z", "b", "z"},
       3},
      {"ignoring case keeps the rest",
       para("ооо Ромашка, ООО"),
       {{{"ООО", "АО", true}}, {}, {}},
       {"АО Ромашка, АО"},
       2},
      {"case matters without the flag", para("ооо"), {{{"ООО", "АО", false}}, {}, {}}, {"ооо"}, 0},
      {"blanks of the same length only",
       para("Подпись ___ и ____"),
       {{{"___", "Иванов", false}}, {}, {}},
       {"Подпись Иванов и ____"},
       1},
      {"later replacements see earlier ones", para("a"), {{{"a", "b", false}, {"b", "c", false}}, {}, {}}, {"c"}, 2},
      {"deletion ignores case, not in tables",
       para("ЧЕРНОВИК v1") + table({{"черновик"}}) + para("текст"),
       {{}, {"черновик"}, {}},
       {"cell:черновик", "текст"},
       0,
       1},
      {"insertion after every match, not after a deleted one",
       para("якорь 1") + para("Якорь 2") + para("якорь 3"),
       {{}, {"3"}, {{"ЯКОРЬ", inserted}}},
       {"якорь 1", "NEW", "Якорь 2", "NEW"},
       0,
       1,
       2},
      {"tabs and breaks are not text",
       "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t></w:r></w:p>",
       {{{"a\tb", "x", false}}, {}, {}},
       {"a\tb"},
       0},
      {"references count as their characters",
       "<w:p><w:r><w:t>R&amp;D отдел</w:t></w:r></w:p>",
       {{{"R&D", "R&D <и> \"Ко\"", false}}, {}, {}},
       {"R&D <и> \"Ко\" отдел"},
       1},
      {"nothing matches",
       para("a") + table({{"b"}}),
       {{{"zzz", "y", false}}, {"qqq"}, {{"www", inserted}}},
       {"a", "cell:b"},
       0},
      {"deleted text stays deleted",
       "<w:p><w:r><w:t>keep </w:t></w:r><w:del><w:r><w:t>gone</w:t></w:r></w:del><w:r><w:t>this</w:t></w:r></w:p>",
       {{{"keep this", "kept", false}}, {}, {}},
       {"kept"},
       1},
  };
  for (const auto& c : cases) {
    auto result = rewrite_document_xml(document_of(c.body), c.plan);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    // Reads the result back with the parser, so these cases judge text and counts; the exact
    // markup is the subject of the next test.
    EXPECT_EQ(paragraph_texts(result->xml), c.texts) << c.name;
    EXPECT_EQ(result->replacements_made, c.replaced) << c.name;
    EXPECT_EQ(result->paragraphs_deleted, c.deleted) << c.name;
    EXPECT_EQ(result->paragraphs_inserted, c.inserted) << c.name;
  }
}

TEST(DocxRewrite, OnlyTheReplacedRunsChange) {
  const std::string before = "<w:p><w:pPr><w:jc w:val=\"left\"/></w:pPr>";
  // The attribute in single quotes and the &amp; show whether untouched markup is copied or
  // written anew: the quotes must survive as they are.
  const std::string runs =
      "<w:r><w:rPr><w:b/></w:rPr><w:t>Дого</w:t></w:r><w:r><w:t xml:space='preserve'>вор </w:t></w:r>"
      "<w:r><w:t>&amp; Ко</w:t></w:r>";
  const std::string after = "</w:p>" + para("остальное  как было") + "<w:sectPr><w:pgSz w:w='11906'/></w:sectPr>";
  const std::string xml = document_of(before + runs + after);
  // The find covers "вор " in the second run and "& Ко" in the third, so it has to be compared
  // with decoded text. The carriage return is written as &#13; because an XML parser would turn a
  // raw one into a line feed.
  auto result = rewrite_document_xml(xml, EditPlan{{{"вор & Ко", "вор\r'Ко'", false}}, {}, {}});
  ASSERT_TRUE(result.has_value());
  // The replacement goes where the match begins (the plain run); the bold run it does not reach stays.
  const std::string expected_runs =
      "<w:r><w:rPr><w:b/></w:rPr><w:t>Дого</w:t></w:r>"
      "<w:r><w:t xml:space='preserve'>вор&#13;&apos;Ко&apos;</w:t></w:r><w:r><w:t></w:t></w:r>";
  EXPECT_EQ(result->xml, document_of(before + expected_runs + after));
  // One entry per replacement in the plan, holding how often it matched.
  EXPECT_EQ(result->matches, std::vector<std::uint64_t>{1});

  // A match from inside one run into another takes only the covered text of each; a run the match
  // covers whole is emptied, and a run it does not reach keeps its bytes.
  const std::string three =
      "<w:p><w:r><w:t>ab</w:t></w:r><w:r><w:rPr><w:u w:val=\"single\"/></w:rPr><w:t>c&amp;d</w:t></w:r>"
      "<w:r><w:rPr><w:i/></w:rPr><w:t>ef</w:t></w:r><w:r><w:t>gh</w:t></w:r></w:p>";
  // The texts are "ab", "c&d", "ef" and "gh". The match takes "b", the whole of "c&d" and "e", and
  // the first run receives the replacement, giving "aX ", "", "f" and "gh". The first w:t also
  // gains xml:space="preserve", since Word would otherwise drop the space now at its end.
  auto across = rewrite_document_xml(document_of(three), EditPlan{{{"bc&de", "X ", false}}, {}, {}});
  ASSERT_TRUE(across.has_value());
  EXPECT_EQ(across->xml, document_of("<w:p><w:r><w:t xml:space=\"preserve\">aX </w:t></w:r><w:r><w:rPr><w:u "
                                     "w:val=\"single\"/></w:rPr><w:t></w:t></w:r><w:r><w:rPr><w:i/></w:rPr>"
                                     "<w:t>f</w:t></w:r><w:r><w:t>gh</w:t></w:r></w:p>"));

  // A field's result is replaced where it stands, its instruction is no text, and the runs around stay.
  const auto field = [](const std::string& shown) {
    // Builds the same field around any shown text, so the expected document differs from the input
    // in that text alone.
    return "<w:p><w:r><w:t xml:space=\"preserve\">См. </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
           "<w:r><w:instrText> HYPERLINK \"https://a.ru/Раздел\" </w:instrText></w:r><w:r><w:fldChar "
           "w:fldCharType=\"separate\"/></w:r><w:r><w:rPr><w:rStyle w:val=\"Hyperlink\"/></w:rPr><w:t>" +
           shown + "</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t>.</w:t></w:r></w:p>";
  };
  // «Раздел» also stands in the field's instruction, inside the address. Replacing it there would
  // change where the link leads.
  auto in_field = rewrite_document_xml(document_of(field("Раздел 2")), EditPlan{{{"Раздел", "Глава", false}}, {}, {}});
  ASSERT_TRUE(in_field.has_value());
  EXPECT_EQ(in_field->xml, document_of(field("Глава 2")));
}

TEST(DocxRewrite, TextBoxesStayWellFormed) {
  // Word stores a text box twice, once for readers that know the newer drawing markup and once as
  // a fallback. Both copies hold the same paragraph, and both must be edited or they would drift
  // apart.
  const std::string box = "<w:r><mc:AlternateContent><mc:Choice><w:txbxContent>" + para("Поставщик в рамке") +
                          "</w:txbxContent></mc:Choice><mc:Fallback><w:txbxContent>" + para("Поставщик в рамке") +
                          "</w:txbxContent></mc:Fallback></mc:AlternateContent></w:r>";
  // The box sits in a run in the middle of the outer paragraph, so paragraphs are nested and the
  // outer text goes on after the inner ones end.
  const std::string body =
      "<w:p><w:r><w:t>Стороны: </w:t></w:r>" + box + "<w:r><w:t>Поставщик</w:t></w:r></w:p>" + para("конец");
  auto replaced =
      rewrite_document_xml(document_of(body), EditPlan{{{"Поставщик", "Продавец", false}},
                                                       {"конец"},
                                                       {{"в рамке", paragraph_xml("ещё", std::nullopt, false)}}});
  ASSERT_TRUE(replaced.has_value()) << replaced.error();
  // Reads the whole result once more, since a cut at the wrong nesting level would leave
  // unbalanced tags.
  EXPECT_TRUE(read_xml(replaced->xml, [](const XmlEvent&) { return true; }).has_value());
  // The outer paragraph's text leaves out the box, whose paragraphs follow as their own entries.
  // «ещё» shows once although it was inserted into both copies, because the parser gives only one
  // of them.
  EXPECT_EQ(paragraph_texts(replaced->xml), (std::vector<std::string>{"Стороны: Продавец", "Продавец в рамке", "ещё"}));
  EXPECT_EQ(replaced->replacements_made, 3u);  // the outer paragraph and both copies of the box
  // One insertion after the matching paragraph in each copy of the box.
  EXPECT_EQ(replaced->paragraphs_inserted, 2u);
  EXPECT_EQ(replaced->paragraphs_deleted, 1u);

  // Deleting the outer paragraph takes its box along; a box paragraph alone is never deleted.
  auto outer = rewrite_document_xml(document_of(body), EditPlan{{}, {"Стороны"}, {}});
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(paragraph_texts(outer->xml), (std::vector<std::string>{"конец"}));
  // «в рамке» occurs only in the box. It does not count as text of the outer paragraph, so that
  // one is not deleted either.
  auto inner = rewrite_document_xml(document_of(body), EditPlan{{}, {"в рамке"}, {}});
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->paragraphs_deleted, 0u);
}

TEST(DocxRewrite, BrokenXmlIsReported) {
  // The paragraph is still open when the body closes. The plan is empty, so the error comes from
  // reading the document and not from applying an edit.
  auto result = rewrite_document_xml("<w:document><w:body><w:p></w:body>", EditPlan{});
  ASSERT_FALSE(result.has_value());
  // Only the prefix is compared; the rest is the reader's own detail.
  EXPECT_TRUE(result.error().starts_with("XML документа повреждён: ")) << result.error();
}

TEST(Markdown, MapsToBlocks) {
  const auto heading = [](int level, const char* text) {
    return Json{{"type", "heading"}, {"level", level}, {"text", text}};
  };
  const auto paragraph = [](const char* text, bool bold = false) {
    return Json{{"type", "paragraph"}, {"text", text}, {"bold", bold}};
  };
  // `kind` goes straight into `type`: "bullets" or "numbered".
  const auto list = [](const char* kind, std::vector<std::string> items) {
    return Json{{"type", kind}, {"items", items}};
  };
  // `header` is true when a separator row follows the first row; the cases without one, or with it
  // elsewhere, pass false.
  const auto table = [](std::vector<std::vector<std::string>> rows, bool header = true) {
    return Json{{"type", "table"}, {"rows", rows}, {"header", header}};
  };
  using A = std::vector<Json>;
  // Headings need a space after at most six # signs, and their level is clamped to 3. A list
  // number takes a following space, and one of four digits stays text. A separator row is dropped
  // wherever it stands, but makes a header only in second place. An indented line continues the
  // item above, and nested items are flattened into the same list. The marks of a code fence are
  // removed and its lines joined with spaces, which leaves a space at both ends.
  const std::vector<std::pair<std::string, A>> cases = {
      {"#### Итоги", {heading(3, "Итоги")}},
      {"####### Итоги\n\n#Итоги", {paragraph("####### Итоги"), paragraph("#Итоги")}},
      {"1. Первый\n2) Второй", {list("numbered", {"Первый", "Второй"})}},
      {"1.Первый", {paragraph("1.Первый")}},
      {"1000. лет", {paragraph("1000. лет")}},
      {"- a\n* b", {list("bullets", {"a", "b"})}},
      {"- a\n1. b", {list("bullets", {"a"}), list("numbered", {"b"})}},
      {"- a\n  продолжение", {list("bullets", {"a продолжение"})}},
      {"- a\nне продолжение", {list("bullets", {"a"}), paragraph("не продолжение")}},
      {"- a\n  - вложенный\n- b", {list("bullets", {"a", "вложенный", "b"})}},
      {"\u2022 пункт", {list("bullets", {"пункт"})}},
      {"первая\nвторая\n\nтретья", {paragraph("первая вторая"), paragraph("третья")}},
      {"**Важно**", {paragraph("Важно", true)}},
      {"**a** и **b**", {paragraph("a и b")}},
      {"`код` и *курсив*", {paragraph("код и *курсив*")}},
      {"| h1 | h2 |\n|---|:--:|\n| a | **b** |\n| `c` | d |", {table({{"h1", "h2"}, {"a", "b"}, {"c", "d"}})}},
      {"| a | b |\n| c | d |\n|---|---|", {table({{"a", "b"}, {"c", "d"}}, false)}},
      {"# Заголовок\r\n\r\nтекст\r\n", {heading(1, "Заголовок"), paragraph("текст")}},
      {"> цитата", {paragraph("> цитата")}},
      {"```\nстрока 1\nстрока 2\n```", {paragraph(" строка 1 строка 2 ")}},
      {"", {}},
      {"\n  \n", {}},
      // What a general Markdown reader would change: a year is not a list number, a link keeps its
      // address, a table needs no separator row, a rule under a line is text, and "__" bolds.
      {"2026. год", {paragraph("2026. год")}},
      {"См. [сайт](https://example.test/a_b)", {paragraph("См. [сайт](https://example.test/a_b)")}},
      {"| Имя | Сумма |\n| Иван | 10 |", {table({{"Имя", "Сумма"}, {"Иван", "10"}}, false)}},
      {"Итого\n---", {paragraph("Итого ---")}},
      {"__a__ и __b__", {paragraph("a и b", true)}},
  };
  // The list is compared as one JSON array, so the order and number of blocks count as well; blank
  // input has to give an empty array.
  for (const auto& [text, blocks] : cases) EXPECT_EQ(markdown_to_blocks(text), Json(blocks)) << text;
}

class MarkdownSourceTest : public FileToolsTest {};

TEST_F(MarkdownSourceTest, OnlyASmallUtf8FileIsRead) {
  put(at("ok.md"), "# Отчёт\n\nтекст");
  // Valid text, but it yields no blocks, and that is reported as an empty file.
  put(at("empty.md"), "\n\n");
  put(at("cp1251.md"), "\xcf\xf0\xe8\xe2\xe5\xf2");
  // Exactly at the limit is still accepted; big.md below is one byte over it and refused.
  put(at("limit.md"), std::string(kMarkdownSourceLimit, 'a'));
  put(at("big.md"), std::string(kMarkdownSourceLimit + 1, 'a'));
  std::filesystem::create_directories(at("folder.md"));
  // Opening a pipe for reading normally waits until something opens it for writing, and nothing
  // does here. The loader has to turn it down without waiting, or the test would hang.
  ASSERT_EQ(::mkfifo(at("pipe.md").c_str(), 0600), 0);

  auto ok = load_markdown_source(at("ok.md").string());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(load_markdown_source(at("limit.md").string()).has_value());

  const std::string dir = dir_.string();
  // A folder and a pipe get the same message as text in another encoding. missing.md is the one
  // name that was not created above.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"missing.md", "source: файла " + dir + "/missing.md нет — сначала запиши текст write_file"},
      {"big.md", "source: файл " + dir + "/big.md больше 2 МБ — раздели документ на части"},
      {"cp1251.md", "source: " + dir + "/cp1251.md — не текстовый файл в UTF-8"},
      {"folder.md", "source: " + dir + "/folder.md — не текстовый файл в UTF-8"},
      {"pipe.md", "source: " + dir + "/pipe.md — не текстовый файл в UTF-8"},
      {"empty.md", "source: файл " + dir + "/empty.md пустой"},
  };
  for (const auto& [name, error] : errors) EXPECT_EQ(load_markdown_source(at(name).string()).error(), error);
}

}  // namespace
}  // namespace nivora::tools::docx::testing
