// The control overlay: geometry over all monitors, building and reusing the window, the agent cursor
// and stepping aside from captures.
#include "src/computer/overlay.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using Json = nlohmann::json;

// The window covers the box around both monitors in pixels: from -1920 to 2560 is 4480 wide, and
// the lower edge is the larger of 1440 and 200 + 1080 = 1280. The layout and the origin are in
// points of the 1.5 display, so its left edge lies 1920 / 1.5 = 1280 inside the window.
TEST(OverlayGeometry, TheWorkedExampleOfTwoDisplaysAtDifferentScales) {
  const std::vector<OverlayMonitor> monitors{{0, 0, 2560, 1440, 1.5}, {-1920, 200, 1920, 1080, 1.0}};
  const auto g = overlay_geometry(monitors, 0);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->window_x, -1920);
  EXPECT_EQ(g->window_y, 0);
  EXPECT_EQ(g->window_width, 4480u);
  EXPECT_EQ(g->window_height, 1440u);
  EXPECT_DOUBLE_EQ(g->layout["mainLeft"].get<double>(), 1280.0);
  EXPECT_DOUBLE_EQ(g->layout["mainTop"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(g->layout["mainWidth"].get<double>(), 2560 / 1.5);
  // The origin is the window corner in points, -1920 / 1.5 = -1280. Cursor positions are later
  // taken relative to it.
  EXPECT_DOUBLE_EQ(g->origin_x, -1280.0);
  EXPECT_DOUBLE_EQ(g->origin_y, 0.0);
}

// The script is compared as text. The JSON library sorts object keys and writes whole doubles with
// a trailing .0, so the expected string relies on both.
TEST(OverlayGeometry, OneDisplayAndItsScript) {
  const std::vector<OverlayMonitor> one{{0, 0, 1920, 1080, 0.0}};  // a scale of 0 counts as 1
  const auto g = overlay_geometry(one, 0);
  EXPECT_EQ(overlay_layout_script(g->layout),
            "window.__overlayLayout = {\"mainLeft\":0.0,\"mainSafeTop\":0.0,\"mainTop\":0.0,\"mainWidth\":1920.0};");
  // Without monitors there is no box to compute, so the result is empty instead of a window of
  // zero size.
  EXPECT_FALSE(overlay_geometry({}, 0).has_value());
}

// The frame is four strips 6 pixels thick, with the far ones starting at 1440 - 6 = 1434 and 4480
// - 6 = 4474. The rectangles are compared in order, so reordering them fails the test even if the
// shape is the same.
TEST(OverlayGeometry, WithoutACompositorOnlyTheFrameAndTheLabelBoxReachTheScreen) {
  // The worked example: the label sits at the top centre of the primary display (at scale 1.5), which
  // lies right of the second one; the frame runs along the whole window.
  const std::vector<OverlayMonitor> monitors{{0, 0, 2560, 1440, 1.5}, {-1920, 200, 1920, 1080, 1.0}};
  const auto shape = overlay_uncomposited_shape(*overlay_geometry(monitors, 0));
  EXPECT_EQ(shape, (std::vector<platform::ShapeRect>{
                       {0, 0, 4480, 6},
                       {0, 1434, 4480, 6},
                       {0, 0, 6, 1440},
                       {4474, 0, 6, 1440},
                       // x = (1280 + 1706.67 / 2 − 170) × 1.5 = 2945, top 14 × 1.5, 340 × 30 at 1.5
                       {2945, 21, 510, 45}}));
}

// Connects the controller to a fake shell and records what it emits and how long it asks to wait,
// so no test really sleeps.
class OverlayTest : public ::testing::Test {
 protected:
  // The callbacks capture this and read the members when called, so a test can change the monitors
  // after construction and the controller sees the new list.
  OverlayTest()
      : overlay(
            shell,
            [this](std::string_view event, const Json& payload) { events.emplace_back(std::string(event), payload); },
            [this] { return monitors; }, [this](std::chrono::milliseconds d) { waits.push_back(d.count()); }) {}

  platform::FakeShell shell;
  std::vector<OverlayMonitor> monitors{{0, 0, 1920, 1080, 1.0}};
  std::vector<std::pair<std::string, Json>> events;
  std::vector<long long> waits;
  // Declared last so that the members its callbacks use are built before it and destroyed after
  // it.
  OverlayController overlay;
};

// The second activation repeats the same four window operations, giving 8, but builds no second
// window. It also sends the layout as an event, since an init script runs only when a page loads.
TEST_F(OverlayTest, TheFirstActivationBuildsTheWindowAndTheSecondReusesIt) {
  ASSERT_TRUE(overlay.activate().has_value());
  ASSERT_EQ(shell.overlays().size(), 1u);
  EXPECT_EQ(shell.overlays()[0].label, "control-overlay");
  EXPECT_EQ(shell.overlays()[0].url, "overlay.html");
  EXPECT_EQ(shell.overlays()[0].init_scripts.size(), 1u);
  // Showing comes last: by then the window has its place and lets clicks through, so it cannot
  // flash elsewhere or swallow input.
  EXPECT_EQ(shell.operations(),
            (std::vector<std::string>{"control-overlay:geometry 0,0 1920x1080", "control-overlay:ignore_cursor_events",
                                      "control-overlay:always_on_top", "control-overlay:show_window"}));
  ASSERT_TRUE(overlay.activate().has_value());
  EXPECT_EQ(shell.overlays().size(), 1u);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "overlay-layout");
  EXPECT_EQ(shell.operations().size(), 8u);
  EXPECT_EQ(shell.window_visible("control-overlay"), true);
}

