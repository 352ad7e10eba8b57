// The exit watchdog mode: arguments, exit status from the pidfd and from the zombie, records, identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "src/lifecycle/lifecycle_log.hpp"
#include "src/native_host/exit_watch.hpp"
#include "tests/lifecycle/lifecycle_fixture.hpp"
#include "tests/native_host/waiting_child.hpp"

namespace nivora::native_host {
namespace {

namespace fs = std::filesystem;
using lifecycle::ProcessMarker;

// Runs the exit watchdog's functions against real forked children: reading arguments, finding an
// exit status, building the record, and the whole watch. A child blocks on a pipe until it is let
// go, so a test can open a pidfd or write the marker while the process surely still lives. The
// test then decides whether the ended child stays a zombie or is reaped. The tests of watch_exit
// pass everything through two files, the process marker that says who is watched and the lifecycle
// log that receives the records. A child has to be let go before it is waited for, or the wait
// blocks.
class ExitWatchTest : public lifecycle::LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    fs::create_directories(data() / "logs");
  }

  using Child = testing::WaitingChild;
  static Child start_child(int code) { return testing::start_waiting_child(code); }
  static void let_go(const Child& child) { testing::let_go(child); }
  // Waits until the child has ended, leaving it a zombie.
  static void wait_zombie(pid_t pid) {
    // WNOWAIT reports the end without reaping, so the stat line in /proc stays readable and a
    // later waitpid can still collect the child. The call blocks until the child ends, so let_go
    // has to come first.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  // Gives -1 on failure, which the tests check; the caller closes the descriptor. It has to be
  // opened before the child is reaped, because after that the number no longer stands for this
  // child.
  static int pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

  // Fills only what ties a marker to a process: session, process id and executable. The other
  // fields keep their defaults until a test sets them.
  ProcessMarker marker_for(pid_t pid, std::string session, std::string executable) {
    ProcessMarker marker;
    marker.session_id = std::move(session);
    marker.pid = static_cast<std::uint32_t>(pid);
    marker.executable = std::move(executable);
    return marker;
  }
  // A child here is forked without an exec, so it runs this same test binary and this path is the
  // true one for its marker.
  static std::string self_executable() { return fs::read_symlink("/proc/self/exe").string(); }
  const std::string session = "11111111-2222-4333-8444-555555555555";
};

TEST_F(ExitWatchTest, ArgumentsAreReadStrictly) {
  const std::vector<std::string> good{"--nivora-watch-exit", "4242", session, "/d/logs/lifecycle.jsonl",
                                      "/d/live-process.json"};
  auto request = parse_watch_arguments(good);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->pid, 4242u);
  EXPECT_EQ(request->log, "/d/logs/lifecycle.jsonl");
  // The first row lacks the marker path, and each later row spoils one argument of a full list.
  // 4294967296 is 2^32, one more than a 32-bit id can hold, and would wrap to 0 if it were merely
  // cast. "12ab" must not be read as 12.
  const std::vector<std::vector<std::string>> bad{
      {"--nivora-watch-exit", "4242", session, "/d/l"},
      {"--other", "4242", session, "/d/l", "/d/m"},
      {"--nivora-watch-exit", "-1", session, "/d/l", "/d/m"},
      {"--nivora-watch-exit", "0", session, "/d/l", "/d/m"},
      {"--nivora-watch-exit", "4294967296", session, "/d/l", "/d/m"},
      {"--nivora-watch-exit", "12ab", session, "/d/l", "/d/m"},
      {"--nivora-watch-exit", "4242", "short", "/d/l", "/d/m"},
      {"--nivora-watch-exit", "4242", session, "relative/l", "/d/m"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse_watch_arguments(args)) << args[1] << " " << args[3];
}

TEST_F(ExitWatchTest, StatusOfAZombieFromItsStatLine) {
  // A negative code makes the child raise that signal, so `value` is the exit code in one case and
  // the signal number in the other.
  struct Case {
    int code;
    ExitStatus::Kind kind;
    int value;
  };
  for (const Case& c : {Case{7, ExitStatus::Kind::exited, 7}, Case{-SIGTERM, ExitStatus::Kind::signaled, SIGTERM}}) {
    const Child child = start_child(c.code);
    const int fd = pidfd(child.pid);
    ASSERT_GE(fd, 0);
    let_go(child);
    wait_zombie(child.pid);
    // With the probe off, the answer has to come from the stat line even on a kernel that could
    // answer through the pidfd. The child must still be a zombie here, so the reap comes only
    // afterwards.
    const auto status = read_exit_status(fd, static_cast<std::uint32_t>(child.pid), /*probe_pidfd_info=*/false);
    ::waitpid(child.pid, nullptr, 0);
    ::close(fd);
    // Checked after the reap and the close, so a failed assertion leaves neither a zombie nor an
    // open descriptor.
    ASSERT_TRUE(status);
    EXPECT_EQ(status->source, "proc_stat");
    EXPECT_EQ(status->kind, c.kind);
    EXPECT_EQ(status->value, c.value);
  }
}

TEST_F(ExitWatchTest, StatusAfterTheReapOnlyFromThePidfd) {
  const Child child = start_child(9);
  // Opened while the child lives; once it is reaped, this descriptor is the only remaining way to
  // reach its status.
  const int fd = pidfd(child.pid);
  ASSERT_GE(fd, 0);
  let_go(child);
  ::waitpid(child.pid, nullptr, 0);
  // Reaped: the stat line is gone. Kernels that keep the exit information answer through the pidfd;
  // on others the status is unknown and nothing is guessed.
  const auto status = read_exit_status(fd, static_cast<std::uint32_t>(child.pid));
  ::close(fd);
  if (!status) GTEST_SKIP() << "this kernel keeps no exit information for pidfds";
  EXPECT_EQ(status->source, "pidfd_info");
  EXPECT_EQ(status->kind, ExitStatus::Kind::exited);
  EXPECT_EQ(status->value, 9);
}

TEST_F(ExitWatchTest, RecordKeysAndSignalClassification) {
  const ExitStatus crashed{ExitStatus::Kind::signaled, SIGSEGV, true, "pidfd_info"};
  auto record = exit_record(session, 100, 200, crashed, std::nullopt);
  EXPECT_EQ(record["event"], "process_exit_observed");
  EXPECT_EQ(record["session_id"], session);
  EXPECT_EQ(record["pid"], 200);
  EXPECT_EQ(record["watched_pid"], 100);
  // A death by signal is written the way a shell reports it, as 128 plus the signal number:
  // SIGSEGV is 11, so 139, which is 8B in hexadecimal.
  EXPECT_EQ(record["exit_code"], 139);
  EXPECT_EQ(record["exit_code_hex"], "0x0000008B");
  EXPECT_EQ(record["signal"], "SIGSEGV");
  EXPECT_EQ(record["core_dumped"], true);
  EXPECT_EQ(record["classification"], "access_violation");
  EXPECT_TRUE(record["at"].is_string());

  // The marker's facts come first, as in the judgement: an announced, finished exit stays expected.
  auto marker = marker_for(100, session, "/x");
  marker.expected_exit = "tray_menu";
  marker.clean_exit = true;
  EXPECT_EQ(exit_record(session, 100, 200, crashed, marker)["classification"], "expected_exit");
  // A marker of another session tells nothing about this one.
  auto other = marker;
  other.session_id = "other";
  EXPECT_EQ(exit_record(session, 100, 200, crashed, other)["classification"], "access_violation");

  const ExitStatus exited{ExitStatus::Kind::exited, 3, false, "proc_stat"};
  record = exit_record(session, 100, 200, exited, std::nullopt);
  EXPECT_EQ(record["exit_code"], 3);
  // The hexadecimal form is padded to eight digits.
  EXPECT_EQ(record["exit_code_hex"], "0x00000003");
  EXPECT_FALSE(record.contains("classification")) << "an exit code is classified by the next start";
  EXPECT_FALSE(record.contains("signal"));
}

TEST_F(ExitWatchTest, AReusedProcessIdIsNotWatched) {
  const Child child = start_child(0);
  // The process id and the session match the request; only the executable differs from what the
  // child really runs, so that alone must turn the watch away.
  lifecycle::write_process_marker_to(marker_file(), marker_for(child.pid, session, "/opt/other/program"));
  const WatchRequest request{static_cast<std::uint32_t>(child.pid), session, log_file(), marker_file()};
  // The child is still blocked on its pipe, so this call has to return without waiting for it; a
  // watch that waited would never reach let_go below.
  EXPECT_EQ(watch_exit(request), 1);
  let_go(child);
  ::waitpid(child.pid, nullptr, 0);
  EXPECT_FALSE(fs::exists(log_file())) << "nothing is recorded for a process that is not the one sent";
}

TEST_F(ExitWatchTest, WatchesToTheEndAndSkipsARunThatReplacedItself) {
  for (const bool replaced : {false, true}) {
    std::error_code ignored;
    // Both rounds use the same log, and a record left by the first would be counted in the second.
    fs::remove(log_file(), ignored);
    const Child child = start_child(5);
    lifecycle::write_process_marker_to(marker_file(), marker_for(child.pid, session, self_executable()));
    const WatchRequest request{static_cast<std::uint32_t>(child.pid), session, log_file(), marker_file()};
    // The watch blocks until the child ends, so it runs on a thread of its own. It uses `request`
    // by reference, which holds because the future is declared later and its destructor waits for
    // the thread.
    auto watched = std::async(std::launch::async, [&] { return watch_exit(request); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for the start record, so that the second round replaces the marker during a watch and
    // not before it. The 5 ms wait paces the loop and also ends it early if the watch returns.
    while (records_of("exit_watch_started").empty() && std::chrono::steady_clock::now() < deadline &&
           watched.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    }
    // Only an EXPECT: the test has to go on and release the child, or the future's destructor
    // would wait for a watch that cannot finish.
    EXPECT_FALSE(records_of("exit_watch_started").empty()) << "the watch did not start";
    if (replaced) {
      // The same process id and executable under a new session, as left by a program that started
      // itself anew in place. The end of that process no longer belongs to the session being
      // watched.
      lifecycle::write_process_marker_to(marker_file(), marker_for(child.pid, "a-new-session", self_executable()));
    }
    let_go(child);
    ::waitpid(child.pid, nullptr, 0);
    // Leaving out the record is not a failure: the watch returns 0 in both rounds, unlike the 1
    // for a process it refuses to watch.
    EXPECT_EQ(watched.get(), 0);
    const auto records = records_of("process_exit_observed");
    if (replaced) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0]["exit_code"], 5);
      EXPECT_EQ(records[0]["session_id"], session);
    }
  }
}

}  // namespace
}  // namespace nivora::native_host
