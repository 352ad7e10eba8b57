// Screenshot targets, the box filter, the PNG and the reply.
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src/computer/png.hpp"
#include "src/computer/screenshots.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using testing::ComputerTest;
using testing::make_window;

// The pixels are packed row after row, four bytes each, without the filter bytes that PNG puts
// before every row.
struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// PNG stores its integers with the highest byte first. The casts come before the shifts because a
// byte is promoted to signed int, and one of 0x80 or more shifted by 24 would reach the sign bit.
std::uint32_t read32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// An independent reader of 8-bit RGBA PNG files (all five row filters), with CRC checks.
Decoded decode_png(const std::vector<std::uint8_t>& file) {
  Decoded out;
  EXPECT_TRUE(file.size() > 8 && file[0] == 0x89 && file[1] == 'P');
  std::vector<std::uint8_t> idat;
  // The chunks start after the 8-byte signature. Each carries 12 bytes besides its data: length,
  // type and checksum, 4 bytes apiece.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = read32(&file[at]);
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::uint8_t* data = &file[at + 8];
    // The checksum covers the type and the data but not the length field, hence the start at the
    // type and the 4 extra bytes.
    EXPECT_EQ(read32(data + length), crc32(0L, &file[at + 4], length + 4)) << type;
    if (type == "IHDR") {
      out.width = read32(data);
      out.height = read32(data + 4);
      // Bit depth 8 and colour type 6 mean four bytes per pixel, which the stride and the filters
      // below rely on.
      EXPECT_EQ(data[8], 8);
      EXPECT_EQ(data[9], 6);
    } else if (type == "IDAT") {
      // The compressed stream may be split over several chunks at arbitrary places, so the parts
      // are joined before they are inflated.
      idat.insert(idat.end(), data, data + length);
    }
    at += 12 + length;
  }
  const std::size_t stride = static_cast<std::size_t>(out.width) * 4;
  // Each row is preceded by one filter byte. For a 7 × 5 image the stride is 28, so this holds 29
  // × 5 = 145 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * out.height);
  uLongf size = static_cast<uLongf>(raw.size());
  EXPECT_EQ(uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())), Z_OK);
  out.rgba.resize(stride * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* in = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &out.rgba[y * stride];
    // The first row has no row above it, and PNG counts the missing bytes as zero.
    const std::uint8_t* up = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // The neighbours are read from the rows already restored, not from the filtered input. Left
      // means the same channel of the previous pixel, 4 bytes back, so the bytes must be restored
      // from left to right.
      const int a = i >= 4 ? row[i - 4] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= 4) ? up[i - 4] : 0;
      // Stays 0 for filter type 0, where the byte is stored as it is.
      int predictor = 0;
      if (filter == 1) predictor = a;
      if (filter == 2) predictor = b;
      if (filter == 3) predictor = (a + b) / 2;
      // The Paeth filter picks the neighbour nearest to a + b - c, with ties settled in the order
      // a, b, c. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and
      // b is taken.
      if (filter == 4) {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      }
      // The sum wraps modulo 256, as the format requires: 250 + 10 gives 4.
      row[i] = static_cast<std::uint8_t>(in[i] + predictor);
    }
  }
  return out;
}

// Red rises by 7 per pixel up to 34 × 7 = 238, so no two pixels are equal and a shifted or swapped
// row cannot go unnoticed. Unequal sides reveal width and height being exchanged.
TEST(Png, EncodesWhatADecoderReadsBack) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < 7 * 5; ++i) rgba.insert(rgba.end(), {static_cast<std::uint8_t>(i * 7), 200, 3, 255});
  auto png = encode_png(rgba, 7, 5);
  ASSERT_TRUE(png.has_value());
  const auto decoded = decode_png(*png);
  EXPECT_EQ(decoded.width, 7u);
  EXPECT_EQ(decoded.height, 5u);
  EXPECT_EQ(decoded.rgba, rgba);
}