// Missing geometry is not a failure. The init script, the layout event and the geometry operation
// are left out, and the remaining steps still run.
TEST_F(OverlayTest, WithoutMonitorsTheWindowIsShownWithoutGeometry) {
  monitors.clear();
  ASSERT_TRUE(overlay.activate().has_value());
  EXPECT_TRUE(shell.overlays()[0].init_scripts.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(shell.operations().front(), "control-overlay:ignore_cursor_events");
}

// The shell's error text is passed on unchanged. With no window built, a later cursor move emits
// nothing.
TEST_F(OverlayTest, AFailedBuildIsTheCommandsError) {
  shell.fail_overlay(true);
  EXPECT_EQ(overlay.activate().error(), "overlay refused");
  overlay.move_cursor(1, 2, nullptr);
  EXPECT_TRUE(events.empty());
}

// Before the first activation both calls do nothing. Afterwards the origin is subtracted from the
// point: 100 - (-1280) = 1380 and 50 - 0 = 50. Hiding the window does not stop the events, and a
// null kind is sent as JSON null.
TEST_F(OverlayTest, TheCursorIsSentRelativeToTheOverlayAlsoWhenHidden) {
  overlay.deactivate();  // before any activation: nothing to hide
  overlay.move_cursor(100, 50, "click");
  EXPECT_TRUE(events.empty());
  monitors = {{0, 0, 2560, 1440, 1.5}, {-1920, 200, 1920, 1080, 1.0}};
  ASSERT_TRUE(overlay.activate().has_value());
  overlay.deactivate();
  overlay.move_cursor(100, 50, nullptr);
  ASSERT_EQ(events.back().first, "agent-cursor");
  EXPECT_EQ(events.back().second, (Json{{"kind", nullptr}, {"x", 1380.0}, {"y", 50.0}}));
  EXPECT_EQ(shell.window_visible("control-overlay"), false);
}

// Captures may overlap, so hides are counted: the window returns only after the last matching
// call, and only if the overlay is still active.
TEST_F(OverlayTest, TheOverlayStepsAsideForCapturesAndComesBackOnlyWhileActive) {
  overlay.before_capture();  // not active: nothing to hide
  overlay.after_capture();
  EXPECT_TRUE(waits.empty());
  ASSERT_TRUE(overlay.activate().has_value());
  const auto shown = shell.operations().size();
  overlay.before_capture();
  overlay.before_capture();  // two captures at once: hidden once
  EXPECT_EQ(shell.window_visible("control-overlay"), false);
  overlay.after_capture();
  EXPECT_EQ(shell.window_visible("control-overlay"), false);
  overlay.after_capture();
  EXPECT_EQ(shell.window_visible("control-overlay"), true);
  // Two more operations for two overlapping captures: one hide and one show.
  EXPECT_EQ(shell.operations().size(), shown + 2);
  // Only the call that really hides the window waits for it to leave the screen.
  EXPECT_EQ(waits, (std::vector<long long>{OverlayController::kStepAsideSettle.count()}));
  // Switched off during a capture: it stays hidden afterwards.
  overlay.before_capture();
  overlay.deactivate();
  overlay.after_capture();
  EXPECT_EQ(shell.window_visible("control-overlay"), false);
}

}  // namespace
}  // namespace nivora::computer
