// read_pdf with recognition on scans made here: text pages rendered by pdftoppm and bound back into a
// PDF by img2pdf, so the pages carry a picture and no text layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "tests/pdf/pdf_maker.hpp"
#include "tests/vision/recording_gateway.hpp"
#include "tools/cancel.hpp"
#include "tools/vision/decode.hpp"
#include "tools/vision/read_pdf_ocr.hpp"

namespace nivora::tools::vision::testing {
namespace {

namespace fs = std::filesystem;
using pdf::testing::make_pdf;
using pdf::testing::PageSpec;
using pdf::testing::PdfSpec;

// Builds three PDFs once for the whole suite, one with text, one scanned and one mixed, and runs
// read_pdf_ocr on them with a recording gateway in place of the model. Most tests go through
// read(), which turns recognition on and supplies the gateway, task and call ids; they then
// compare the reply with the requests the gateway saw. The PDFs are shared and only read after
// setup, while the gateway and the data folder are new for each test, so request counts and saved
// pictures start from zero.
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

class ReadPdfOcrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folder.
    folder_ = new fs::path(fs::temp_directory_path() / ("nivora-ocr-" + std::to_string(::getpid())));
    fs::create_directories(*folder_);
    PdfSpec text;
    // Twelve pages are two more than one call recognises, which leaves a remainder to report.
    for (int i = 1; i <= 12; ++i)
      text.pages.push_back(PageSpec{{"Invoice page " + std::to_string(i), "Total 4250"}, {}, true, i});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before pdftoppm opens it.
    std::ofstream(*folder_ / "text.pdf", std::ios::binary) << make_pdf(text);
    // Twelve rendered pages bound into a scan.
    const std::string command =
        "cd " + quoted(*folder_) + " && pdftoppm -r 72 -png text.pdf page && img2pdf page-*.png -o scan.pdf";
    // pdftoppm pads page numbers to equal width, page-01 to page-12, so the shell's alphabetical
    // glob binds the pages in their real order.
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Four pages: scans 1 and 2, text page 3 and scan 4. Only page 3 has a text layer, and
    // scan.pdf has to exist by now.
    const std::string mixed =
        "cd " + quoted(*folder_) + " && qpdf --empty --pages scan.pdf 1-2 text.pdf 3 scan.pdf 4 -- mixed.pdf";
    ASSERT_EQ(std::system(mixed.c_str()), 0);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*folder_, ignored);
    delete folder_;
  }
  static std::string at(const char* name) { return (*folder_ / name).string(); }

  // The arguments are taken by value because the ocr flag is added to them. The call id "c" is the
  // stem of the per-page ids such as "c-p1".
  std::expected<ValueWithImages, std::string> read(Json args, VisionGateway* with = nullptr, const char* task = "t-1",
                                                   const CancelToken* cancel = nullptr) {
    args["ocr"] = true;
    return read_pdf_ocr(with != nullptr ? with : &gateway, args, cancel, std::string(task), std::string("c"));
  }

  static fs::path* folder_;
  TempDataHome home;
  RecordingGateway gateway;
};
fs::path* ReadPdfOcrTest::folder_ = nullptr;

