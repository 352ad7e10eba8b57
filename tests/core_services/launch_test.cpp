// Launch decisions, the launch watchdog and the trace-pulse lag rules, on injected clocks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "src/backend/backend_state.hpp"
#include "src/core_services/launch.hpp"
#include "src/setup/setup.hpp"
#include "tests/core_services/app_fixture.hpp"
#include "tests/core_services/trace_log.hpp"
#include "tools/os_version.hpp"

namespace nivora::core_services {
namespace {

// Follows a launch to the decision that settles it: the main window is shown, the page decides, or
// autostart leaves the app in the tray. LaunchFlags is the shared state; whoever decides first
// wins, and the watchdog shows the main window when nobody has. The setup tests run this on
// background threads and poll for the outcome. The pulse tests run the main-thread watch in the
// test's own thread, with hooks standing in for the queue, clock, sleep and output; it ends after
// two failed posts in a row.
TEST(LaunchedByAutostart, OnlyTheExactWholeArgument) {
  // The flag may stand anywhere after the program path but must match whole: "--autostart=1",
  // another letter case or a leading space doesn't count.
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"/usr/bin/nivora", "--autostart"}, true},
      {{"/usr/bin/nivora", "nivora://x", "--autostart"}, true},
      {{"/usr/bin/nivora"}, false},
      {{"/usr/bin/nivora", "--autostart=1"}, false},
      {{"/usr/bin/nivora", "--Autostart"}, false},
      {{"/usr/bin/nivora", " --autostart"}, false},
  };
  for (const auto& [arguments, expected] : cases) {
    LaunchFlags flags;
    EXPECT_EQ(launched_by_autostart(arguments, flags), expected) << testing::PrintToString(arguments);
    EXPECT_EQ(flags.autostart(), expected);
  }
}

TEST(LaunchFlagsTest, TheFirstDecisionWins) {
  LaunchFlags flags;
  EXPECT_TRUE(flags.launch_pending());
  // The first call takes the decision and returns true; later calls, by either method, return
  // false.
  EXPECT_TRUE(flags.decide_launch());
  EXPECT_FALSE(flags.decide_launch());
  EXPECT_FALSE(flags.clear_launch_pending());
}

TEST(ShowMainWindowTest, WithoutAMainWindowTheLaunchStillCountsAsDecided) {
  platform::FakeShell shell;  // built from no configuration: no windows at all
  LaunchFlags flags;
  auto shown = show_main_window(shell, flags);
  ASSERT_FALSE(shown.has_value());
  EXPECT_EQ(shown.error(), "главное окно не найдено");
  EXPECT_FALSE(flags.launch_pending());
}

class LaunchCommandsTest : public test::AppFixture {};

TEST_F(LaunchCommandsTest, ShowingTheMainWindowHidesThePanelAndDecidesTheLaunch) {
  shell.add_window("floating-panel", true);
  EXPECT_EQ(call("panel_show_main"), CommandReply(Json()));
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_EQ(shell.window_visible("floating-panel"), false);
  EXPECT_FALSE(launch_flags().launch_pending());
  // The panel's own decision now comes too late.
  EXPECT_EQ(call("panel_boot_done"), command_error("запуск уже решён главным окном"));
}

TEST_F(LaunchCommandsTest, ASecondLaunchGoesThroughShowingTheMainWindow) {
  // Hiding the panel is what tells the launch-deciding path from the shell's plain show.
  shell.add_window("floating-panel", true);
  shell.hide_window("main");
  app->on_second_instance({"nivora"});
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_EQ(shell.window_visible("floating-panel"), false);
  EXPECT_FALSE(launch_flags().launch_pending());
}

class LaunchWatchdogTest : public test::AppFixture {};

