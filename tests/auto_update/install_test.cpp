// Installs now and at exit into a temporary install root, the outcome on the next start, the user's
// quit with its records, and the update commands through the command layer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/auto_update/outcome.hpp"
#include "src/lifecycle/exit.hpp"
#include "tests/auto_update/update_fixture.hpp"

namespace nivora::auto_update {
namespace {

class InstallTest : public UpdateTest {
 protected:
  // An App whose update state has 1.7.0 staged from the fake host.
  std::shared_ptr<AutoUpdateState> staged_app(UpdaterConfig c) {
    host.publish(release("1.7.0"));
    auto state = make_state(std::move(c));
    make_app(state);
    auto prepared = prepare_update(*state, [](const json&) {});
    EXPECT_TRUE(prepared) << prepared.error();
    return state;
  }
  fs::path current_target() const { return fs::read_symlink(install_root / "current"); }
  static std::filesystem::path record_file() { return data() / "auto-update.json"; }
};

TEST_F(InstallTest, InstallNowSwitchesTheLinkAndTheNextStartSeesItInstalled) {
  auto state = staged_app(config());
  write_text(*state->no_relaunch_marker, "1");
  const auto reply = call("auto_update_install_now", {{"reason", "manual"}});
  // The test's restart does not replace the process, so the command answers; the real one never does.
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().get<std::string>().find("обновление 1.7.0 установлено"), std::string::npos);

  EXPECT_EQ(current_target(), "versions/1.7.0");
  const fs::path program = install_root / "current" / "nivora";
  EXPECT_EQ(read_text(program), "#!/bin/sh\necho 1.7.0\n");
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u) << "the program stays executable";
  EXPECT_EQ(read_text(install_root / "current" / "assets" / "readme.txt"), "НИВОРА 1.7.0");
  EXPECT_TRUE(fs::exists(install_root / "versions" / "1.6.7" / "nivora")) << "the running version is kept";
  EXPECT_EQ(restarts, std::vector<fs::path>{program});
  EXPECT_FALSE(fs::exists(*state->no_relaunch_marker)) << "the new version is started again";
  for (const auto& entry : fs::directory_iterator(install_root / "versions")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no staging folder left: " << entry.path();
  }

  EXPECT_EQ(read_text(record_file()), R"({"version":"1.7.0","from":"1.6.7","when":"manual"})");
  const auto intents = records_of("exit_intent");
  ASSERT_FALSE(intents.empty());
  EXPECT_EQ(intents.back()["reason"], "updater_install");
  EXPECT_EQ(intents.back()["detail"], "1.7.0");
  // The restart failed and this process runs on: a crash from here on is not the install's exit.
  EXPECT_FALSE(lifecycle_state()->snapshot().expected_exit.has_value());
  const auto notes = update_notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "ставлю 1.7.0 (manual)"), notes.end());

  // The next start runs 1.7.0 and reads the outcome once.
  const auto outcome = take_update_outcome("1.7.0");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->installed);
  EXPECT_EQ(trigger_name(outcome->record.when), "manual");
}