TEST_F(ReadPdfOcrTest, AScanIsReadTenPagesAtATimeThreeRequestsAtOnce) {
  // The set needs no lock of its own, because the gateway calls reply_for while holding its mutex.
  // That also makes the replies take turns, so the test counts the threads used and not requests
  // that overlap.
  std::set<std::thread::id> threads;
  gateway.reply_for = [&](const VisionRequest& r) -> RecordingGateway::Answer {
    threads.insert(std::this_thread::get_id());
    return Json{{"answer", "Текст " + r.call_id}};
  };
  auto outcome = read(Json{{"path", at("scan.pdf")}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const Json& reply = outcome->value;
  EXPECT_EQ(reply["page_count"], 12);
  EXPECT_EQ(reply["pages_requested"], 12);
  // The remainder is written as a page list that can be passed as "pages" in the next call.
  EXPECT_EQ(reply["pages_remaining"], "11-12");
  EXPECT_EQ(reply["scanned"], true);
  ASSERT_EQ(reply["pages"].size(), 10u);
  for (int i = 0; i < 10; ++i) {
    const Json& page = reply["pages"][i];
    EXPECT_EQ(page["number"], i + 1);
    EXPECT_EQ(page["ocr"], true);
    EXPECT_EQ(page["text"], "Текст c-p" + std::to_string(i + 1));
    // "Текст c-p" is 9 characters, so page 1 has 10; in UTF-8 it would be 15 bytes, since each
    // Cyrillic letter takes two.
    EXPECT_EQ(page["characters"], 9 + std::to_string(i + 1).size());  // characters, not bytes
  }
  EXPECT_EQ(reply["note"],
            "Страницы 1-10 без текстового слоя распознала модель зрения (ocr: true): это расшифровка скана, а не текст "
            "файла. Числа и суммы сверяй с напечатанными итогами через calc; [неразборчиво] так и называй, не "
            "додумывай. За вызов распознаётся не больше 10 страниц: остальные запрошенные — pages: \"11-12\" — читай "
            "следующим вызовом, если они нужны.");
  ASSERT_EQ(gateway.requests.size(), 10u);
  EXPECT_LE(threads.size(), 3u);
  // Requests arrive in whatever order the threads run, so their ids are compared as a set; the
  // pages and images of the reply are in page order.
  std::set<std::string> ids;
  for (const auto& r : gateway.requests) {
    ids.insert(r.call_id);
    EXPECT_EQ(r.question, "Перепиши весь текст этой страницы скана.");
    EXPECT_EQ(r.mode, "text");
    EXPECT_EQ(r.max_tokens, 8192u);
    EXPECT_EQ(r.detail, "high");
    EXPECT_EQ(r.image_mime, "image/jpeg");
    // The A4 page at 200 dots per inch, well above the 72 of the scan's own pictures.
    EXPECT_GT(r.image_width, 1000u);
    // A4 is 595 by 842 points, about 1653 by 2339 pixels at 200 dots per inch. The tolerance
    // leaves room for rounding to whole pixels.
    EXPECT_NEAR(static_cast<double>(r.image_height) / r.image_width, 842.0 / 595.0, 0.01);
  }
  EXPECT_EQ(ids.size(), 10u);
  EXPECT_TRUE(ids.contains("c-p1"));
  EXPECT_TRUE(ids.contains("c-p10"));
  // Every picture sent is kept, in page order, and is the page (dark text on white).
  ASSERT_EQ(outcome->images.size(), 10u);
  EXPECT_NE(outcome->images[0].find("-pdf-p1-"), std::string::npos);
  EXPECT_NE(outcome->images[9].find("-pdf-p10-"), std::string::npos);
}

TEST_F(ReadPdfOcrTest, PagesWithATextLayerComeFromTheFile) {
  auto mixed = read(Json{{"path", at("mixed.pdf")}, {"pages", "2-4"}});
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  const Json& reply = mixed->value;
  EXPECT_EQ(reply["scanned"], false);
  // The pages of the reply follow the selection 2, 3, 4, so index 1 is page 3, the one read from
  // the file.
  EXPECT_EQ(reply["pages"][1]["ocr"], false);
  EXPECT_TRUE(reply["pages"][1]["text"].get<std::string>().starts_with("Invoice page 3")) << reply["pages"][1];
  EXPECT_TRUE(reply["note"].get<std::string>().starts_with("Страницы 2,4 без текстового слоя"));
  // One request each for pages 2 and 4.
  EXPECT_EQ(gateway.requests.size(), 2u);

  // Only text pages: no account, task or request needed, no artifacts.
  auto text = read_pdf_ocr(nullptr, Json{{"path", at("text.pdf")}, {"pages", "1-2"}, {"ocr", true}}, nullptr,
                           std::nullopt, std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->value["scanned"], false);
  EXPECT_EQ(text->value["note"], "У страниц вызова есть текстовый слой — распознавать было нечего.");
  EXPECT_TRUE(text->images.empty());
  EXPECT_EQ(gateway.requests.size(), 2u);
}

TEST_F(ReadPdfOcrTest, FailedPagesAreNamedAndAllFailedEndsTheCall) {
  // Replies are chosen by call id and not from the queue, because the order in which the pages
  // reach the gateway is not fixed.
  gateway.reply_for = [](const VisionRequest& r) -> RecordingGateway::Answer {
    if (r.call_id == "c-p2") return std::unexpected(fail("bad", "Плохой запрос", 400));
    if (r.call_id == "c-p3") return Json{{"answer", "начало"}, {"truncated", true}};
    return Json{{"answer", "ok"}};
  };
  auto some = read(Json{{"path", at("scan.pdf")}, {"pages", "1-3"}});
  ASSERT_TRUE(some.has_value()) << some.error();
  const Json& failed = some->value["pages"][1];
  // A failed page keeps its place in the list with empty text and its own error, so one bad page
  // does not cost the others.
  EXPECT_EQ(failed, (Json{{"number", 2}, {"characters", 0}, {"text", ""}, {"ocr", true}, {"error", "Плохой запрос"}}));
  EXPECT_EQ(some->value["pages"][2]["truncated"], true);
  const std::string note = some->value["note"];
  // The note groups the pages by outcome. Page 3 is in two groups: it counts as recognised and is
  // also named as cut short, while page 2 is only in the failed one.
  EXPECT_NE(note.find("Страницы 1,3 без текстового слоя"), std::string::npos) << note;
  EXPECT_NE(note.find("Расшифровка страниц 3 оборвалась по лимиту длины"), std::string::npos) << note;
  EXPECT_NE(
      note.find(
          "Страницы 2 не распознаны (error у страницы) — повтори их вызовом read_pdf с ocr: true и pages: \"2\"."),
      std::string::npos)
      << note;

  RecordingGateway broken;
  broken.reply_for = [](const VisionRequest&) -> RecordingGateway::Answer {
    return std::unexpected(fail("bad", "Нет", 400));
  };
  // When no page succeeds the call itself fails. Both pages fail here, and the message names the
  // first in page order, whichever thread finished first.
  EXPECT_EQ(read(Json{{"path", at("scan.pdf")}, {"pages", "2,5"}}, &broken).error(), "Страница 2 не распознана: Нет");
}

TEST_F(ReadPdfOcrTest, RefusalsBeforeAnyRequest) {
  // The text pages above were read with no gateway at all; a null gateway is refused here because
  // these pages need recognition.
  EXPECT_EQ(read_pdf_ocr(nullptr, Json{{"path", at("scan.pdf")}}, nullptr, std::string("t"), std::nullopt).error(),
            kNeedAccount);
  // A task id of spaces counts as missing.
  EXPECT_EQ(read(Json{{"path", at("scan.pdf")}}, nullptr, "  ").error(), kNeedTask);
  // A folder exists but is not a file, and gets the same message as a missing path.
  EXPECT_EQ(read(Json{{"path", folder_->string()}}).error(), "Файл не найден: " + folder_->string());
  // Page numbers start at 1.
  EXPECT_EQ(read(Json{{"path", at("scan.pdf")}, {"pages", "0"}}).error().empty(), false);
  // Checked before the last call, which is a valid one and does send requests.
  EXPECT_TRUE(gateway.requests.empty());
  // A page list given as a number counts as absent: every page is selected.
  auto all = read(Json{{"path", at("mixed.pdf")}, {"pages", 3}});
  ASSERT_TRUE(all.has_value()) << all.error();
  // Had the number been read as page 3, this would be 1.
  EXPECT_EQ(all->value["pages_requested"], 4);
}

TEST_F(ReadPdfOcrTest, AStopDuringRecognitionEndsTheCallAndKeepsThePictures) {
  CancelState registry;
  auto token = cancel_register(registry, "ocr");
  // The stop comes from inside a request, when other workers may already be about to send theirs.
  // That is why up to three requests are allowed below instead of exactly one.
  gateway.on_request = [&](const VisionRequest&) { cancel_call(registry, "ocr"); };
  auto stopped = read(Json{{"path", at("scan.pdf")}, {"pages", "1-6"}}, nullptr, "t-1", &token);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), kOcrStopped);
  EXPECT_LE(gateway.requests.size(), 3u);
  // Pictures are kept for all six selected pages although at most three were sent, so a stop does
  // not lose the rendered ones. TempDataHome points XDG_DATA_HOME at its own folder, so nothing
  // else is counted.
  std::size_t saved = 0;
  for (const auto& entry : fs::directory_iterator(home.root / "data/nivora/app/data/screenshots"))
    saved += entry.is_regular_file();
  EXPECT_EQ(saved, 6u);
}

}  // namespace
}  // namespace nivora::tools::vision::testing
