// Lifecycle start-up across two runs, and the seven lifecycle commands through the command layer.
#include <gtest/gtest.h>

#include <future>

#include "src/core/app.hpp"
#include "src/lifecycle/lifecycle.hpp"
#include "src/platform/fake/fake_shell.hpp"
#include "tests/core/test_app_context.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

namespace nivora::lifecycle {
namespace {

// Checks what a start leaves in the log and the marker, and what pages get back from the lifecycle
// commands. StartTest lets two LifecycleState objects stand for two process runs over one data
// folder, so the second start judges the marker the first left. CommandsTest sends calls through
// App::dispatch on a fake shell and compares the replies with the state, the log and the marker on
// disk.
class StartTest : public LifecycleTest {};

TEST_F(StartTest, FirstRunThenARunAfterAKill) {
  LifecycleState first;
  lifecycle_start_with(first, "1.6.7", ParentFacts{1, "init", std::nullopt});
  // The temp folder is new, so there is no earlier marker to judge.
  EXPECT_EQ(records_of("previous_session_verdict").size(), 0u);
  auto starts = records_of("process_start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["version"], "1.6.7");
  EXPECT_EQ(starts[0]["parent_pid"], 1);
  EXPECT_EQ(starts[0]["parent_name"], "init");
  EXPECT_TRUE(starts[0]["parent_executable"].is_null());
  EXPECT_EQ(starts[0]["e2e"], false);
  EXPECT_EQ(published_session_id(), first.snapshot().session_id);
  auto marker = read_process_marker(marker_file());
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->version, "1.6.7");
  EXPECT_EQ(marker->parent_executable, std::nullopt);

  // Puts a live task into the first run's marker, for the verdict to report below.
  first.task_started("left-running");
  // The first process is killed here: its marker stays behind. A second run starts.
  LifecycleState second;
  // The version differs from the first run's, so "1.6.7" in the verdict can only come from the old
  // marker.
  lifecycle_start_with(second, "1.6.8", ParentFacts{});
  const auto verdicts = records_of("previous_session_verdict");
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0]["session_id"], second.snapshot().session_id);
  const auto previous = verdicts[0]["previous"];
  EXPECT_EQ(previous["session_id"], first.snapshot().session_id);
  EXPECT_EQ(previous["classification"], "vanished_without_exit_record");
  EXPECT_EQ(previous["source"], "no_record");
  EXPECT_EQ(previous["leftover_marker"], true);
  EXPECT_EQ(previous["active_tasks"], nlohmann::json::array({"left-running"}));
  EXPECT_EQ(previous["version"], "1.6.7");
  // The verdict comes before the new run's process_start.
  const auto all = records();
  EXPECT_EQ(all[all.size() - 2]["event"], "previous_session_verdict");
  EXPECT_EQ(all.back()["event"], "process_start");
  // By now the second run's marker has replaced the first one, after the verdict was drawn from
  // it.
  EXPECT_EQ(read_process_marker(marker_file())->session_id, second.snapshot().session_id);
  ASSERT_TRUE(previous_exit_summary());
  EXPECT_EQ(previous_exit_summary()->session_id, first.snapshot().session_id);
}

// SetUp registers the commands but does not start the lifecycle: no log exists until a command
// writes to it, and a test that needs a start calls it itself.
class CommandsTest : public LifecycleTest {
 protected:
  // The base SetUp goes first because it points HOME and XDG_DATA_HOME at the temp folder before
  // the App is built.
  void SetUp() override {
    LifecycleTest::SetUp();
    auto context = test::source_app_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    app = std::make_unique<App>(std::move(*context), shell, LaunchFacts{});
    register_lifecycle(*app);
  }
  // Waits on a future, so it works whether the reply comes inside dispatch or from another thread;
  // a reply that never comes blocks the test. An error is reported as a test failure but still
  // returned.
  CommandReply call(const std::string& name, Json args = Json::object()) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    auto reply = future.get();
    if (!reply) ADD_FAILURE() << name << " failed: " << reply.error().dump();
    return reply;
  }
  // Same route as call, but an error reply is not a test failure, because here the caller expects
  // one.
  CommandReply refused(const std::string& name, Json args) {
    std::promise<CommandReply> done;
    auto future = done.get_future();
    app->dispatch(platform::PageCall{"main", PageOrigin::app, name, std::move(args),
                                     [&done](CommandReply reply) { done.set_value(std::move(reply)); }});
    return future.get();
  }

  // The App's own state object, which the commands change.
  std::shared_ptr<LifecycleState> state() { return app->states().get<LifecycleState>(); }

  // Declared before app, so it is destroyed after the App that was built on it.
  platform::FakeShell shell;
  std::unique_ptr<App> app;
};