// The region is moved by the window's corner and then cut at its edges. {-20, -5, 60, 30} spans
// 480 to 540 and 295 to 325 on the desktop, which leaves 500 to 540 and 300 to 325, or 40 × 25.
// Nothing is left of a region starting at 300 in a window 200 wide, and a width of 0.5 is refused
// even inside it.
TEST(Regions, ARegionIsClippedToItsWindow) {
  const Rect window{500, 300, 200, 100};
  const struct {
    Rect region;
    std::optional<Rect> clipped;
  } cases[] = {
      {{10, 10, 50, 40}, Rect{510, 310, 50, 40}},  {{150, 0, 100, 100}, Rect{650, 300, 50, 100}},
      {{-20, -5, 60, 30}, Rect{500, 300, 40, 25}}, {{300, 0, 100, 100}, std::nullopt},
      {{10, 10, 0.5, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto clipped = region_within_window(window, c.region);
    if (!c.clipped) {
      EXPECT_FALSE(clipped.has_value());
      continue;
    }
    ASSERT_TRUE(clipped.has_value()) << clipped.error();
    EXPECT_DOUBLE_EQ(clipped->left, c.clipped->left);
    EXPECT_DOUBLE_EQ(clipped->top, c.clipped->top);
    EXPECT_DOUBLE_EQ(clipped->width, c.clipped->width);
    EXPECT_DOUBLE_EQ(clipped->height, c.clipped->height);
  }
  // The message prints whole numbers without a fraction and keeps the one in 100.5.
  EXPECT_EQ(region_within_window(window, {300, 0, 100, 100.5}).error(),
            "Область (300, 0) 100×100.5 лежит вне окна 200×100: вместе с window_id region считается от левого "
            "верхнего угла окна");
}

// The red values 0, 0, 0 and 255 average 63.75, which becomes 63. Rounding to the nearest would
// give 64.
TEST(Scaling, TheBoxFilterAveragesWithTheFractionDropped) {
  std::vector<std::uint8_t> rgba{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0, 255};
  const auto small = box_downscale(rgba, 2, 2, 1);
  EXPECT_EQ(small.width, 1u);
  EXPECT_EQ(small.height, 1u);
  EXPECT_EQ(small.rgba, (std::vector<std::uint8_t>{63, 0, 0, 255}));
}

// Builds an even grey capture without a screen. The height in points follows from the pixel
// proportions, so both axes have the same scale.
ScreenCapture capture_of(std::uint32_t width, std::uint32_t height, double points_width) {
  ScreenCapture capture;
  capture.area.pixel_width = width;
  capture.area.pixel_height = height;
  capture.area.size_width = points_width;
  capture.area.size_height = points_width * height / width;
  // The cast makes the product a size_t before it can overflow 32 bits.
  capture.area.pixels.assign(static_cast<std::size_t>(width) * height * 4, 128);
  capture.label = "display";
  return capture;
}

// By default the width is that of the area in points. A limit of 100 is raised to 200, and the
// height follows: 1620 × 200 / 2880 = 112.5, rounded to 113. A limit of 10000 stops at the 2880
// captured pixels.
TEST(Scaling, TheImageIsOnePixelPerPointByDefaultAndNeverEnlarged) {
  const auto capture = capture_of(2880, 1620, 1920);
  const struct {
    std::optional<double> max_width;
    std::uint32_t width;
    std::uint32_t height;
    double point_scale;
  } cases[] = {
      {std::nullopt, 1920, 1080, 1.0},
      {100, 200, 113, 9.6},
      {10000, 2880, 1620, 1920.0 / 2880},
  };
  for (const auto& c : cases) {
    auto shot = scale_screenshot(capture, c.max_width);
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(shot->width, c.width);
    EXPECT_EQ(shot->height, c.height);
    // This is the number of points per image pixel, 1920 / 200 = 9.6 in the second case, by which
    // a position in the image is turned back into points.
    EXPECT_DOUBLE_EQ(shot->point_scale, c.point_scale);
    const auto decoded = decode_png(shot->png);
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
  }
  // The lower limit of 200 yields to the rule against enlarging: a single pixel stays one pixel
  // wide.
  auto tiny = scale_screenshot(capture_of(1, 1, 1), 200.0);
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->width, 1u);
}

// The buffer must hold width × height × 4 bytes, here 4 × 4 × 4 = 64. The check keeps the filter
// from reading past the end of a short one.
TEST(Scaling, EmptyAndShortCapturesAreRefused) {
  EXPECT_EQ(scale_screenshot(capture_of(0, 0, 0), std::nullopt).error(), "Пустой снимок экрана");
  auto broken = capture_of(4, 4, 4);
  broken.area.pixels.resize(10);
  EXPECT_EQ(scale_screenshot(broken, std::nullopt).error(), "Снимок повреждён: 10 байт вместо 64");
}

class TargetTest : public ComputerTest {};

// The JSON type decides, not the value: 12.0 is a float and "12" a string, so neither counts as an
// id. Such ids are ignored without an error and the main display is captured.
TEST_F(TargetTest, AWindowIdThatIsNoNonNegativeIntegerMeansDisplayMode) {
  for (const Json& id : {Json(12.0), Json("12"), Json(-1)}) {
    auto capture = capture_screenshot_target(services, Json{{"window_id", id}});
    ASSERT_TRUE(capture.has_value()) << id;
    EXPECT_EQ(capture->label, "display");
    EXPECT_EQ(capture->context["is_main"], true);
  }
}

// An integer index that does not exist is an error of the not_found kind, while an index of the
// wrong type falls back to display 0. In a region both the mistyped width and the absent height
// are wrong, and the width is reported.
TEST_F(TargetTest, DisplaysAreChosenByIndex) {
  screen.set_monitors({{0, 0, 1920, 1080, true}, {1920, 0, 1920, 1080, false}});
  auto second = capture_screenshot_target(
      services, Json{{"display", 1}, {"region", {{"x", 100}, {"y", 50}, {"width", 300}, {"height", 200}}}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->label, "region");
  EXPECT_EQ(second->area.origin_x, 2020);
  EXPECT_EQ(capture_screenshot_target(services, Json{{"display", 5}}).error(), "Дисплея 5 нет. Вызови get_screen_size");
  EXPECT_EQ(capture_screenshot_target(services, Json{{"display", 5}}).error().kind(), base::FailureKind::not_found);
  EXPECT_EQ(capture_screenshot_target(services, Json{{"display", "1"}})->context["index"], 0);
  EXPECT_EQ(capture_screenshot_target(services, Json{{"region", {{"x", 1}, {"y", 2}, {"width", "3"}}}}).error(),
            "Нужен числовой аргумент width, пришло: строка");
}

// Touching an edge is not overlapping: a region at -100 with width 100 ends at 0 and shares no
// pixel with the screen, while one at -99 shares a single column. Partial overlap is enough to be
// accepted.
TEST_F(TargetTest, ARegionWhollyOffTheScreenIsRefusedAndOneOverlappingItIsTaken) {
  screen.set_monitors({{0, 0, 1280, 1024, true}});
  const struct {
    double x, y;
    bool taken;
  } cases[] = {{5000, 5000, false}, {1280, 0, false}, {-100, 0, false}, {0, 1024, false},
               {1279, 1023, true},  {-99, -99, true}, {1200, 500, true}};
  for (const auto& c : cases) {
    auto capture = capture_screenshot_target(
        services, Json{{"region", {{"x", c.x}, {"y", c.y}, {"width", 100}, {"height", 100}}}});
    EXPECT_EQ(capture.has_value(), c.taken) << c.x << "," << c.y;
    // The expectation above does not stop the test, so the error is read only if there is one.
    if (!c.taken && !capture) {
      EXPECT_EQ(capture.error(),
                "Область (" + plain_number(c.x) + ", " + plain_number(c.y) +
                    ") 100×100 лежит вне экрана: снимать нечего — размеры экрана даёт get_screen_size");
    }
  }
}

// The region spans 450 to 550 across and 90 to 140 down on the desktop. Cut at the window, which
// ends at 500 and starts at 100, it becomes 50 × 40 at (450, 100).
TEST_F(TargetTest, AWindowRegionIsCutAtTheWindowAndCarriesTheWindowRecord) {
  windows.set_windows({make_window(31, "gedit", "Отчёт", {100, 100, 400, 300})});
  auto capture = capture_screenshot_target(
      services, Json{{"window_id", 31}, {"region", {{"x", 350}, {"y", -10}, {"width", 100}, {"height", 50}}}});
  ASSERT_TRUE(capture.has_value()) << capture.error();
  EXPECT_EQ(capture->label, "region");
  EXPECT_EQ(screen.captured().back(), (std::array<std::int32_t, 4>{450, 100, 50, 40}));
  EXPECT_EQ(capture->context["window_id"], 31);
  // The context reports the rectangle after cutting, in desktop coordinates, so the reader of the
  // image knows which part was really taken.
  EXPECT_EQ(
      capture->context["region"],
      (Json{{"relative_to", "window"}, {"screen", {{"x", 450.0}, {"y", 100.0}, {"width", 50.0}, {"height", 40.0}}}}));
  EXPECT_EQ(capture_screenshot_target(services, Json{{"window_id", 99}}).error(),
            "Окно 99 не найдено. Вызови list_windows заново: id меняются");
}

}  // namespace
}  // namespace nivora::computer
