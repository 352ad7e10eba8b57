// Lifecycle state: task tracking, text cuts, exit intents, readiness, memory samples, concurrent tasks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "src/lifecycle/state.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

// Drives LifecycleState through its public calls and compares what each call leaves in three
// places: the in-memory snapshot, the marker file and the log records. The fixture replaces the
// clock and the process list through Options, so memory samples depend on numbers set here and not
// on the machine. Both callbacks capture the fixture, so a state built from them must not outlive
// its test. The last two tests run several threads against one state and look at the marker only
// after joining them.
class StateTest : public LifecycleTest {
 protected:
  std::chrono::steady_clock::time_point now{};
  int listings = 0;
  LifecycleState::Options options() {
    return LifecycleState::Options{
        .now = [this] { return now; },
        .processes = [this]() -> std::optional<std::vector<ProcessEntry>> {
          ++listings;
          const auto self = static_cast<std::uint32_t>(::getpid());
          // The tree has this process at 300 MiB, a child at 100 MiB, a grandchild at 50 MiB, and
          // a stranger at 999 MiB whose parent is process 1. A correct sample is therefore 300 for
          // the app and 150 for two others.
          return std::vector<ProcessEntry>{
              {self, 1, 300u << 20}, {90001, self, 100u << 20}, {90002, 90001, 50u << 20}, {90003, 1, 999u << 20}};
        },
    };
  }
};

TEST_F(StateTest, InitialFacts) {
  LifecycleState state;
  const auto m = state.snapshot();
  // The pattern is a version 4 UUID in lower case: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(m.session_id,
                               std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")));
  EXPECT_EQ(m.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(m.version, "unknown");
  EXPECT_FALSE(m.debug_build);
  EXPECT_TRUE(m.active_tasks.empty());
  // A second state in the same process gets another id, so the id cannot come from the process id
  // alone.
  EXPECT_NE(LifecycleState().snapshot().session_id, m.session_id);
  EXPECT_FALSE(std::filesystem::exists(marker_file())) << "construction writes nothing";
}

TEST_F(StateTest, E2eOnlyForExactlyOne) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"", false}};
  for (const auto& [value, expected] : cases) {
    ::setenv("NIVORA_E2E", value, 1);
    EXPECT_EQ(LifecycleState().snapshot().e2e, expected) << '"' << value << '"';
  }
  ::unsetenv("NIVORA_E2E");
  // The variable is now absent rather than empty, and later tests in this process do not inherit a
  // value.
  EXPECT_FALSE(LifecycleState().snapshot().e2e);
}

TEST_F(StateTest, TaskTracking) {
  LifecycleState state(options());
  state.task_started("A");
  state.task_started("A");
  state.task_started("B");
  // The second start of A adds no second entry, yet the log below holds a record for each of the
  // three calls.
  EXPECT_EQ(state.snapshot().active_tasks, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(records_of("task_started").size(), 3u);
  EXPECT_EQ(read_process_marker(marker_file())->active_tasks, (std::vector<std::string>{"A", "B"}));

  // The result says whether no live task is left. B still runs after A ends, so the first two
  // calls give false; finishing B empties the list and gives true.
  EXPECT_FALSE(state.task_finished("A", "completed"));
  EXPECT_FALSE(state.task_finished("never-started", "failed"));
  EXPECT_TRUE(state.task_finished("B", "stopped"));
  EXPECT_TRUE(state.task_finished("never-started", "failed")) << "an unknown id with no live task";
  const auto finished = records_of("task_finished");
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[0]["status"], "completed");
  EXPECT_EQ(finished[0]["session_id"], state.snapshot().session_id);
  EXPECT_EQ(finished[0]["pid"], ::getpid());
  EXPECT_TRUE(read_process_marker(marker_file())->active_tasks.empty());
}