TEST_F(CommandsTest, LiveTasksFollowStartsAndFinishes) {
  EXPECT_EQ(call("lifecycle_live_tasks").value(), Json::array());
  EXPECT_EQ(call("lifecycle_task_started", {{"taskId", "A"}}).value(), Json());
  EXPECT_EQ(call("lifecycle_task_started", {{"taskId", "B"}}).value(), Json());
  EXPECT_EQ(call("lifecycle_live_tasks").value(), Json::array({"A", "B"}));
  EXPECT_EQ(call("lifecycle_task_finished", {{"taskId", "A"}, {"status", "completed"}}).value(), Json());
  EXPECT_EQ(call("lifecycle_live_tasks").value(), Json::array({"B"}));
  // An empty stage is accepted and still recorded.
  EXPECT_EQ(call("lifecycle_task_progress", {{"taskId", "B"}, {"calls", 3u}, {"stage", ""}}).value(), Json());
  EXPECT_EQ(records_of("task_progress").size(), 1u);
  EXPECT_EQ(call("lifecycle_ui_ready").value(), Json());
  EXPECT_EQ(records_of("ui_ready").size(), 1u);
}

TEST_F(CommandsTest, BadCallsAreRefusedAndWriteNothing) {
  // Negative, fractional, 2^32 (one past the largest 32-bit unsigned value), a string and null.
  const Json bad_calls[] = {-1, 2.5, 4294967296ull, "3", Json()};
  for (const auto& calls : bad_calls) {
    const auto reply = refused("lifecycle_task_progress", {{"taskId", "T"}, {"calls", calls}, {"stage", "s"}});
    ASSERT_FALSE(reply.has_value()) << calls.dump();
    EXPECT_TRUE(
        reply.error().get<std::string>().starts_with("invalid args `calls` for command `lifecycle_task_progress`: "))
        << reply.error().dump();
  }
  // Nothing in this test wrote before, so a missing log shows that no refused call left a record.
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  const auto detail = refused("lifecycle_exit_intent", {{"reason", "r"}, {"detail", 5}});
  ASSERT_FALSE(detail.has_value());
  // The reason was valid, yet it is not stored: a bad detail refuses the call before the state
  // changes.
  EXPECT_EQ(state()->snapshot().expected_exit, std::nullopt);
}

TEST_F(CommandsTest, ExitIntentWithNullDetail) {
  EXPECT_EQ(call("lifecycle_exit_intent", {{"reason", "panel_menu"}, {"detail", Json()}}).value(), Json());
  EXPECT_EQ(call("lifecycle_exit_intent", {{"reason", "tray_menu"}}).value(), Json());
  const auto intents = records_of("exit_intent");
  ASSERT_EQ(intents.size(), 2u);
  EXPECT_TRUE(intents[0]["detail"].is_null());
  // The log keeps both intents, while the marker holds just the latest: "tray_menu" has replaced
  // "panel_menu".
  EXPECT_EQ(read_process_marker(marker_file())->expected_exit, "tray_menu");
  EXPECT_EQ(read_process_marker(marker_file())->expected_exit_detail, std::nullopt);
}

TEST_F(CommandsTest, PreviousExitIsTheSameOnEveryCall) {
  // A previous run that exited cleanly after announcing it.
  ProcessMarker old;
  old.session_id = "previous-run";
  old.pid = 77;
  old.expected_exit = "tray_menu";
  old.exit_requested_event_seen = true;
  old.clean_exit = true;
  write_process_marker(old);
  // The marker must be on disk before this call, which judges it. There is no log yet, so the
  // verdict rests on the marker's flags alone.
  lifecycle_start(*app);
  const auto first = call("lifecycle_previous_exit").value();
  EXPECT_EQ(first["classification"], "expected_exit");
  EXPECT_EQ(first["source"], "exit_event");
  EXPECT_EQ(first["expected_exit"], "tray_menu");
  // Asking does not use the verdict up.
  EXPECT_EQ(call("lifecycle_previous_exit").value(), first);
}

}  // namespace
}  // namespace nivora::lifecycle
