// The coordinate model, the displays and the captures of rectangles, display areas and windows.
#include <cmath>
#include <limits>

#include "src/computer/geometry.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using testing::ComputerTest;
using testing::make_window;

// The scale is the setting divided by 96, so 144 gives 1.5 and 120 gives 1.25. A missing, zero or
// negative setting counts as 1.0, which keeps later divisions by the scale away from zero and from
// mirrored coordinates.
TEST(Scale, ComesFromTheDpiSetting) {
  const struct {
    std::optional<double> dpi;
    double scale;
  } cases[] = {{std::nullopt, 1.0}, {96.0, 1.0}, {144.0, 1.5}, {120.0, 1.25}, {0.0, 1.0}, {-96.0, 1.0}};
  // A missing setting shows up as -1 in the failure message.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(scale_from_dpi(c.dpi), c.scale) << c.dpi.value_or(-1);
}

// The product is rounded, not cut: 100.5 × 1.5 = 150.75 becomes 151. Halves go away from zero on
// both sides, so 0.5 gives 1 and -0.5 gives -1. Results beyond the 32-bit range stop at its limits
// and NaN becomes 0, because converting such a double to an integer directly is undefined in C++.
TEST(Scale, PointsBecomePixelsRoundedHalfAwayFromZeroAndSaturated) {
  const struct {
    double points;
    double scale;
    std::int32_t pixels;
  } cases[] = {
      {100.5, 1.5, 151},
      {-10, 1.5, -15},
      {0.5, 1.0, 1},
      {-0.5, 1.0, -1},
      {1e20, 1.0, std::numeric_limits<std::int32_t>::max()},
      {-1e20, 1.0, std::numeric_limits<std::int32_t>::min()},
      {std::nan(""), 1.0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_pixels(c.points, c.scale), c.pixels) << c.points;
}

// Bounds are divided by the scale (2880 / 1.5 = 1920, 1620 / 1.5 = 1080) while the pixel sizes
// stay as the monitor reports them. The whole object is compared, so an added, renamed or dropped
// key fails here too.
TEST(Displays, AScaledDisplayIsListedInPoints) {
  const platform::Monitor monitor{0, 0, 2880, 1620, true};
  auto displays = displays_from_monitors(std::span(&monitor, 1), 1.5);
  ASSERT_EQ(displays.size(), 1u);
  const Json json = display_info_json(displays[0]);
  EXPECT_EQ(json, (Json{{"index", 0},
                        {"id", 0},
                        {"is_main", true},
                        {"bounds", {{"x", 0.0}, {"y", 0.0}, {"width", 1920.0}, {"height", 1080.0}}},
                        {"pixel_width", 2880},
                        {"pixel_height", 1620},
                        {"backing_scale", 1.5}}));
}

// The primary stands second in the input and must move to the front, because a display is
// addressed by its position in this list. The other two stay in input order, and the index of the
// last one agrees with its position.
TEST(Displays, ThePrimaryComesFirstAndTheOthersKeepTheirOrder) {
  const std::vector<platform::Monitor> monitors{
      {-1920, 0, 1920, 1080, false}, {0, 0, 2560, 1440, true}, {2560, 0, 1280, 1024, false}};
  auto displays = displays_from_monitors(monitors, 1.0);
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_TRUE(displays[0].is_main);
  EXPECT_EQ(displays[0].bounds.width, 2560);
  EXPECT_EQ(displays[1].bounds.left, -1920);
  EXPECT_EQ(displays[2].bounds.left, 2560);
  EXPECT_EQ(displays[2].index, 2u);
}

// Coordinates may be fractional, so 1919.5 still lies on the first display. With half-open bounds,
// a point on the shared edge has exactly one owner. An empty list has no main display to fall back
// on and is the one case here that gives an error.
TEST(Displays, APointBelongsToTheDisplayWhoseHalfOpenBoundsHoldIt) {
  const std::vector<platform::Monitor> monitors{{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}};
  const auto displays = displays_from_monitors(monitors, 1.0);
  EXPECT_EQ(display_for_point(displays, 1919.5, 10)->index, 0u);
  EXPECT_EQ(display_for_point(displays, 1920, 10)->index, 1u);    // the right edge starts the next display
  EXPECT_EQ(display_for_point(displays, 1000, 2000)->index, 0u);  // outside every display: the main one
  EXPECT_EQ(display_for_point({}, 0, 0).error(), "Дисплеи не найдены");
}

// The error has the same text as a point lookup in an empty list, so callers see one message for
// both.
TEST(Displays, NoMonitorIsAnError) {
  platform::FakeScreen screen;
  screen.set_monitors({});
  Services services;
  services.screen = &screen;
  EXPECT_EQ(enum_displays(services).error(), "Дисплеи не найдены");
}

class CaptureTest : public ComputerTest {};

// A region counts from the top left corner of its own display, while the capture works in desktop
// coordinates: 1920 + 100 = 2020 across, 0 + 50 = 50 down.
TEST_F(CaptureTest, ARegionOfASecondDisplayIsCapturedAtItsDesktopPixels) {
  screen.set_monitors({{0, 0, 1920, 1080, true}, {1920, 0, 1920, 1080, false}});
  const auto displays = *enum_displays(services);
  auto area = capture_display_area(services, displays[1], Rect{100, 50, 300, 200});
  ASSERT_TRUE(area.has_value()) << area.error();
  EXPECT_EQ(area->origin_x, 2020);
  EXPECT_EQ(area->origin_y, 50);
  EXPECT_EQ(area->pixel_width, 300u);
  EXPECT_EQ(screen.captured().back(), (std::array<std::int32_t, 4>{2020, 50, 300, 200}));
}

// Without a region the whole display is taken. With one, position and size are each scaled and
// rounded: 10 × 1.5 = 15, 100.5 × 1.5 = 150.75, so 151, and 20 × 1.5 = 30. A region of zero width
// is refused.
TEST_F(CaptureTest, AScaledDisplayIsCapturedInPixelsAndMeasuredInPoints) {
  // 144 / 96 gives the scale 1.5. It is set before the displays are listed, since their bounds in
  // points depend on it.
  screen.set_dpi(144);
  screen.set_monitors({{0, 0, 2880, 1620, true}});
  const auto displays = *enum_displays(services);
  auto whole = capture_display_area(services, displays[0], std::nullopt);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->pixel_width, 2880u);
  EXPECT_DOUBLE_EQ(whole->size_width, 1920);
  auto part = capture_display_area(services, displays[0], Rect{10, 10, 100.5, 20});
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(screen.captured().back(), (std::array<std::int32_t, 4>{15, 15, 151, 30}));
  EXPECT_EQ(capture_display_area(services, displays[0], Rect{0, 0, 0, 10}).error(), "Пустая область захвата");
}

