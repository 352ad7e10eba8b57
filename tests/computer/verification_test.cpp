// The observation after an action: the window in front, the cursor, and whether a pixel changed.
#include "src/computer/verification.hpp"
#include "tests/computer/computer_fixture.hpp"

namespace nivora::computer {
namespace {

using testing::ComputerTest;
using testing::make_window;

// Checks the report built after an action: a snapshot of the front window is taken first, then
// handed to the verifying call, which looks at the screen again and compares. The fixture sets a
// 40 by 30 window, a pointer and a painter whose colour depends on how many pixels were painted
// before. Tests therefore steer the outcome through `change_after` or by swapping the front window
// between the two calls. The recorded waits and captures show how many looks were needed.
class VerificationTest : public ComputerTest {
 protected:
  VerificationTest() {
    windows.set_foreground(make_window(11, "gedit", "Документ", {0, 0, 40, 30}));
    screen.set_pointer(platform::PixelPoint{300, 150});
    // The desktop changes colour after `change_after` captures.
    screen.set_painter([this](std::int32_t, std::int32_t) {
      // Counts from zero: with `change_after` at 1, captures 0 and 1 keep the old colour and
      // capture 2 gets the new one.
      const bool changed = screen_captures_seen() > change_after;
      return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(changed ? 9 : 1), 2, 3};
    });
  }
  // Reading it advances the count, so it must be called exactly once for each painted pixel. Calls
  // 0 to 1199 give 0, calls 1200 to 2399 give 1; the division holds only while the captured window
  // is 40 by 30.
  int screen_captures_seen() { return captures_before_paint_++ / (40 * 30); }

  int change_after = 1000;
  int captures_before_paint_ = 0;
};

TEST_F(VerificationTest, AnUnchangedWindowIsLookedAtTwiceAndSaidSo) {
  const auto before = active_window_entry(services);
  ASSERT_TRUE(before.has_value());
  const Json observation = verify_action_effect(services, before);
  EXPECT_EQ(observation["window_changed"], false);
  EXPECT_EQ(observation["note"], std::string(kUnchangedNote));
  EXPECT_EQ(observation["active_window"]["window_id"], 11);
  // No difference after 120 ms leads to a second wait of 300 ms. With the snapshot taken before,
  // that makes three captures.
  EXPECT_EQ(waits, (std::vector<long long>{120, 300}));
  EXPECT_EQ(screen.captures(), 3);
}

TEST_F(VerificationTest, AChangeSeenLateStillCounts) {
  change_after = 1;  // only the third capture (after the extra 300 ms) sees the change
  const auto before = active_window_entry(services);
  const Json observation = verify_action_effect(services, before);
  EXPECT_EQ(observation["window_changed"], true);
  EXPECT_FALSE(observation.contains("note"));
}

TEST_F(VerificationTest, AResizedWindowChanged) {
  const auto before = active_window_entry(services);
  // The same id with a width of 50 instead of 40. The painter stays on its first colour, so the
  // size alone must count as a change, and the first look settles it without the 300 ms wait.
  windows.set_foreground(make_window(11, "gedit", "Документ", {0, 0, 50, 30}));
  EXPECT_EQ(verify_action_effect(services, before)["window_changed"], true);
  EXPECT_EQ(waits, (std::vector<long long>{120}));
}

TEST_F(VerificationTest, AnotherWindowInFrontOrNoSnapshotGivesOnlyWindowAndCursor) {
  screen.set_dpi(144);
  const auto before = active_window_entry(services);
  windows.set_foreground(make_window(12, "kate", "Другое"));
  const Json other = verify_action_effect(services, before);
  // Pixels of two different windows are not compared, so the key is absent rather than false.
  EXPECT_FALSE(other.contains("window_changed"));
  EXPECT_EQ(other["active_window"]["window_id"], 12);
  // 144 dpi is 1.5 times the usual 96, so the pointer at 300, 150 is reported as 200, 100.
  EXPECT_EQ(other["cursor"], (Json{{"x", 200.0}, {"y", 100.0}}));
  const Json plain = verify_action_effect(services, std::nullopt);
  EXPECT_EQ(plain.size(), 2u);
}

TEST_F(VerificationTest, NothingInFrontIsNull) {
  windows.set_foreground(std::nullopt);
  screen.set_pointer(std::nullopt);
  EXPECT_FALSE(active_window_entry(services).has_value());
  const Json observation = verify_action_effect(services, std::nullopt);
  EXPECT_TRUE(observation["active_window"].is_null());
  EXPECT_TRUE(observation["cursor"].is_null());
}

}  // namespace
}  // namespace nivora::computer