TEST_F(InstallTest, InstallNowRefusals) {
  auto state = staged_app(config());
  auto reply = call("auto_update_install_now", {{"reason", "exit"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "unknown install reason: exit");
  EXPECT_TRUE(state->has_staged());

  // At start-up a live task blocks, and that is said before anything about the staged update.
  lifecycle_state()->task_started("task-1");
  reply = call("auto_update_install_now", {{"reason", "startup"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "update_busy");
  state->voice_session_active = [] { return true; };
  lifecycle_state()->task_finished("task-1", "done");
  reply = call("auto_update_install_now", {{"reason", "startup"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "update_busy");
  state->voice_session_active = [] { return false; };

  // The user's own request installs even with a live task.
  lifecycle_state()->task_started("task-2");
  reply = call("auto_update_install_now", {{"reason", "manual"}});
  EXPECT_EQ(current_target(), "versions/1.7.0");
  // Installed once: nothing is left to install.
  reply = call("auto_update_install_now", {{"reason", "manual"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "update_not_staged");
}

TEST_F(InstallTest, StartupWithATaskAndNothingStagedIsBusyNotUnstaged) {
  auto state = make_state(config());
  make_app(state);
  lifecycle_state()->task_started("task");
  const auto reply = call("auto_update_install_now", {{"reason", "startup"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "update_busy");
}

TEST_F(InstallTest, FailedInstallFromABuildTreeCleansUp) {
  UpdaterConfig c = config();
  c.install_root.reset();
  c.running_executable = "/src/nivora/build/nivora";
  auto state = staged_app(c);
  const auto reply = call("auto_update_install_now", {{"reason", "manual"}});
  ASSERT_FALSE(reply);
  const std::string error = reply.error();
  EXPECT_NE(error.find("не из каталога установки (/src/nivora/build/nivora)"), std::string::npos) << error;
  EXPECT_EQ(current_target(), "versions/1.6.7");
  EXPECT_FALSE(fs::exists(install_root / "versions" / "1.7.0")) << "nothing is staged on disk";
  EXPECT_FALSE(fs::exists(record_file()));
  EXPECT_FALSE(lifecycle_state()->snapshot().expected_exit.has_value()) << "the exit intent is withdrawn";
  EXPECT_FALSE(state->installing.load());
  EXPECT_FALSE(state->has_staged()) << "the update is not put back";
  EXPECT_TRUE(restarts.empty());
  const auto notes = update_notes();
  EXPECT_EQ(notes.back(), "установка не удалась: " + error);
  // A new preparation downloads the update again.
  EXPECT_TRUE(prepare_update(*state, [](const json&) {}));
  EXPECT_TRUE(state->has_staged());
}

TEST_F(InstallTest, TwoInstallsNowOnlyOneInstalls) {
  auto state = staged_app(config());
  auto first = std::async(std::launch::async, [&] { return call("auto_update_install_now", {{"reason", "manual"}}); });
  auto second = call("auto_update_install_now", {{"reason", "manual"}});
  auto first_reply = first.get();
  const int unstaged = (!first_reply && first_reply.error() == "update_not_staged") +
                       (!second && second.error() == "update_not_staged");
  EXPECT_EQ(unstaged, 1);
  EXPECT_EQ(restarts.size(), 1u);
}

TEST_F(InstallTest, QuitFromThePanelWithALiveTaskRecordsTheSequence) {
  auto state = make_state(config());
  make_app(state);
  lifecycle::lifecycle_start_with(*lifecycle_state(), "1.6.7", lifecycle::ParentFacts{});
  lifecycle_state()->task_started("live");
  ASSERT_TRUE(call("panel_exit"));
  EXPECT_TRUE(state->user_exit.load());
  EXPECT_EQ(shell.quit_code(), 0);
  shell.end_loop();

  std::vector<json> tail;
  for (const auto& record : records()) {
    const std::string event = record["event"];
    if (event == "exit_intent" || event.starts_with("shell_exit")) tail.push_back(record);
  }
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(tail[0]["event"], "exit_intent");
  EXPECT_EQ(tail[0]["reason"], "panel_menu");
  EXPECT_TRUE(tail[0]["detail"].is_null());
  EXPECT_EQ(tail[1]["event"], "shell_exit_requested");
  EXPECT_EQ(tail[1]["code"], 0);
  EXPECT_EQ(tail[1]["expected_exit"], "panel_menu");
  EXPECT_EQ(tail[1]["active_tasks"], json::array({"live"}));
  EXPECT_EQ(tail[2]["event"], "shell_exit");
  EXPECT_EQ(tail[2]["expected_exit"], "panel_menu");
  EXPECT_EQ(tail[2]["active_tasks"], json::array({"live"}));
  const auto marker = lifecycle::read_process_marker(marker_file());
  ASSERT_TRUE(marker);
  EXPECT_TRUE(marker->exit_requested_event_seen);
  EXPECT_TRUE(marker->clean_exit);
  EXPECT_EQ(marker->expected_exit, "panel_menu");

  // The next start's judgement.
  const auto verdict = lifecycle::judge_previous_session("next", marker, log_file());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->source, "exit_event");
  EXPECT_EQ(verdict->classification, "expected_exit");
  EXPECT_EQ(verdict->active_tasks, std::vector<std::string>{"live"});
}

TEST_F(InstallTest, TrayItems) {
  auto state = make_state(config());
  make_app(state);
  lifecycle::on_tray_menu_event(*app, "open-main");
  lifecycle::on_tray_menu_event(*app, "something-else");
  EXPECT_EQ(shell.window_visible("main"), true);
  EXPECT_FALSE(fs::exists(log_file())) << "showing the window writes nothing";
  EXPECT_FALSE(state->user_exit.load());
  lifecycle::on_tray_menu_event(*app, "exit");
  EXPECT_TRUE(state->user_exit.load());
  const auto intents = records_of("exit_intent");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["reason"], "tray_menu");
}

TEST_F(InstallTest, InstallAtExitWhenAllowedAndTheUserQuit) {
  auto state = staged_app(config());
  ASSERT_TRUE(call("auto_update_set_exit_policy", {{"allowed", true}}));
  shell.add_window("main", true);
  lifecycle::on_tray_menu_event(*app, "exit");
  shell.end_loop();

  EXPECT_EQ(current_target(), "versions/1.7.0");
  EXPECT_TRUE(restarts.empty()) << "the user quit: the application stays closed";
  EXPECT_EQ(read_text(*state->no_relaunch_marker), "1");
  EXPECT_EQ(read_text(record_file()), R"({"version":"1.7.0","from":"1.6.7","when":"exit"})");
  EXPECT_EQ(shell.window_visible("main"), false) << "the windows disappear before the install";
  const auto events = records();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back()["event"], "exit_intent");
  EXPECT_EQ(events.back()["reason"], "updater_install");
  EXPECT_EQ(events[events.size() - 2]["event"], "shell_exit");
  const auto notes = update_notes();
  EXPECT_EQ(notes.back(), "ставлю 1.7.0 при выходе");
  EXPECT_TRUE(take_update_outcome("1.7.0")->installed);
}

TEST_F(InstallTest, InstallAtExitDeclines) {
  struct Case {
    const char* name;
    bool allowed;
    bool user_quit;
    bool live_task;
    const char* facts;
  };
  const Case cases[] = {
      {"not allowed", false, true, false,
       "ExitFacts { staged: true, allowed_by_ui: false, user_exit: true, requires_user_exit: true, installing: false, "
       "active_tasks: false }"},
      {"not the user's quit", true, false, false,
       "ExitFacts { staged: true, allowed_by_ui: true, user_exit: false, requires_user_exit: true, installing: false, "
       "active_tasks: false }"},
      {"a live task", true, true, true,
       "ExitFacts { staged: true, allowed_by_ui: true, user_exit: true, requires_user_exit: true, installing: false, "
       "active_tasks: true }"},
  };
  for (const auto& c : cases) {
    app.reset();
    auto state = staged_app(config());
    state->allowed_by_ui.exchange(c.allowed);
    state->user_exit.exchange(c.user_quit);
    if (c.live_task) lifecycle_state()->task_started("t");
    install_at_exit(*app);
    EXPECT_EQ(update_notes().back(), std::string("при выходе не ставлю: ") + c.facts) << c.name;
    EXPECT_EQ(current_target(), "versions/1.6.7") << c.name;
    EXPECT_FALSE(fs::exists(record_file())) << c.name;
    EXPECT_FALSE(fs::exists(*state->no_relaunch_marker)) << c.name;
  }
}

TEST_F(InstallTest, NothingStagedAtExitWritesNoNote) {
  auto state = make_state(config());
  make_app(state);
  state->allowed_by_ui.exchange(true);
  state->user_exit.exchange(true);
  shell.end_loop();
  EXPECT_TRUE(update_notes().empty());
}

TEST_F(InstallTest, FailedInstallAtExitIsReportedOnTheNextStart) {
  UpdaterConfig c = config();
  c.install_root.reset();
  auto state = staged_app(c);
  state->allowed_by_ui.exchange(true);
  lifecycle::quit_by_user(*app, lifecycle::kExitTrayMenu);
  shell.end_loop();
  EXPECT_FALSE(fs::exists(*state->no_relaunch_marker));
  EXPECT_TRUE(state->installing.load()) << "one install per process, even a failed one at exit";
  const auto outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(trigger_name(outcome->record.when), "exit");
  EXPECT_FALSE(outcome->installed);
  ASSERT_TRUE(outcome->record.error);
  EXPECT_NE(outcome->record.error->find("не из каталога установки"), std::string::npos);
  EXPECT_EQ(update_notes().back(), "установка при выходе не удалась: " + *outcome->record.error);
}

TEST_F(InstallTest, CommandsThroughTheLayer) {
  host.publish(release("1.7.0"));
  make_app(make_state(config()));
  EXPECT_EQ(call("auto_update_take_outcome"), CommandReply(json()));
  auto reply = call("auto_update_prepare", {{"onEvent", {{"id", 7u}}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["version"], "1.7.0");
  std::vector<std::string> names;
  for (const auto& event : shell.events()) {
    if (event.name != "nivora://channel") continue;
    EXPECT_EQ(event.label, "main") << "channel messages go to the calling window";
    EXPECT_EQ(event.payload["id"], 7);
    names.push_back(event.payload["message"]["event"]);
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "Started");
  EXPECT_EQ(names.back(), "Finished");
  reply = call("auto_update_prepare", {{"onEvent", 5}});
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().get<std::string>().find("invalid args `onEvent`"), std::string::npos);
  EXPECT_EQ(call("auto_update_set_exit_policy", {{"allowed", true}}), CommandReply(json()));
  EXPECT_FALSE(call("auto_update_set_exit_policy", {{"allowed", "yes"}}));
}

}  // namespace
}  // namespace nivora::auto_update
