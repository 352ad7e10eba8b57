// look_at_image: argument checks before the file, file checks, the picture as it reaches the gateway
// (upright, flattened, cut, enlarged, within the budget) and the reply.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "tests/vision/image_fixtures.hpp"
#include "tests/vision/recording_gateway.hpp"
#include "tools/vision/decode.hpp"
#include "tools/vision/look_at_image.hpp"

namespace nivora::tools::vision::testing {
namespace {

namespace fs = std::filesystem;

// Shared tail of the region errors. Some tests compare the full message with EXPECT_EQ, so this
// text has to match the tool's wording byte for byte, dashes and quotes included.
constexpr std::string_view kRegionHelp =
    "region — фрагмент в долях от 0 до 1 от изображения (уже повёрнутого rotate): {\"x\": 0, \"y\": 0.5, \"width\": "
    "1, \"height\": 0.5} — нижняя половина";

// Googletest builds a new fixture for each test, so files, recorded requests and queued replies
// don't carry over. A test writes its input with put, runs the tool with look, then checks the
// outcome and what the gateway recorded.
class LookAtImageTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // path is handed to the tool. A second call with the same name overwrites the file.
  std::string put(const std::string& name, const std::string& bytes) {
    const fs::path path = home.root / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // The question, task id and call id are fixed here, and TheReplyAndItsNote expects exactly these
  // strings in the request. Passing a smaller budget forces the shrinking path without a huge
  // picture.
  std::expected<ValueWithImages, std::string> look(Json args, std::size_t budget = kVisionByteBudget) {
    return look_at_image(gateway, args, "Что на картинке?", nullptr, "task-1", "call-1", budget);
  }
  // The picture the gateway received.
  Image received(std::size_t i = 0) {
    // at() throws when request i was never made, so a missing call fails the test instead of
    // reading past the end.
    const VisionRequest& r = gateway.requests.at(i);
    std::string bytes;
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : r.image_base64) {
      // Padding ends the data. The 2 or 4 bits still waiting at that point are filler and are
      // dropped, because a byte is written only once 8 bits are there.
      if (c == '=') break;
      // Each character adds 6 bits at the low end. For "TW" the values are 19 and 22: bits becomes
      // 19·64 + 22 = 1238 with count 12, count drops to 4, and 1238 >> 4 = 77 is the byte 'M'.
      // Bits already used are not cleared; the 0xFF mask below hides them until they shift out of
      // the 32-bit word.
      bits = (bits << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
      count += 6;
      if (count >= 8) {
        count -= 8;
        bytes += static_cast<char>((bits >> count) & 0xFF);
      }
    }
    // Decoding with the tool's own decoder lets tests look at pixels whether PNG or JPEG was sent.
    // value() throws if the bytes are no picture, which also fails the test.
    return decode_image(bytes).value().image;
  }

  // Input files go directly under its root, and the tool's copies of sent pictures land deeper in
  // the same tree, under data/nivora/app/data/screenshots.
  TempDataHome home;
  // Keeps the requests it receives. Replies or errors pushed to queue are returned by later calls;
  // with nothing queued a call succeeds and names the model "fake-vision".
  RecordingGateway gateway;
};

// Most cases pair a bad argument with a path that doesn't exist. Getting the argument's message
// rather than "file not found" proves the order of the checks; the last two cases have good
// arguments and reach the file checks.
TEST_F(LookAtImageTest, ArgumentsAreCheckedBeforeTheFile) {
  const std::string missing = (home.root / "missing.png").string();
  const struct {
    Json args;
    std::string want;
  } cases[] = {
      {Json{{"path", 5}}, "Нужен строковый аргумент path"},
      {Json{{"path", missing}, {"mode", 1}},
       "mode — строка (answer — ответ на вопрос, text — дословная расшифровка всего текста изображения), пришло 1"},
      {Json{{"path", missing}, {"mode", "Text"}},
       "mode «Text» неизвестен: answer — ответ на вопрос, text — дословная расшифровка всего текста изображения"},
      {Json{{"path", missing}, {"rotate", 45}},
       "rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло 45"},
      {Json{{"path", missing}, {"rotate", 90.5}},
       "rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло 90.5"},
      {Json{{"path", missing}, {"rotate", "90"}},
       "rotate — поворот по часовой стрелке: 0, 90, 180 или 270 градусов, пришло \"90\""},
      {Json{{"path", missing}, {"region", {{"x", 0.2}, {"y", 0.2}, {"width", 0}}}},
       "region не разобран: " + std::string(kRegionHelp)},
      {Json{{"path", missing}, {"region", "top"}}, "region не разобран: " + std::string(kRegionHelp)},
      {Json{{"path", missing}, {"region", {{"x", 100}, {"y", 0}, {"width", 200}, {"height", 50}}}},
       "region задаётся долями изображения, а не пикселями: " + std::string(kRegionHelp)},
      {Json{{"path", missing}, {"region", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 1}}}},
       "У region нулевая ширина или высота: " + std::string(kRegionHelp)},
      {Json{{"path", missing}}, "Файл не найден: " + missing + " (No such file or directory (os error 2))"},
      {Json{{"path", home.root.string()}}, "Это не файл: " + home.root.string()},
  };
  for (const auto& c : cases) {
    auto outcome = look(c.args);
    ASSERT_FALSE(outcome.has_value()) << c.args.dump();
    // Only the beginning is compared, so a message may go on after the expected text.
    EXPECT_TRUE(outcome.error().starts_with(c.want)) << outcome.error();
  }
  EXPECT_TRUE(gateway.requests.empty());
}

