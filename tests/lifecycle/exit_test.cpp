// The exit path and the shell's run events: what they leave behind, and how the next start judges it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "src/core/app.hpp"
#include "src/lifecycle/exit.hpp"
#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/signals.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/core/test_app_context.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

class ExitTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    auto context = test::source_app_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{});
    register_lifecycle(*app);
    state = app->states().get<LifecycleState>();
    lifecycle_start_with(*state, "1.6.7", ParentFacts{});
  }

  platform::FakeShell shell;
  std::unique_ptr<App> app;
  std::shared_ptr<LifecycleState> state;
};

TEST_F(ExitTest, AnExitThroughTheExitPathIsACleanExitAtTheNextStart) {
  state->task_started("T");
  exit_application(*app, kExitMainWindowClosed);
  EXPECT_EQ(shell.quit_code(), 0);
  shell.end_loop();

  std::vector<std::string> events;
  for (const auto& record : records()) events.push_back(record["event"]);
  EXPECT_EQ(events, (std::vector<std::string>{"process_start", "task_started", "exit_intent", "shell_exit_requested",
                                              "shell_exit"}));
  const auto requested = records_of("shell_exit_requested").at(0);
  EXPECT_EQ(requested["code"], 0);
  EXPECT_EQ(requested["expected_exit"], "main_window_closed");
  EXPECT_EQ(requested["active_tasks"], nlohmann::json::array({"T"}));
  EXPECT_EQ(requested["session_id"], state->snapshot().session_id);
  const auto exited = records_of("shell_exit").at(0);
  EXPECT_FALSE(exited.contains("code"));
  EXPECT_EQ(exited["expected_exit"], "main_window_closed");
  const auto marker = read_process_marker(marker_file());
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->exit_requested_event_seen);
  EXPECT_TRUE(marker->clean_exit);

  LifecycleState next;
  lifecycle_start_with(next, "1.6.7", ParentFacts{});
  const auto verdict = previous_exit_summary();
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->session_id, state->snapshot().session_id);
  EXPECT_EQ(verdict->classification, "expected_exit");
  EXPECT_EQ(verdict->source, "exit_event");
  EXPECT_EQ(verdict->expected_exit, "main_window_closed");
}

TEST_F(ExitTest, AnExitRequestWithoutACodeAndAKillBeforeTheExit) {
  record_run_event(*state, platform::RunEvent{platform::RunEvent::Kind::exit_requested, std::nullopt});
  const auto requested = records_of("shell_exit_requested").at(0);
  EXPECT_TRUE(requested["code"].is_null());
  EXPECT_TRUE(requested["expected_exit"].is_null());
  // The process is killed here: the exit never comes.
  LifecycleState next;
  lifecycle_start_with(next, "1.6.7", ParentFacts{});
  EXPECT_EQ(previous_exit_summary()->classification, "exit_requested_then_killed");
}

// SIGTERM (a logout, a shutdown) leaves through the exit path, so the next start finds an announced,
// clean exit; when the way out hangs, or a second SIGTERM comes, the signal ends the process.
TEST_F(ExitTest, SigtermTakesTheWayOutUnlessItHangs) {
  using namespace std::chrono_literals;
  const std::string session = state->snapshot().session_id;
  EXPECT_EXIT(
      {
        route_terminate_signal(*app, 30s);
        ::raise(SIGTERM);
        for (int i = 0; i < 500 && !shell.quit_code(); ++i) std::this_thread::sleep_for(10ms);
        shell.end_loop();
        std::_Exit(shell.quit_code() == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  const auto intents = records_of("exit_intent");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["reason"], "sigterm");
  const auto verdict = judge_previous_session("next", read_process_marker(marker_file()), log_file());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->session_id, session);
  EXPECT_EQ(verdict->classification, "expected_exit");
  EXPECT_EQ(verdict->expected_exit, "sigterm");

  // The loop never ends: the signal ends the process once the patience is out.
  EXPECT_EXIT(
      {
        route_terminate_signal(*app, 50ms);
        ::raise(SIGTERM);
        std::this_thread::sleep_for(20s);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // A second SIGTERM does not wait.
  EXPECT_EXIT(
      {
        route_terminate_signal(*app, 20s);
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        std::this_thread::sleep_for(20s);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

}  // namespace
}  // namespace nivora::lifecycle
