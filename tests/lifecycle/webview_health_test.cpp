// Web-view health: the reload budget per window, unresponsive episodes, and the records they leave.
#include <gtest/gtest.h>

#include "src/lifecycle/webview_health.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

using std::chrono::seconds;

// Feeds simulated failures of web views to the reload policy and checks its two outputs: the yes
// or no of each reload and the records left behind. A test's calls to report share one failure
// table, so each answer depends on the reports before it and their times must not run backwards.
// The table belongs to the fixture, and GoogleTest builds a new fixture per test, so no budget or
// episode carries over.
class WebviewHealthTest : public LifecycleTest {
 protected:
  // Times are offsets from a base 1000 s into the clock, so an offset of 0 is not the clock's own
  // zero.
  bool report(const std::string& label, std::string_view kind, seconds at) {
    return webview_failure_policy(table, label, kind, MonotonicTime{} + seconds(1000) + at);
  }
  WebviewFailureTable table;
};

TEST_F(WebviewHealthTest, FourCrashesInTenMinutesReloadThreeTimes) {
  // A braced list is evaluated from left to right, so the table sees the crashes in time order.
  const bool reloads[] = {
      report("main", kRenderProcessExited, seconds(0)), report("main", kRenderProcessExited, seconds(10)),
      report("main", kRenderProcessExited, seconds(20)), report("main", kRenderProcessExited, seconds(30))};
  EXPECT_TRUE(reloads[0] && reloads[1] && reloads[2]);
  EXPECT_FALSE(reloads[3]);
  // Six hundred seconds after the first reload its slot is free again.
  EXPECT_FALSE(report("main", kRenderProcessExited, seconds(599)));
  // The refused crashes at 30 and 599 s took no slot: only the reloads at 10 and 20 s still count,
  // which leaves room for a third.
  EXPECT_TRUE(report("main", kRenderProcessExited, seconds(600)));

  const auto failures = records_of("webview_process_failed");
  ASSERT_EQ(failures.size(), 6u);
  const bool expected_reloaded[] = {true, true, true, false, false, true};
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i]["label"], "main");
    EXPECT_EQ(failures[i]["kind"], "render_process_exited");
    EXPECT_EQ(failures[i]["reloaded"], expected_reloaded[i]) << i;
    EXPECT_EQ(failures[i]["reload_limit_reached"], !expected_reloaded[i]) << i;
  }
}

TEST_F(WebviewHealthTest, EachWindowHasItsOwnBudget) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(report("main", kRenderProcessExited, seconds(i)));
  // Proves that the budget of "main" is spent, so the next reload can only come from a separate
  // one.
  EXPECT_FALSE(report("main", kRenderProcessExited, seconds(4)));
  EXPECT_TRUE(report("floating-panel", kRenderProcessExited, seconds(5)));
}

TEST_F(WebviewHealthTest, HungPageEveryFiveSecondsForAMinute) {
  std::vector<int> reload_at;
  for (int t = 0; t <= 60; t += 5) {
    if (report("main", kRenderProcessUnresponsive, seconds(t))) reload_at.push_back(t);
  }
  // The reload comes once the episode is 30 s old, and the six later reports, up to 60 s, neither
  // reload again nor add a record.
  EXPECT_EQ(reload_at, std::vector<int>{30});
  ASSERT_EQ(records_of("webview_unresponsive").size(), 1u);
  const auto failures = records_of("webview_process_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["kind"], "render_process_unresponsive");
  EXPECT_EQ(failures[0]["reloaded"], true);
  // A pause of more than 20 seconds opens a new episode.
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(85)));
  // The last report was at 60 s, so the gap is 25 s.
  EXPECT_EQ(records_of("webview_unresponsive").size(), 2u);
}

TEST_F(WebviewHealthTest, ACrashClosesTheEpisode) {
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(0)));
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(10)));
  EXPECT_TRUE(report("main", kRenderProcessExited, seconds(15)));
  // The next report opens a new episode (recorded), instead of deciding at 30 s of the old one.
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(31)));
  EXPECT_EQ(records_of("webview_unresponsive").size(), 2u);
}

TEST_F(WebviewHealthTest, HungPageAtTheBudgetIsNotReloaded) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(report("main", kRenderProcessExited, seconds(i)));
  // Reports 15 s apart stay one episode, which reaches its decision at 40 s, 30 s after it began.
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(10)));
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(25)));
  EXPECT_FALSE(report("main", kRenderProcessUnresponsive, seconds(40)));
  const auto failures = records_of("webview_process_failed");
  // Three crashes and the one decision; the reports at 10 and 25 s add no failure record.
  ASSERT_EQ(failures.size(), 4u);
  EXPECT_EQ(failures[3]["kind"], "render_process_unresponsive");
  EXPECT_EQ(failures[3]["reload_limit_reached"], true);
}

TEST_F(WebviewHealthTest, OtherKindsAreRecordedWithoutReload) {
  for (const char* kind :
       {"browser_process_exited", "gpu_process_exited", "frame_render_process_exited", "other_process_exited"}) {
    EXPECT_FALSE(report("main", kind, seconds(0))) << kind;
  }
  const auto failures = records_of("webview_process_failed");
  ASSERT_EQ(failures.size(), 4u);
  for (const auto& failure : failures) {
    EXPECT_EQ(failure["reloaded"], false);
    // False here tells a kind that is not reloaded from a spent budget.
    EXPECT_EQ(failure["reload_limit_reached"], false);
  }
}

TEST_F(WebviewHealthTest, LongLabelsAreCut) {
  EXPECT_TRUE(report(std::string(300, 'w'), kRenderProcessExited, seconds(0)));
  EXPECT_EQ(records_of("webview_process_failed")[0]["label"], std::string(240, 'w'));
}

}  // namespace
}  // namespace nivora::lifecycle
