// Installs now and at exit into a temporary install root, the outcome on the next start, the user's
// quit with its records, and the update commands through the command layer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/auto_update/outcome.hpp"
#include "src/lifecycle/exit.hpp"
#include "tests/auto_update/update_fixture.hpp"

namespace nivora::auto_update {
namespace {

// Drives a staged update through installation in a temporary install root and checks what stays on
// disk, in the log and in the process marker. staged_app publishes 1.7.0, builds the app around
// the update state and prepares the download; a test then installs by command, by ending the
// shell's loop or by calling install_at_exit. The step that would turn the process into the new
// program is replaced by a function that returns an error text, so an install now also ends as a
// failed start. current_target names the active version, trial() the one being tried, and
// record_file the outcome kept for the next start.
class InstallTest : public UpdateTest {
 protected:
  // An App whose update state has 1.7.0 staged from the fake host.
  std::shared_ptr<AutoUpdateState> staged_app(UpdaterConfig c) {
    // The release must be on the fake host before prepare_update looks for it, and the app must
    // exist before a test sends commands.
    host.publish(release("1.7.0"));
    auto state = make_state(std::move(c));
    make_app(state);
    auto prepared = prepare_update(*state, [](const json&) {});
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(prepared) << prepared.error();
    return state;
  }
  // Null means there is no outcome. A refused command becomes the text "error", so it cannot pass
  // for null in a check.
  json take_outcome_now() {
    auto reply = call("auto_update_take_outcome");
    return reply ? *reply : json("error");
  }
};

// Install now: the new version is unpacked and put on trial, this run's exit is recorded, a guard is
// started, and the process becomes the new program; `current` stays until the new version came up.
TEST_F(InstallTest, InstallNowStartsTheNewVersionOnTrialInThisProcess) {
  auto state = staged_app(config());
  platform::FakeDetachedLauncher launcher;
  // The launcher lives on the test's stack, so the shared pointer gets a deleter that does
  // nothing.
  app->services().launcher = std::shared_ptr<platform::DetachedLauncher>(&launcher, [](auto*) {});
  // Gives this run a process marker, which the install later has to mark as a clean, expected
  // exit.
  lifecycle::lifecycle_start_with(*lifecycle_state(), "1.6.7", lifecycle::ParentFacts{});
  // Written beforehand, so that its absence further down proves the install removed it.
  write_text(*state->no_relaunch_marker, "1");
  // What the process looks like at the moment it becomes the new program.
  struct AtExec {
    fs::path current;
    std::optional<TrialRecord> trial;
    std::optional<lifecycle::ProcessMarker> marker;
    std::vector<json> records;
    std::string program;
    mode_t mode = 0;
    json outcome_asked;
  };
  std::optional<AtExec> at_exec;
  // The state is copied here, inside the call: once this function reports failure the install is
  // undone, and the trial would be gone for checks made afterwards.
  replace = [&](const fs::path& program) {
    struct stat st {};
    ::stat(program.c_str(), &st);
    // This page asking for the last outcome now must not take the record the new version reads.
    json asked = take_outcome_now();
    // Replaces the answer when the record file has vanished, so one null check later covers both
    // the reply and the file.
    if (!fs::exists(record_file())) asked = "the record is gone";
    at_exec = AtExec{current_target(),
                     InstallRoot(install_root).trial(),
                     lifecycle::read_process_marker(marker_file()),
                     records(),
                     read_text(program),
                     st.st_mode,
                     asked};
    return std::string("тест: exec не делается");
  };
  (void)call("auto_update_install_now", {{"reason", "manual"}});

  const fs::path program = install_root / "versions" / "1.7.0" / "nivora";
  ASSERT_EQ(restarts, std::vector<fs::path>{program});
  ASSERT_TRUE(at_exec);
  EXPECT_EQ(at_exec->current, "versions/1.6.7") << "the running version stays current until the new one came up";
  ASSERT_TRUE(at_exec->trial);
  EXPECT_EQ(at_exec->trial->version, "1.7.0");
  EXPECT_EQ(at_exec->trial->previous, "1.6.7");
  EXPECT_EQ(trigger_name(at_exec->trial->when), "manual");
  // A process is identified by its number and start time together, as the system reuses numbers.
  const auto self = process_identity(static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(at_exec->trial->started_by, self) << "this process runs the new version's trial start";
  // The script from the published release, which shows that the new version's own file was to be
  // started.
  EXPECT_EQ(at_exec->program, "#!/bin/sh\necho 1.7.0\n");
  EXPECT_NE(at_exec->mode & S_IXUSR, 0u) << "the program stays executable";
  EXPECT_FALSE(fs::exists(*state->no_relaunch_marker));
  EXPECT_TRUE(at_exec->outcome_asked.is_null()) << at_exec->outcome_asked;
  // Names with a leading dot would be folders left over from unpacking.
  for (const auto& entry : fs::directory_iterator(install_root / "versions")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "no staging folder left: " << entry.path();
  }
  // The guard: this program's companion watches this process through its trial.
  const auto launches = launcher.launches();
  ASSERT_EQ(launches.size(), 1u);
  // The comparison below reads arguments 1 to 6, so at least seven must be there.
  ASSERT_GE(launches[0].argv.size(), 7u);
  EXPECT_EQ(fs::path(launches[0].argv[0]).filename(), "native-host");
  // The guard gets the process number and start time to watch, then the install root and the
  // version on trial.
  EXPECT_EQ(std::vector<std::string>(launches[0].argv.begin() + 1, launches[0].argv.begin() + 7),
            (std::vector<std::string>{"--nivora-update-trial", std::to_string(self->pid),
                                      std::to_string(self->start_time), install_root.string(), "1.7.0", "--"}));
  // This run's end is recorded before the exec: the new run finds an announced, clean exit.
  ASSERT_TRUE(at_exec->marker);
  EXPECT_TRUE(at_exec->marker->clean_exit);
  EXPECT_EQ(at_exec->marker->expected_exit, "updater_install");
  ASSERT_FALSE(at_exec->records.empty());
  EXPECT_EQ(at_exec->records.back()["event"], "shell_exit");
  // Judges the recorded marker as the next run would, under another run's name, and must find an
  // expected exit proven by the logged event.
  const auto verdict = lifecycle::judge_previous_session("the new run", at_exec->marker, log_file());
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->classification, "expected_exit");
  EXPECT_EQ(verdict->source, "exit_event");
  const auto notes = update_notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "ставлю 1.7.0 (manual)"), notes.end());
}

