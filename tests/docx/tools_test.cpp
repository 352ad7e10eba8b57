// docx_edit and create_docx on real files, through the tool registry, and Word files in content search.
#include <gtest/gtest.h>

#include "tests/docx/docx_fixture.hpp"
#include "tools/backup.hpp"
#include "tools/docx/docx_tools.hpp"
#include "tools/docx/writer.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/tool_registry.hpp"
#include "tools/workspace_guard.hpp"

namespace nivora::tools::docx::testing {
namespace {

using files::testing::FileToolsTest;

// Runs docx_edit directly, without the registry, and judges the result by reopening the written
// package, so the tests see what landed on disk and not only what the reply claims.
class DocxToolsTest : public FileToolsTest {
 protected:
  // `path` falls back to doc.docx only when `extra` has none, so a case can aim at another file or
  // add `output`; `operations` is set from the first argument in either case.
  std::expected<WrittenFileDetails, std::string> edit(const Json& operations, Json extra = Json::object()) {
    if (!extra.contains("path")) extra["path"] = at("doc.docx").string();
    extra["operations"] = operations;
    return docx_edit(extra);
  }
  std::vector<std::string> paragraphs(const std::filesystem::path& path) {
    auto package = open_docx(path);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and cannot stand in a
    // function with a result. On failure the empty list goes back and the caller's comparison
    // fails too.
    EXPECT_TRUE(package.has_value()) << (package ? "" : package.error());
    std::vector<std::string> out;
    if (!package) return out;
    auto body = parse_docx_body(package->document_xml);
    for (const auto& block : body->blocks) {
      // Tables are passed over, so a document that gained a table still lists only its paragraphs
      // outside tables.
      if (const auto* p = std::get_if<DocxParagraph>(&block)) out.push_back(p->text);
    }
    return out;
  }
  // The backup id doubles as the file name inside the store's files directory, so the saved bytes
  // can be read straight from it.
  static std::string backup_copy(const std::string& id) {
    auto store = find_backup_store();
    auto files = backup_files_dir(*store);
    return get(*files / id);
  }
};

TEST_F(DocxToolsTest, EditsInPlaceAfterABackup) {
  write_docx(at("doc.docx"), para("Договор с {{город}}") + para("Город: {{город}}, {{дата}} ___") + para("ЧЕРНОВИК") +
                                 para("Конец") + "<w:sectPr/>");
  const std::string original = get(at("doc.docx"));
  // The first replace carries `text` instead of `replace`; the stray key is ignored and the
  // missing one counts as an empty string, so «Договор» is erased. In the fill, null erases its
  // placeholder too and the number 15 is written as text.
  auto result =
      edit(Json::array({{{"op", "replace"}, {"find", "Договор"}, {"text", "ignored"}},
                        {{"op", "fill"}, {"values", {{"{{город}}", "Казань"}, {"{{дата}}", nullptr}, {"___", 15}}}},
                        {{"op", "delete_paragraph"}, {"contains", "черновик"}},
                        {{"op", "insert_after"}, {"anchor_text", "конец"}, {"text", "после 1\nпосле 2"}},
                        {{"op", "append_paragraph"}, {"text", "Приложение"}},
                        {{"op", "append_heading"}, {"text", "Итоги"}, {"level", 5}},
                        {{"op", "replace"}, {"find", "Приложение"}, {"replace", "не трогать"}},
                        {{"op", "replace"}, {"find", "нет такого"}, {"replace", "x"}}}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->path, at("doc.docx").string());
  ASSERT_TRUE(result->backup_id.has_value());
  // The backup must hold the bytes from before the edit, not a copy of the result.
  EXPECT_EQ(backup_copy(*result->backup_id), original);
  // The second paragraph keeps both spaces around the erased {{дата}}: "Казань, " + "" + " 15".
  // «ЧЕРНОВИК» is gone although the operation names it in lower case, and the two-line insertion
  // has become two paragraphs.
  EXPECT_EQ(paragraphs(at("doc.docx")), (std::vector<std::string>{" с Казань", "Город: Казань,  15", "Конец", "после 1",
                                                                  "после 2", "Приложение", "Итоги"}));
  const Json& reply = result->extra;
  // Operations that found nothing are listed here as well; `not_found` tells them apart. The
  // heading asked for level 5 and is reported with the level used, 3.
  EXPECT_EQ(reply["applied"], (Json::array({"replace «Договор» → «»", "fill: 3 полей", "delete_paragraph «черновик»",
                                            "insert_after «конец»", "append_paragraph", "append_heading 3",
                                            "replace «Приложение» → «не трогать»", "replace «нет такого» → «x»"})));
  // One «Договор», two {{город}}, one {{дата}} and one ___ make 5.
  EXPECT_EQ(reply["replacements_made"], 5);
  EXPECT_EQ(reply["paragraphs_deleted"], 1);
  // Counts places of insertion, not paragraphs: the text "после 1\nпосле 2" adds two paragraphs
  // after one anchor and counts as 1.
  EXPECT_EQ(reply["paragraphs_inserted"], 1);
  EXPECT_EQ(reply["blocks_appended"], 2);
  // «Приложение» does end up in the document, but the same call appended it, and replacements look
  // only at the text that was there before. That is why it also stays unchanged in the list above.
  EXPECT_EQ(reply["not_found"], (Json::array({"Приложение", "нет такого"})));
  EXPECT_EQ(reply["source"], at("doc.docx").string());
  const std::string xml = part_of(at("doc.docx"), "word/document.xml");
  EXPECT_NE(xml.find("<w:pStyle w:val=\"Heading3\"/>"), std::string::npos);
  EXPECT_LT(xml.find("Итоги"), xml.find("<w:sectPr/>"));
  // Every other part is carried over as it was.
  EXPECT_EQ(part_of(at("doc.docx"), "[Content_Types].xml"), "<Types/>");
}

TEST_F(DocxToolsTest, AppendsGoBeforeTheBodysOwnSectionProperties) {
  // Section properties also stand inside a tracked change of them and in a paragraph ending a section.
  const std::string tracked =
      "<w:sectPr><w:pgSz w:w=\"11906\"/><w:sectPrChange w:id=\"1\" w:author=\"A\"><w:sectPr><w:pgSz w:w=\"12240\"/>"
      "</w:sectPr></w:sectPrChange></w:sectPr>";
  const std::string section_break = "<w:p><w:pPr><w:sectPr><w:pgSz w:w=\"16838\"/></w:sectPr></w:pPr></w:p>";
  // In the first case the last "<w:sectPr" in the text lies inside the tracked change, so a plain
  // search backwards would put the paragraph there. In the third the only section properties
  // belong to a paragraph, and the new one has to follow that paragraph at the end of the body.
  const std::pair<std::string, std::string> cases[] = {
      {para("один"), tracked},
      {para("один") + section_break, "<w:sectPr/>"},
      {para("один") + section_break, ""},
  };
  for (const auto& [content, end] : cases) {
    write_docx(at("doc.docx"), content + end);
    auto result = edit(Json::array({{{"op", "append_paragraph"}, {"text", "новый"}}}));
    ASSERT_TRUE(result.has_value()) << result.error();
    // Compares the whole part, so a shifted insertion point or a change to the surrounding markup
    // fails the case.
    EXPECT_EQ(part_of(at("doc.docx"), "word/document.xml"),
              document_of(content + paragraph_xml("новый", std::nullopt, false) + end))
        << content + end;
  }
}

TEST_F(DocxToolsTest, WritesANewFileAndLeavesTheSourceAlone) {
  write_docx(at("doc.docx"), para("текст"));
  const std::string original = get(at("doc.docx"));
  put(at("blocks.md"), "## Раздел\n\n- пункт");
  // `blocks` is not even an array here, yet the call succeeds: with `source` given it is not
  // looked at. The one-cell second row also matters to the test itself, since the JSON library
  // turns a braced list made only of pairs that start with a string into an object, not an array.
  auto result = edit(Json::array({{{"op", "append_blocks"}, {"source", at("blocks.md").string()}, {"blocks", "x"}},
                                  {{"op", "append_table"}, {"rows", {{"a", "b"}, {"c"}}}, {"header", false}}}),
                     Json{{"output", at("new/dir/out.docx").string()}});
  ASSERT_TRUE(result.has_value()) << result.error();
  // Neither new nor new/dir existed; the edit creates the folders for its output.
  EXPECT_EQ(result->path, at("new/dir/out.docx").string());
  // Nothing stood at the output path, so there was nothing to back up.
  EXPECT_FALSE(result->backup_id.has_value());
  EXPECT_EQ(get(at("doc.docx")), original);
  // The Markdown gives two blocks, a heading and a list of one item.
  EXPECT_EQ(result->extra["applied"], (Json::array({"append_blocks: 2 блоков", "append_table: 2 строк"})));
  EXPECT_EQ(paragraphs(at("new/dir/out.docx")), (std::vector<std::string>{"текст", "Раздел", "\u2022\tпункт"}));
  // This document has no section properties, so the table comes directly before the end of the
  // body.
  EXPECT_NE(part_of(at("new/dir/out.docx"), "word/document.xml").find("</w:tbl></w:body>"), std::string::npos);
}

TEST_F(DocxToolsTest, EveryOperationIsCheckedBeforeAnythingIsWritten) {
  write_docx(at("doc.docx"), para("текст"));
  const std::string original = get(at("doc.docx"));
  const std::string missing_md = at("нет.md").string();
  // Positions in the messages count from 1. Several cases put valid operations before the faulty
  // one: in the second, operations 1 and 2 could run and operation 3 has no `op`. Names of
  // operations are case-sensitive, and a `find` of blanks alone counts as empty.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array(), "Нужен непустой массив operations"},
      {Json::array({{{"op", "replace"}, {"find", "a"}}, {{"op", "append_paragraph"}, {"text", "b"}}, {{"text", "c"}}}),
       "Операция 3: нет поля op"},
      {Json::array({{{"op", "Replace"}}}),
       "Операция 1: «Replace» неизвестна: replace, fill, append_paragraph, append_heading, append_table, "
       "append_blocks, insert_after, delete_paragraph"},
      {Json::array({{{"op", "fill"}, {"values", Json::array()}}}), "fill: нужен объект values {плейсхолдер: значение}"},
      {Json::array({{{"op", "append_blocks"}, {"source", missing_md}}}),
       "Операция 1: source: файла " + missing_md + " нет — сначала запиши текст write_file"},
      {Json::array({{{"op", "replace"}, {"find", "x"}}, {{"op", "append_blocks"}, {"blocks", Json::array()}}}),
       "Операция 2: append_blocks нужен непустой массив blocks — как у create_docx — или source с путём к .md"},
      {Json::array({{{"op", "append_blocks"}, {"blocks", {{{"type", "x"}}}}}}),
       "Операция 1: Блок 1: тип «x» неизвестен: heading, paragraph, bullets, numbered, table"},
      {Json::array({{{"op", "append_table"}, {"rows", {"x"}}}}), "Каждая строка таблицы — массив ячеек"},
      {Json::array({{{"op", "replace"}, {"find", "  "}}}), "Нужен строковый аргумент find, пришло: пустая строка"},
  };
  for (const auto& [operations, error] : cases) {
    auto result = edit(operations);
    ASSERT_FALSE(result.has_value()) << operations.dump();
    EXPECT_EQ(result.error(), error);
  }
  // One check after the loop covers all the cases: had any of them written its valid first
  // operations, the bytes would differ.
  EXPECT_EQ(get(at("doc.docx")), original);
  EXPECT_EQ(edit(Json::array({{{"op", "append_paragraph"}, {"text", "x"}}}), Json{{"path", at("none.docx").string()}})
                .error(),
            "Документ не найден: " + at("none.docx").string());
}

TEST_F(DocxToolsTest, ABodyWithoutEndMattersOnlyForAppends) {
  // The markup has a paragraph but no w:body around it. A replacement needs only the paragraph,
  // while an append needs the end of the body as its place.
  write_zip(at("doc.docx"), {{"word/document.xml", "<w:document><w:p><w:r><w:t>a</w:t></w:r></w:p></w:document>"}});
  EXPECT_TRUE(edit(Json::array({{{"op", "replace"}, {"find", "a"}, {"replace", "b"}}})).has_value());
  EXPECT_EQ(edit(Json::array({{{"op", "append_paragraph"}, {"text", "x"}}})).error(), "В документе нет тела (w:body)");
}

TEST_F(DocxToolsTest, ReadOnlyTargetIsRefused) {
  write_docx(at("doc.docx"), para("a"));
  // Without a perm_options argument the call replaces the whole mode, leaving the owner's read bit
  // alone.
  std::filesystem::permissions(at("doc.docx"), std::filesystem::perms::owner_read);
  auto result = edit(Json::array({{{"op", "replace"}, {"find", "a"}, {"replace", "b"}}}));
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("помечен «только для чтения»"), std::string::npos) << result.error();
  // Nothing staged beside it is left behind.
  std::size_t entries = 0;
  // The document itself is the one expected entry; a leftover temporary file would make it two.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(DocxToolsTest, CreatesAFivePartPackage) {
  // An empty `paragraphs` array is accepted, and the title alone then makes up the body.
  auto created =
      create_docx(Json{{"path", at("out/new.docx").string()}, {"title", "Отчёт"}, {"paragraphs", Json::array()}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_FALSE(created->backup_id.has_value());
  auto package = open_docx(at("out/new.docx"));
  ASSERT_TRUE(package.has_value());
  std::vector<std::string> names;
  for (const auto& part : package->parts) names.push_back(part.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/styles.xml", "word/document.xml"}));
  for (const auto& part : package->parts) {
    // The trailing "><" in the literal pins that the root element follows the declaration with no
    // line break between them.
    EXPECT_TRUE(part.data.starts_with(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><)")) << part.name;
    EXPECT_EQ(part.data.find('\n'), std::string::npos) << part.name;
  }
  // `styles` maps a style's id to its name; the two differ in case and in the space.
  EXPECT_EQ(package->styles.at("Heading2"), "heading 2");
  EXPECT_EQ(paragraphs(at("out/new.docx")), std::vector<std::string>{"Отчёт"});

  // src.md does not exist yet, so this call is refused. The same arguments succeed below once the
  // file is written.
  auto again = create_docx(Json{{"path", at("out/new.docx").string()},
                                {"paragraphs", Json::array({"Итого:\n100", 42, nullptr})},
                                {"blocks", Json::array({{{"type", "heading"}, {"text", "не читается"}}})},
                                {"source", at("src.md").string()}});
  ASSERT_FALSE(again.has_value());
  put(at("src.md"), "текст из файла");
  again = create_docx(Json{{"path", at("out/new.docx").string()},
                           {"paragraphs", Json::array({"Итого:\n100", 42, nullptr})},
                           {"blocks", Json::array({{{"type", "heading"}, {"text", "не читается"}}})},
                           {"source", at("src.md").string()}});
  ASSERT_TRUE(again.has_value()) << again.error();
  ASSERT_TRUE(again->backup_id.has_value());
  // The old title is gone, since the call replaces the document and does not add to it. A line
  // break splits a paragraph in two, 42 becomes text and null an empty paragraph; the text from
  // `source` follows, and the heading in `blocks` is left out because `source` wins.
  EXPECT_EQ(paragraphs(at("out/new.docx")), (std::vector<std::string>{"Итого:", "100", "42", "", "текст из файла"}));

  // A title is no content by itself: without `paragraphs`, `blocks` or `source` the call is
  // refused.
  auto nothing = create_docx(Json{{"path", at("other/x.docx").string()}, {"title", "t"}});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error(), "Нужен массив paragraphs, blocks или source — путь к .md");
  // The parent folder is made before the content is checked, so it is there after the refusal
  // while the document is not.
  EXPECT_TRUE(std::filesystem::is_directory(at("other")));
  EXPECT_FALSE(std::filesystem::exists(at("other/x.docx")));
}

TEST_F(DocxToolsTest, RegistryRepliesWithTheWrittenDocument) {
  auto created =
      library_registry().call("create_docx", Json{{"path", at("a.docx").string()}, {"paragraphs", {"один"}}});
  ASSERT_TRUE(created.ok) << created.error.value_or("");
  const Json reply = created.to_json();
  // A new file has no backup, and the reply then has no `backup_id` key at all; exact equality
  // checks that.
  EXPECT_EQ(reply["data"], (Json{{"path", at("a.docx").string()}}));
  EXPECT_EQ(reply["artifacts"],
            (Json::array({{{"name", "a.docx"}, {"path", at("a.docx").string()}, {"kind", "docx"}}})));

  auto edited = library_registry().call(
      "docx_edit", Json{{"path", at("a.docx").string()},
                        {"operations", {{{"op", "replace"}, {"find", "один"}, {"replace", "два"}}}}});
  ASSERT_TRUE(edited.ok) << edited.error.value_or("");
  // Counters from the edit's `extra` and the `backup_id` sit side by side in `data`.
  const Json data = edited.to_json()["data"];
  EXPECT_TRUE(data.contains("backup_id"));
  EXPECT_EQ(data["replacements_made"], 1);
  EXPECT_EQ(data["path"], at("a.docx").string());

  // One set of arguments serves both tools, so each is also given keys meant for the other and
  // must accept them.
  for (const char* name : {"read_docx", "docx_compare"}) {
    auto answer = library_registry().call(
        name, Json{{"path", at("a.docx").string()}, {"from", at("a.docx").string()}, {"to", at("a.docx").string()}});
    EXPECT_TRUE(answer.ok) << name;
  }
}

TEST_F(DocxToolsTest, MarkdownSourcesAreGuardedLikeOtherPaths) {
  const std::string guard = dir_.string();
  // Takes the path arguments as each tool registered them, so a `source` left out of a
  // registration would fail here.
  const auto& create = library_registry().find("create_docx")->paths;
  const auto& edit = library_registry().find("docx_edit")->paths;
  EXPECT_FALSE(
      check_workspace_guard(create, Json{{"path", at("a.docx").string()}, {"source", at("a.md").string()}}, guard));
  // A true result means refusal: `path` lies inside the guarded folder, but `source` does not.
  EXPECT_TRUE(check_workspace_guard(create, Json{{"path", at("a.docx").string()}, {"source", "/etc/passwd"}}, guard));
  // The source is nested inside an element of `operations`, so the guard has to look into the
  // array and not only at top-level arguments.
  EXPECT_TRUE(check_workspace_guard(
      edit,
      Json{{"path", at("a.docx").string()}, {"operations", {{{"op", "append_blocks"}, {"source", "/etc/hosts"}}}}},
      guard));
}

TEST_F(DocxToolsTest, ContentSearchFindsWordsInDocuments) {
  // "№ 15" is split over two runs and would not be found by looking at single w:t elements.
  write_docx(at("t/contract.docx"), para("Договор") + "<w:p><w:r><w:t>№ </w:t></w:r><w:r><w:t>15</w:t></w:r></w:p>");
  write_docx(at("t/other.docx"), para("Счёт"));
  // Not a zip archive despite its extension; the search has to go on past it and still give a
  // reply.
  put(at("t/old.docx"), "\xD0\xCF\x11\xE0 not a zip with Договор");
  auto reply = files::search_files(Json{{"path", at("t").string()}, {"contains", "№ 15"}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_EQ((*reply)["matches"].size(), 1u);
  EXPECT_EQ((*reply)["matches"][0]["name"], "contract.docx");

  auto text = docx_plain_text(at("t/contract.docx"));
  ASSERT_TRUE(text.has_value());
  // Runs are joined without a separator, and each paragraph ends with a line break, the last one
  // included.
  EXPECT_EQ(*text, "Договор\n№ 15\n");
}

}  // namespace
}  // namespace nivora::tools::docx::testing
