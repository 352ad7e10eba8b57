// The exit watchdog: its launch records, and real runs that crash, are killed or exit while it watches.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "src/lifecycle/lifecycle.hpp"
#include "src/lifecycle/watchdog.hpp"
#include "src/platform/fake/fake_detached_launcher.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"

// Checks the exit watchdog at two levels. With a fake launcher, the tests look at the command
// line, the second attempt and the log records without starting anything. With the real one, a
// helper process starts a session, waits until it is watched and ends in a chosen way; the test
// then judges the run from the files left behind, as the next start would. Helper, watchdog and
// test share only the marker and the log, so the test reaps the helper first, then waits for the
// watchdog's record, and only then asks for a verdict.
extern char** environ;

namespace nivora::lifecycle {
namespace {

namespace fs = std::filesystem;
using platform::DetachedLauncher;
using platform::FakeDetachedLauncher;

class WatchdogLaunchTest : public LifecycleTest {
 protected:
  // A folder that holds a `native-host` file.
  fs::path program_folder() {
    // The space in the folder name would split the path if the command line were ever joined and
    // parsed again.
    const fs::path folder = root / "app folder";
    // The file only has to exist: the fake launcher records the launch and runs nothing.
    write_text(folder / "native-host", "#!/bin/sh\n");
    return folder;
  }
  FakeDetachedLauncher launcher;
};

TEST_F(WatchdogLaunchTest, MissingProgramGivesExactlyOneUnavailableRecord) {
  const fs::path empty = root / "empty";
  fs::create_directories(empty);
  fs::create_directories(root / "dir" / "native-host");  // a folder of that name does not count
  for (const fs::path& folder : {empty, root / "dir"}) {
    // Emptying the log for each folder lets the count below mean exactly one record per start.
    fs::remove(log_file());
    LifecycleState state;
    lifecycle_start_with(state, "1.6.7", ParentFacts{}, &launcher, folder);
    const auto unavailable = records_of("watchdog_unavailable");
    ASSERT_EQ(unavailable.size(), 1u) << folder;
    EXPECT_EQ(unavailable[0]["reason"], "native-host not found");
    EXPECT_EQ(unavailable[0]["session_id"], state.snapshot().session_id);
    // No launch was attempted, so there is no failed breakaway to report.
    EXPECT_FALSE(unavailable[0].contains("breakaway_error"));
    EXPECT_TRUE(records_of("watchdog_spawned").empty());
  }
  EXPECT_TRUE(launcher.launches().empty());
}

TEST_F(WatchdogLaunchTest, CommandLineHoldsEachPathAsOneArgument) {
  LifecycleState state;
  // The change is empty; the call is made for the marker copy it returns, whose process and
  // session ids are expected in the arguments.
  const auto snapshot = state.update([](ProcessMarker&) {});
  spawn_exit_watchdog(snapshot, launcher, program_folder());
  const auto launches = launcher.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].breakaway, DetachedLauncher::Breakaway::own_scope);
  // The watchdog's arguments are positional: after the switch come the process id, the session id,
  // the log and the marker. A change of order here has to be made on the reading side too.
  const std::vector<std::string> expected{(root / "app folder" / "native-host").string(),
                                          "--nivora-watch-exit",
                                          std::to_string(snapshot.pid),
                                          snapshot.session_id,
                                          log_file().string(),
                                          marker_file().string()};
  EXPECT_EQ(launches[0].argv, expected);
  const auto spawned = records_of("watchdog_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  // No answer was scripted, so this is the id the fake launcher gives by default.
  EXPECT_EQ(spawned[0]["watchdog_pid"], 4242);
  EXPECT_EQ(spawned[0]["watchdog_executable"], expected[0]);
  EXPECT_FALSE(spawned[0].contains("breakaway_error"));
}

TEST_F(WatchdogLaunchTest, SecondAttemptWithoutBreakaway) {
  // The answers are used up in order, one per attempt: the first belongs to the launch in its own
  // scope, the second to the launch without breakaway.
  struct Case {
    std::vector<std::expected<std::uint32_t, std::string>> answers;
    const char* event;
  };
  const Case cases[] = {
      {{std::unexpected(std::string("no systemd user manager")), 777u}, "watchdog_spawned"},
      {{std::unexpected(std::string("no systemd user manager")), std::unexpected(std::string("Resource busy"))},
       "watchdog_unavailable"},
  };
  for (const auto& c : cases) {
    fs::remove(log_file());
    FakeDetachedLauncher scripted;
    for (const auto& answer : c.answers) scripted.answer(answer);
    LifecycleState state;
    spawn_exit_watchdog(state.snapshot(), scripted, program_folder());
    const auto launches = scripted.launches();
    // Exactly two attempts are made: a failure of the second one is reported and not tried again.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[1].breakaway, DetachedLauncher::Breakaway::none);
    const auto records = records_of(c.event);
    ASSERT_EQ(records.size(), 1u) << c.event;
    // The first attempt's error is kept in both outcomes. When the second fails as well, its own
    // error goes into "reason", so neither hides the other.
    EXPECT_EQ(records[0]["breakaway_error"], "no systemd user manager");
    if (std::string_view(c.event) == "watchdog_spawned") {
      EXPECT_EQ(records[0]["watchdog_pid"], 777);
    } else {
      EXPECT_EQ(records[0]["reason"], "Resource busy");
    }
  }
}

// Real runs: a helper process starts a session with the real watchdog and ends as told.
class WatchdogKillTest : public LifecycleTest {
 protected:
  // Runs the helper to its end; its wait status.
  static int run_helper(const std::string& how) {
    // The strings own the characters that argv points to, so this vector must neither change nor
    // go away before the spawn.
    std::vector<std::string> args{NIVORA_SESSION_HELPER, NIVORA_NATIVE_HOST_DIR, how};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // The argument list has to end with a null pointer, which is how the spawned program finds its
    // end.
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The helper inherits this process's environment. A failed spawn gives -1, which the caller
    // checks before it takes the status apart.
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // The raw status is returned because it keeps an exit code apart from a death by signal, which
    // the caller needs.
    waitpid(pid, &status, 0);
    return status;
  }