// The size is capped at the box around all monitors, not at the chosen display, so a huge request
// cannot ask for a huge pixel buffer. The origin is left alone: a region starting at -50 still
// starts there and is 3200 wide.
TEST_F(CaptureTest, ARegionIsNeverLargerThanTheScreen) {
  struct Case {
    std::vector<platform::Monitor> monitors;
    Rect region;
    std::array<std::int32_t, 4> captured;
  } cases[] = {
      {{{0, 0, 1920, 1080, true}}, Rect{0, 0, 12000, 12000}, {0, 0, 1920, 1080}},
      {{{0, 0, 1920, 1080, true}}, Rect{100, 50, 300, 200}, {100, 50, 300, 200}},
      // Two monitors side by side, the second one taller: the screen is 3200 × 1200.
      {{{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1200, false}}, Rect{-50, 0, 1e9, 1e9}, {-50, 0, 3200, 1200}},
  };
  for (const auto& c : cases) {
    // The displays are listed anew for each case, as the earlier list describes other monitors.
    screen.set_monitors(c.monitors);
    const auto displays = *enum_displays(services);
    auto area = capture_display_area(services, displays[0], c.region);
    ASSERT_TRUE(area.has_value()) << area.error();
    EXPECT_EQ(screen.captured().back(), c.captured);
    EXPECT_EQ(area->pixel_width, static_cast<std::uint32_t>(c.captured[2]));
    // Points and pixels are the same number here, so the height in points can be compared with the
    // captured pixels.
    EXPECT_DOUBLE_EQ(area->size_height, c.captured[3]);
  }
}

// Only the id is passed, and the frame is looked up at the moment of capture. A window that is
// listed but minimised and an id that is no longer listed give different errors, because only the
// second calls for a new list.
TEST_F(CaptureTest, AWindowIsCapturedByItsFrameFoundAgain) {
  windows.set_windows({make_window(7, "gedit", "Документ", {10, 20, 300, 200})});
  auto area = capture_window(services, 7);
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(screen.captured().back(), (std::array<std::int32_t, 4>{10, 20, 300, 200}));

  auto minimised = make_window(8, "gedit", "Свёрнутый");
  minimised.minimized = true;
  windows.set_windows({minimised});
  EXPECT_EQ(capture_window(services, 8).error(), "Окно свёрнуто или не имеет площади");
  EXPECT_EQ(capture_window(services, 9).error(), "Окно больше не существует. Вызови list_windows заново");
}

// Counts the steps aside of the excluded windows.
struct CountingExclusion final : platform::CaptureExclusion {
  // Both counters must end equal: a surplus here would mean windows left hidden.
  int before = 0;
  int after = 0;
  void before_capture() override { ++before; }
  void after_capture() override { ++after; }
};

// The second capture fails on purpose. The closing call has to run on that path as well, or the
// excluded windows would stay away after one error, hence 2 and 2 for one good and one failed
// capture.
TEST_F(CaptureTest, ExcludedWindowsStepAsideForEveryCaptureAndComeBackAfterAFailedOne) {
  CountingExclusion exclusion;
  services.exclusion = &exclusion;
  ASSERT_TRUE(capture_screen_rect(services, 0, 0, 10, 10).has_value());
  screen.fail_captures("Захват экрана не удался");
  EXPECT_EQ(capture_screen_rect(services, 0, 0, 10, 10).error(), "Захват экрана не удался");
  EXPECT_EQ(exclusion.before, 2);
  EXPECT_EQ(exclusion.after, 2);
}

}  // namespace
}  // namespace nivora::computer