// Covers how arguments are normalised: spaces around the mode are trimmed, an empty mode means
// answer, and turns are taken modulo 360, so -90 becomes 270 and 450 becomes 90. A float is
// accepted when it is whole, as 90.0 is.
TEST_F(LookAtImageTest, TheModesRotationsAndTheirOptions) {
  // The sides differ so that the width alone shows whether a quarter turn took place.
  const std::string path = put("q.png", encode_png(quadrants(40, 30)).value());
  const struct {
    Json extra;
    bool text;
    int turn;
  } cases[] = {
      {Json::object(), false, 0},
      {Json{{"mode", " text "}}, true, 0},
      {Json{{"mode", ""}, {"rotate", -90}}, false, 270},
      {Json{{"rotate", 450}}, false, 90},
      {Json{{"rotate", 360}}, false, 0},
      {Json{{"rotate", 90.0}}, false, 90},
  };
  for (const auto& c : cases) {
    Json args = c.extra;
    args["path"] = path;
    auto outcome = look(args);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const VisionRequest& sent = gateway.requests.back();
    EXPECT_EQ(sent.mode, c.text ? "text" : "answer");
    EXPECT_EQ(sent.max_tokens, c.text ? 8192u : 4096u);
    EXPECT_EQ(sent.detail, "high");
    // The reply mentions rotate only when the picture was really turned: 360 comes down to 0 and
    // leaves the key out.
    EXPECT_EQ(outcome->value["image"].contains("rotate"), c.turn != 0) << args.dump();
    if (c.turn != 0) {
      EXPECT_EQ(outcome->value["image"]["rotate"], c.turn);
    }
    const bool sideways = c.turn == 90 || c.turn == 270;
    EXPECT_EQ(sent.image_width, sideways ? 30u : 40u);
  }
}