  // The watchdog's record for `session`, once it is there (the watchdog outlives the helper briefly).
  std::optional<nlohmann::json> exit_record(const std::string& session) {
    // The watchdog writes its record only after the helper has ended, so the log is polled, for at
    // most 20 seconds, instead of being read once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& record : records_of("process_exit_observed")) {
        if (record["session_id"] == session) return record;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
};

TEST_F(WatchdogKillTest, HowTheRunEndedReachesTheNextJudgement) {
  struct Case {
    const char* how;
    // A death by signal is expected as 128 plus the signal number, so SIGKILL, number 9, becomes
    // 137.
    std::uint32_t exit_code;
    const char* classification;
    std::uint64_t panics;
    const char* message;  // the start of the panic record's message
    const char* thread;
  };
  // SIGKILL cannot be caught and a plain exit raises no signal, so these two rows expect no panic
  // record. The first row expects no address because its signal is raised by a call, not by a bad
  // access. In "bad-name" six invalid bytes follow the x, hence six question marks.
  const Case cases[] = {
      {"segv", 128 + SIGSEGV, "access_violation", 1, "fatal signal SIGSEGV (Segmentation fault)", "main"},
      {"kill", 128 + SIGKILL, "external_termination_likely", 0, nullptr, nullptr},
      {"exit3", 3, "nonzero_exit", 0, nullptr, nullptr},
      {"null", 128 + SIGSEGV, "access_violation", 1, "fatal signal SIGSEGV (Segmentation fault) at address 0x0",
       "main"},
      {"bus", 128 + SIGBUS, "access_violation", 1, "fatal signal SIGBUS (Bus error) at address 0x", "main"},
      {"ill", 128 + SIGILL, "illegal_instruction", 1, "fatal signal SIGILL (Illegal instruction) at address 0x",
       "main"},
      {"fpe", 128 + SIGFPE, "integer_divide_by_zero", 1, "fatal signal SIGFPE (Floating point exception)", "main"},
      {"abort", 128 + SIGABRT, "runtime_panic_exit", 1, "fatal signal SIGABRT (Aborted)", "main"},
      // The check's own record, not a second one for its abort.
      {"check", 128 + SIGABRT, "runtime_panic_exit", 1, "помощник проверил невозможное", "main"},
      {"overflow", 128 + SIGSEGV, "access_violation", 1, "fatal signal SIGSEGV (Segmentation fault) at address 0x",
       "deep"},
      // A name of bytes that are no UTF-8 is written as "?" marks, one a byte, so the record still reads.
      {"bad-name", 128 + SIGSEGV, "access_violation", 1, "fatal signal SIGSEGV (Segmentation fault) at address 0x0",
       "x??????"},
      {"engine-before", 128 + SIGSEGV, "access_violation", 1,
       "fatal signal SIGSEGV (Segmentation fault) at address 0x0", "main"},
      {"engine-after", 128 + SIGSEGV, "access_violation", 1, "fatal signal SIGSEGV (Segmentation fault) at address 0x0",
       "main"},
  };
  for (const auto& c : cases) {
    // The log is not emptied between cases, so from here on records are picked by session id or
    // taken from the end.
    const int status = run_helper(c.how);
    ASSERT_NE(status, -1);
    // Codes from 92 up are the helper's own failures. A death by signal is no exit at all, and the
    // code 3 of "exit3" lies below, so neither is mistaken for one.
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) >= 92)
        << c.how << ": the helper did not get to its end (" << WEXITSTATUS(status) << ")";
    const auto marker = read_process_marker(marker_file());
    ASSERT_TRUE(marker) << c.how;
    const auto spawned = records_of("watchdog_spawned");
    ASSERT_FALSE(spawned.empty());
    EXPECT_EQ(spawned.back()["session_id"], marker->session_id);

