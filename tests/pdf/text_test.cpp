// Page selections, page ranges, read_pdf and the page texts for recognition and search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/files/fixture.hpp"
#include "tests/pdf/pdf_maker.hpp"
#include "tools/file_search/file_search.hpp"
#include "tools/files/file_tools.hpp"
#include "tools/pdf/pdf_document.hpp"
#include "tools/pdf/pdf_text.hpp"
#include "tools/tool_registry.hpp"
#include "tools/trace.hpp"

namespace nivora::tools::pdf::testing {
namespace {

using files::testing::FileToolsTest;
using Pages = std::vector<std::uint32_t>;

// The document length is fixed at 10, so open ends show what they resolve to: "-3" starts at 1,
// "8-" runs to 10, "-" is everything. Order follows the text, and a page already taken is not
// repeated: "3-5, 4-6" gives 3, 4, 5, 6.
TEST(PdfSelection, ReadsPiecesInTheirOrder) {
  // A range may run past the end and is cut, so "5-40" stops at 10, while a single page past the
  // end is an error, as "12" shows in the table of bad input below. Blank pieces between commas
  // are skipped as long as some page remains.
  const std::vector<std::pair<std::string, Pages>> ok = {
      {"1-3,7", {1, 2, 3, 7}},
      {"7,1-3", {7, 1, 2, 3}},
      {"3-5, 4-6", {3, 4, 5, 6}},
      {" 2 , ,5", {2, 5}},
      {"-3", {1, 2, 3}},
      {"8-", {8, 9, 10}},
      {"-", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"5-40", {5, 6, 7, 8, 9, 10}},
      {"+4", {4}},
  };
  for (const auto& [text, pages] : ok) {
    auto selection = select_pdf_pages(text, 10);
    // The streamed error() is evaluated only when the assertion fails, that is, only when there is
    // an error to read.
    ASSERT_TRUE(selection.has_value()) << text << ": " << selection.error();
    EXPECT_EQ(*selection, pages) << text;
  }
  // Messages are compared whole. Each quotes just the piece at fault, so "1, x" blames «x» and not
  // the full text, and input made of nothing but separators has its own message.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"12", "Страницы «12»: в документе всего 10"},
      {"0", "Страницы «0»: номера начинаются с 1, начало не больше конца"},
      {"5-3", "Страницы «5-3»: номера начинаются с 1, начало не больше конца"},
      {"a", "Страницы «a» не распознаны: нужен вид 1-3,7"},
      {"1-b", "Страницы «1-b» не распознаны"},
      {"1--3", "Страницы «1--3» не распознаны"},
      {"", "Не выбрано ни одной страницы"},
      {",", "Не выбрано ни одной страницы"},
      {"1, x", "Страницы «x» не распознаны: нужен вид 1-3,7"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(select_pdf_pages(text, 10).error(), error) << text;
}

TEST(PdfSelection, PageRangesAreWrittenCompactly) {
  // Only neighbours that rise by one are joined, and the input is not sorted: {5, 6, 1} stays
  // "5-6,1". Two pages in a row already form a range.
  EXPECT_EQ(format_page_ranges({1, 2, 3, 5, 7, 8}), "1-3,5,7-8");
  EXPECT_EQ(format_page_ranges({5, 6, 1}), "5-6,1");
  EXPECT_EQ(format_page_ranges({4}), "4");
  EXPECT_EQ(format_page_ranges({}), "");
  // A value that is not a string, or a blank string, selects the whole document and is not an
  // error; the number 5 does not mean page 5.
  EXPECT_EQ(*requested_pdf_pages(Json{{"pages", 5}}, 3), (Pages{1, 2, 3}));
  EXPECT_EQ(*requested_pdf_pages(Json{{"pages", "  "}}, 2), (Pages{1, 2}));
  // With a page count of 0 the upper bound is not enforced, so page 1 passes here although the
  // document has no pages.
  EXPECT_EQ(*requested_pdf_pages(Json{{"pages", "1"}}, 0), (Pages{1}));
}

class ReadPdfTest : public FileToolsTest {
 protected:
  std::string write(const std::string& name, const PdfSpec& spec) {
    put(at(name), make_pdf(spec));
    return at(name).string();
  }
  // Uses EXPECT because ASSERT returns without a value and so compiles only in void functions. A
  // failed read is recorded and yields a null Json; tests that want the error call read_pdf
  // directly.
  Json read(const Json& args) {
    auto reply = read_pdf(args);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }
};

TEST_F(ReadPdfTest, ReadsPagesInTheOrderAsked) {
  const auto path = write("a.pdf", text_pages(3, "alpha"));
  const Json reply = read(Json{{"path", path}, {"pages", "3,1"}});
  EXPECT_EQ(reply["page_count"], 3);
  EXPECT_EQ(reply["pages_requested"], 2);
  ASSERT_EQ(reply["pages"].size(), 2u);
  EXPECT_EQ(reply["pages"][0]["number"], 3);
  EXPECT_EQ(reply["pages"][0]["text"], "Page 3 alpha");
  EXPECT_EQ(reply["pages"][0]["characters"], 12);
  EXPECT_EQ(reply["text"], "Page 3 alpha\n\nPage 1 alpha");
  // Two pages of 12 characters plus the two line breaks between them: 12 + 2 + 12 = 26.
  EXPECT_EQ(reply["characters"], 26);
  EXPECT_EQ(reply["truncated"], false);
  EXPECT_EQ(reply["scanned"], false);
  EXPECT_EQ(reply["note"], nullptr);
  EXPECT_EQ(reply["path"], path);
  EXPECT_EQ(read(Json{{"path", path}, {"pages", 5}})["pages_requested"], 3);
  EXPECT_EQ(read_pdf(Json{{"path", path}, {"pages", "4"}}).error(), "Страницы «4»: в документе всего 3");
}

TEST_F(ReadPdfTest, PagesWithoutTextAreNamed) {
  PdfSpec spec = text_pages(7);
  // These are zero-based indices, so pages 2, 3, 4 and 7 lose their text, which the note writes as
  // "2-4,7".
  for (int i : {1, 2, 3, 6}) spec.pages[static_cast<std::size_t>(i)].lines.clear();
  const Json reply = read(Json{{"path", write("a.pdf", spec)}});
  EXPECT_EQ(reply["scanned"], false);
  EXPECT_EQ(reply["note"],
            "У страниц 2-4,7 нет текстового слоя — это сканы или пустые страницы. Если там нужен текст, прочитай их "
            "read_pdf с ocr: true и pages: \"2-4,7\" — изображения страниц уйдут в модель зрения. Не выдумывай их "
            "содержимое.");
  // Empty pages keep their place in the joined text. From page 1 to page 5 there are four
  // separators of two line breaks, hence eight in a row, and the empty page 7 leaves a trailing
  // pair.
  EXPECT_EQ(reply["text"], "Page 1 text\n\n\n\n\n\n\n\nPage 5 text\n\nPage 6 text\n\n");

  PdfSpec middle = text_pages(3);
  middle.pages[1].lines.clear();
  EXPECT_EQ(read(Json{{"path", write("b.pdf", middle)}})["text"], "Page 1 text\n\n\n\nPage 3 text");
}

TEST_F(ReadPdfTest, AScanHasNoTextLayer) {
  // A page image only, as a scanner writes it.
  run("convert -size 60x80 xc:white -fill black -draw 'rectangle 10,10 50,30' " + quoted(at("scan.png")) +
      " && img2pdf " + quoted(at("scan.png")) + " -o " + quoted(at("scan.pdf")));
  // Stops here if the shell tools produced no file, so that a missing converter is not mistaken
  // for a reading failure.
  ASSERT_TRUE(std::filesystem::exists(at("scan.pdf")));
  const Json reply = read(Json{{"path", at("scan.pdf").string()}});
  EXPECT_EQ(reply["page_count"], 1);
  // Set when no page has text; the earlier document with some empty pages reports false and gets a
  // different note.
  EXPECT_EQ(reply["scanned"], true);
  EXPECT_EQ(reply["truncated"], false);
  EXPECT_EQ(reply["text"], "");
  EXPECT_NE(std::string(reply["note"]).find("Текстового слоя нет: это скан."), std::string::npos);
  EXPECT_NE(std::string(reply["note"]).find("до 10 страниц за вызов"), std::string::npos);
}

TEST_F(ReadPdfTest, TheBudgetStopsAtAWholePage) {
  PdfSpec spec;
  for (int i = 0; i < 3; ++i)
    spec.pages.push_back(PageSpec{std::vector<std::string>(10, std::string(60, 'a')), {}, true, 0});
  const auto path = write("a.pdf", spec);
  const Json whole = read(Json{{"path", path}});
  // Measured from the reply instead of computed, since the count depends on how the extractor
  // renders line breaks.
  const int c = whole["pages"][0]["characters"];
  // Both bounds keep the table valid: with c between 500 and 1000, the minimum budget of 1000
  // holds one page but not two. If c were 609, a budget of 1217 would give one page and 1218 two.
  // Separators between pages are not charged to the budget.
  ASSERT_GT(2 * c, 1000);
  ASSERT_LT(c, 1000);
  // A total equal to the budget still reads; one character less stops before the page. Budgets below
  // 1000 read as 1000.
  const std::vector<std::pair<Json, std::size_t>> budgets = {{500, 1},   {1000, 1},      {2 * c - 1, 1},
                                                             {2 * c, 2}, {3 * c - 1, 2}, {3 * c, 3}};
  for (const auto& [budget, pages] : budgets) {
    const Json reply = read(Json{{"path", path}, {"max_chars", budget}});
    EXPECT_EQ(reply["pages"].size(), pages) << budget;
    EXPECT_EQ(reply["truncated"], pages < 3) << budget;
    EXPECT_EQ(reply["scanned"], false) << budget;
  }
  // Unusable values fall back to a default that fits all three pages. They are not raised to the
  // minimum: 1000 would give one page, yet -5 and the string "200" give three.
  for (const Json& fallback : {Json(-5), Json(3.5), Json("200"), Json(nullptr), Json(1000000)}) {
    EXPECT_EQ(read(Json{{"path", path}, {"max_chars", fallback}})["pages"].size(), 3u) << fallback.dump();
  }
}

TEST_F(ReadPdfTest, LongDocumentsListFourHundredPages) {
  const Json reply = read(Json{{"path", write("a.pdf", text_pages(450, "x"))}});
  // The limit of 400 applies to the per-page list alone; the joined text and pages_requested still
  // cover all 450 pages.
  EXPECT_EQ(reply["pages"].size(), 400u);
  EXPECT_EQ(reply["pages_requested"], 450);
  EXPECT_NE(std::string(reply["text"]).find("Page 450 x"), std::string::npos);
}

TEST_F(ReadPdfTest, ADocumentWithoutPages) {
  const auto path = write("a.pdf", PdfSpec{});
  const Json reply = read(Json{{"path", path}});
  EXPECT_EQ(reply["page_count"], 0);
  EXPECT_EQ(reply["pages_requested"], 0);
  // No pages means no text either, but that does not count as a scan, and no note is given.
  EXPECT_EQ(reply["scanned"], false);
  EXPECT_EQ(reply["note"], nullptr);
  EXPECT_EQ(read(Json{{"path", path}, {"pages", "1"}})["pages_requested"], 1);
}

TEST_F(ReadPdfTest, AFileThatOtherReadersRefuseIsNotAnEmptyDocument) {
  // pdf.js keeps this one from a poppler fault report: a page count of 213,804,087 and an object number
  // past 64 bits. pdfinfo and qpdf both refuse it.
  const char* source = std::getenv("NIVORA_SOURCE_DIR");
  const auto path = std::filesystem::path(source != nullptr ? source : ".") /
                    "tests/pdf/fixtures/pdf.js__test_pdfs_poppler-85140-0.pdf";
  // The tool's own output is discarded, so the string holds just the exit code printed by echo.
  // These two checks pin the premise of the test: if a tool began to accept the file, they would
  // fail first.
  EXPECT_EQ(run("pdfinfo " + quoted(path) + " >/dev/null 2>&1; echo $?"), "99\n");
  EXPECT_EQ(run("qpdf --check " + quoted(path) + " >/dev/null 2>&1; echo $?"), "2\n");
  auto reply = read_pdf(Json{{"path", path.string()}});
  // Must be an error, unlike the valid document with zero pages above, which reads successfully
  // with a page_count of 0.
  ASSERT_FALSE(reply.has_value()) << reply->dump();
  EXPECT_EQ(reply.error(), "Текст из PDF не извлечён: файл повреждён — в нём не найти ни одной страницы");
}

TEST_F(ReadPdfTest, FailuresAndTheRepairFallback) {
  std::filesystem::create_directories(at("folder.pdf"));
  // A directory is reported like a missing file, even though the path exists and ends in .pdf.
  EXPECT_EQ(read_pdf(Json{{"path", at("folder.pdf").string()}}).error(),
            "Файл не найден: " + at("folder.pdf").string());
  EXPECT_EQ(read_pdf(Json{{"path", at("none.pdf").string()}}).error(), "Файл не найден: " + at("none.pdf").string());
  EXPECT_TRUE(read_pdf(Json::object()).error().starts_with("Нужен строковый аргумент path"));

  const auto good = write("good.pdf", text_pages(2, "repaired"));
  put(at("junk.pdf"), "%PDF-1.4 nothing here");
  // Stands in for the real extractor and fails on every file, which forces the qpdf route even for
  // a well-formed PDF.
  const PdfTextExtractor refuses = [](const std::filesystem::path&) -> std::expected<PageTexts, std::string> {
    return std::unexpected(std::string("сломано"));
  };
  // The extractor fails, qpdf loads the file: texts come through qpdf and a trace line says so.
  const Json fallback = *read_pdf(Json{{"path", good}}, refuses);
  EXPECT_EQ(fallback["text"], "Page 1 repaired\n\nPage 2 repaired");
  // Neither can read it: the extractor's message.
  EXPECT_EQ(read_pdf(Json{{"path", at("junk.pdf").string()}}, refuses).error(), "Текст из PDF не извлечён: сломано");
  // The exception carries an empty message, so the reply has to supply its own wording in the
  // brackets. It is also turned into an error value and does not escape read_pdf.
  const PdfTextExtractor throws = [](const std::filesystem::path&) -> std::expected<PageTexts, std::string> {
    throw std::runtime_error("");
  };
  EXPECT_EQ(read_pdf(Json{{"path", at("junk.pdf").string()}}, throws).error(),
            "Текст из PDF не извлечён: сбой разборщика (внутренняя ошибка)");
  EXPECT_TRUE(read_pdf(Json{{"path", at("junk.pdf").string()}}).error().starts_with("Текст из PDF не извлечён: "));

  // For recognition, a file only qpdf opens is all scans.
  auto scans = pdf_text_for_app(good, refuses);
  ASSERT_TRUE(scans.has_value());
  // One empty string per page, although good.pdf does contain text: here the qpdf route supplies
  // the page count only, whereas read_pdf above returned the texts.
  EXPECT_EQ(*scans, (PageTexts{"", ""}));
  EXPECT_EQ(pdf_text_for_app(at("junk.pdf"), refuses).error(), "Текст из PDF не извлечён: сломано");
  auto texts = pdf_text_for_app(good);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->size(), 2u);
}

TEST_F(ReadPdfTest, ContentSearchAndTheDispatcherReadPdfs) {
  put(at("t/invoice.pdf"), make_pdf(text_pages(2, "Invoice")));
  put(at("t/other.pdf"), make_pdf(text_pages(1, "Letter")));
  put(at("t/broken.pdf"), "%PDF-1.4 Invoice but broken");
  // The query is lower case while the page says "Page 2 Invoice", so the match ignores case. The
  // unreadable broken.pdf neither fails the search nor appears in the result.
  auto found = files::search_files(Json{{"path", at("t").string()}, {"contains", "page 2 invoice"}});
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ((*found)["matches"].size(), 1u);
  EXPECT_EQ((*found)["matches"][0]["name"], "invoice.pdf");

  // Goes through the registry by tool name, which also proves that read_pdf is registered; the
  // reply then sits under "data".
  auto answer = library_registry().call("read_pdf", Json{{"path", at("t/invoice.pdf").string()}});
  ASSERT_TRUE(answer.ok) << answer.error.value_or("");
  EXPECT_EQ(answer.to_json()["data"]["page_count"], 2);
}

}  // namespace
}  // namespace nivora::tools::pdf::testing