TEST_F(LaunchWatchdogTest, ShowsTheMainWindowWhenNothingDecidedIn12Seconds) {
  LaunchFlags flags;
  std::vector<std::chrono::milliseconds> slept;
  // The trace log may already hold this line from an earlier test, so the count is taken before
  // and compared with one more after.
  const auto notes = test::count_trace_lines_ending("watchdog: запуск не решён за 12 с, показываю главное окно");
  // The injected sleep returns at once and records its length, so the 12 s limit is checked
  // without waiting.
  EXPECT_TRUE(launch_watchdog(shell, flags, [&](std::chrono::milliseconds d) { slept.push_back(d); }));
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(12'000)});
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_FALSE(flags.launch_pending());
  EXPECT_EQ(test::count_trace_lines_ending("watchdog: запуск не решён за 12 с, показываю главное окно"), notes + 1);
}

TEST_F(LaunchWatchdogTest, StaysSilentOnceThePageDecided) {
  LaunchFlags flags;
  EXPECT_TRUE(flags.decide_launch());
  EXPECT_FALSE(launch_watchdog(shell, flags, [](std::chrono::milliseconds) {}));
  EXPECT_EQ(shell.window_visible("main"), false);
}

// Blocks the pulse thread for good, so a setup test leaves no busy thread behind. The wait objects
// are never destroyed: destroying a condition variable with a thread still waiting on it blocks exit.
void sleep_forever(std::chrono::milliseconds) {
  static auto* mutex = new std::mutex;
  static auto* never = new std::condition_variable;
  std::unique_lock lock(*mutex);
  // The predicate stays false, so a spurious wakeup goes straight back to waiting.
  never->wait(lock, [] { return false; });
}

// Polls for work done on another thread: 500 rounds of 10 ms, about 5 seconds, then one last check
// for a condition that came true during the final sleep.
bool wait_for(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class SetupTest : public test::AppFixture {};

TEST_F(SetupTest, AutostartKeepsTheWindowHiddenAndTheWatchdogSilent) {
  make_app({"/usr/bin/nivora", "--autostart"});
  LaunchFlags flags;
  std::atomic<bool> watchdog_woke = false;
  const auto notes = test::count_trace_lines_ending("-- launch: автозапуск: окно не показываю, жду в трее");
  ASSERT_TRUE(
      setup_app(*app, SetupOptions{&flags, [&](std::chrono::milliseconds) { watchdog_woke = true; }, sleep_forever})
          .has_value());
  EXPECT_TRUE(flags.autostart());
  EXPECT_FALSE(flags.launch_pending());
  EXPECT_EQ(test::count_trace_lines_ending("-- launch: автозапуск: окно не показываю, жду в трее"), notes + 1);
  // A hidden window proves nothing before the watchdog has reached its sleep, so the test waits
  // for that first.
  ASSERT_TRUE(wait_for([&] { return watchdog_woke.load(); }));
  EXPECT_EQ(shell.window_visible("main"), false);
  // The device id and the lifecycle marker were made on the way.
  EXPECT_TRUE(std::filesystem::exists(data_file("device-id")));
  EXPECT_TRUE(std::filesystem::exists(data_file("live-process.json")));
}

TEST_F(SetupTest, WithoutAutostartTheWatchdogShowsTheMainWindow) {
  make_app({"/usr/bin/nivora"});
  LaunchFlags flags;
  ASSERT_TRUE(setup_app(*app, SetupOptions{&flags, [](std::chrono::milliseconds) {}, sleep_forever}).has_value());
  EXPECT_FALSE(flags.autostart());
  ASSERT_TRUE(wait_for([&] { return shell.window_visible("main") == true; }));
  EXPECT_FALSE(flags.launch_pending());
  // Sign-ins and backend_info name this system's version.
  auto backend = app->states().get<backend::BackendState>();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->os_version(), tools::os_version_string());
  EXPECT_NE(backend->os_version(), "unknown");
}

TEST(PulseLag, ThresholdAndRecovery) {
  PulseLagWatch watch;
  // The arguments are the current time and the time of the last pump. The lag is their difference,
  // 3000 - 1000 = 2000, and a stall needs more than that.
  EXPECT_EQ(watch.after_post(3000, 1000), std::nullopt) << "exactly 2000 ms is no stall";
  EXPECT_EQ(watch.after_post(3001, 1000), "!! main thread has not pumped for 2001 ms");
  EXPECT_EQ(watch.after_post(4001, 1000), "!! main thread has not pumped for 3001 ms");
  // The lag is back under the limit, 5001 - 4000 = 1001, and a stall was reported before, so a
  // recovery line comes out. The same lag on the next line gives nothing, as no stall is open any
  // more.
  EXPECT_EQ(watch.after_post(5001, 4000), "-- main thread is pumping again (lag 1001 ms)");
  EXPECT_EQ(watch.after_post(6001, 5000), std::nullopt);
}

// A UI queue on a fake clock: the UI thread pumps while the watchdog sleeps, unless it is stalled.
struct FakeUi {
  std::uint64_t now = 0;
  std::deque<std::function<void()>> queue;
  // While this returns true for the current time, posted jobs stay in the queue, as with a stuck
  // UI thread.
  std::function<bool(std::uint64_t)> stalled;
  int posts_left = 0;
  std::vector<std::string> lines;

  // The hooks capture this, so the FakeUi must outlive them and stay where it is.
  PulseHooks hooks() {
    return PulseHooks{
        .post =
            [this](std::function<void()> job) {
              // Counts down the accepted posts: a value of 10 lets ten through and refuses the
              // eleventh and later ones, which is what ends the watch.
              if (posts_left-- <= 0) return false;
              queue.push_back(std::move(job));
              return true;
            },
        .now_ms = [this] { return now; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              // Jobs run before the clock moves, so a job posted at 1000 also sees 1000 when it
              // runs, and the next check finds the whole sleep as lag.
              if (!stalled(now)) {
                while (!queue.empty()) {
                  queue.front()();
                  queue.pop_front();
                }
              }
              now += static_cast<std::uint64_t>(d.count());
            },
        .write_line = [this](std::string_view line) { lines.emplace_back(line); },
    };
  }
};

TEST(PulseWatch, AFiveSecondStallGivesGrowingLagsThenOneRecoveryLine) {
  FakeUi ui;
  // The watch steps by 1000 ms. The last pump before the stall is at 1000, so the lag at 3000 is
  // 2000 and stays silent; the checks at 4000 to 7000 report 3000 to 6000. The queue is drained at
  // 7000, so the check at 8000 finds 1000 and writes the recovery line.
  ui.stalled = [](std::uint64_t now) { return now >= 2000 && now < 7000; };
  ui.posts_left = 10;
  main_thread_pump_watch(ui.hooks());  // ends after two failed posts in a row
  EXPECT_EQ(ui.lines, (std::vector<std::string>{
                          "!! main thread has not pumped for 3000 ms",
                          "!! main thread has not pumped for 4000 ms",
                          "!! main thread has not pumped for 5000 ms",
                          "!! main thread has not pumped for 6000 ms",
                          "-- main thread is pumping again (lag 1000 ms)",
                      }));
}

TEST(PulseWatch, OneFailedPostIsRetriedAndAHealthyLoopWritesNothing) {
  FakeUi ui;
  ui.stalled = [](std::uint64_t) { return false; };
  int calls = 0;
  auto hooks = ui.hooks();
  auto post = hooks.post;
  hooks.post = [&](std::function<void()> job) {
    ++calls;
    // Calls 1 and 2 pass, 3 fails, 4 to 6 pass and break the run of failures, then 7 and 8 fail
    // and end the watch.
    if (calls == 3) return false;  // a single failure in between
    if (calls > 6) return false;
    return post(std::move(job));
  };
  ui.posts_left = 100;
  main_thread_pump_watch(hooks);
  EXPECT_EQ(calls, 8) << "ends only after the second failure in a row";
  EXPECT_TRUE(ui.lines.empty()) << testing::PrintToString(ui.lines);
}

TEST(PulseWatch, TheShellsQueueEndsTheWatchOnceTheEventLoopHasEnded) {
  platform::FakeShell shell;
  int sleeps = 0;
  auto hooks = shell_pulse_hooks(shell, [&](std::chrono::milliseconds) {
    // The loop ends during the third sleep: the fourth post fails, the fourth sleep follows, and
    // the fifth post fails and ends the watch.
    if (++sleeps == 3) shell.end_loop();
    // Turns a watch that doesn't end into a test failure instead of a hang.
    if (sleeps > 50) throw std::runtime_error("the watch never ended");
  });
  EXPECT_NO_THROW(main_thread_pump_watch(hooks));
  EXPECT_EQ(sleeps, 4) << "two failed posts in a row after the loop ended";
}

}  // namespace
}  // namespace nivora::core_services