    const auto record = exit_record(marker->session_id);
    ASSERT_TRUE(record) << c.how << ": no process_exit_observed";
    EXPECT_EQ((*record)["exit_code"], c.exit_code) << c.how;
    EXPECT_EQ((*record)["watched_pid"], marker->pid);

    // Any id other than the helper's will do for the running session; it makes the helper's
    // session the previous one.
    const auto verdict = judge_previous_session("next-run", marker, log_file());
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->source, "watchdog") << c.how;
    EXPECT_EQ(verdict->classification, c.classification) << c.how;
    EXPECT_EQ(verdict->exit_code, static_cast<std::int64_t>(c.exit_code));
    EXPECT_EQ(verdict->panics, c.panics) << c.how;

    std::vector<nlohmann::json> panics;
    bool engine_survived = false;
    for (const auto& r : records()) {
      if (r["session_id"] != marker->session_id) continue;
      if (r["event"] == "panic") panics.push_back(r);
      if (r["event"] == "engine_fault_handled") engine_survived = true;
    }
    if (std::string_view(c.how).starts_with("engine-")) {
      // The helper writes this record after its write to the guarded page, so its presence shows
      // that the fault was repaired and execution went on.
      EXPECT_TRUE(engine_survived) << c.how << ": the engine's own fault ended the process";
    }
    // Rows without a message have no panic to look at, and a wrong number of panics has already
    // failed the count above, so the details are skipped.
    if (c.message == nullptr || panics.size() != 1) continue;
    const auto& panic = panics.front();
    // Only the start is compared, because what follows, such as the rest of an address, may differ
    // from run to run.
    EXPECT_TRUE(panic["message"].get<std::string>().starts_with(c.message)) << c.how << ": " << panic["message"];
    EXPECT_EQ(panic["thread"], c.thread) << c.how;
    EXPECT_EQ(panic["pid"], marker->pid) << c.how;
    // The stack names the helper's frames, one per line.
    const std::string backtrace = panic["backtrace"];
    EXPECT_NE(backtrace.find("   1: "), std::string::npos) << c.how << ": " << backtrace;
    EXPECT_NE(backtrace.find("nivora-lifecycle-session-helper"), std::string::npos) << c.how << ": " << backtrace;
  }
}

// Before the process becomes another program, its watchdog is ended and reaped: left running it would
// wait for the next program's end and stay behind it.
TEST_F(WatchdogKillTest, TheWatchdogEndsBeforeTheProcessIsReplaced) {
  EXPECT_FALSE(end_exit_watchdog()) << "none started yet";
  LifecycleState state;
  auto launcher = platform::create_detached_launcher();
  // Here the watched process is the test program itself, which goes on running, so the watchdog
  // has no exit to observe.
  lifecycle_start_with(state, "1.6.7", ParentFacts{}, launcher.get(), fs::path(NIVORA_NATIVE_HOST_DIR));
  const std::string session = state.snapshot().session_id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool watched = false;
  // Ending the watchdog before it has begun to watch would test a different moment, so the test
  // waits for its first record.
  while (!watched && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : records_of("exit_watch_started")) watched = watched || r["session_id"] == session;
    if (!watched) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(watched);
  const auto spawned = records_of("watchdog_spawned");
  ASSERT_EQ(spawned.size(), 1u);
  const auto watchdog = spawned[0]["watchdog_pid"].get<pid_t>();

  EXPECT_TRUE(end_exit_watchdog());
  // Gone and reaped: no process of that id, not even a zombie.
  EXPECT_EQ(::kill(watchdog, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(records_of("process_exit_observed").empty()) << "an ended watchdog records nothing";
  // The first call used up the watchdog, so a repeated call finds nothing to end and says so.
  EXPECT_FALSE(end_exit_watchdog()) << "once";
}

}  // namespace
}  // namespace nivora::lifecycle