// Follows one photo through the whole chain. Orientation comes first, making 6000×4000 into
// 4000×6000; the pixel ceiling then scales both sides by 0.7245, giving 2898×4347.
TEST_F(LookAtImageTest, ASidewaysPhotoArrivesUprightUnderTheCeilingAndTheBudget) {
  // A camera's 6000×4000 photo, stored sideways with orientation 6 (turn clockwise to view).
  const std::string path = put("photo.jpg", jpeg_with_orientation(quadrants(6000, 4000), 6, 85));
  auto outcome = look(Json{{"path", path}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const Json& image = outcome->value["image"];
  // The original size is reported as the viewer sees it, after the orientation tag is applied, not
  // as stored in the file.
  EXPECT_EQ(image["original_width"], 4000);
  EXPECT_EQ(image["original_height"], 6000);
  EXPECT_EQ(image["mime"], "image/jpeg");
  EXPECT_EQ(image["sent_width"], 2898);
  EXPECT_EQ(image["sent_height"], 4347);
  EXPECT_LE(image["sent_bytes"].get<std::size_t>(), kVisionByteBudget);
  const Image sent = received();
  ASSERT_EQ(sent.width, 2898u);
  // Turned clockwise, the stored bottom-left (blue) is now the top left, the stored top-left (red) the top right.
  EXPECT_GT(pixel_at(sent, 100, 100)[2], 200);
  EXPECT_LT(pixel_at(sent, 100, 100)[0], 50);
  // 2798 is 100 pixels in from the right edge of the 2898-pixel width.
  EXPECT_GT(pixel_at(sent, 2798, 100)[0], 200);
  EXPECT_LT(pixel_at(sent, 2798, 100)[2], 50);
  // The copy on disk is exactly what was sent, and it is the one artifact.
  ASSERT_EQ(outcome->images.size(), 1u);
  EXPECT_EQ(outcome->images[0], image["sent_copy"].get<std::string>());
  EXPECT_TRUE(outcome->images[0].ends_with(".jpg"));
  EXPECT_EQ(fs::file_size(outcome->images[0]), image["sent_bytes"].get<std::size_t>());
  EXPECT_EQ(outcome->value["source"], path);
  EXPECT_EQ(outcome->value["model"], "fake-vision");
}

TEST_F(LookAtImageTest, TransparencyGoesOnWhiteAndStaysPngWhenItFits) {
  const std::string logo =
      put("logo.png", encode_png(painted(50, 40, 4, [](std::uint32_t x, std::uint32_t, std::uint8_t* p) {
                        // The transparent right half carries the same blue as the left. If alpha
                        // were dropped instead of blended, the red value at x = 40 would be 0, not
                        // the 255 of white.
                        p[0] = 0, p[1] = 0, p[2] = 200, p[3] = x < 25 ? 255 : 0;
                      })).value());
  auto outcome = look(Json{{"path", logo}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(gateway.requests[0].image_mime, "image/png");
  const Image sent = received();
  EXPECT_EQ(sent.channels, 3);
  EXPECT_EQ(pixel_at(sent, 40, 20)[0], 255);
  // PNG is lossless, so the opaque blue must come back exactly.
  EXPECT_EQ(pixel_at(sent, 5, 20)[2], 200);
  EXPECT_TRUE(outcome->images[0].ends_with(".png"));
}

// The expected mime is that of the picture sent, not of the file: here the WebP goes out as JPEG,
// while BMP and GIF go out as PNG. The JPEG named .png shows that content decides, not the
// extension. The 1×30000 strip must keep its full length.
TEST_F(LookAtImageTest, WebpStripsAndFilesThatLieAboutTheirType) {
  const struct {
    const char* name;
    std::string bytes;
    const char* mime;
    std::uint32_t width, height;
  } cases[] = {
      {"a.webp", webp_of(quadrants(120, 80)), "image/jpeg", 120, 80},
      {"strip.png",
       encode_png(
           painted(1, 30000, 3, [](std::uint32_t, std::uint32_t y, std::uint8_t* p) { p[0] = p[1] = p[2] = y % 256; }))
           .value(),
       "image/png", 1, 30000},
      {"jpeg-named.png", encode_jpeg(quadrants(64, 48), 90).value(), "image/jpeg", 64, 48},
      {"a.bmp", bmp_of(quadrants(30, 20)), "image/png", 30, 20},
      {"a.gif",
       gif_of(
           30, 20, [](int x, int) { return x < 10; }, true),
       "image/png", 30, 20},
  };
  for (const auto& c : cases) {
    // Adds the file name to failures inside the loop, since the assertions themselves don't say
    // which case is running.
    SCOPED_TRACE(c.name);
    auto outcome = look(Json{{"path", put(c.name, c.bytes)}});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->value["image"]["mime"], c.mime);
    EXPECT_EQ(outcome->value["image"]["sent_width"], c.width);
    EXPECT_EQ(outcome->value["image"]["sent_height"], c.height);
  }
}

TEST_F(LookAtImageTest, FilesThatCannotBeReadAsPictures) {
  const std::string prefix = " не читается как изображение (png, jpg, webp, bmp, gif): ";
  // The header claims 10,000,000,000 pixels, about 40 GB as RGBA, while the file is tiny. The
  // refusal has to come from the claimed size, before memory for the pixels is requested.
  const std::string huge = put("huge.png", png_claiming(100000, 100000));
  auto refused = look(Json{{"path", huge}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "Файл " + huge + prefix + "картинка слишком большая, чтобы развернуть её в памяти — уменьши её или обрежь");

  // Noise compresses badly, so pixel data makes up nearly the whole file and a cut at two thirds
  // falls inside it, with the header intact.
  const std::string jpeg = encode_jpeg(noise(300, 200), 90).value();
  const std::string cut = put("cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3));
  auto truncated = look(Json{{"path", cut}});
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error(),
            "Файл " + cut + prefix + "файл обрывается раньше конца картинки — он недокачан или повреждён");

  // The .jpg name doesn't help: the format is recognised from the bytes.
  const std::string text = put("notes.jpg", "plain text");
  EXPECT_EQ(look(Json{{"path", text}}).error(), "Файл " + text + prefix + "формат файла не распознан");
  EXPECT_TRUE(gateway.requests.empty());
}

TEST_F(LookAtImageTest, FortyMebibytesAreReadOneByteMoreIsRefusedUnread) {
  const std::string big = (home.root / "big.png").string();
  { std::ofstream(big, std::ios::binary) << "x"; }
  // Growing the file by resizing avoids writing 40 MB by hand; the added part reads as zeros. The
  // stream above sits in its own block so that it is closed before this.
  fs::resize_file(big, kImageFileLimit + 1);
  EXPECT_EQ(look(Json{{"path", big}}).error(), "Файл " + big + " слишком большой для изображения (40 МБ)");
  // At exactly the limit the size check lets the file through, and the decoder rejects it instead.
  // The different message shows which check answered.
  fs::resize_file(big, kImageFileLimit);
  EXPECT_NE(look(Json{{"path", big}}).error().find("не читается как изображение"), std::string::npos);
}

// Region fractions apply to the picture after rotate, and the cut piece is then enlarged. The
// later cases cover a region outside the picture, one that is too small, and a tiny picture taken
// whole.
TEST_F(LookAtImageTest, ARegionIsCutFromTheTurnedPictureAndEnlarged) {
  const std::string path = put("q.png", encode_png(quadrants(800, 600)).value());
  // The lower half: 800×300, enlarged by 1600/800 = 2.
  auto lower = look(Json{{"path", path}, {"region", {{"x", 0}, {"y", 0.5}, {"width", 1}, {"height", 0.5}}}});
  ASSERT_TRUE(lower.has_value()) << lower.error();
  EXPECT_EQ(lower->value["image"]["region"], (Json{{"x", 0.0}, {"y", 0.5}, {"width", 1.0}, {"height", 0.5}}));
  EXPECT_EQ(lower->value["image"]["sent_width"], 1600);
  EXPECT_EQ(lower->value["image"]["sent_height"], 600);
  const Image half = received(0);
  EXPECT_GT(pixel_at(half, 10, 10)[2], 200);  // blue, the lower left
  // A 400×300 quarter is tripled; after a quarter turn the region is measured on the turned picture.
  auto corner =
      look(Json{{"path", path}, {"rotate", 90}, {"region", {{"x", 0}, {"y", 0}, {"width", 0.5}, {"height", 0.375}}}});
  ASSERT_TRUE(corner.has_value()) << corner.error();
  // The turned picture is 600×800, so the region is 0.5·600 = 300 by 0.375·800 = 300 pixels.
  // Reaching 1600 would take a factor of about 5.3, but the enlargement here stops at 3, giving
  // 900×900.
  EXPECT_EQ(corner->value["image"]["sent_width"], 900);
  EXPECT_EQ(corner->value["image"]["sent_height"], 900);
  EXPECT_GT(pixel_at(received(1), 10, 10)[2], 200);  // the blue corner came to the top left

  const std::string size = "800×600";
  // x = 1.2 still counts as a fraction, so the complaint is about lying outside the picture; x =
  // 100 in the argument test gets the message about pixels instead.
  EXPECT_EQ(look(Json{{"path", path}, {"region", {{"x", 1.2}, {"y", 0}, {"width", 0.3}, {"height", 1}}}}).error(),
            "region лежит вне изображения " + size + ": " + std::string(kRegionHelp));
  const std::string square = put("square.png", encode_png(quadrants(1000, 1000)).value());
  // 0.01 of 1000 is a width of 10 pixels. One narrow side is enough for a refusal, even at full
  // height.
  EXPECT_EQ(look(Json{{"path", square}, {"region", {{"x", 0}, {"y", 0}, {"width", 0.01}, {"height", 1}}}}).error(),
            "region слишком мал: 10×1000 px из 1000×1000 — возьми фрагмент крупнее; " + std::string(kRegionHelp));
  const std::string tiny = put("tiny.png", encode_png(quadrants(12, 12)).value());
  // A region covering the whole picture is accepted even at 12×12.
  EXPECT_TRUE(look(Json{{"path", tiny}, {"region", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}}).has_value());
}

TEST_F(LookAtImageTest, TheCopyStaysWhenTheCallFailsAndTheBudgetSeamShrinks) {
  // The first look uses up this error, so the second one below gets the default successful reply.
  gateway.queue.push_back(std::unexpected(fail("bad", "Плохой запрос", 400)));
  const std::string path = put("n.png", encode_png(noise(1000, 1000)).value());
  EXPECT_EQ(look(Json{{"path", path}}).error(), "Плохой запрос");
  // Counted before the second look, which would store a copy of its own. One file shows that the
  // copy is saved even though the gateway call failed.
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(home.root / "data/nivora/app/data/screenshots"))
    copies += entry.is_regular_file();
  EXPECT_EQ(copies, 1u);
  // With a small budget the noise goes as JPEG, shrunk until it fits.
  auto shrunk = look(Json{{"path", path}}, 150'000);
  ASSERT_TRUE(shrunk.has_value()) << shrunk.error();
  EXPECT_EQ(shrunk->value["image"]["mime"], "image/jpeg");
  EXPECT_LE(shrunk->value["image"]["sent_bytes"].get<std::size_t>(), 150'000u);
  // A width below 1000 shows that the picture itself was scaled down, not just compressed harder,
  // and 256 is the least width accepted here.
  EXPECT_LT(shrunk->value["image"]["sent_width"].get<int>(), 1000);
  EXPECT_GE(shrunk->value["image"]["sent_width"].get<int>(), 256);
}

TEST_F(LookAtImageTest, TheReplyAndItsNote) {
  // This reply has no model, so the result must carry null there, and the finish_reason "length"
  // must turn into truncated = true.
  gateway.queue.push_back(Json{{"answer", "Итого 4 250 ₽"}, {"finish_reason", "length"}});
  auto outcome = look(Json{{"path", put("r.png", encode_png(quadrants(20, 20)).value())}, {"mode", "text"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->value["answer"], "Итого 4 250 ₽");
  EXPECT_EQ(outcome->value["truncated"], true);
  EXPECT_EQ(outcome->value["model"], nullptr);
  // Built with the tool's own helper, so a change in the note's wording doesn't break this test;
  // it checks which note is chosen.
  EXPECT_EQ(outcome->value["note"], vision_answer_note(true, true));
  EXPECT_EQ(gateway.requests[0].question, "Что на картинке?");
  EXPECT_EQ(gateway.requests[0].task_id, "task-1");
  EXPECT_EQ(gateway.requests[0].call_id, "call-1");
}

}  // namespace
}  // namespace nivora::tools::vision::testing
