// pdf_pages on real files, checked with poppler-utils and qpdf, and page rendering.
#include <gtest/gtest.h>

#include "tests/files/fixture.hpp"
#include "tests/pdf/pdf_maker.hpp"
#include "tools/backup.hpp"
#include "tools/pdf/pdf_document.hpp"
#include "tools/pdf/pdf_tools.hpp"
#include "tools/pdf/render.hpp"
#include "tools/tool_registry.hpp"

namespace nivora::tools::pdf::testing {
namespace {

using files::testing::FileToolsTest;
using Pages = std::vector<std::uint32_t>;

// Common ground of the page tests: write builds an input from a PdfSpec, pages runs a call that
// must succeed and error one that must fail, while page_texts and checks judge the results with
// outside programs and not with the code under test.
class PdfPagesTest : public FileToolsTest {
 protected:
  std::string write(const std::string& name, const PdfSpec& spec) {
    put(at(name), make_pdf(spec));
    return at(name).string();
  }
  // Records a failure and returns an empty PageFiles when the call fails, so a test runs on and
  // its later comparisons fail as well; the first message holds the cause.
  PageFiles pages(const Json& args) {
    auto outcome = pdf_pages(args);
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    return outcome ? std::move(*outcome) : PageFiles{};
  }
  // The counterpart of pages: an unexpected success is recorded with its arguments and gives an
  // empty string.
  std::string error(const Json& args) {
    auto outcome = pdf_pages(args);
    EXPECT_FALSE(outcome.has_value()) << args.dump();
    return outcome ? std::string() : outcome.error();
  }
  // Page texts by pdftotext, one entry per page.
  std::vector<std::string> page_texts(const std::string& path) {
    // pdftotext ends each page with a form feed, and the loop cuts at these. For "Page 1\n\fPage
    // 2\n\f" it returns two entries; a blank page gives an empty one, so the size is the page
    // count.
    std::string text = run("pdftotext " + quoted(path) + " -");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
      // Only line ends and spaces at the edges are trimmed; breaks inside a page stay.
      std::string page = text.substr(start, ff - start);
      while (!page.empty() && (page.back() == '\n' || page.back() == ' ')) page.pop_back();
      while (!page.empty() && (page.front() == '\n' || page.front() == ' ')) page.erase(0, 1);
      out.push_back(page);
      start = ff + 1;
    }
    return out;
  }
  // qpdf --check passes (exit 0) for a well-formed file.
  bool checks(const std::string& path) {
    // The output is dropped and the shell prints the exit code instead. Since qpdf returns 3 for
    // warnings, a file with mere warnings does not pass either.
    return run("qpdf --check " + quoted(path) + " >/dev/null 2>&1; echo $?") == "0\n";
  }
};

TEST_F(PdfPagesTest, InfoReportsRotations) {
  PdfSpec spec = text_pages(4);
  // Angles are brought into 0 to 270: -90 becomes 270 and 450 becomes 90. The pages of a spec
  // count from 0, those in the reply from 1.
  spec.pages[1].rotate = -90;
  spec.pages[2].rotate = 450;
  const Json reply = pages(Json{{"operation", "info"}, {"path", write("a.pdf", spec)}}).object;
  EXPECT_EQ(reply["pages"], 4);
  EXPECT_EQ(reply["rotation"], (Json::array({{{"page", 1}, {"rotate", 0}},
                                             {{"page", 2}, {"rotate", 270}},
                                             {{"page", 3}, {"rotate", 90}},
                                             {{"page", 4}, {"rotate", 0}}})));
  // Lists only pages whose final angle is not 0.
  EXPECT_EQ(reply["rotated_pages"], (Json::array({2, 3})));

  // A rotation inherited from the page tree is the page's rotation too.
  PdfSpec inherited = text_pages(2);
  inherited.inherit = true;
  // Neither page sets an angle itself, so the 90 can come only from the tree.
  inherited.inherited_rotate = 90;
  EXPECT_EQ(pages(Json{{"operation", "info"}, {"path", write("b.pdf", inherited)}}).object["rotated_pages"],
            (Json::array({1, 2})));
}

// Besides the wording, the table fixes the order of the checks, since some cases have two mistakes
// and only the first may be reported.
TEST_F(PdfPagesTest, OperationAndArgumentErrors) {
  const auto path = write("a.pdf", text_pages(3));
  // " info" has no path, yet the operation is named first. An angle of 7 is reported before the
  // missing file, but for extract the missing file comes before the missing pages. The string "90"
  // and the float 90.0 count as no angle, while 45 is an angle of a wrong value.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"operation", "Info"}, {"path", path}},
       "Операция «Info» неизвестна: merge, extract, delete, split, rotate, info"},
      {{{"operation", " info"}}, "Операция « info» неизвестна: merge, extract, delete, split, rotate, info"},
      {{{"operation", "merge"}, {"paths", {path}}}, "merge: нужен массив paths минимум из двух PDF в нужном порядке"},
      {{{"operation", "merge"}, {"paths", path}}, "merge: нужен массив paths минимум из двух PDF в нужном порядке"},
      {{{"operation", "merge"}, {"paths", {path, 5}}}, "paths — строки путей"},
      {{{"operation", "merge"}, {"paths", {path, path}}}, "Нужен строковый аргумент destination, пришло: ничего"},
      {{{"operation", "split"}, {"path", path}, {"ranges", {1}}}, "ranges — строки вида 1-3"},
      {{{"operation", "split"}, {"path", path}, {"ranges", {"1", "4"}}}, "Страницы «4»: в документе всего 3"},
      {{{"operation", "rotate"}, {"path", path}, {"angle", 45}}, "rotate: angle — 90, 180 или 270"},
      {{{"operation", "rotate"}, {"path", path}, {"angle", "90"}}, "rotate: нужен angle 90, 180 или 270"},
      {{{"operation", "rotate"}, {"path", path}, {"angle", 90.0}}, "rotate: нужен angle 90, 180 или 270"},
      {{{"operation", "rotate"}, {"path", at("none.pdf").string()}, {"angle", 7}}, "rotate: angle — 90, 180 или 270"},
      {{{"operation", "delete"}, {"path", path}, {"pages", "1-3"}}, "После удаления не останется ни одной страницы"},
      {{{"operation", "extract"}, {"path", path}}, "Нужен строковый аргумент pages, пришло: ничего"},
      {{{"operation", "extract"}, {"path", at("none.pdf").string()}}, "Файл не найден: " + at("none.pdf").string()},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(error(args), message) << args.dump();
  // Only the start is compared: the rest of the message is detail about why the file did not open.
  put(at("bad.pdf"), "not a pdf at all");
  EXPECT_TRUE(error(Json{{"operation", "info"}, {"path", at("bad.pdf").string()}})
                  .starts_with("PDF не открыт: " + at("bad.pdf").string() + ": "));
  // The refused extract calls must not leave an output under the default name.
  EXPECT_FALSE(std::filesystem::exists(at("a_выбранные.pdf")));
}