TEST_F(StateTest, TextsAreCutTo240Characters) {
  LifecycleState state(options());
  std::string long_id;
  for (int i = 0; i < 300; ++i) long_id += "ж";  // two bytes each: the cut counts characters
  // 240 characters of two bytes each make 480 bytes; a cut by bytes would keep only 120
  // characters.
  const std::string cut = long_id.substr(0, 480);
  state.task_started(long_id);
  EXPECT_EQ(state.snapshot().active_tasks, std::vector<std::string>{cut});
  EXPECT_EQ(records_of("task_started")[0]["task_id"], cut);
  // The id was cut when the task started, so finishing by the cut form finds the entry and leaves
  // the list empty.
  EXPECT_TRUE(state.task_finished(cut, std::string(300, 's')));
  EXPECT_EQ(records_of("task_finished")[0]["status"], std::string(240, 's'));
  state.record_exit_intent(std::string(241, 'r'), std::string(500, 'd'));
  EXPECT_EQ(state.snapshot().expected_exit, std::string(240, 'r'));
  EXPECT_EQ(state.snapshot().expected_exit_detail, std::string(240, 'd'));
}

TEST_F(StateTest, ExitIntentWithoutDetailClearsTheEarlierDetail) {
  LifecycleState state(options());
  state.record_exit_intent("updater_install", std::string("1.7.0"));
  state.record_exit_intent("tray_menu", std::nullopt);
  const auto marker = read_process_marker(marker_file());
  EXPECT_EQ(marker->expected_exit, "tray_menu");
  EXPECT_EQ(marker->expected_exit_detail, std::nullopt);
  // The key itself must be gone from the file, whereas the log record checked below keeps the key
  // with a null value.
  EXPECT_EQ(read_text(marker_file()).find("expected_exit_detail"), std::string::npos);
  const auto intents = records_of("exit_intent");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_EQ(intents[0]["detail"], "1.7.0");
  EXPECT_TRUE(intents[1].contains("detail"));
  EXPECT_TRUE(intents[1]["detail"].is_null());
  // Refreshing writes the marker without the exit intent, so an exit that was announced but did
  // not happen is not left on disk.
  state.refresh_marker();
  EXPECT_EQ(read_process_marker(marker_file())->expected_exit, std::nullopt);
  EXPECT_EQ(records_of("exit_intent").size(), 2u) << "refresh writes no record";
}

TEST_F(StateTest, UiReadyFirstOnlyOnce) {
  LifecycleState state(options());
  for (int i = 0; i < 3; ++i) state.mark_ui_ready();
  const auto ready = records_of("ui_ready");
  ASSERT_EQ(ready.size(), 3u);
  EXPECT_EQ(ready[0]["first"], true);
  EXPECT_EQ(ready[1]["first"], false);
  EXPECT_EQ(ready[2]["first"], false);
  EXPECT_TRUE(read_process_marker(marker_file())->ui_ready);
}