// The new program could not be started (the exec failed): the version is recorded as failed and not
// offered again, the page hears why, and this process runs on as before.
TEST_F(InstallTest, AnInstallNowWhoseProgramCannotStartLeavesTheRunningVersion) {
  auto state = staged_app(config());
  lifecycle::lifecycle_start_with(*lifecycle_state(), "1.6.7", lifecycle::ParentFacts{});
  // The fixture's own replacement for the exec step answers here, and its text comes back inside
  // the refusal.
  const auto reply = call("auto_update_install_now", {{"reason", "manual"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            refusal("update_failed",
                    "обновление 1.7.0 установлено, но не запускается: тест: exec не делается; работает 1.6.7"));
  EXPECT_EQ(current_target(), "versions/1.6.7");
  const InstallRoot root(install_root);
  // Trial and active version are separate: the trial is withdrawn, while the active version was
  // not switched at all.
  EXPECT_FALSE(root.trial());
  EXPECT_EQ(root.failed_versions(), std::vector<std::string>{"1.7.0"});
  EXPECT_FALSE(fs::exists(install_root / "versions" / "1.7.0")) << "the failed version's folder is removed";
  EXPECT_TRUE(fs::exists(install_root / "versions" / "1.6.7" / "nivora"));
  EXPECT_FALSE(fs::exists(record_file())) << "the page heard it: no outcome for the next start";
  const auto marker = lifecycle::read_process_marker(marker_file());
  ASSERT_TRUE(marker);
  EXPECT_FALSE(marker->clean_exit) << "this run goes on: a crash from here on is no clean exit";
  EXPECT_FALSE(marker->expected_exit.has_value());
  EXPECT_FALSE(state->installing.load());
  // The failed version is not offered again.
  auto prepared = prepare_update(*state, [](const json&) {});
  // The host still offers 1.7.0, so a successful null reply means the list of failed versions kept
  // it out.
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_TRUE(prepared->is_null());
}

TEST_F(InstallTest, InstallNowRefusals) {
  auto state = staged_app(config());
  // "exit" is a valid trigger inside the updater, but the command does not accept it. The refusal
  // leaves the staged update in place.
  auto reply = call("auto_update_install_now", {{"reason", "exit"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), refusal("update_failed", "unknown install reason: exit"));
  EXPECT_TRUE(state->has_staged());

  // At start-up a live task blocks, and that is said before anything about the staged update.
  lifecycle_state()->task_started("task-1");
  reply = call("auto_update_install_now", {{"reason", "startup"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), refusal("update_busy", "update_busy"));
  // The voice session begins before the task ends, so the next refusal can come from the voice
  // session alone.
  state->voice_session_active = [] { return true; };
  lifecycle_state()->task_finished("task-1", "done");
  reply = call("auto_update_install_now", {{"reason", "startup"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), refusal("update_busy", "update_busy"));
  state->voice_session_active = [] { return false; };

  // The user's own request installs even with a live task.
  lifecycle_state()->task_started("task-2");
  reply = call("auto_update_install_now", {{"reason", "manual"}});
  // The reply is not checked, as the exec step fails in the test; one recorded restart shows that
  // the install went ahead despite the task.
  EXPECT_EQ(restarts.size(), 1u);
  // Installed once: nothing is left to install.
  reply = call("auto_update_install_now", {{"reason", "manual"}});
  ASSERT_FALSE(reply);
  // The first attempt took the staged update with it, even though its program did not start.
  EXPECT_EQ(reply.error(), refusal("update_not_staged", "update_not_staged"));
}

// Both grounds for refusal hold here, so the code in the reply shows which check comes first: busy
// before not staged.
TEST_F(InstallTest, StartupWithATaskAndNothingStagedIsBusyNotUnstaged) {
  auto state = make_state(config());
  make_app(state);
  lifecycle_state()->task_started("task");
  const auto reply = call("auto_update_install_now", {{"reason", "startup"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), refusal("update_busy", "update_busy"));
}

TEST_F(InstallTest, FailedInstallFromABuildTreeCleansUp) {
  UpdaterConfig c = config();
  // Without an install root and with a program from a build tree the install fails before anything
  // is unpacked.
  c.install_root.reset();
  c.running_executable = "/src/nivora/build/nivora";
  auto state = staged_app(c);
  const auto reply = call("auto_update_install_now", {{"reason", "manual"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()["code"], "update_failed");
  const std::string error = reply.error()["message"];
  EXPECT_NE(error.find("не из каталога установки (/src/nivora/build/nivora)"), std::string::npos) << error;
  EXPECT_EQ(current_target(), "versions/1.6.7");
  EXPECT_FALSE(fs::exists(install_root / "versions" / "1.7.0")) << "nothing is staged on disk";
  EXPECT_FALSE(fs::exists(record_file()));
  // An intent left standing would make a later crash look like an expected exit.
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
  // Either thread may win the race, so the test counts refusals instead of expecting a certain
  // loser.
  auto first = std::async(std::launch::async, [&] { return call("auto_update_install_now", {{"reason", "manual"}}); });
  auto second = call("auto_update_install_now", {{"reason", "manual"}});
  auto first_reply = first.get();
  // Success cannot tell the two apart, since the winner's reply is an error too; the code
  // "update_not_staged" marks the loser. The sum of the two conditions is 0, 1 or 2.
  const int unstaged = (!first_reply && first_reply.error()["code"] == "update_not_staged") +
                       (!second && second.error()["code"] == "update_not_staged");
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
  // The command merely asks the shell to quit with code 0; the final records are written once the
  // loop ends.
  EXPECT_EQ(shell.quit_code(), 0);
  shell.end_loop();

  std::vector<json> tail;
  for (const auto& record : records()) {
    const std::string event = record["event"];
    // The prefix matches both "shell_exit_requested" and "shell_exit"; other events in the log are
    // passed over.
    if (event == "exit_intent" || event.starts_with("shell_exit")) tail.push_back(record);
  }
  // The order is part of the check: the intent first, then the request, then the exit itself. The
  // live task is named in both of the last two.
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

// An unknown item is ignored, "open-main" shows the window without logging, and "exit" alone
// records an intent.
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
  // Exactly one record, though three menu events were sent.
  const auto intents = records_of("exit_intent");
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0]["reason"], "tray_menu");
}

TEST_F(InstallTest, InstallAtExitWhenAllowedAndTheUserQuit) {
  auto state = staged_app(config());
  // Permission comes through the command here, as the page would give it; the tests below set the
  // flag directly.
  ASSERT_TRUE(call("auto_update_set_exit_policy", {{"allowed", true}}));
  // The window starts visible, so that finding it hidden later shows that the install hid it.
  shell.add_window("main", true);
  lifecycle::on_tray_menu_event(*app, "exit");
  // Ending the loop is what sets off the install at exit.
  shell.end_loop();

  EXPECT_EQ(current_target(), "versions/1.6.7") << "the new version takes over at its first start";
  const auto trial = InstallRoot(install_root).trial();
  ASSERT_TRUE(trial);
  EXPECT_EQ(trial->version, "1.7.0");
  EXPECT_EQ(trial->previous, "1.6.7");
  EXPECT_EQ(trigger_name(trial->when), "exit");
  // No process has begun the trial yet, unlike an install now, which enters its own identity.
  EXPECT_FALSE(trial->started_by);
  EXPECT_TRUE(restarts.empty()) << "the user quit: the application stays closed";
  EXPECT_EQ(read_text(*state->no_relaunch_marker), "1");
  EXPECT_EQ(read_text(record_file()), R"({"version":"1.7.0","from":"1.6.7","when":"exit"})");
  EXPECT_EQ(shell.window_visible("main"), false) << "the windows disappear before the install";
  const auto events = records();
  ASSERT_GE(events.size(), 2u);
  // The updater's intent comes after "shell_exit": the user's run has ended by the time the
  // install starts.
  EXPECT_EQ(events.back()["event"], "exit_intent");
  EXPECT_EQ(events.back()["reason"], "updater_install");
  EXPECT_EQ(events[events.size() - 2]["event"], "shell_exit");
  const auto notes = update_notes();
  EXPECT_EQ(notes.back(), "ставлю 1.7.0 при выходе");
  // Asked as 1.7.0, the version the record names, so the update counts as installed.
  EXPECT_TRUE(take_update_outcome("1.7.0")->installed);
}

// Each case breaks one condition and keeps the others met, so the refusal can be put down to that
// condition.
TEST_F(InstallTest, InstallAtExitDeclines) {
  struct Case {
    const char* name;
    bool allowed;
    bool user_quit;
    bool live_task;
    // The note prints all the facts, so the unchanged ones are compared as well.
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
    // The previous app goes before a new state is made, so the cases do not share one.
    app.reset();
    auto state = staged_app(config());
    state->allowed_by_ui.exchange(c.allowed);
    state->user_exit.exchange(c.user_quit);
    if (c.live_task) lifecycle_state()->task_started("t");
    // Called directly, without ending the loop, so that the facts are just those set above.
    install_at_exit(*app);
    EXPECT_EQ(update_notes().back(), std::string("при выходе не ставлю: ") + c.facts) << c.name;
    EXPECT_EQ(current_target(), "versions/1.6.7") << c.name;
    EXPECT_FALSE(fs::exists(record_file())) << c.name;
    EXPECT_FALSE(fs::exists(*state->no_relaunch_marker)) << c.name;
  }
}

// Permission and the user's quit are both given, so the missing update alone decides. It leaves no
// note, whereas the declined cases above do.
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
  // Without an install root the install at exit has nowhere to go and fails.
  c.install_root.reset();
  auto state = staged_app(c);
  state->allowed_by_ui.exchange(true);
  lifecycle::quit_by_user(*app, lifecycle::kExitTrayMenu);
  shell.end_loop();
  EXPECT_FALSE(fs::exists(*state->no_relaunch_marker));
  EXPECT_TRUE(state->installing.load()) << "one install per process, even a failed one at exit";
  // Asked as 1.6.7, because after a failed install the old version is the one that starts again.
  const auto outcome = take_update_outcome("1.6.7");
  ASSERT_TRUE(outcome);
  EXPECT_EQ(trigger_name(outcome->record.when), "exit");
  EXPECT_FALSE(outcome->installed);
  ASSERT_TRUE(outcome->record.error);
  // A fragment is compared, as the full text also holds the path of the running program.
  EXPECT_NE(outcome->record.error->find("не из каталога установки"), std::string::npos);
  EXPECT_EQ(update_notes().back(), "установка при выходе не удалась: " + *outcome->record.error);
  EXPECT_EQ(outcome->record.error_code, "update_failed") << "the next start's page reports it by its kind";
}

TEST_F(InstallTest, CommandsThroughTheLayer) {
  host.publish(release("1.7.0"));
  make_app(make_state(config()));
  // With no record on disk the reply is a success with null, not an error.
  EXPECT_EQ(call("auto_update_take_outcome"), CommandReply(json()));
  // The object stands for the page's channel; its number must come back in each message sent to
  // it.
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
  // Asks for at least one message between "Started" and "Finished" without fixing how many there
  // are.
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names.front(), "Started");
  EXPECT_EQ(names.back(), "Finished");
  reply = call("auto_update_prepare", {{"onEvent", 5}});
  ASSERT_FALSE(reply);
  // A wrongly typed argument is refused with a plain string, not with the object of code and
  // message that the update errors use.
  EXPECT_NE(reply.error().get<std::string>().find("invalid args `onEvent`"), std::string::npos);
  EXPECT_EQ(call("auto_update_set_exit_policy", {{"allowed", true}}), CommandReply(json()));
  // The text "yes" is not taken for a boolean.
  EXPECT_FALSE(call("auto_update_set_exit_policy", {{"allowed", "yes"}}));
}

}  // namespace
}  // namespace nivora::auto_update