// One text page in a page tree whose second kid leads back to the root, as poppler reads it.
std::string looped_tree_pdf() {
  // The text is kept apart so that /Length is computed from it and stays right when it changes.
  const std::string content = "BT /F1 12 Tf 72 760 Td (Looped tree page) Tj ET";
  // Object 5 lists object 2, its own parent, as a kid, which closes the loop. The page has no
  // /MediaBox and takes it from object 2, so a rewritten tree must carry the box over.
  return pdf_of_objects({
      {1, "<< /Type /Catalog /Pages 2 0 R >>"},
      {2, "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 1 /MediaBox [0 0 595 842] >>"},
      {3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 6 0 R >> >> >>"},
      {4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
      {5, "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 0 >>"},
      {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
  });
}

// A page turned by 90 degrees and one attached file; only the attachment is encrypted (AES, /EFF), for
// the user password "user" (the /O and /U entries were computed for it and the /ID below).
std::string locked_attachment_pdf() {
  const std::string content = "BT /F1 12 Tf 72 760 Td (Open text) Tj ET";
  // Filler whose 32 bytes match the /Length in object 8 and make whole AES blocks of 16.
  const std::string attachment(32, '\x5A');
  // /StmF and /StrF are Identity, so page text and strings are plain, and /EFF alone names the
  // cipher. The key depends on the password, /O, /P and the /ID, so changing one of them calls for
  // new entries.
  return pdf_of_objects(
      {
          {1, "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [(secret.txt) 7 0 R] >> >> >>"},
          {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
          {3,
           "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Rotate 90 /Contents 4 0 R /Resources << /Font "
           "<< /F1 6 0 R >> >> >>"},
          {4, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"},
          {6, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
          {7, "<< /Type /Filespec /F (secret.txt) /UF (secret.txt) /EF << /F 8 0 R >> >>"},
          {8, "<< /Type /EmbeddedFile /Length 32 >>\nstream\n" + attachment + "\nendstream"},
          {9,
           "<< /Filter /Standard /V 4 /R 4 /Length 128 /P -4 "
           "/O <0BA3835F88F90388E74E54584125CE142BE0DE24C6B0D37746E075B891756671> "
           "/U <B5EEEE15D9561A1FAD6C9D5A195DDE3300000000000000000000000000000000> "
           "/CF << /StdCF << /CFM /AESV2 /AuthEvent /EFOpen /Length 16 >> >> /StmF /Identity /StrF /Identity "
           "/EFF /StdCF >>"},
      },
      " /Encrypt 9 0 R /ID [<000102030405060708090A0B0C0D0E0F> <000102030405060708090A0B0C0D0E0F>]");
}

// Each input is first put to pdfinfo or qpdf to confirm that it has the intended peculiarity, and
// only then to pdf_pages.
TEST_F(PdfPagesTest, FilesThatOtherReadersOpenAreOpened) {
  // A page tree that leads back into itself: pdfinfo counts one page, qpdf refuses it.
  put(at("loop.pdf"), looped_tree_pdf());
  const std::string loop = at("loop.pdf").string();
  // The run of spaces is part of pdfinfo's column layout and has to match.
  EXPECT_NE(run("pdfinfo " + quoted(loop)).find("Pages:           1\n"), std::string::npos);
  EXPECT_FALSE(checks(loop));
  EXPECT_EQ(pages(Json{{"operation", "info"}, {"path", loop}}).object["pages"], 1);
  // What is written from it has the tree made flat, with the page's inherited box.
  pages(Json{{"operation", "rotate"}, {"path", loop}, {"angle", 90}, {"destination", at("turned.pdf").string()}});
  // The input failed this same check above, so passing it shows that the tree was rebuilt and not
  // copied.
  EXPECT_TRUE(checks(at("turned.pdf").string()));
  EXPECT_EQ(page_texts(at("turned.pdf").string()), (std::vector<std::string>{"Looped tree page"}));
  // pdfinfo gives the size before rotation, so a page turned by 90 still reads 595 x 842.
  EXPECT_NE(run("pdfinfo " + quoted(at("turned.pdf"))).find("Page size:       595 x 842 pts (A4)"), std::string::npos);

  // Only the attachment is encrypted: pdfinfo reads the page and its turn; qpdf wants the password,
  // which opens the file for it.
  put(at("attached.pdf"), locked_attachment_pdf());
  const std::string attached = at("attached.pdf").string();
  const std::string seen = run("pdfinfo " + quoted(attached));
  EXPECT_NE(seen.find("Pages:           1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Page rot:        90\n"), std::string::npos) << seen;
  // The message goes to stderr, hence the redirection into the captured output.
  EXPECT_NE(run("qpdf --check " + quoted(attached) + " 2>&1").find("invalid password"), std::string::npos);
  const std::string encryption = run("qpdf --password=user --show-encryption " + quoted(attached));
  EXPECT_NE(encryption.find("Supplied password is user password"), std::string::npos) << encryption;
  // Streams unencrypted but files under AESv2: this proves that the handmade dictionary is
  // understood as meant.
  EXPECT_NE(encryption.find("stream encryption method: none"), std::string::npos) << encryption;
  EXPECT_NE(encryption.find("file encryption method: AESv2"), std::string::npos) << encryption;
  // Reading needs no password, as page and rotation are not encrypted.
  const Json info = pages(Json{{"operation", "info"}, {"path", attached}}).object;
  EXPECT_EQ(info["pages"], 1);
  EXPECT_EQ(info["rotated_pages"], Json::array({1}));
  // Writing it would garble the attachment without the password.
  const std::string before = get(at("attached.pdf"));
  const std::string refused = error(Json{{"operation", "rotate"}, {"path", attached}, {"angle", 90}});
  EXPECT_NE(refused.find("вложенные в PDF файлы защищены паролем"), std::string::npos) << refused;
  EXPECT_EQ(get(at("attached.pdf")), before);

  // A document encrypted whole says so in Russian.
  run("qpdf --encrypt user owner 256 -- " + quoted(loop) + " " + quoted(at("locked.pdf")));
  // The result of qpdf is not looked at, and its input is the looped file it complains about, so
  // the test makes sure that an output was written at all.
  ASSERT_TRUE(std::filesystem::exists(at("locked.pdf")));
  EXPECT_EQ(error(Json{{"operation", "info"}, {"path", at("locked.pdf").string()}}),
            "PDF не открыт: " + at("locked.pdf").string() + ": PDF защищён паролем на открытие");
}

TEST_F(PdfPagesTest, MergeKeepsPageTreeOrderAndDropsOutlines) {
  PdfSpec first = text_pages(2, "first");
  // Pages taken by object number would come out as 2, 1; the expected texts below hold only if the
  // page tree is followed.
  first.reverse_numbers = true;  // page 2's object comes before page 1's
  first.outlines = true;
  const auto a = write("a.pdf", first);
  const auto b = write("b.pdf", text_pages(3, "second"));
  // The test does not create the folder out; the merge has to write there all the same.
  const PageFiles merged =
      pages(Json{{"operation", "merge"}, {"paths", {a, b}}, {"destination", at("out/m.pdf").string()}});
  EXPECT_EQ(merged.paths, std::vector<std::string>{at("out/m.pdf").string()});
  // The destination is new, so there was nothing to back up.
  EXPECT_FALSE(merged.backup_id.has_value());
  EXPECT_EQ(merged.object["pages"], 5);
  // The sources are listed in the order given, each with its own page count, which add up to the 5
  // above.
  EXPECT_EQ(merged.object["sources"], (Json::array({{{"pages", 2}, {"path", a}}, {{"pages", 3}, {"path", b}}})));
  EXPECT_EQ(
      page_texts(at("out/m.pdf").string()),
      (std::vector<std::string>{"Page 1 first", "Page 2 first", "Page 1 second", "Page 2 second", "Page 3 second"}));
  EXPECT_TRUE(checks(at("out/m.pdf").string()));
  // The merged file is unpacked with object streams off, so that grep can see names in plain text.
  // The second number counts lines with /Outlines, and 0 means that the bookmarks of the first
  // source are gone.
  const std::string structure =
      run("qpdf --show-npages " + quoted(at("out/m.pdf")) + "; qpdf --qdf --object-streams=disable " +
          quoted(at("out/m.pdf")) + " - | grep -c /Outlines");
  EXPECT_EQ(structure, "5\n0\n");
  const std::string info = run("pdfinfo " + quoted(at("out/m.pdf")));
  EXPECT_NE(info.find("PDF version:     1.5"), std::string::npos) << info;

  // The fields are set by position and the last flag is the one switched on here, so a new field
  // in PdfSpec before it would change this input.
  put(at("notree.pdf"), make_pdf(PdfSpec{{}, false, {}, false, false, true}));
  EXPECT_EQ(error(Json{{"operation", "merge"},
                       {"paths", {at("notree.pdf").string(), at("notree.pdf").string()}},
                       {"destination", at("x.pdf").string()}}),
            "В документах нет дерева страниц");
}

// Renders sources and result with the same tool and compares the images, which catches a lost
// font, box or rotation that a text comparison would miss.
TEST_F(PdfPagesTest, MergedPagesLookLikeTheirSources) {
  // Fonts, page size and rotation sit on an intermediate page-tree node in both sources.
  PdfSpec first = text_pages(2, "inherited");
  first.inherit = true;
  // Only the first source is turned. Its pages must keep the angle and the page of the second must
  // not pick it up.
  first.inherited_rotate = 90;
  PdfSpec second = text_pages(1, "plain");
  second.inherit = true;
  const auto a = write("a.pdf", first);
  const auto b = write("b.pdf", second);
  pages(Json{{"operation", "merge"}, {"paths", {a, b}}, {"destination", at("m.pdf").string()}});
  ASSERT_TRUE(checks(at("m.pdf").string()));
  // A low resolution keeps the images small. pdftoppm appends the page number to the given prefix,
  // which yields the names below.
  run("cd " + quoted(dir_) +
      " && pdftoppm -r 30 a.pdf src-a && pdftoppm -r 30 b.pdf src-b && pdftoppm -r 30 m.pdf merged");
  // The only page of b.pdf follows the two of a.pdf, so it is page 3 of the result.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"src-a-1.ppm", "merged-1.ppm"}, {"src-a-2.ppm", "merged-2.ppm"}, {"src-b-1.ppm", "merged-3.ppm"}};
  for (const auto& [source, copy] : pairs) {
    const std::string expected = get(at(source));
    // Without this, two empty images would compare as equal.
    ASSERT_FALSE(expected.empty()) << source;
    EXPECT_EQ(get(at(copy)), expected) << copy;
  }
  // The inherited quarter turn survived: the page is wider than high.
  unsigned width = 0;
  unsigned height = 0;
  // A binary PPM begins with P6, width and height in text, so the size can be read without
  // decoding the pixels.
  ASSERT_EQ(std::sscanf(get(at("merged-1.ppm")).c_str(), "P6 %u %u", &width, &height), 2);
  EXPECT_GT(width, height);
}

TEST_F(PdfPagesTest, SplitNamesItsParts) {
  const auto path = write("report.pdf", text_pages(3, "r"));
  // Without ranges each page becomes a file beside the source, named after its page number.
  const PageFiles single = pages(Json{{"operation", "split"}, {"path", path}});
  EXPECT_EQ(single.paths, (std::vector<std::string>{at("report_стр1.pdf").string(), at("report_стр2.pdf").string(),
                                                    at("report_стр3.pdf").string()}));
  EXPECT_EQ(single.object, (Json{{"files", 3}, {"operation", "split"}, {"source_pages", 3}}));
  EXPECT_EQ(page_texts(at("report_стр2.pdf").string()), std::vector<std::string>{"Page 2 r"});

  // A range of several pages is named "часть" with its place in the list, a single page "стр" with
  // its page number: "3,1" is part 1, "3" is page 3.
  const PageFiles ranged = pages(Json{
      {"operation", "split"}, {"path", path}, {"ranges", {"3,1", "3"}}, {"destination", at("parts/deep").string()}});
  EXPECT_EQ(ranged.paths, (std::vector<std::string>{at("parts/deep/report_часть1.pdf").string(),
                                                    at("parts/deep/report_стр3.pdf").string()}));
  // The range asked for 3 before 1, but the pages come in document order.
  EXPECT_EQ(page_texts(ranged.paths[0]), (std::vector<std::string>{"Page 1 r", "Page 3 r"}));
  EXPECT_TRUE(checks(ranged.paths[0]));
  // An empty list counts as no ranges at all and gives one file for each of the 3 pages.
  EXPECT_EQ(pages(Json{{"operation", "split"}, {"path", path}, {"ranges", Json::array()}}).paths.size(), 3u);

  // A document without pages splits into nothing, and that is a success, not an error.
  const PageFiles none = pages(Json{{"operation", "split"}, {"path", write("empty.pdf", PdfSpec{})}});
  EXPECT_TRUE(none.paths.empty());
  EXPECT_EQ(none.object["files"], 0);
}

TEST_F(PdfPagesTest, RotateTurnsRelativeToTheCurrentRotation) {
  PdfSpec spec = text_pages(3);
  // Page 1 starts at 270 so that a further 90 has to wrap round to 0.
  spec.pages[0].rotate = 270;
  const auto path = write("a.pdf", spec);
  const std::string original = get(at("a.pdf"));
  // The pages argument is the number 5 and not a string, and the document has 3 pages. It is
  // neither refused nor used: the reply shows that 1, 2 and 3 were turned, as if it had not been
  // given.
  const PageFiles turned = pages(Json{{"operation", "rotate"}, {"path", path}, {"angle", 90}, {"pages", 5}});
  EXPECT_EQ(turned.paths, std::vector<std::string>{path});
  // The source itself was overwritten, so its former bytes must be in the store under this id.
  ASSERT_TRUE(turned.backup_id.has_value());
  auto store = find_backup_store();
  EXPECT_EQ(get(*backup_files_dir(*store) / *turned.backup_id), original);
  EXPECT_EQ(turned.object, (Json{{"angle", 90}, {"operation", "rotate"}, {"pages", {1, 2, 3}}}));
  // 270 + 90 gives 0 for page 1; the others go from 0 to 90.
  EXPECT_EQ(
      pages(Json{{"operation", "info"}, {"path", path}}).object["rotation"],
      (Json::array({{{"page", 1}, {"rotate", 0}}, {{"page", 2}, {"rotate", 90}}, {{"page", 3}, {"rotate", 90}}})));

  // Starts from the state after the first turn: page 1 goes from 0 by -90 to 270 and the others
  // stay at 90, which is why the copy lists three rotated pages.
  const PageFiles copy = pages(Json{{"operation", "rotate"},
                                    {"path", path},
                                    {"angle", -90},
                                    {"pages", "1"},
                                    {"destination", at("turned.pdf").string()}});
  EXPECT_FALSE(copy.backup_id.has_value());
  // The reply repeats the angle as requested, not the 270 it amounts to.
  EXPECT_EQ(copy.object["angle"], -90);
  EXPECT_EQ(pages(Json{{"operation", "info"}, {"path", at("turned.pdf").string()}}).object["rotated_pages"],
            (Json::array({1, 2, 3})));
  EXPECT_TRUE(checks(at("turned.pdf").string()));
}

TEST_F(PdfPagesTest, ExtractAndDeleteKeepThePageOrder) {
  const auto path = write("a.pdf", text_pages(6, "x"));
  const PageFiles extracted = pages(Json{{"operation", "extract"}, {"path", path}, {"pages", "5,1"}});
  EXPECT_EQ(extracted.paths, std::vector<std::string>{at("a_выбранные.pdf").string()});
  // "kept" follows the order of the request, 5 then 1, while the file, read in the next check, has
  // page 1 first.
  EXPECT_EQ(extracted.object, (Json{{"kept", {5, 1}}, {"operation", "extract"}, {"pages", 2}, {"source_pages", 6}}));
  EXPECT_EQ(page_texts(extracted.paths[0]), (std::vector<std::string>{"Page 1 x", "Page 5 x"}));
  EXPECT_TRUE(checks(extracted.paths[0]));

  // Removing 1-3 and 6 from six pages leaves 4 and 5.
  const PageFiles deleted = pages(Json{{"operation", "delete"}, {"path", path}, {"pages", "1-3,6"}});
  EXPECT_EQ(deleted.paths, std::vector<std::string>{at("a_без_страниц.pdf").string()});
  EXPECT_EQ(deleted.object["kept"], (Json::array({4, 5})));
  EXPECT_EQ(page_texts(deleted.paths[0]), (std::vector<std::string>{"Page 4 x", "Page 5 x"}));

  // Writing over an existing output keeps the old one in the store; a read-only target is refused.
  const PageFiles again = pages(Json{{"operation", "delete"}, {"path", path}, {"pages", "1"}});
  EXPECT_TRUE(again.backup_id.has_value());
  std::filesystem::permissions(at("a_выбранные.pdf"), std::filesystem::perms::owner_read);
  EXPECT_NE(error(Json{{"operation", "extract"}, {"path", path}, {"pages", "2"}}).find("«только для чтения»"),
            std::string::npos);
  // The refused call must leave the earlier output as it was, still with pages 1 and 5.
  EXPECT_EQ(page_texts(at("a_выбранные.pdf").string()), (std::vector<std::string>{"Page 1 x", "Page 5 x"}));
}

// The same operations through the registry, whose reply adds paths and artifacts. The info call
// writes nothing, so its path is the source; after a split it is the first file written.
TEST_F(PdfPagesTest, RegistryListsWrittenFiles) {
  const auto path = write("a.pdf", text_pages(2));
  auto info = library_registry().call("pdf_pages", Json{{"operation", "info"}, {"path", path}});
  ASSERT_TRUE(info.ok) << info.error.value_or("");
  const Json info_reply = info.to_json();
  EXPECT_EQ(info_reply["data"]["paths"], Json::array());
  EXPECT_EQ(info_reply["data"]["path"], path);  // the source, from the reply itself
  // With no file written the key is absent, not an empty list.
  EXPECT_FALSE(info_reply.contains("artifacts"));

  auto split = library_registry().call("pdf_pages", Json{{"operation", "split"}, {"path", path}});
  ASSERT_TRUE(split.ok) << split.error.value_or("");
  const Json reply = split.to_json();
  EXPECT_EQ(reply["data"]["path"], at("a_стр1.pdf").string());
  EXPECT_EQ(reply["data"]["paths"].size(), 2u);
  // Artifacts stand in the order of the pages, so index 1 is the second page's file.
  EXPECT_EQ(reply["artifacts"][1],
            (Json{{"name", "a_стр2.pdf"}, {"path", at("a_стр2.pdf").string()}, {"kind", "pdf"}}));
}

// Gives the render tests the same helpers under a suite name of their own.
class PdfRenderTest : public PdfPagesTest {};

TEST(PdfRender, PixelSizes) {
  // Page size in points, resolution and longest allowed side, then the expected pixels.
  struct Case {
    double w, h;
    unsigned dpi, max_side;
    std::uint32_t pw, ph;
  };
  // Points are 1/72 inch: 595.3 / 72 * 200 is 1653.6, rounded to 1654. With a limit of 1000 the
  // longer side becomes 1000 and the other 595.3 / 841.9 * 1000, about 707. With a limit of 1 both
  // sides are still 1 pixel.
  const std::vector<Case> cases = {{595.3, 841.9, 200, 5000, 1654, 2339},
                                   {595.3, 841.9, 200, 1000, 707, 1000},
                                   {72, 36, 72, 8192, 72, 36},
                                   {72, 1, 72, 8192, 72, 1},
                                   {595.3, 841.9, 200, 1, 1, 1}};
  for (const auto& c : cases) {
    const PixelSize size = render_pixel_size(c.w, c.h, c.dpi, c.max_side);
    EXPECT_EQ(size.width, c.pw) << c.w << "x" << c.h << "@" << c.dpi;
    EXPECT_EQ(size.height, c.ph) << c.w << "x" << c.h << "@" << c.dpi;
  }
  // Three RGBA pixels: clear, half covered, opaque. The middle one mixes by alpha: 200 * 128 / 255
  // + 127 is about 227. The clear one turns white, the opaque one stays, and alpha ends at 255.
  std::vector<std::uint8_t> pixels = {0, 0, 0, 0, 200, 100, 50, 128, 10, 20, 30, 255};
  flatten_on_white(pixels);
  EXPECT_EQ(pixels, (std::vector<std::uint8_t>{255, 255, 255, 255, 227, 177, 152, 255, 10, 20, 30, 255}));
  // The Russian noun follows the last digit, so 21 goes with 1 and 22 with 3, except that 12 and
  // 111 take the form for many because of their last two digits.
  const std::vector<std::pair<std::uint64_t, std::string>> nouns = {{1, "страница"}, {21, "страница"}, {22, "страницы"},
                                                                    {3, "страницы"}, {10, "страниц"},  {12, "страниц"},
                                                                    {111, "страниц"}};
  for (const auto& [count, noun] : nouns) EXPECT_EQ(pages_noun(count), noun) << count;
}

TEST_F(PdfRenderTest, RendersAtTheExactSizeOnWhite) {
  PdfSpec spec = text_pages(3);
  spec.pages[1].rotate = 90;
  spec.pages[2].square = false;
  spec.pages[2].lines.clear();  // nothing drawn: every pixel white, none transparent
  const auto path = write("a.pdf", spec);
  // Page 2 is asked for twice and the order is mixed: the result has one entry for each request,
  // in that order. A longest side of 0 acts as 1, giving images of a single pixel.
  auto rendered = render_pdf_pages(path, {3, 1, 2, 2}, 10, 0);
  ASSERT_TRUE(rendered.has_value()) << rendered.error();
  ASSERT_EQ(rendered->size(), 4u);
  EXPECT_EQ((*rendered)[0].page, 3u);
  EXPECT_EQ((*rendered)[1].page, 1u);
  for (const auto& page : *rendered) {
    EXPECT_EQ(page.width, 1u);
    EXPECT_EQ(page.height, 1u);
  }
  // The limit of 8192 is far above these sizes, so the resolution alone decides: 595 * 100 / 72 is
  // 826.4, cut to 826.
  auto sized = render_pdf_pages(path, {1, 2, 3}, 100, 8192);
  ASSERT_TRUE(sized.has_value()) << sized.error();
  EXPECT_EQ((*sized)[0].width, 826u);  // 595 × 842 points at 100 dpi
  EXPECT_EQ((*sized)[0].height, 1169u);
  EXPECT_EQ((*sized)[1].width, 1169u);  // turned a quarter
  EXPECT_EQ((*sized)[1].height, 826u);
  const auto& blank = (*sized)[2];
  // Four bytes a pixel; starting the product as std::size_t gives it the type of size().
  ASSERT_EQ(blank.rgba.size(), std::size_t{826} * 1169 * 4);
  EXPECT_TRUE(std::all_of(blank.rgba.begin(), blank.rgba.end(), [](std::uint8_t v) { return v == 255; }));
  const auto& first = (*sized)[0];
  // Page 1 has text, so some dark value must appear; otherwise an all-white result would pass for
  // every page.
  EXPECT_TRUE(std::any_of(first.rgba.begin(), first.rgba.end(), [](std::uint8_t v) { return v < 128; }));

  // The resolution is held in 72..400 dpi.
  PdfSpec small = text_pages(1);
  small.media_box = "[0 0 36 72]";
  const auto small_path = write("small.pdf", small);
  // The page is 36 by 72 points, so 72 dpi gives one pixel a point and 400 dpi gives 36 * 400 / 72
  // = 200 by 400. Asking for 10 or 1000 gives the same as the nearer bound.
  const std::vector<std::tuple<unsigned, std::uint32_t, std::uint32_t>> resolutions = {
      {10, 36, 72}, {72, 36, 72}, {400, 200, 400}, {1000, 200, 400}};
  for (const auto& [dpi, w, h] : resolutions) {
    auto page = render_pdf_pages(small_path, {1}, dpi, 8192);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ((*page)[0].width, w) << dpi;
    EXPECT_EQ((*page)[0].height, h) << dpi;
    EXPECT_EQ((*page)[0].rgba.size(), std::size_t{w} * h * 4);
  }

  // An inherited rotation turns the page as well.
  PdfSpec inherited = text_pages(1);
  inherited.inherit = true;
  inherited.inherited_rotate = 270;
  auto turned = render_pdf_pages(write("b.pdf", inherited), {1}, 72, 8192);
  ASSERT_TRUE(turned.has_value());
  // At 72 dpi pixels equal points; the turn by 270 swaps 595 and 842.
  EXPECT_EQ((*turned)[0].width, 842u);
  EXPECT_EQ((*turned)[0].height, 595u);
}

// The table fixes both messages and order: the page list is checked before the file is looked for,
// and the upper page limit only after opening, when the page count is known.
TEST_F(PdfRenderTest, ChecksBeforeOpeningAndOpenFailures) {
  const auto path = write("ten.pdf", text_pages(10));
  // Bytes ahead of the header are tolerated, so the search for %PDF must not insist on the very
  // first byte.
  put(at("junk-first.pdf"), "garbage\n" + make_pdf(text_pages(1)));
  // An image under a .pdf name: it must be refused for its content, as the extension looks right.
  run("convert -size 4x4 xc:red " + quoted(at("image.png")) + " && cp " + quoted(at("image.png")) + " " +
      quoted(at("image.pdf")));
  // Has the header and nothing more, so it gets past the header check and fails on opening.
  put(at("broken.pdf"), "%PDF-1.4\nnothing else");
  std::filesystem::create_directories(at("folder.pdf"));
  EXPECT_TRUE(render_pdf_pages(at("junk-first.pdf").string(), {1}, 72, 100).has_value());
  const std::string d = dir_.string();
  // In {2, 11, 3} the one number beyond the end is named. The path with "/./sub/../" opens
  // although the test makes no folder sub, and the relative "ten.pdf" is reported as a full path
  // from the current folder.
  const std::vector<std::tuple<std::string, Pages, std::string>> cases = {
      {at("none.pdf").string(), {}, "Не выбрано ни одной страницы"},
      {path, {1, 0}, "Страницы 0 нет: номера страниц начинаются с 1"},
      {at("none.pdf").string(), {1}, "Файл не найден: " + d + "/none.pdf"},
      {at("ten.pdf/x").string(), {1}, "Файл не найден: " + d + "/ten.pdf/x"},
      {at("folder.pdf").string(), {1}, "Это папка, а не PDF: " + d + "/folder.pdf"},
      {at("image.pdf").string(), {1}, "Это не PDF: " + d + "/image.pdf — в начале файла нет заголовка %PDF"},
      {path, {2, 11, 3}, "Страницы 11 нет: в документе 10 страниц"},
      {d + "/./sub/../ten.pdf", {12}, "Страницы 12 нет: в документе 10 страниц"},
      {"ten.pdf", {1}, "Файл не найден: " + std::filesystem::current_path().string() + "/ten.pdf"},
  };
  for (const auto& [file, numbers, message] : cases) {
    auto result = render_pdf_pages(file, numbers, 72, 100);
    ASSERT_FALSE(result.has_value()) << file;
    EXPECT_EQ(result.error(), message);
  }
  auto broken = render_pdf_pages(at("broken.pdf").string(), {1}, 72, 100);
  ASSERT_FALSE(broken.has_value());
  // The bracket opens the detail about the failure, whose wording is left unchecked.
  EXPECT_TRUE(broken.error().starts_with("PDF не открылся — файл повреждён или его формат не поддерживается: " + d +
                                         "/broken.pdf ("))
      << broken.error();
  // Password needed to open.
  run("qpdf --encrypt user owner 256 -- " + quoted(path) + " " + quoted(at("locked.pdf")));
  EXPECT_EQ(render_pdf_pages(at("locked.pdf").string(), {1}, 72, 100).error(),
            "PDF защищён паролем на открытие — без пароля страницы не нарисовать: " + d + "/locked.pdf");
  // A default PdfSpec has no pages, which gives a file that opens but has nothing to render.
  PdfSpec none;
  EXPECT_EQ(render_pdf_pages(write("none-pages.pdf", none), {1}, 72, 100).error(),
            "В PDF нет ни одной страницы: " + d + "/none-pages.pdf");
}

}  // namespace
}  // namespace nivora::tools::pdf::testing