TEST_F(StateTest, ProgressLogsWithoutTouchingTheMarkerAndSamplesMemoryOncePerMinute) {
  LifecycleState state(options());
  // The largest 32-bit count must pass through the log as a positive number.
  state.task_progress("T", 4294967295u, "reading");
  // This is the first call on the state, so a marker file here could only come from the progress
  // call.
  EXPECT_FALSE(std::filesystem::exists(marker_file()));
  auto progress = records_of("task_progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["calls"], 4294967295u);
  EXPECT_EQ(progress[0]["stage"], "reading");

  auto memory = records_of("memory");
  ASSERT_EQ(memory.size(), 1u);
  EXPECT_EQ(memory[0]["app_mb"], 300);
  EXPECT_EQ(memory[0]["webview_mb"], 150) << "children and grandchildren, not strangers";
  EXPECT_EQ(memory[0]["webview_processes"], 2);

  now += std::chrono::seconds(59);
  state.task_progress("T", 5, "x");
  EXPECT_EQ(records_of("memory").size(), 1u);
  // The limit is inclusive: 59 seconds after the first sample none is due, at exactly 60 one is.
  now += std::chrono::seconds(1);  // 60 s after the first sample
  state.task_progress("T", 6, "x");
  EXPECT_EQ(records_of("memory").size(), 2u);
  // Three progress calls made only two listings: a call that is not due does not ask for the
  // processes at all.
  EXPECT_EQ(listings, 2);
  // The memory record follows its progress record.
  const auto all = records();
  EXPECT_EQ(all.back()["event"], "memory");
  EXPECT_EQ(all[all.size() - 2]["event"], "task_progress");
}

TEST(MemorySample, SelfMissingOrCyclicParents) {
  // Process 7 is not in the list, so there is nothing to measure and the result is empty rather
  // than zero.
  EXPECT_EQ(sample_process_tree({{5, 1, 1 << 20}}, 7), std::nullopt);
  // A parent loop must not count anyone twice.
  const auto sample = sample_process_tree({{7, 8, 2u << 20}, {8, 7, 3u << 20}, {9, 8, 1u << 20}}, 7);
  ASSERT_TRUE(sample);
  // From 7 the walk reaches 8 and then 9. The loop leads back to 7, which is not counted as its
  // own descendant, so two processes with 3 + 1 = 4 MiB remain.
  EXPECT_EQ(sample->webview_processes, 2u);
  EXPECT_EQ(sample->webview_mb, 4u);
  const auto real = list_processes();
  ASSERT_TRUE(real);
  EXPECT_TRUE(sample_process_tree(*real, static_cast<std::uint32_t>(::getpid())).has_value());
}

TEST_F(StateTest, ConcurrentTasksKeepTheirOwnIds) {
  LifecycleState state(options());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&state, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        state.task_started(id);
        state.task_progress(id, static_cast<std::uint32_t>(i), "step");
        // Even steps are finished and odd ones stay live, which leaves 10 of 20 tasks per thread
        // and 80 in all.
        if (i % 2 == 0) state.task_finished(id, "completed");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto live = state.snapshot().active_tasks;
  EXPECT_EQ(live.size(), 80u);
  for (int t = 0; t < 8; ++t) {
    // Each thread's survivors keep their start order.
    std::vector<std::string> mine;
    for (const auto& id : live) {
      if (id.starts_with("t" + std::to_string(t) + "-")) mine.push_back(id);
    }
    ASSERT_EQ(mine.size(), 10u);
    // Survivor k is step 2k + 1: the first is step 1 and the last, k = 9, is step 19.
    for (int k = 0; k < 10; ++k)
      EXPECT_EQ(mine[static_cast<std::size_t>(k)], "t" + std::to_string(t) + "-" + std::to_string(2 * k + 1));
  }
  // Exact totals show that no record was lost or torn while eight threads were logging: 8 x 20
  // starts and as many progress records, but half as many finishes.
  EXPECT_EQ(records_of("task_started").size(), 160u);
  EXPECT_EQ(records_of("task_progress").size(), 160u);
  EXPECT_EQ(records_of("task_finished").size(), 80u);
  EXPECT_TRUE(read_process_marker(marker_file()).has_value());
}

TEST_F(StateTest, TheMarkerOnDiskIsTheNewestCopy) {
  // Copies are taken under the state's lock and written after it; a copy taken earlier but written
  // later must never replace a newer one on disk.
  constexpr int kRounds = 200;
  constexpr int kThreads = 4;
  int stale_rounds = 0;
  // A wrong write order shows only under some thread timings, hence many rounds, each with a fresh
  // state and so an empty task list.
  for (int round = 0; round < kRounds; ++round) {
    LifecycleState state(options());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back(
          [&state, round, t] { state.task_started("r" + std::to_string(round) + "-" + std::to_string(t)); });
    }
    for (auto& thread : threads) thread.join();
    // All writers have been joined, so no write is pending and the file must already hold the
    // final list.
    const auto on_disk = read_process_marker(marker_file());
    ASSERT_TRUE(on_disk.has_value());
    // The comparison covers order as well as content, since both sides are vectors in start order.
    if (on_disk->active_tasks != state.snapshot().active_tasks) ++stale_rounds;
  }
  EXPECT_EQ(stale_rounds, 0) << "rounds whose marker listed fewer tasks than the state held";
}

}  // namespace
}  // namespace nivora::lifecycle
