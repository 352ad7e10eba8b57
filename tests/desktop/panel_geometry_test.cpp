// The placement rules of the panel and its menu.
#include <gtest/gtest.h>

#include "src/desktop/panel_geometry.hpp"

namespace nivora::desktop {
namespace {

PanelGeometry on_monitor(Rect monitor, Rect frame, std::string key = "screen:1920x1080") {
  return PanelGeometry{std::move(key), monitor, 1.0, frame};
}

TEST(PanelGeometry, LogicalToPhysicalRoundsHalvesAwayAndSaturates) {
  EXPECT_EQ(physical_position(100.4, 1.5), 151);
  EXPECT_EQ(physical_position(50.5, 1.5), 76);
  EXPECT_EQ(physical_size(300, 1.5), 450u);
  EXPECT_EQ(physical_size(96, 1.5), 144u);
  EXPECT_EQ(physical_position(-0.5, 1.0), -1);
  EXPECT_EQ(physical_position(1e12, 1.0), 2147483647);
  EXPECT_EQ(physical_position(std::nan(""), 1.0), 0);
  EXPECT_EQ(physical_size(-4, 1.0), 0u);
}

TEST(PanelGeometry, MonitorKeys) {
  EXPECT_EQ(monitor_key("DP-1", 2560, 1440), "DP-1:2560x1440");
  EXPECT_EQ(monitor_key("", 1920, 1080), "unnamed:1920x1080");
}

TEST(PanelGeometry, HomePlaceDefaultSavedAndClamped) {
  const auto g = on_monitor({0, 0, 1920, 1080}, {0, 0, 300, 96});
  EXPECT_EQ(panel_home_position(g, PanelPrefs{}, 300, 96), (Point{1608, 920}));
  PanelPrefs saved;
  saved.positions["screen:1920x1080"] = NormalizedPosition{0.95, 0.5};
  EXPECT_EQ(panel_home_position(g, saved, 300, 96), (Point{1608, 540}));
  saved.positions.clear();
  saved.positions["other:1x1"] = NormalizedPosition{0, 0};
  EXPECT_EQ(panel_home_position(g, saved, 300, 96), (Point{1608, 920}));
  // A panel wider than the monitor less the margins sits at the left margin.
  EXPECT_EQ(panel_home_position(g, PanelPrefs{}, 1910, 96).x, 12);
}

TEST(PanelGeometry, SnapAfterADrag) {
  struct Case {
    Rect monitor;
    Rect frame;
    Point expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {32, 500, 300, 96}, {12, 500}},    // 20 from the left line: snaps left
      {{0, 0, 364, 1080}, {32, 500, 300, 96}, {12, 500}},     // 20 from both lines: the left wins
      {{0, 0, 384, 1080}, {42, 500, 300, 96}, {42, 500}},     // 30 from each: stays
      {{0, 0, 1920, 1080}, {900, 960, 300, 96}, {900, 972}},  // near the bottom: 12 above the edge, not 64
      {{0, 0, 1920, 1080}, {-50, 22, 300, 96}, {12, 12}},     // clamped first, then snapped
  };
  for (const auto& c : cases) EXPECT_EQ(snap_panel_position(on_monitor(c.monitor, c.frame)), c.expected);
}

TEST(PanelGeometry, NormalizedPositionIsClamped) {
  const auto g = on_monitor({100, 0, 1000, 500}, {0, 0, 300, 96});
  EXPECT_EQ(to_normalized_position(g, {50, 250}), (NormalizedPosition{0, 0.5}));
  EXPECT_EQ(to_normalized_position(g, {600, 900}), (NormalizedPosition{0.5, 1}));
}

TEST(PanelGeometry, AnchoredResizeKeepsTheEdgesUntilCleared) {
  PanelAnchor anchor;
  // Lower right quarter: grows to the upper left.
  auto g = on_monitor({0, 0, 1920, 1080}, {1608, 920, 300, 96});
  EXPECT_EQ(anchor.resize_position(g, 420, 200), (Point{1488, 816}));
  // The same edges stay even after the frame moved to the other half.
  g.frame = Rect{100, 100, 420, 200};
  EXPECT_EQ(anchor.resize_position(g, 300, 96), (Point{220, 204}));
  anchor.clear();
  EXPECT_EQ(anchor.resize_position(g, 300, 96), (Point{100, 100}));
}

TEST(PanelGeometry, PopoverSideByTheCentres) {
  EXPECT_EQ(popover_side(on_monitor({0, 0, 1000, 1000}, {350, 452, 300, 96})).above, false);  // centre on centre
  EXPECT_EQ(popover_side(on_monitor({0, 0, 1000, 1000}, {350, 452, 300, 96})).pin_right, false);
  EXPECT_EQ(popover_side(on_monitor({0, 0, 1000, 1000}, {351, 453, 300, 96})).above, true);
  EXPECT_EQ(popover_side(on_monitor({0, 0, 1000, 1000}, {351, 453, 300, 96})).pin_right, true);
}

TEST(PanelGeometry, MenuFrameWorkedExamples) {
  const Rect area{0, 0, 1920, 1040};
  EXPECT_EQ(panel_body({1608, 880, 300, 96}), (Rect{1624, 890, 268, 60}));
  EXPECT_EQ(menu_window_frame(panel_body({1608, 880, 300, 96}), area, true, true, 280, 300),
            (Rect{1628, 590, 280, 300}));
  EXPECT_EQ(menu_window_frame(panel_body({12, 12, 300, 96}), area, false, false, 280, 300), (Rect{12, 82, 280, 300}));
  // Taller than the area: the box sits 12 below the top.
  EXPECT_EQ(menu_window_frame(panel_body({12, 12, 300, 96}), area, false, false, 280, 2000).y, 12 - 8);
}

}  // namespace
}  // namespace nivora::desktop
